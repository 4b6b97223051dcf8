#include "tessark/internal/bodyprocessors/media_type.h"

#include <cctype>
#include <optional>
#include <vector>

#include "pkg/base/text.h"

namespace tessark::bodyprocessors {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' ||
                        s.front() == '\n' || s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  return s;
}

std::string_view TrimSpaceAscii(std::string_view s) {
  s = TrimLeftSpace(s);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits off a leading token; returns it and the rest.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && IsTokenChar(v[i])) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// A token or a quoted string; an empty optional when neither starts `v`.
std::pair<std::optional<std::string>, std::string_view> ConsumeValue(std::string_view v) {
  if (v.empty()) return {std::nullopt, v};
  if (v.front() != '"') {
    auto [tok, rest] = ConsumeToken(v);
    if (tok.empty()) return {std::nullopt, v};
    return {std::string(tok), rest};
  }
  std::string buf;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') return {buf, v.substr(i + 1)};
    // Browsers send file names with unescaped backslashes (Windows paths): keep a backslash
    // that does not escape a quote or another backslash.
    if (c == '\\' && i + 1 < v.size() && (v[i + 1] == '\\' || v[i + 1] == '"')) {
      buf.push_back(v[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return {std::nullopt, v};
    buf.push_back(c);
  }
  return {std::nullopt, v};
}

struct Param {
  std::string key, value, rest;
  bool ok;
};

Param ConsumeMediaParam(std::string_view v) {
  std::string_view rest = TrimLeftSpace(v);
  if (rest.empty() || rest.front() != ';') return {{}, {}, std::string(v), false};
  rest.remove_prefix(1);
  rest = TrimLeftSpace(rest);
  auto [name, r2] = ConsumeToken(rest);
  std::string param = Lower(name);
  if (param.empty()) return {{}, {}, std::string(v), false};
  rest = TrimLeftSpace(r2);
  if (rest.empty() || rest.front() != '=') return {{}, {}, std::string(v), false};
  rest.remove_prefix(1);
  rest = TrimLeftSpace(rest);
  auto [value, r3] = ConsumeValue(rest);
  if (!value) return {{}, {}, std::string(v), false};
  return {param, *value, std::string(r3), true};
}

std::optional<std::string> PercentHexUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int a = vigil::base::HexDigitValue(s[i + 1]), b = vigil::base::HexDigitValue(s[i + 2]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(static_cast<char>(a * 16 + b));
    i += 2;
  }
  return out;
}

// An extended value whose encoded text is not empty: mail readers leave the parameter out
// otherwise.
std::optional<std::string> DecodeRfc2231(std::string_view s) {
  auto d = DecodeExtendedValue(s);
  if (!d || d->empty()) return std::nullopt;
  return d;
}

}  // namespace

bool IsTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

std::optional<std::string> DecodeExtendedValue(std::string_view s) {
  size_t q1 = s.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = s.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = Lower(s.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return PercentHexUnescape(s.substr(q2 + 1));
}

vigil::Result<MediaType> ParseMediaType(std::string_view v) {
  MediaType mt;
  size_t semi = v.find(';');
  std::string_view base = semi == std::string_view::npos ? v : v.substr(0, semi);
  mt.type = Lower(TrimSpaceAscii(base));
  {
    auto [tok, rest] = ConsumeToken(mt.type);
    if (tok.empty()) return vigil::Fail("mime: no media type");
    if (!rest.empty()) {
      if (rest.front() != '/') return vigil::Fail("mime: expected slash after first token");
      auto [sub, rest2] = ConsumeToken(rest.substr(1));
      if (sub.empty()) return vigil::Fail("mime: expected token after slash");
      if (!rest2.empty()) return vigil::Fail("mime: unexpected content after media subtype");
    }
  }
  if (semi == std::string_view::npos) return mt;

  // Continuations: name*0, name*1... collected per base name and joined at the end.
  std::map<std::string, std::map<std::string, std::string>> continuations;
  std::string rest(v.substr(semi));
  for (;;) {
    std::string_view trimmed = TrimLeftSpace(rest);
    if (trimmed.empty()) break;
    Param p = ConsumeMediaParam(rest);
    if (!p.ok) {
      if (TrimSpaceAscii(trimmed) == ";") break;  // a trailing semicolon is fine
      return vigil::Fail("mime: invalid media parameter");
    }
    std::map<std::string, std::string>* target = &mt.params;
    std::string key = p.key;
    if (size_t star = key.find('*'); star != std::string::npos) {
      target = &continuations[key.substr(0, star)];
    }
    if (target->contains(key)) return vigil::Fail("mime: duplicate parameter name");
    (*target)[key] = p.value;
    rest = p.rest;
  }
  for (auto& [base_key, pieces] : continuations) {
    const std::string single = base_key + "*";
    if (auto it = pieces.find(single); it != pieces.end()) {
      if (auto d = DecodeRfc2231(it->second)) mt.params[base_key] = *d;
      continue;
    }
    std::string joined;
    bool valid = false;
    for (int n = 0;; ++n) {
      std::string simple = base_key + "*" + std::to_string(n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        joined += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      valid = true;
      if (n == 0) {
        if (auto d = DecodeRfc2231(it->second)) joined += *d;
      } else if (auto d = PercentHexUnescape(it->second)) {
        joined += *d;
      }
    }
    if (valid) mt.params[base_key] = joined;
  }
  return mt;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (char c : out) {
    // Names with bytes outside the token set are returned as they are.
    if (c == ' ' || !IsTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

}  // namespace tessark::bodyprocessors
