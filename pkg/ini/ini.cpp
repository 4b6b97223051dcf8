/*
 * Reads INI text line by line into a two-level map of sections and keys, and beside it a list of
 * where each key was set. Load reads the file and hands the text to Parse, which carries the
 * current section from line to line, stores values through Set and stops at the first malformed
 * line.
 */
#include "pkg/ini/ini.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "pkg/base/text.h"

namespace vigil::ini {

namespace {

// Dropping '\r' here is what makes files with CRLF line ends work.
std::string_view TrimAscii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string_view> File::Get(std::string_view section, std::string_view key) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) return std::nullopt;
  auto k = s->second.find(key);
  if (k == s->second.end()) return std::nullopt;
  // The view points into the stored value, so it is valid only until the key is set again or the
  // File is gone.
  return std::string_view(k->second);
}

void File::Set(std::string_view section, std::string_view key, std::string value) {
  auto s = sections_.find(section);
  if (s == sections_.end()) s = sections_.emplace(std::string(section), decltype(s->second){}).first;
  s->second.insert_or_assign(std::string(key), std::move(value));
}

Result<File> Parse(std::string_view text) {
  File f;
  std::string section(kDefaultSection);
  size_t line_no = 0;
  // A UTF-8 byte-order mark at the start is not part of the first key.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Counted before blank lines and comments are skipped, so reported numbers match the text.
    ++line_no;
    std::string_view line = TrimAscii(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) {
        return Failf("unclosed section at line {}: {}", line_no, base::GoQuote(line));
      }
      // Anything after the bracket is ignored. A header seen twice continues its section, since
      // values go into the map by name.
      section = std::string(TrimAscii(line.substr(1, close - 1)));
      if (section.empty()) section = std::string(kDefaultSection);
      continue;
    }
    // The first delimiter wins: "url: a=b" gives key "url" and value "a=b".
    size_t eq = line.find_first_of("=:");
    if (eq == std::string_view::npos) {
      return Failf("key-value delimiter not found at line {}: {}", line_no, base::GoQuote(line));
    }
    std::string_view key = TrimAscii(line.substr(0, eq));
    std::string_view value = TrimAscii(line.substr(eq + 1));
    if (key.empty()) return Failf("empty key at line {}", line_no);
    // The length check keeps a lone quote from counting as a pair. Trimming came before, so spaces
    // inside the quotes survive.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    f.Set(section, key, std::string(value));
    f.entries_.push_back({section, std::string(key), line_no});
  }
  return f;
}

Result<File> Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::Path("open", path, errno));
  std::stringstream ss;
  ss << in.rdbuf();
  // An empty file sets the fail bit on ss, not on in, and so parses to an empty File.
  if (in.bad()) return Fail(Error::Path("read", path, EIO));
  return Parse(ss.str());
}

}  // namespace vigil::ini
