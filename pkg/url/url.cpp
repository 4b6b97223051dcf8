/*
 * Splits URL text into decoded parts, prints them back, and reads and writes query strings. Parse
 * and ParseRequestTarget share ParseWithoutFragment, which peels off scheme, query and authority
 * in that order and decodes what remains as the path. Escaping and decoding run through
 * ShouldEscape and Unescape, with a Mode that selects the rules for the part at hand. Where the
 * default escaping would not reproduce the input, the raw text is kept beside the decoded one, and
 * the printing methods use it only while the two still agree. Query text has a strict reader that
 * drops bad pairs and a lenient one that keeps them.
 */
#include "pkg/url/url.h"

#include <algorithm>
#include <unordered_map>

#include "pkg/base/text.h"

namespace vigil::url {

namespace {

// kPath and kPathSegment decode alike and differ only in what they escape; "+" means a blank in
// kQueryComponent alone.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsHex(char c) { return base::HexDigitValue(c) >= 0; }
// Callers check IsHex first; for any other character the result is negative and must not be
// shifted into a byte.
int Unhex(char c) { return base::HexDigitValue(c); }
bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Decides whether a byte must be written as "%XX" in the given part. The answer depends on the
// mode: "/" stays plain in kPath but is escaped in kPathSegment, where it would otherwise end the
// segment. Whatever no case lets through is escaped, including "%" itself and every byte from 0x80
// up.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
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
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        // Host and zone modes get here with "/", "?" and "@", which would end or split the
        // authority, and fall through to being escaped.
        default:
          break;
      }
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
    }
  }
  return true;
}

void AppendEscaped(std::string& out, std::string_view s, Mode mode) {
  // The loop variable is unsigned so that the shift below yields an index from 0 to 15 for high
  // bytes too: 0xE9 gives 14 and 9, written "%E9".
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, mode);
  return out;
}

Error EscapeError(std::string_view s) {
  return Error(fmt::format("invalid URL escape {}", base::GoQuote(s)));
}

// Works in two passes: the first rejects bad input, so the second can decode without checking
// bounds or digits again. A change to what the first pass accepts has to keep that guarantee.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must exist: for "%4" i is 0 and the size 2, so the test 2 >= 2 refuses it. The
      // error quotes at most three characters and fewer at the end of the text.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(EscapeError(s.substr(i, std::min<size_t>(3, s.size() - i))));
      }
      // A host may escape only non-ASCII bytes, and "%25" (the zone separator).
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      if (mode == Mode::kZone) {
        const unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        // A zone may escape a blank or a byte that a host could hold unescaped: "%41" passes,
        // "%2F" does not.
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return Fail(EscapeError(s.substr(i, 3)));
        }
      }
      i += 2;
    } else if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return Fail(
          Error(fmt::format("invalid character {} in host name", base::GoQuote(s.substr(i, 1)))));
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Tells whether raw text could stand as an escaped form in this mode. It is looser than
// ShouldEscape: "[" and "]" pass although the default path escaping encodes them, so "/a[1]" can
// print back unchanged. A "%" passes without a look at its digits, which the callers' Unescape
// checks afterwards.
bool ValidEncoded(std::string_view s, Mode mode) {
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
      case '%':
        continue;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// Empty text, ":" alone and ":8080" pass; ":80a" does not.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Looks at the text before decoding, so "%" is allowed here and its digits are left to Unescape.
// "@" is allowed because the authority is split at its last one.
bool ValidUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlnum(static_cast<unsigned char>(c)) || kAllowed.find(c) != std::string_view::npos;
  });
}

// Checks the port and decodes the host, keeping brackets and port in the result.
// "[fe80::1%25en0]:80" is decoded as "[fe80::1", "%25en0" and "]:80", giving "[fe80::1%en0]:80";
// printing escapes the "%" again and restores the input.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(Error("missing ']' in host"));
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Failf("invalid port {} after host", base::GoQuote(colon_port));
    }
    // An IPv6 zone ("%25" then the zone) has its own escaping rules.
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(close), Mode::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return Failf("invalid port {} after host", base::GoQuote(colon_port));
    }
  }
  return Unescape(host, Mode::kHost);
}

Status ParseAuthority(std::string_view authority, URL& u) {
  // The last "@" ends the user information: "a@b@host" has the user "a@b" and the host "host".
  const size_t at = authority.rfind('@');
  // The host is parsed first, so its error wins when both halves are bad.
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return Fail(host.error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail(Error("net/url: invalid userinfo"));
  Userinfo ui;
  // The first colon ends the name, so "u:p:q" has the password "p:q". "u:@h" sets an empty
  // password and "u@h" none, a difference that String prints.
  const size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return Fail(name.error());
  ui.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass) return Fail(pass.error());
    ui.password = std::move(*pass);
  }
  u.user = std::move(ui);
  return {};
}

