#include "internal/clirpc/json_out.h"

#include "internal/clirpc/cmd_server.h"
#include "pkg/base/text.h"
#include "pkg/gojson/gojson.h"

namespace vigil::clirpc {

std::string EncodeJson(const nlohmann::ordered_json& v) { return gojson::Encode(v); }

std::string EncodeJsonIndent(const nlohmann::ordered_json& v, size_t limit) {
  return gojson::EncodeIndent(v, limit);
}

void WriteCappedJson(std::string& out, const nlohmann::ordered_json& v) {
  // Encoding stops soon after the cap, so a long listing costs no more than what is sent.
  std::string text = EncodeJsonIndent(v, kMaxOutput);
  text.push_back('\n');
  WriteCapped(out, text);
}

std::string SanitizeUtf8(std::string_view s) { return base::SanitizeUtf8(s); }

}  // namespace vigil::clirpc
