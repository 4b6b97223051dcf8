#include "pkg/regex/regex.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "pkg/base/text.h"
#include "pkg/regex/literals.h"

namespace vigil::regex {
namespace {

// RE2's default budget of 8 MiB refuses the large alternations that rule sets carry.
constexpr int64_t kMaxMem = int64_t{256} << 20;

struct Cache {
  std::mutex mu;
  std::unordered_map<std::string, std::weak_ptr<const Regex>> entries;
};

Cache& GlobalCache() {
  static Cache* cache = new Cache();
  return *cache;
}

// Rewrites "(?<name>" to "(?P<name>" and refuses "\C" (any single byte), which would break the
// UTF-8 reading of a subject. Look-behind forms stay as written so that RE2 refuses them.
Result<std::string> Rewrite(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 4);
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size()) {
        if (p[i + 1] == 'C') return Fail("error parsing regexp: invalid escape sequence: `\\C`");
        out.push_back(c);
        out.push_back(p[++i]);
        continue;
      }
      out.push_back(c);
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out.push_back(c);
      continue;
    }
    if (c == '[') {
      in_class = true;
      out.push_back(c);
      // A leading "]" or "^]" is a literal inside the class.
      if (i + 1 < p.size() && p[i + 1] == '^') out.push_back(p[++i]);
      if (i + 1 < p.size() && p[i + 1] == ']') out.push_back(p[++i]);
      continue;
    }
    if (c == '(' && p.substr(i, 3) == "(?<" && i + 3 < p.size() && p[i + 3] != '=' &&
        p[i + 3] != '!') {
      out += "(?P<";
      i += 2;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// A copy of text where each byte that is not valid UTF-8 is replaced by U+FFFD, and, when asked
// for, for every byte of the copy (plus its end) the offset of the original byte it came from.
void Sanitise(std::string_view text, std::string& out, std::vector<size_t>* offset_list) {
  std::vector<size_t> unused;
  std::vector<size_t>& offsets = offset_list ? *offset_list : unused;
  const bool track = offset_list != nullptr;
  out.clear();
  offsets.clear();
  out.reserve(text.size() + 8);
  if (track) offsets.reserve(text.size() + 9);
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(text[i]);
      if (track) offsets.push_back(i);
      ++i;
      continue;
    }
    size_t size = 0;
    char32_t r = base::DecodeRune(text.substr(i), size);
    if (r == 0xFFFD && size == 1) {
      out += "\xEF\xBF\xBD";
      if (track) offsets.insert(offsets.end(), {i, i, i});
      ++i;
      continue;
    }
    for (size_t k = 0; k < size; ++k) {
      out.push_back(text[i + k]);
      if (track) offsets.push_back(i + k);
    }
    i += size;
  }
  if (track) offsets.push_back(text.size());
}

}  // namespace

Regex::Regex(std::string pattern, bool latin1, std::unique_ptr<re2::RE2> re,
             std::unique_ptr<const Formula> required)
    : pattern_(std::move(pattern)),
      latin1_(latin1),
      re_(std::move(re)),
      required_(std::move(required)) {}

Regex::~Regex() = default;

Result<RegexPtr> Regex::Compile(std::string_view pattern, Options options) {
  std::string key;
  key.reserve(pattern.size() + 2);
  key.push_back(options.latin1 ? 'b' : 't');
  key.push_back(options.case_insensitive ? 'i' : 's');
  key.push_back(options.check_literals ? 'l' : 'n');
  key.append(pattern);
  Cache& cache = GlobalCache();
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end()) {
      if (auto re = it->second.lock()) return re;
    }
  }
  auto rewritten = Rewrite(pattern);
  if (!rewritten) return std::unexpected(rewritten.error());
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(kMaxMem);
  if (options.latin1) opts.set_encoding(re2::RE2::Options::EncodingLatin1);
  opts.set_case_sensitive(!options.case_insensitive);
  auto re = std::make_unique<re2::RE2>(*rewritten, opts);
  if (!re->ok()) return Fail("error parsing regexp: " + re->error());
  std::unique_ptr<const Formula> required;
  if (options.check_literals && !options.latin1) {
    Formula f = RequiredLiterals(pattern);
    if (!f.IsAll()) required = std::make_unique<const Formula>(std::move(f));
  }
  RegexPtr compiled(
      new Regex(std::string(pattern), options.latin1, std::move(re), std::move(required)));
  std::lock_guard lock(cache.mu);
  auto& slot = cache.entries[key];
  if (auto existing = slot.lock()) return existing;
  slot = compiled;
  return compiled;
}

