#include <nlohmann/json.hpp>

#include "internal/clirpc/cmd_server.h"
#include "internal/clirpc/json_out.h"
#include "pkg/base/json.h"
#include "pkg/base/text.h"

namespace vigil::clirpc {

namespace {

std::string_view KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "number";
    default:
      return "null";
  }
}

Result<nlohmann::json> Parse(std::string_view bytes) {
  try {
    return nlohmann::json::parse(SanitizeUtf8(bytes));
  } catch (const nlohmann::json::exception& e) {
    // nlohmann prefixes its texts with "[json.exception.parse_error.101] "; keep what follows.
    std::string_view what = e.what();
    if (auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
    return Fail(std::string(what));
  }
}

}  // namespace

void WriteCapped(std::string& out, std::string_view text) {
  if (text.size() <= kMaxOutput) {
    out.append(text);
    return;
  }
  out.append(text.substr(0, kMaxOutput));
  out.append(kTruncatedMarker);
}

std::string EncodeCmdResult(const CmdResult& r) {
  std::string out = "{\"stdout\":";
  base::AppendJsonString(out, r.stdout_text);
  out += ",\"stderr\":";
  base::AppendJsonString(out, r.stderr_text);
  out += ",\"exit_code\":";
  out += std::to_string(r.exit_code);
  out += "}";
  return out;
}

Result<CmdResult> DecodeCmdResult(std::string_view bytes) {
  auto doc = Parse(bytes);
  if (!doc) return Fail(doc.error());
  CmdResult r;
  if (doc->is_null()) return r;
  if (!doc->is_object()) {
    return Failf("json: cannot unmarshal {} into Go value of type clirpc.CmdResult",
                 KindName(*doc));
  }
  for (const auto& [key, v] : doc->items()) {
    if (v.is_null()) continue;
    std::string* text = nullptr;
    if (base::AsciiEqualFold(key, "stdout")) {
      text = &r.stdout_text;
    } else if (base::AsciiEqualFold(key, "stderr")) {
      text = &r.stderr_text;
    } else if (base::AsciiEqualFold(key, "exit_code")) {
      const bool fits = (v.is_number_integer() && v.get<int64_t>() >= INT32_MIN &&
                         v.get<int64_t>() <= INT32_MAX) ||
                        (v.is_number_unsigned() && v.get<uint64_t>() <= INT32_MAX);
      if (!fits) {
        return Failf(
            "json: cannot unmarshal {} into Go struct field CmdResult.exit_code of type int",
            KindName(v));
      }
      r.exit_code = static_cast<int>(v.get<int64_t>());
      continue;
    } else {
      continue;
    }
    if (!v.is_string()) {
      return Failf("json: cannot unmarshal {} into Go struct field CmdResult.{} of type string",
                   KindName(v), key);
    }
    *text = v.get<std::string>();
  }
  return r;
}

Result<std::vector<std::string>> DecodeRequest(std::string_view bytes) {
  auto doc = Parse(bytes);
  if (!doc) return Fail(doc.error());
  std::vector<std::string> args;
  if (doc->is_null()) return args;
  if (!doc->is_array()) {
    return Failf("json: cannot unmarshal {} into Go value of type []string", KindName(*doc));
  }
  args.reserve(doc->size());
  for (const auto& v : *doc) {
    if (v.is_null()) {
      args.emplace_back();
      continue;
    }
    if (!v.is_string()) {
      return Failf("json: cannot unmarshal {} into Go value of type string", KindName(v));
    }
    args.push_back(v.get<std::string>());
  }
  return args;
}

std::string EncodeRequest(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(',');
    base::AppendJsonString(out, args[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace vigil::clirpc
