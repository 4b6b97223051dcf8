/*
 * Splits a request target into scheme, host, path and query, and breaks query strings and cookie
 * headers into names with their values. ParseRequestURI is strict and returns an error for
 * malformed input, while QueryUnescape, ParseQuery and ParseCookies accept any text and keep what
 * they cannot decode. Both pair parsers group repeated names under one entry, in order of first
 * appearance. The functions share no state and return owned strings.
 */
#include "tessark/url.h"

#include <unordered_map>

#include "pkg/base/text.h"

namespace tessark::url {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Letters, digits and the listed marks stay as they are. Everything else is escaped, including
// '%', '?' and bytes from 0x80 up.
bool ShouldEscapePath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return false;
  }
  return true;
}

std::string EscapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char, a byte such as 0xE9 would be negative and c >>
  // 4 would index before kHex. Here it gives 14 and 9, hence "%E9".
  for (unsigned char c : s) {
    if (ShouldEscapePath(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool ValidEncodedPath(std::string_view s) {
  for (unsigned char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      // '%' is accepted without looking at the digits after it, because ParseRequestURI has
      // already run UnescapePath over the same text.
      case '%':
        continue;
      default:
        if (ShouldEscapePath(c)) return false;
    }
  }
  return true;
}

// Decodes "%2F" to 2 * 16 + 15 = 47, which is '/'. A '+' stays a plus here, unlike in
// QueryUnescape. One bad escape fails the whole path.
vigil::Result<std::string> UnescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must exist: in "ab%4" the '%' is at 2 and 2 + 2 reaches the size 4, so the
      // error quotes "%4".
      if (i + 2 >= s.size()) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return vigil::Failf("invalid URL escape {}", vigil::base::GoQuote(bad));
      }
      int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return vigil::Failf("invalid URL escape {}", vigil::base::GoQuote(s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

vigil::Error ParseError(std::string_view target, std::string_view reason) {
  return vigil::Error(fmt::format("parse {}: {}", vigil::base::GoQuote(target), reason));
}

}  // namespace

std::string RequestTarget::String() const {
  std::string out;
  // The host is written only together with a scheme, and it carries no user information because
  // parsing drops that.
  if (!scheme.empty()) {
    out += scheme;
    out += "://";
    out += host;
  }
  out += escaped_path;
  if (has_query) {
    out += '?';
    out += raw_query;
  }
  return out;
}

vigil::Result<RequestTarget> ParseRequestURI(std::string_view raw) {
  // Checked over the whole target first, so no later step meets a control byte in the path, host
  // or query.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7F) {
      return std::unexpected(ParseError(raw, "net/url: invalid control character in URL"));
    }
  }
  if (raw.empty()) return std::unexpected(ParseError(raw, "empty url"));
  RequestTarget t;
  std::string_view rest = raw;
  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  if ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z')) {
    for (size_t i = 1; i < rest.size(); ++i) {
      char c = rest[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '+' || c == '-' || c == '.';
      // A colon ends the scheme, which is stored in lower case. If another character stops the
      // loop first, or no colon is found, the scheme stays empty and rest is untouched, so
      // "example.com" is rejected by the leading-slash check below.
      if (c == ':') {
        t.scheme = vigil::base::AsciiLower(rest.substr(0, i));
        rest.remove_prefix(i + 1);
        break;
      }
      if (!ok) break;
    }
  } else if (rest[0] == ':') {
    return std::unexpected(ParseError(raw, "missing protocol scheme"));
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    t.raw_query = std::string(rest.substr(q + 1));
    // Kept apart from raw_query so that "/a?" and "/a" stay distinct: both have an empty query,
    // but only the first gets its '?' back in String().
    t.has_query = true;
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    return std::unexpected(ParseError(raw, "invalid URI for request"));
  }
  // Without a scheme, a leading "//" is part of the path: "//a/b" has no host.
  if (!t.scheme.empty() && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    // Everything up to the last '@' is discarded, so "u:p@h" leaves the host "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    for (size_t i = 0; i < authority.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(authority[i]);
      if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
          c == '{' || c == '|' || c == '}') {
        return std::unexpected(
            ParseError(raw, fmt::format("invalid character {} in host name",
                                        vigil::base::GoQuote(authority.substr(i, 1)))));
      }
      // Escapes in the host are checked but not decoded. The length test comes first so the digit
      // lookups stay within the view.
      if (c == '%' &&
          (i + 2 >= authority.size() || Hex(authority[i + 1]) < 0 || Hex(authority[i + 2]) < 0)) {
        return std::unexpected(ParseError(
            raw,
            fmt::format("invalid URL escape {}", vigil::base::GoQuote(authority.substr(i, 3)))));
      }
    }
    t.host = std::string(authority);
  }
  auto path = UnescapePath(rest);
  if (!path) return std::unexpected(ParseError(raw, path.error().text()));
  t.path = std::move(*path);
  // The received spelling is kept when it is a valid encoding, so "/a%2Fb" keeps its "%2F"
  // although path holds "/a/b". Otherwise the decoded path is encoded afresh, turning a raw double
  // quote into "%22".
  t.escaped_path = ValidEncodedPath(rest) ? std::string(rest) : EscapePath(t.path);
  return t;
}

std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      // A plus means a space in query text.
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Pairs ParseQuery(std::string_view query, char separator, bool unescape) {
  Pairs out;
  // Maps each name to its position in out, so "a=1&b=2&a=3" yields a with 1 and 3, then b with 2.
  std::unordered_map<std::string, size_t> index;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find(separator, start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    if (!piece.empty()) {
      std::string_view name = piece, value;
      if (auto eq = piece.find('='); eq != std::string_view::npos) {
        name = piece.substr(0, eq);
        value = piece.substr(eq + 1);
      }
      // Decoding comes after splitting, so an escaped separator or '=' stays inside its name or
      // value. Names are then compared in decoded form.
      std::string n = unescape ? QueryUnescape(name) : std::string(name);
      std::string v = unescape ? QueryUnescape(value) : std::string(value);
      // try_emplace copies n into the index, which leaves n free to be moved into out on the next
      // line.
      auto [it, inserted] = index.try_emplace(n, out.size());
      if (inserted) out.emplace_back(std::move(n), std::vector<std::string>{});
      out[it->second].second.push_back(std::move(v));
    }
    // Ends the loop after the last piece. Empty pieces, as in "a&&b" or an empty query, add
    // nothing.
    if (end == query.size()) break;
  }
  return out;
}

Pairs ParseCookies(std::string_view header) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto trim = [&](std::string_view s) {
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
  };
  Pairs out;
  std::unordered_map<std::string, size_t> index;
  std::string_view text = trim(header);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = trim(text.substr(start, end - start));
    start = end + 1;
    if (!piece.empty()) {
      std::string_view name = piece, value;
      if (auto eq = piece.find('='); eq != std::string_view::npos) {
        name = trim(piece.substr(0, eq));
        // Only the name is trimmed again, so "a = 1" gives the name "a" and the value " 1". The
        // first '=' splits, so "a=b=c" has the value "b=c". Values are not percent-decoded.
        value = piece.substr(eq + 1);
      }
      // A cookie without a name, such as "=x", is dropped, whereas ParseQuery keeps an empty name.
      if (!name.empty()) {
        auto [it, inserted] = index.try_emplace(std::string(name), out.size());
        if (inserted) out.emplace_back(std::string(name), std::vector<std::string>{});
        out[it->second].second.emplace_back(value);
      }
    }
    if (end == text.size()) break;
  }
  return out;
}

}  // namespace tessark::url
