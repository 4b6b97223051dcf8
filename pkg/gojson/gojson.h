#pragma once

#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

// JSON read the way Go's decoder reads it and written the way its encoder writes it.
//
// Reading: invalid UTF-8 inside strings is accepted (each bad byte read as U+FFFD), nesting
// deeper than Go's limit is refused; into records, member names match without regard to letter
// case with the last one in the document winning, unknown members are ignored, null leaves a
// field unchanged and a member of the wrong type fails the whole document.
//
// Writing: strings through base::AppendJsonString (<, >, & escaped), members in insertion
// order (or sorted, for maps), "[]" and "{}" for empty containers, the two-blank indented form.
namespace vigil::gojson {

using Json = nlohmann::ordered_json;

// The text as exactly one JSON value (Go's Unmarshal): nothing but white space may follow it.
Result<Json> ParseWhole(std::string_view text);
// The first JSON value of the text (Go's stream decoder); whatever follows it is not looked at.
// Only white space is "EOF".
Result<Json> ParseFirst(std::string_view text);
// Where the first JSON value of `text` ends, or npos while it is not complete (a number or a
// literal at the very end is complete only at the end of the input).
size_t FirstValueEnd(std::string_view text, bool at_eof);

// Go's name of a JSON value's type in decoding errors: "string", "number", "bool", "array",
// "object", "null".
std::string_view TypeName(const Json& v);

// The last member of an object whose name equals `name` without regard to ASCII case, or null.
const Json* MemberFold(const Json& object, std::string_view name);

// Go's error for a member of the wrong type: "json: cannot unmarshal number into Go struct field
// Rule.label of type string".
Error TypeError(const Json& value, std::string_view record, std::string_view field,
                std::string_view go_type);

// Field readers for a record (member found with MemberFold): an absent member or null leaves
// `out` as it is; another type fails with TypeError.
Status ReadString(const Json& object, std::string_view record, std::string_view field,
                  std::string& out);
Status ReadBool(const Json& object, std::string_view record, std::string_view field, bool& out);
// A whole value read as a list of texts: null elements read as empty texts.
Result<std::vector<std::string>> StringList(const Json& value);

struct StringField {
  std::string_view name;
  std::string* target;
};
// Decodes an object's members into string fields. `record` names the record in errors
// ("CertData"). Members that match no field go to `other` when given (which may fail).
Status DecodeStrings(
    const Json& object, std::string_view record, std::initializer_list<StringField> fields,
    const std::function<Status(std::string_view name, const Json& value)>& other = {});

// Compact form, no trailing newline.
std::string Encode(const Json& v);
// Compact form with every object's members sorted by bytes: Go's encoding of a document decoded
// into `any`, whose objects are maps.
std::string EncodeSorted(const Json& v);
// Indented by two blanks per level, no trailing newline. With a `limit`, encoding stops soon after
// the text passes it (the result is then cut short and not valid JSON): a caller that sends at
// most that much pays for no more.
std::string EncodeIndent(const Json& v, size_t limit = std::string::npos);

}  // namespace vigil::gojson
