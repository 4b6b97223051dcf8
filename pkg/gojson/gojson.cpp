/*
 * Turns text into JSON values, copies members into typed fields, and writes values back as text.
 * Reading cleans the bytes, checks the nesting and only then calls the nlohmann parser, whose
 * exceptions become returned errors. A separate scanner finds where a first value ends without
 * judging whether it is valid. The three encoders share one recursive writer and differ only in
 * the style they pass to it.
 */
#include "pkg/gojson/gojson.h"

#include <algorithm>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/text.h"

namespace vigil::gojson {

namespace {

// Go's decoder refuses documents nested deeper than this.
constexpr int kMaxDepth = 10000;

// Just the four characters JSON allows; isspace would also accept form feed and vertical tab.
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Counts open brackets in one pass without recursion, so it can run before the parser builds
// anything. Mismatched brackets are left for the parser to report.
bool TooDeep(std::string_view s) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped byte, so that \" does not end the string and expose brackets inside it
        // to the count.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // 10000 open levels pass; the 10001st is refused.
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// nlohmann's texts start with "[json.exception.parse_error.101] "; the rest says what is wrong.
std::string ParseErrorText(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    const size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

Result<Json> Parse(std::string_view text) {
  // Must come first, because the parser rejects invalid UTF-8.
  const std::string clean = base::SanitizeUtf8(text);
  if (TooDeep(clean)) return Fail("exceeded max depth");
  try {
    return Json::parse(clean);
  } catch (const nlohmann::json::exception& e) {
    return Fail(ParseErrorText(e));
  }
}

void AppendNumber(std::string& out, const Json& v) {
  // Unsigned goes first because nlohmann also counts unsigned values as integers:
  // 18446744073709551615 read as int64_t would come out as -1.
  if (v.is_number_unsigned()) {
    out += std::to_string(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    out += std::to_string(v.get<int64_t>());
  } else {
    out += v.dump();
  }
}

void Newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// How a value is written: indented or compact, object members as stored or sorted by bytes (Go's
// order for maps), and where writing may stop.
struct Style {
  bool indent = false;
  bool sorted = false;
  // The default is the largest size_t, which no text length can exceed.
  size_t limit = std::string::npos;
};

// Appends one value at the given depth. The limit is tested between pieces and not within them, so
// the text can pass it by a whole string, and closing brackets may still be added as the recursion
// unwinds.
void AppendValue(std::string& out, const Json& v, const Style& style, int depth) {
  const bool indent = style.indent;
  const size_t limit = style.limit;
  if (out.size() > limit) return;
  switch (v.type()) {
    case Json::value_t::null:
    // Binary and discarded values have no JSON form, so they are written like null.
    case Json::value_t::discarded:
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::string:
      base::AppendJsonString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      AppendNumber(out, v);
      return;
    case Json::value_t::array: {
      // Handled apart so that the indented form puts no line break between the brackets.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (out.size() > limit) return;
        if (indent) Newline(out, depth + 1);
        AppendValue(out, e, style, depth + 1);
      }
      if (indent) Newline(out, depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      // Writes one member and returns false once the limit is passed, which lets both loops below
      // stop without visiting the remaining members.
      auto member = [&](const std::string& key, const Json& e) {
        if (!first) out.push_back(',');
        first = false;
        if (out.size() > limit) return false;
        if (indent) Newline(out, depth + 1);
        base::AppendJsonString(out, key);
        out += indent ? ": " : ":";
        AppendValue(out, e, style, depth + 1);
        return true;
      };
      if (style.sorted) {
        // Pointers are sorted in place of the members, so the const document keeps its order and
        // no value is copied.
        std::vector<const Json::object_t::value_type*> members;
        members.reserve(v.size());
        for (const auto& m : v.get_ref<const Json::object_t&>()) members.push_back(&m);
        // std::string compares bytes as unsigned, so "B" sorts before "a" and non-ASCII names come
        // after ASCII ones.
        std::sort(members.begin(), members.end(),
                  [](const auto* a, const auto* b) { return a->first < b->first; });
        for (const auto* m : members) {
          if (!member(m->first, m->second)) return;
        }
      } else {
        for (const auto& [key, e] : v.items()) {
          if (!member(key, e)) return;
        }
      }
      if (indent) Newline(out, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

// The offset counts from the start of text, leading blanks included: {"a":1} followed by anything
// gives 7. A caller reading a stream passes at_eof as false and tries again with more text on
// npos.
size_t FirstValueEnd(std::string_view text, bool at_eof) {
  size_t i = 0;
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  if (i == text.size()) return at_eof ? text.size() : std::string_view::npos;
  const char first = text[i];
  if (first == '[' || first == '{' || first == '"') {
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        if (c == '\\') {
          // If the backslash is the last byte, i runs past the end and the value counts as
          // incomplete.
          ++i;
        } else if (c == '"') {
          in_string = false;
          // At depth 0 the string is itself the value; deeper down it is a name or an element and
          // the scan goes on.
          if (depth == 0) return i + 1;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        // Bracket kinds are not matched: "[}" ends at 2 and is left for the parser to refuse.
        if (--depth <= 0) return i + 1;
      }
    }
    return at_eof ? text.size() : std::string_view::npos;
  }
  // A number or literal has no closing mark, so it ends before the next delimiter: "12 " gives 2,
  // while "12" alone could still grow to "123".
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (IsJsonSpace(c) || c == ',' || c == ']' || c == '}' || c == '[' || c == '{' || c == '"' ||
        c == ':') {
      return i;
    }
  }
  return at_eof ? text.size() : std::string_view::npos;
}

Result<Json> ParseFirst(std::string_view text) {
  // Passing true rules out npos, so a value cut off midway reaches the parser whole and fails
  // there.
  const std::string_view value = text.substr(0, FirstValueEnd(text, true));
  size_t i = 0;
  while (i < value.size() && IsJsonSpace(value[i])) ++i;
  if (i == value.size()) return Fail("EOF");
  return Parse(value);
}

Result<Json> ParseWhole(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  // Checked here so that blank input gets this message and not the parser's own.
  if (i == text.size()) return Fail("unexpected end of JSON input");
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
    // Covers the signed, unsigned and floating kinds, which JSON does not tell apart.
    default:
      return "number";
  }
}

const Json* MemberFold(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [key, value] : object.items()) {
    // No break here, so the last match wins: with "Label" and then "label", the second is
    // returned. The pointer leads into the object and is good only while that stays alive and
    // unchanged.
    if (base::AsciiEqualFold(key, name)) found = &value;
  }
  return found;
}

Error TypeError(const Json& value, std::string_view record, std::string_view field,
                std::string_view go_type) {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                           TypeName(value), record, field, go_type));
}

Status ReadString(const Json& object, std::string_view record, std::string_view field,
                  std::string& out) {
  const Json* v = MemberFold(object, field);
  if (v == nullptr || v->is_null()) return {};
  // The error shows the field name as the caller spells it, not as the document does. out is
  // untouched on failure.
  if (!v->is_string()) return Fail(TypeError(*v, record, field, "string"));
  out = v->get_ref<const std::string&>();
  return {};
}

Status ReadBool(const Json& object, std::string_view record, std::string_view field, bool& out) {
  const Json* v = MemberFold(object, field);
  if (v == nullptr || v->is_null()) return {};
  // Nothing is converted: 1 and "true" both fail.
  if (!v->is_boolean()) return Fail(TypeError(*v, record, field, "bool"));
  out = v->get<bool>();
  return {};
}

Result<std::vector<std::string>> StringList(const Json& value) {
  if (!value.is_array()) {
    return Failf("json: cannot unmarshal {} into Go value of type []string", TypeName(value));
  }
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json& e : value) {
    if (e.is_null()) {
      // Keeps positions aligned: ["a", null] gives "a" and an empty text.
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get_ref<const std::string&>());
    } else {
      return Failf("json: cannot unmarshal {} into Go value of type string", TypeName(e));
    }
  }
  return out;
}

