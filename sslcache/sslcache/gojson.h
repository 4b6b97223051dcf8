#pragma once

#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

// Reading JSON records the way Go's decoder reads them: invalid UTF-8 inside strings accepted
// (each bad byte read as U+FFFD), member names matched without regard to letter case with the
// last one in the document winning, unknown members ignored, null leaving a member unchanged,
// and a member of the wrong type failing the whole document.
namespace sslcache::gojson {

using Json = nlohmann::ordered_json;

// Where the first JSON value of `text` ends, or npos while it is not complete (a number or a
// literal at the very end is complete only at the end of the input).
size_t FirstValueEnd(std::string_view text, bool at_eof);
// The first JSON value of the text; whatever follows it is not looked at. Only white space is
// "EOF".
vigil::Result<Json> ParseFirst(std::string_view text);
// The text as exactly one JSON value.
vigil::Result<Json> ParseWhole(std::string_view text);

// Go's name of a JSON value's type in decoding errors: "string", "number", "bool", "array",
// "object".
std::string_view TypeName(const Json& v);

struct StringField {
  std::string_view name;
  std::string* target;
};
// Decodes an object's members into string fields. `record` names the record in errors
// ("CertData"). Members that match no field go to `other` when given (which may fail).
vigil::Status DecodeStrings(
    const Json& object, std::string_view record, std::initializer_list<StringField> fields,
    const std::function<vigil::Status(std::string_view name, const Json& value)>& other = {});

}  // namespace sslcache::gojson
