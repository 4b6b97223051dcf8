#include "internal/clirpc/json_out.h"

#include "internal/clirpc/cmd_server.h"
#include "pkg/base/json.h"
#include "pkg/base/text.h"

namespace vigil::clirpc {

namespace {

void AppendValue(std::string& out, const nlohmann::ordered_json& v, bool indent, int depth,
                 size_t limit);

void Newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void AppendNumber(std::string& out, const nlohmann::ordered_json& v) {
  if (v.is_number_unsigned()) {
    out += std::to_string(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    out += std::to_string(v.get<int64_t>());
  } else {
    out += v.dump();
  }
}

void AppendValue(std::string& out, const nlohmann::ordered_json& v, bool indent, int depth,
                 size_t limit) {
  if (out.size() > limit) return;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::string:
      base::AppendJsonString(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      AppendNumber(out, v);
      return;
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::array: {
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
        AppendValue(out, e, indent, depth + 1, limit);
      }
      if (indent) Newline(out, depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (out.size() > limit) return;
        if (indent) Newline(out, depth + 1);
        base::AppendJsonString(out, key);
        out += indent ? ": " : ":";
        AppendValue(out, e, indent, depth + 1, limit);
      }
      if (indent) Newline(out, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string EncodeJson(const nlohmann::ordered_json& v) {
  std::string out;
  AppendValue(out, v, false, 0, std::string::npos);
  return out;
}

std::string EncodeJsonIndent(const nlohmann::ordered_json& v, size_t limit) {
  std::string out;
  AppendValue(out, v, true, 0, limit);
  return out;
}

void WriteCappedJson(std::string& out, const nlohmann::ordered_json& v) {
  // Encoding stops soon after the cap, so a long listing costs no more than what is sent.
  std::string text = EncodeJsonIndent(v, kMaxOutput);
  text.push_back('\n');
  WriteCapped(out, text);
}

std::string SanitizeUtf8(std::string_view s) { return base::SanitizeUtf8(s); }

}  // namespace vigil::clirpc