Status DecodeStrings(const Json& object, std::string_view record,
                     std::initializer_list<StringField> fields,
                     const std::function<Status(std::string_view, const Json&)>& other) {
  // Walks the document and not the fields, so a later duplicate overwrites an earlier one, while a
  // later null leaves the earlier text in place. On an error, targets already set keep their new
  // values.
  for (const auto& [name, value] : object.items()) {
    const StringField* field = nullptr;
    for (const StringField& f : fields) {
      if (base::AsciiEqualFold(f.name, name)) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      // An empty function means unmatched members are ignored; otherwise its first failure ends
      // the decoding.
      if (other) {
        if (auto st = other(name, value); !st) return st;
      }
      continue;
    }
    if (value.is_null()) continue;
    if (!value.is_string()) return Fail(TypeError(value, record, field->name, "string"));
    *field->target = value.get<std::string>();
  }
  return {};
}

std::string Encode(const Json& v) {
  std::string out;
  AppendValue(out, v, Style{}, 0);
  return out;
}

std::string EncodeSorted(const Json& v) {
  std::string out;
  AppendValue(out, v, Style{.sorted = true}, 0);
  return out;
}

std::string EncodeIndent(const Json& v, size_t limit) {
  std::string out;
  // With a limit of 0, [1,2] comes out as just "[": the check before the first element already
  // finds one byte written.
  AppendValue(out, v, Style{.indent = true, .limit = limit}, 0);
  return out;
}

}  // namespace vigil::gojson