RegexPtr Regex::MustCompile(std::string_view pattern, Options options) {
  auto re = Compile(pattern, options);
  if (!re) {
    fmt::print(stderr, "regexp: Compile({}): {}\n", pattern, re.error().text());
    std::abort();
  }
  return *re;
}

size_t Regex::CacheSize() {
  Cache& cache = GlobalCache();
  std::lock_guard lock(cache.mu);
  size_t n = 0;
  for (auto& [k, v] : cache.entries) n += v.expired() ? 0 : 1;
  return n;
}

int Regex::NumGroups() const { return re_->NumberOfCapturingGroups(); }

bool Regex::MayMatch(std::string_view text) const {
  // Longer texts would make the naive search below costly; any byte outside ASCII would need the
  // scanner's form of the text.
  constexpr size_t kMaxChecked = 256;
  if (text.size() > kMaxChecked) return true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  // Atoms are lower case; a text that holds no character outside ASCII holds no atom with one.
  auto occurs = [&](const std::string& atom) {
    if (atom.size() > text.size()) return false;
    for (size_t i = 0; i + atom.size() <= text.size(); ++i) {
      size_t k = 0;
      for (; k < atom.size(); ++k) {
        const char c = text[i + k];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c) != atom[k]) break;
      }
      if (k == atom.size()) return true;
    }
    return false;
  };
  return required_->Holds(occurs);
}

bool Regex::Match(std::string_view text) const {
  if (required_ && !MayMatch(text)) return false;
  if (latin1_ || base::ValidUtf8(text)) {
    return re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                      re2::RE2::UNANCHORED, nullptr, 0);
  }
  // Offsets are only needed to map submatches back: 8 bytes per byte of a large text.
  std::string copy;
  Sanitise(text, copy, nullptr);
  return re_->Match(copy, 0, copy.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

bool Regex::FindSubmatch(std::string_view text,
                         std::vector<std::optional<std::string_view>>& groups,
                         int max_groups) const {
  groups.clear();
  int n = NumGroups();
  if (max_groups >= 0 && max_groups < n) n = max_groups;
  std::vector<re2::StringPiece> sub(static_cast<size_t>(n) + 1);
  if (latin1_ || base::ValidUtf8(text)) {
    re2::StringPiece subject(text.data(), text.size());
    if (!re_->Match(subject, 0, text.size(), re2::RE2::UNANCHORED, sub.data(), n + 1)) {
      return false;
    }
    for (auto& s : sub) {
      if (s.data() == nullptr) {
        groups.emplace_back(std::nullopt);
      } else {
        groups.emplace_back(std::string_view(s.data(), s.size()));
      }
    }
    return true;
  }
  std::string copy;
  std::vector<size_t> offsets;
  Sanitise(text, copy, &offsets);
  re2::StringPiece subject(copy);
  if (!re_->Match(subject, 0, copy.size(), re2::RE2::UNANCHORED, sub.data(), n + 1)) {
    return false;
  }
  for (auto& s : sub) {
    if (s.data() == nullptr) {
      groups.emplace_back(std::nullopt);
      continue;
    }
    size_t b = static_cast<size_t>(s.data() - copy.data());
    size_t e = b + s.size();
    size_t ob = offsets[b];
    // The end maps to just after the original byte of the last matched byte.
    size_t oe = e == 0 ? 0 : (e == copy.size() ? text.size() : offsets[e]);
    if (e > b && offsets[e - 1] == oe) oe = offsets[e - 1] + 1;
    if (oe < ob) oe = ob;
    groups.emplace_back(text.substr(ob, oe - ob));
  }
  return true;
}

}  // namespace vigil::regex
