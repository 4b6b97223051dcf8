#include "internal/pipeline/applicability.h"

#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "internal/logging/logging.h"
#include "pkg/base/path.h"
#include "pkg/regex/regex.h"

namespace vigil::pipeline {

namespace {

constexpr size_t kMaxPatternLength = 1024;
constexpr size_t kMaxCachedPatterns = 1024;

// Extensions of files that a web server hands to an interpreter.
const regex::Regex& StaticContentSuffix() {
  static const auto* re = new regex::RegexPtr(
      regex::Regex::MustCompile("[.](php[3456789]?|cgi|jsp|asp|aspx|pl|py|rb|do|action)$"));
  return **re;
}

// Compiled location expressions, most recently used first. Process-wide: it outlives every pass.
class RegexpLRU {
 public:
  // The compiled expression for `pattern`, or the reason it cannot be used.
  regex::RegexPtr Get(const std::string& pattern, std::string& error) {
    if (pattern.size() > kMaxPatternLength) {
      error = fmt::format("regexp pattern too long: {} > {}", pattern.size(), kMaxPatternLength);
      return nullptr;
    }
    {
      std::lock_guard lock(mu_);
      if (auto it = index_.find(pattern); it != index_.end()) {
        entries_.splice(entries_.begin(), entries_, it->second);
        return it->second->second;
      }
    }
    auto compiled = regex::Regex::Compile(pattern);
    if (!compiled) {
      error = compiled.error().text();
      return nullptr;
    }
    regex::RegexPtr re = std::move(*compiled);
    std::lock_guard lock(mu_);
    if (auto it = index_.find(pattern); it != index_.end()) {
      entries_.splice(entries_.begin(), entries_, it->second);
      it->second->second = re;
      return re;
    }
    entries_.emplace_front(pattern, re);
    index_.emplace(pattern, entries_.begin());
    while (entries_.size() > kMaxCachedPatterns) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
    return re;
  }

 private:
  using Entry = std::pair<std::string, regex::RegexPtr>;
  std::mutex mu_;
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

RegexpLRU& Cache() {
  static auto* cache = new RegexpLRU();
  return *cache;
}

}  // namespace

bool UseTessarkProcessing(const msgmodsec::RequestPhase& request) {
  if (request.filename.empty()) {
    logging::LogTrace("Filename is empty -> use Tessark (fallback)");
    return true;
  }
  const std::string_view base = base::BaseOf(request.filename);
  const std::string& location = request.location_name;
  if (location.empty()) {
    logging::LogTrace("Location is empty -> use Tessark (fallback)");
    return true;
  }
  if (request.location_is_re) {
    std::string error;
    auto re = Cache().Get(location, error);
    if (!re) {
      logging::LogTrace("Location '{}' is invalid RE (error '{}') -> use Tessark", location, error);
      return true;
    }
    if (!re->Match(base)) {
      logging::LogTrace("Filename '{}' NOT matches with location '{}' -> skip Tessark", base,
                        location);
      return false;
    }
    if (!StaticContentSuffix().Match(base)) {
      logging::LogTrace(
          "Filename '{}' matches with location '{}', but static content found -> skip Tessark",
          base, location);
      return false;
    }
    logging::LogTrace("Filename '{}' matches with location '{}' -> use Tessark", base, location);
    return true;
  }
  if (std::string_view(location).ends_with(base)) {
    logging::LogTrace("Filename '{}' ends with location '{}' -> use Tessark", base, location);
    return true;
  }
  logging::LogTrace("Filename '{}' NOT ends with location '{}' -> skip Tessark", base, location);
  return false;
}

}  // namespace vigil::pipeline
