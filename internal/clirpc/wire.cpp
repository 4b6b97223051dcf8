#include "internal/clirpc/cmd_server.h"
#include "internal/clirpc/json_out.h"
#include "pkg/base/json.h"
#include "pkg/base/text.h"
#include "pkg/gojson/gojson.h"

namespace vigil::clirpc {

void WriteCapped(std::string& out, std::string_view text) {
  if (text.empty()) return;
  // The cap holds for the whole output of a command, however many writes make it up.
  if (out.size() >= kMaxOutput) {
    if (!out.ends_with(kTruncatedMarker)) out.append(kTruncatedMarker);
    return;
  }
  const size_t room = kMaxOutput - out.size();
  if (text.size() <= room) {
    out.append(text);
    return;
  }
  out.append(text.substr(0, room));
  out.append(kTruncatedMarker);
}

namespace {

size_t JsonSize(std::string_view text) {
  std::string encoded;
  base::AppendJsonString(encoded, text);
  return encoded.size();
}

// Moves a cut back to the start of the UTF-8 sequence it falls into.
size_t RuneStart(std::string_view text, size_t cut) {
  for (int back = 0; back < 3 && cut > 0 && cut < text.size(); ++back) {
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) break;
    --cut;
  }
  return cut;
}

// `text` when its JSON string takes at most `budget` bytes; else its longest prefix of whole
// characters that fits together with the truncation marker, followed by the marker.
std::string FitJson(std::string_view text, size_t budget) {
  if (JsonSize(text) <= budget) return std::string(text);
  const size_t marker = JsonSize(kTruncatedMarker) - 2;  // without its quotes
  if (budget < 2 + marker) return "";
  const size_t room = budget - marker;
  // The encoding of a prefix grows with the prefix: search the longest one that fits.
  size_t lo = 0, hi = std::min(text.size(), room);
  while (lo < hi) {
    const size_t mid = lo + (hi - lo + 1) / 2;
    if (JsonSize(text.substr(0, RuneStart(text, mid))) <= room) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  std::string out(text.substr(0, RuneStart(text, lo)));
  out.append(kTruncatedMarker);
  return out;
}

std::string Envelope(std::string_view out_text, std::string_view err_text, int exit_code) {
  std::string out = "{\"stdout\":";
  base::AppendJsonString(out, out_text);
  out += ",\"stderr\":";
  base::AppendJsonString(out, err_text);
  out += ",\"exit_code\":";
  out += std::to_string(exit_code);
  out += "}";
  return out;
}

}  // namespace

std::string EncodeCmdResult(const CmdResult& r) {
  std::string out = Envelope(r.stdout_text, r.stderr_text, r.exit_code);
  if (out.size() <= kMaxDatagram) return out;
  // Escaping made the reply longer than the client can receive in one datagram (the output cap
  // counts raw bytes): the texts are cut further, each keeping at least half of the room unless
  // the other needs less.
  const size_t out_size = JsonSize(r.stdout_text);
  const size_t err_size = JsonSize(r.stderr_text);
  const size_t room = kMaxDatagram - (out.size() - out_size - err_size);
  const size_t err_budget = std::min(err_size, std::max(room / 2, room - std::min(room, out_size)));
  return Envelope(FitJson(r.stdout_text, room - err_budget), FitJson(r.stderr_text, err_budget),
                  r.exit_code);
}

Result<CmdResult> DecodeCmdResult(std::string_view bytes) {
  auto doc = gojson::ParseWhole(bytes);
  if (!doc) return Fail(doc.error());
  CmdResult r;
  if (doc->is_null()) return r;
  if (!doc->is_object()) {
    return Failf("json: cannot unmarshal {} into Go value of type clirpc.CmdResult",
                 gojson::TypeName(*doc));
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
            gojson::TypeName(v));
      }
      r.exit_code = static_cast<int>(v.get<int64_t>());
      continue;
    } else {
      continue;
    }
    if (!v.is_string()) {
      return Failf("json: cannot unmarshal {} into Go struct field CmdResult.{} of type string",
                   gojson::TypeName(v), key);
    }
    *text = v.get<std::string>();
  }
  return r;
}

Result<std::vector<std::string>> DecodeRequest(std::string_view bytes) {
  auto doc = gojson::ParseWhole(bytes);
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return std::vector<std::string>{};
  return gojson::StringList(*doc);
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
