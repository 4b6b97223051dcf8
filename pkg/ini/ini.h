#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

// A small INI reader. Accepted syntax: "[section]" headers; "key = value" or "key: value" lines
// (key and value trimmed; one pair of surrounding double quotes around a value removed); lines
// starting with ";" or "#" are comments; blank lines are ignored. Keys are case-sensitive and a
// later key overrides an earlier one. Keys before any header belong to the section "DEFAULT".
// Lines are not length-limited.
namespace vigil::ini {

inline constexpr std::string_view kDefaultSection = "DEFAULT";

class File {
 public:
  // One key as the text set it: its section and its line (from 1).
  struct Entry {
    std::string section;
    std::string key;
    size_t line = 0;
  };

  std::optional<std::string_view> Get(std::string_view section, std::string_view key) const;
  void Set(std::string_view section, std::string_view key, std::string value);
  // Every key line of the parsed text in order; a key set twice is listed twice.
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  friend Result<File> Parse(std::string_view text);

  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> sections_;
  std::vector<Entry> entries_;
};

// Parses INI text; a line that is neither a header, a comment nor a key-value pair is an error.
Result<File> Parse(std::string_view text);
// Reads and parses a file; a missing file gives an error of kind kNotExist.
Result<File> Load(const std::string& path);

}  // namespace vigil::ini
