#include "internal/clirpc/json_out.h"

#include "internal/clirpc/cmd_server.h"
#include "pkg/gojson/gojson.h"

namespace vigil::clirpc {

std::string EncodeJsonIndent(const nlohmann::ordered_json& v, size_t limit) {
  return gojson::EncodeIndent(v, limit);
}

void WriteCappedJson(std::string& out, const nlohmann::ordered_json& v) {
  // Encoding stops soon after the cap, so a long listing costs no more than what is sent.
  std::string text = EncodeJsonIndent(v, kMaxOutput);
  text.push_back('\n');
  WriteCapped(out, text);
}

}  // namespace vigil::clirpc
