#include "internal/clirpc/json_out.h"

#include "pkg/base/text.h"
#include "pkg/gojson/gojson.h"

namespace vigil::clirpc {

std::string EncodeJson(const nlohmann::ordered_json& v) { return gojson::Encode(v); }

std::string EncodeJsonIndent(const nlohmann::ordered_json& v) { return gojson::EncodeIndent(v); }

std::string SanitizeUtf8(std::string_view s) { return base::SanitizeUtf8(s); }

}  // namespace vigil::clirpc