// The scheme and the rest; an empty scheme when the text does not start with one.
Result<std::pair<std::string_view, std::string_view>> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme starts with a letter, so "1a:b" has none and is returned whole.
      if (i == 0) return std::pair{std::string_view(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error("missing protocol scheme"));
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    // Any other character ends the search: in "a/b:c" the slash comes first, and the colon belongs
    // to the path.
    return std::pair{std::string_view(), raw};
  }
  return std::pair{std::string_view(), raw};
}

// Go's parse; `via_request` reads the text as an HTTP request target (an absolute path or an
// absolute URI), where a relative reference is refused.
Status ParseWithoutFragment(std::string_view raw, URL& u, bool via_request) {
  if (std::any_of(raw.begin(), raw.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return Fail(Error("net/url: invalid control character in URL"));
  }
  if (raw.empty() && via_request) return Fail(Error("empty url"));
  if (raw == "*") {
    u.path.assign(1, '*');
    return {};
  }
  auto sch = GetScheme(raw);
  if (!sch) return Fail(sch.error());
  u.scheme = base::AsciiLower(sch->first);
  std::string_view rest = sch->second;
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    // A request target is an absolute path or an absolute URI with a path; a rootless one
    // ("http:x", which Go would keep as opaque) would leave the rules an empty path.
    if (via_request) return Fail(Error("invalid URI for request"));
    if (!u.scheme.empty()) {
      // "mailto:x" ends here with the opaque text "x", which is kept undecoded, and no host or
      // path.
      u.opaque.assign(rest);
      return {};
    }
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail(Error("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || (!via_request && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = ParseAuthority(authority, u); !st) return st;
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    // Remembers that "file:/p" had no "//", so String does not add one.
    u.omit_host = true;
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return Fail(path.error());
  u.path = std::move(*path);
  // "/a%20b" escapes back to itself and needs no raw copy; "/a%2Fb" decodes to "/a/b", which would
  // print differently, so the original is kept.
  if (Escape(u.path, Mode::kPath) != rest) u.raw_path.assign(rest);
  return {};
}

Error ParseError(std::string_view raw, const Error& reason) {
  return Error::WrapText(fmt::format("parse {}: {}", base::GoQuote(raw), reason.text()), reason);
}

}  // namespace

Result<URL> Parse(std::string_view raw) {
  URL u;
  const size_t hash = raw.find('#');
  const std::string_view main = raw.substr(0, hash);
  Status st = ParseWithoutFragment(main, u, /*via_request=*/false);
  // A failure before the "#" quotes only that part; a bad fragment quotes the whole text.
  std::string_view quoted = main;
  if (st && hash != std::string_view::npos) {
    quoted = raw;
    const std::string_view frag = raw.substr(hash + 1);
    auto f = Unescape(frag, Mode::kFragment);
    if (f) {
      u.fragment = std::move(*f);
      if (Escape(u.fragment, Mode::kFragment) != frag) u.raw_fragment.assign(frag);
    } else {
      st = Fail(f.error());
    }
  }
  if (!st) return Fail(ParseError(quoted, st.error()));
  return u;
}

// A "#" is not split off here: "/a#b" has the path "/a#b", which EscapedPath gives as "/a%23b".
Result<URL> ParseRequestTarget(std::string_view raw) {
  URL u;
  if (Status st = ParseWithoutFragment(raw, u, /*via_request=*/true); !st) {
    return Fail(ParseError(raw, st.error()));
  }
  return u;
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    // The raw form is used only while it still decodes to path, so a caller that changes path
    // alone gets the new path escaped, not the old text.
    if (auto p = Unescape(raw_path, Mode::kPath); p && *p == path) return raw_path;
  }
  // The default escaping would turn this request target into "%2A".
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    if (auto f = Unescape(raw_fragment, Mode::kFragment); f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

// Opaque text replaces authority and path altogether. Otherwise the parts are escaped by the rules
// of their own mode, so an "@" in a user name prints as "%40" and cannot end the user information
// early.
std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out.append(scheme).push_back(':');
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) {
          AppendEscaped(out, user->username, Mode::kUserPassword);
          if (user->password) {
            out.push_back(':');
            AppendEscaped(out, *user->password, Mode::kUserPassword);
          }
          out.push_back('@');
        }
        AppendEscaped(out, host, Mode::kHost);
      }
    }
    const std::string p = EscapedPath();
    // Fields set by hand may hold a host "h" and a path "a"; the slash keeps them from running
    // together as "ha".
    if (!p.empty() && p[0] != '/' && !host.empty()) out.push_back('/');
    if (out.empty()) {
      // A first segment with a colon would read as a scheme.
      const std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) out.append("?").append(raw_query);
  if (!fragment.empty()) out.append("#").append(EscapedFragment());
  return out;
}

