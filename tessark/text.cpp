#include "tessark/text.h"

#include <utf8proc.h>

#include "pkg/base/text.h"

namespace tessark {
namespace {

template <bool kLower>
void MapCaseInto(std::string_view s, std::string& out) {
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  out.clear();
  out.reserve(s.size());
  if (ascii) {
    for (char c : s) {
      if (kLower && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (!kLower && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      out.push_back(c);
    }
    return;
  }
  size_t i = 0;
  while (i < s.size()) {
    size_t size = 0;
    char32_t r = vigil::base::DecodeRune(s.substr(i), size);
    if (size == 0) size = 1;
    char32_t m = kLower ? static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)))
                        : static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
    vigil::base::AppendRune(out, m);
    i += size;
  }
}

template <bool kLower>
std::string MapCase(std::string_view s) {
  std::string out;
  MapCaseInto<kLower>(s, out);
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) { return MapCase<true>(s); }
std::string ToUpper(std::string_view s) { return MapCase<false>(s); }
void ToLowerInto(std::string_view s, std::string& out) { MapCaseInto<true>(s, out); }

bool IsLower(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return ToLower(s) == s;
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

}  // namespace tessark
