#include "internal/clirpc/json_out.h"

#include "pkg/base/text.h"

namespace vigil::clirpc {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendValue(std::string& out, const nlohmann::ordered_json& v, bool indent, int depth);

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

void AppendValue(std::string& out, const nlohmann::ordered_json& v, bool indent, int depth) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::string:
      AppendJsonString(out, v.get_ref<const std::string&>());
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
        if (indent) Newline(out, depth + 1);
        AppendValue(out, e, indent, depth + 1);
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
        if (indent) Newline(out, depth + 1);
        AppendJsonString(out, key);
        out += indent ? ": " : ":";
        AppendValue(out, e, indent, depth + 1);
      }
      if (indent) Newline(out, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t size = 0;
    const char32_t r = base::DecodeRune(s.substr(i), size);
    if (r == 0xFFFD && size == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out.push_back('"');
}

std::string EncodeJson(const nlohmann::ordered_json& v) {
  std::string out;
  AppendValue(out, v, false, 0);
  return out;
}

std::string EncodeJsonIndent(const nlohmann::ordered_json& v) {
  std::string out;
  AppendValue(out, v, true, 0);
  return out;
}

std::string SanitizeUtf8(std::string_view s) {
  if (base::ValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(s.substr(i), size);
    if (r == 0xFFFD && size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

}  // namespace vigil::clirpc
