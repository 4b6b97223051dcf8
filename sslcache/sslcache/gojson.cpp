/*
 * Finds, parses and unpacks JSON from a text buffer, giving errors as text instead of exceptions.
 * FirstValueEnd only marks where the first value stops; ParseFirst cuts the text there before
 * parsing, while ParseWhole hands over everything, so trailing text is an error only for
 * ParseWhole. DecodeStrings then copies string members of a parsed object into targets the caller
 * owns. No state is kept between calls.
 */
#include "sslcache/sslcache/gojson.h"

#include "pkg/base/text.h"

namespace sslcache::gojson {

using vigil::Error;
using vigil::Result;
using vigil::Status;

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// nlohmann's texts start with "[json.exception.parse_error.101] "; the rest says what is wrong.
std::string ParseErrorText(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

Result<Json> Parse(std::string_view text) {
  try {
    // nlohmann refuses ill-formed UTF-8, so the text goes through SanitizeUtf8 before it is
    // parsed.
    return Json::parse(vigil::base::SanitizeUtf8(text));
  } catch (const nlohmann::json::exception& e) {
    return vigil::Fail(ParseErrorText(e));
  }
}

}  // namespace

size_t FirstValueEnd(std::string_view text, bool at_eof) {
  size_t i = 0;
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  // Blank text holds no value yet: npos asks for more input, unless the input has ended.
  if (i == text.size()) return at_eof ? text.size() : std::string_view::npos;
  char first = text[i];
  if (first == '[' || first == '{' || first == '"') {
    int depth = 0;
    bool in_string = false;
    // Only nesting depth is counted, not which bracket closes which, so "[}" ends here too and is
    // left for Parse to refuse. Brackets inside strings do not count: {"a":"}"} ends at 9, not at
    // 7.
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (in_string) {
        if (c == '\\') {
          // Skips the escaped character, so that \" does not end the string.
          ++i;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (--depth <= 0) return i + 1;
      }
    }
    return at_eof ? text.size() : std::string_view::npos;
  }
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (IsJsonSpace(c) || c == ',' || c == ']' || c == '}' || c == '[' || c == '{' || c == '"' ||
        c == ':') {
      return i;
    }
  }
  // A bare number or word has no closing mark: "12," ends at 2, but "12" may go on with more
  // digits, so it is complete only at the end of input.
  return at_eof ? text.size() : std::string_view::npos;
}

Result<Json> ParseFirst(std::string_view text) {
  // With at_eof set the result is never npos; a value cut short reaches Parse, which reports what
  // is wrong.
  size_t end = FirstValueEnd(text, true);
  std::string_view value = text.substr(0, end);
  size_t i = 0;
  while (i < value.size() && IsJsonSpace(value[i])) ++i;
  if (i == value.size()) return vigil::Fail("EOF");
  return Parse(value);
}

Result<Json> ParseWhole(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  if (i == text.size()) return vigil::Fail("unexpected end of JSON input");
  return Parse(text);
}

std::string_view TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// Names match without regard to ASCII case, so "Key" and "key" fill the same target and the one
// visited later wins. Targets filled before a failure keep their new values.
Status DecodeStrings(const Json& object, std::string_view record,
                     std::initializer_list<StringField> fields,
                     const std::function<Status(std::string_view, const Json&)>& other) {
  for (const auto& [name, value] : object.items()) {
    const StringField* field = nullptr;
    for (const StringField& f : fields) {
      if (vigil::base::AsciiEqualFold(f.name, name)) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      if (other) {
        if (auto st = other(name, value); !st) return st;
      }
      continue;
    }
    // A null leaves the target as it was, as Go does.
    if (value.is_null()) continue;
    if (!value.is_string()) {
      return vigil::Failf("json: cannot unmarshal {} into Go struct field {}.{} of type string",
                          TypeName(value), record, field->name);
    }
    *field->target = value.get<std::string>();
  }
  return {};
}

}  // namespace sslcache::gojson
