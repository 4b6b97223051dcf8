#include "internal/pipeline/applicability.h"

#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "internal/logging/logging.h"
#include "pkg/base/path.h"
#include "pkg/base/text.h"
#include "pkg/regex/regex.h"

namespace vigil::pipeline {

namespace {

constexpr size_t kMaxPatternLength = 1024;
constexpr size_t kMaxCachedPatterns = 1024;

// Extensions of files that a web server hands to an interpreter, in any case.
constexpr std::string_view kScriptExtensions[] = {"php",  "php3", "php4", "php5", "php6",  "php7",
                                                  "php8", "php9", "cgi",  "jsp",  "asp",   "aspx",
                                                  "pl",   "py",   "rb",   "do",   "action"};

bool HasScriptExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot + 1);
  for (std::string_view e : kScriptExtensions) {
    if (base::AsciiEqualFold(extension, e)) return true;
  }
  return false;
}

// The script a file name runs: its base name when that names a script; otherwise the first
// directory part that names one, the rest being path info ("/srv/index.php/x.css" runs
// index.php). `name` is empty when the file name holds no script; `from_script` is the file
// name from the script on.
struct Script {
  std::string_view name;
  std::string_view from_script;
  bool path_info = false;
};

Script FindScript(std::string_view filename, std::string_view base, std::string_view uri) {
  if (HasScriptExtension(base)) return {base, base, false};
  // Path info lies in the part of the file name that the URI gave: a directory of the document
  // root such as "/home/user/example.pl/" names no script.
  size_t start = 0;
  if (!uri.empty()) {
    size_t common = 0;
    while (common < filename.size() && common < uri.size() &&
           filename[filename.size() - 1 - common] == uri[uri.size() - 1 - common]) {
      ++common;
    }
    const size_t slash = filename.rfind('/', filename.size() - common);
    start = slash == std::string_view::npos ? 0 : slash + 1;
  }
  for (size_t slash = filename.find('/', start); slash != std::string_view::npos;
       start = slash + 1, slash = filename.find('/', start)) {
    const std::string_view part = filename.substr(start, slash - start);
    if (slash + 1 < filename.size() && HasScriptExtension(part)) {
      return {part, filename.substr(start), true};
    }
  }
  return {};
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
  // Only an internal redirect reaches a named location: it is an application's front
  // controller (try_files $uri @app), whatever file name the URI maps to.
  if (!request.location_is_re && location.starts_with('@')) {
    logging::LogTrace("Location '{}' is a named location -> use Tessark", location);
    return true;
  }
  const Script script = FindScript(request.filename, base, request.uri);
  if (request.location_is_re) {
    std::string error;
    auto re = Cache().Get(location, error);
    if (!re) {
      logging::LogTrace("Location '{}' is invalid RE (error '{}') -> use Tessark", location, error);
      return true;
    }
    // The web server chose the location by matching the URI; the base name and the script
    // with its path info are what a location written for file names selects.
    const bool selected = re->Match(base) || (script.path_info && re->Match(script.from_script)) ||
                          (!request.uri.empty() && re->Match(request.uri));
    if (!selected) {
      logging::LogTrace("Filename '{}' NOT matches with location '{}' -> skip Tessark", base,
                        location);
      return false;
    }
    if (script.name.empty()) {
      logging::LogTrace(
          "Filename '{}' matches with location '{}', but static content found -> skip Tessark",
          base, location);
      return false;
    }
    logging::LogTrace("Filename '{}' matches with location '{}' -> use Tessark", script.name,
                      location);
    return true;
  }
  if (std::string_view(location).ends_with(base)) {
    logging::LogTrace("Filename '{}' ends with location '{}' -> use Tessark", base, location);
    return true;
  }
  if (script.path_info && std::string_view(location).ends_with(script.name)) {
    logging::LogTrace("Filename '{}' ends with location '{}' -> use Tessark", script.name,
                      location);
    return true;
  }
  logging::LogTrace("Filename '{}' NOT ends with location '{}' -> skip Tessark", base, location);
  return false;
}

}  // namespace vigil::pipeline
