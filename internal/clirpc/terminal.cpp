/*
 * Turns control characters and broken UTF-8 into visible escapes. A first loop finds the first
 * byte that needs work; the second rewrites from there, decoding a rune wherever a byte is 0x80 or
 * above.
 */
#include "internal/clirpc/terminal.h"

#include <fmt/format.h>

#include "pkg/base/text.h"

namespace vigil::clirpc {

namespace {

bool Plain(unsigned char c, bool keep_line_breaks) {
  if (c >= 0x20 && c < 0x7F) return true;
  return keep_line_breaks && (c == '\n' || c == '\t');
}

}  // namespace

std::string EscapeControls(std::string_view text, bool keep_line_breaks) {
  size_t i = 0;
  while (i < text.size() && Plain(static_cast<unsigned char>(text[i]), keep_line_breaks)) ++i;
  // Text with nothing to escape, empty text included, is copied once and leaves here.
  if (i == text.size()) return std::string(text);

  std::string out(text.substr(0, i));
  out.reserve(text.size() + 16);
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (Plain(c, keep_line_breaks)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
      }
      ++i;
      continue;
    }
    size_t size = 0;
    const char32_t r = base::DecodeRune(text.substr(i), size);
    // A genuine U+FFFD is three bytes long in UTF-8, so size 1 is what marks a byte that does not
    // decode: a lone 0x9B becomes "\x9b".
    if (r == 0xFFFD && size == 1) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else if (r >= 0x80 && r <= 0x9F) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<uint32_t>(r));
    } else {
      out.append(text.substr(i, size));
    }
    i += size;
  }
  return out;
}

}  // namespace vigil::clirpc