std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result.assign(1, '/');
  } else if (result.starts_with("//")) {
    result.insert(0, 1, ':');
    result.insert(0, scheme);
  }
  if (force_query || !raw_query.empty()) result.append("?").append(raw_query);
  return result;
}

std::string URL::TargetString() const {
  std::string out;
  if (!scheme.empty()) {
    out.append(scheme).append("://");
    AppendEscaped(out, host, Mode::kHost);
  }
  out += EscapedPath();
  if (force_query || !raw_query.empty()) out.append("?").append(raw_query);
  return out;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  // A colon counts only when nothing but digits follow the last one. In "[::1]" the tail ":1]"
  // fails that test, so the address stays whole and only its brackets go; "[::1]:80" loses the
  // port first.
  if (const size_t colon = h.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  // The same test as in Hostname, so both split at the same place; "h:" gives an empty port.
  if (const size_t colon = h.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    return std::string(h.substr(colon + 1));
  }
  return {};
}

Values ParseQuery(std::string_view query) {
  Values out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view key = query.substr(0, amp);
    // The query moves on before any check, so each continue below skips one pair and the loop
    // still ends.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Here key is still the whole pair, so a ";" in the value drops it too. "=v" is kept under an
    // empty name.
    if (key.find(';') != std::string_view::npos || key.empty()) continue;
    std::string_view value;
    if (const size_t eq = key.find('='); eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto k = QueryUnescape(key);
    if (!k) continue;
    auto v = QueryUnescape(value);
    if (!v) continue;
    out[std::move(*k)].push_back(std::move(*v));
  }
  return out;
}

// The view points into v and is valid only while that value stays unchanged there.
std::string_view First(const Values& v, std::string_view name) {
  const auto it = v.find(std::string(name));
  if (it == v.end() || it->second.empty()) return {};
  return it->second.front();
}

std::string Encode(const Values& v) {
  std::string out;
  for (const auto& [k, vs] : v) {
    for (const auto& value : vs) {
      // Each pair adds at least "=", so out is non-empty after the first one even when name and
      // value are empty.
      if (!out.empty()) out.push_back('&');
      AppendEscaped(out, k, Mode::kQueryComponent);
      out.push_back('=');
      AppendEscaped(out, value, Mode::kQueryComponent);
    }
  }
  return out;
}

std::string LenientQueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// The text decoded, in `buffer` only when there is something to decode.
std::string_view DecodeInto(std::string_view s, std::string& buffer) {
  if (s.find_first_of("%+") == std::string_view::npos) return s;
  buffer = LenientQueryUnescape(s);
  return buffer;
}

}  // namespace

// The views point into the query text or, when decoding was needed, into name_ and value_, so the
// query must outlive the reader. The two buffers are separate so that decoding the value leaves
// the name intact. "a=b=c" gives "a" and "b=c"; a pair with ";" is returned like any other.
bool QueryPairReader::Next(std::string_view& name, std::string_view& value) {
  while (!rest_.empty()) {
    const size_t amp = rest_.find('&');
    const std::string_view piece = rest_.substr(0, amp);
    rest_ = amp == std::string_view::npos ? std::string_view() : rest_.substr(amp + 1);
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    name = DecodeInto(piece.substr(0, eq), name_);
    value = eq == std::string_view::npos ? std::string_view()
                                         : DecodeInto(piece.substr(eq + 1), value_);
    return true;
  }
  return false;
}

Pairs ParseQueryInOrder(std::string_view query) {
  Pairs out;
  std::unordered_map<std::string, size_t> index;
  QueryPairReader reader(query);
  std::string_view name, value;
  while (reader.Next(name, value)) {
    // The map holds positions, which stay right when out grows and moves its elements. A new name
    // gets the position about to be filled, a known one keeps its own: "b=1&a=2&b=3" gives b with
    // 1 and 3, then a with 2.
    auto [it, inserted] = index.try_emplace(std::string(name), out.size());
    if (inserted) out.emplace_back(std::string(name), std::vector<std::string>{});
    out[it->second].second.emplace_back(value);
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
void AppendQueryEscaped(std::string& out, std::string_view s) {
  AppendEscaped(out, s, Mode::kQueryComponent);
}
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
// Also escapes ";", "," and "?", which would carry meaning inside a path.
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
// Unlike QueryUnescape, this leaves "+" as it is.
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

}  // namespace vigil::url
