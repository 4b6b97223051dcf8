/*
 * Turns YAML regression files into cases and turns their requests into the bytes to send.
 * LoadCases collects the paths and hands each to LoadCaseFile, which calls ReadStage for every
 * stage; a stage's request is either decoded from base64 and parsed by ParseRawRequest or built
 * field by field, with its data expanded. ReadStage and Ids let YAML exceptions escape, and
 * LoadCaseFile turns them into error results, so they must be called from inside its try block.
 */
#include "tests/crs/crs_cases.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pkg/base/text.h"
#include "tests/crs/case_template.h"

namespace vigil::crs {
namespace {

// Each character adds six bits to acc, and once eight or more are waiting the oldest eight become
// a byte. For "QQ==", 16 and 16 give twelve bits: the first eight are 0x41, 'A', and the last four
// are dropped. Bits already written shift out at the top of the unsigned accumulator.
std::optional<std::string> Base64Decode(std::string_view in) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    // Skipping these wherever they occur lets base64 that is wrapped over several lines decode;
    // other characters outside the alphabet give nullopt.
    if (c == '=' || c == '\n' || c == '\r' || c == ' ') continue;
    size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// Accepts a list or a single number, and returns an empty list when the key is absent. A key that
// is present without a value is a YAML null, so as<int>() throws.
std::vector<int> Ids(const YAML::Node& n) {
  std::vector<int> out;
  if (!n) return out;
  if (n.IsSequence()) {
    for (const auto& x : n) out.push_back(x.as<int>());
  } else {
    out.push_back(n.as<int>());
  }
  return out;
}

Result<Stage> ReadStage(const YAML::Node& node) {
  // Older files wrap each stage in a "stage" member.
  const YAML::Node s = node["stage"] ? node["stage"] : node;
  Stage st;
  const YAML::Node in = s["input"];
  Request& r = st.request;
  if (in) {
    if (in["encoded_request"]) {
      auto raw = Base64Decode(in["encoded_request"].as<std::string>());
      if (raw) {
        // The raw bytes are kept even when they do not parse, so a deliberately malformed request
        // still goes out byte for byte through WireBytes while the other fields keep their
        // defaults.
        if (auto parsed = ParseRawRequest(*raw)) r = *parsed;
        r.raw = *raw;
      }
    } else {
      if (in["method"]) r.method = in["method"].as<std::string>();
      if (in["uri"]) r.uri = in["uri"].as<std::string>();
      if (in["version"]) r.version = in["version"].as<std::string>();
      if (in["data"]) {
        // A template that does not expand fails the stage, and with it the load, rather than
        // sending the braces as text.
        auto data = ExpandTemplate(in["data"].as<std::string>());
        if (!data) return Fail(Error::Wrap("data", data.error()));
        r.body = std::move(*data);
      }
      if (const YAML::Node h = in["headers"]; h && h.IsMap()) {
        for (const auto& kv : h) {
          // A header written without a value is a YAML null, which as<std::string>() does not turn
          // into an empty string.
          r.headers.emplace_back(kv.first.as<std::string>(),
                                 kv.second.IsNull() ? "" : kv.second.as<std::string>());
        }
      }
    }
    if (in["dest_addr"]) r.dest_addr = in["dest_addr"].as<std::string>();
    if (in["port"]) r.port = in["port"].as<int>();
    // Read after the encoded request, so an explicit setting overrides the false that
    // ParseRawRequest leaves.
    if (in["autocomplete_headers"]) r.autocomplete_headers = in["autocomplete_headers"].as<bool>();
  }
  const YAML::Node out = s["output"];
  if (out) {
    if (const YAML::Node log = out["log"]) {
      st.expect.expect_ids = Ids(log["expect_ids"]);
      st.expect.no_expect_ids = Ids(log["no_expect_ids"]);
      if (log["match_regex"]) st.expect.match_regex = log["match_regex"].as<std::string>();
      if (log["no_match_regex"]) st.expect.no_match_regex = log["no_match_regex"].as<std::string>();
    }
    // Ids given directly under "output" replace those read from "log"; the two lists are not
    // merged.
    if (out["expect_ids"]) st.expect.expect_ids = Ids(out["expect_ids"]);
    if (out["no_expect_ids"]) st.expect.no_expect_ids = Ids(out["no_expect_ids"]);
    if (out["status"]) st.expect.status = out["status"].as<int>();
  }
  return st;
}

}  // namespace

Result<Request> ParseRawRequest(std::string_view raw) {
  Request r;
  r.autocomplete_headers = false;
  size_t eol = raw.find('\n');
  if (eol == std::string_view::npos) return Fail("raw request without a request line");
  std::string_view line = raw.substr(0, eol);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // The method ends at the first space and the version starts after the last, so a URI may itself
  // contain spaces: "GET /a b HTTP/1.1" gives "/a b". A line with fewer than two spaces is
  // rejected.
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return Fail("malformed request line");
  r.method = std::string(line.substr(0, sp1));
  r.uri = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  r.version = std::string(line.substr(sp2 + 1));
  size_t pos = eol + 1;
  bool chunked = false;
  for (;;) {
    // When the last line has no newline, pos moves to the end of the input; the next round then
    // sees an empty line and stops, so headers without a closing blank line still end the loop.
    eol = raw.find('\n', pos);
    std::string_view h = raw.substr(pos, eol == std::string_view::npos ? raw.npos : eol - pos);
    pos = eol == std::string_view::npos ? raw.size() : eol + 1;
    if (h.ends_with('\r')) h.remove_suffix(1);
    if (h.empty()) break;
    size_t colon = h.find(':');
    // A line without a colon is left out of the headers but stays in the bytes the caller keeps.
    if (colon == std::string_view::npos) continue;
    std::string_view name = h.substr(0, colon);
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(name, value);
    std::string lname(name);
    std::transform(lname.begin(), lname.end(), lname.begin(), ::tolower);
    if (lname == "transfer-encoding" && value.find("chunked") != std::string_view::npos) {
      chunked = true;
    }
  }
  std::string_view body = raw.substr(std::min(pos, raw.size()));
  if (!chunked) {
    r.body = std::string(body);
    return r;
  }
  // De-chunk as the web server does before the body reaches the engine.
  while (!body.empty()) {
    size_t e = body.find('\n');
    if (e == std::string_view::npos) break;
    std::string_view size_line = body.substr(0, e);
    if (size_line.ends_with('\r')) size_line.remove_suffix(1);
    // strtoul stops at the first character that is not a hex digit, so "1a;x=1" reads as 26, and a
    // line without digits reads as 0 and ends the body.
    size_t n = std::strtoul(std::string(size_line).c_str(), nullptr, 16);
    body.remove_prefix(e + 1);
    if (n == 0) break;
    r.body.append(body.substr(0, n));
    // substr cuts an oversized chunk to what is left, but remove_prefix past the end is undefined,
    // hence the min.
    body.remove_prefix(std::min(body.size(), n));
    if (body.starts_with("\r\n")) body.remove_prefix(2);
  }
  return r;
}

std::vector<std::pair<std::string, std::string>> WireHeaders(const Request& r) {
  auto headers = r.headers;
  const bool has_length = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
    return base::AsciiEqualFold(h.first, "content-length");
  });
  const bool body_method = r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  // A POST without a body is sent "Content-Length: 0", while a GET without one gets no length at
  // all.
  if (r.autocomplete_headers && !has_length && (!r.body.empty() || body_method)) {
    headers.emplace_back("Content-Length", std::to_string(r.body.size()));
  }
  return headers;
}

std::string WireBytes(const Request& r) {
  // Raw bytes bypass WireHeaders, so no header is added to them.
  if (!r.raw.empty()) return r.raw;
  std::string out = r.method + " " + r.uri + " " + r.version + "\r\n";
  for (const auto& [k, v] : WireHeaders(r)) out += k + ": " + v + "\r\n";
  return out + "\r\n" + r.body;
}

Result<std::vector<Case>> LoadCaseFile(const std::string& path) {
  try {
    YAML::Node doc = YAML::LoadFile(path);
    std::vector<Case> out;
    const std::string rule_id = doc["rule_id"] ? doc["rule_id"].as<std::string>() : "";
    for (const auto& t : doc["tests"]) {
      Case c;
      c.file = path;
      c.name = fmt::format("{}-{}", rule_id, t["test_id"] ? t["test_id"].as<std::string>() : "");
      // A title replaces the name built from the two ids, also in the error message below.
      if (t["test_title"]) c.name = t["test_title"].as<std::string>();
      for (const auto& s : t["stages"]) {
        auto stage = ReadStage(s);
        if (!stage) return Fail(Error::Wrap(fmt::format("{}: {}", path, c.name), stage.error()));
        c.stages.push_back(std::move(*stage));
      }
      out.push_back(std::move(c));
    }
    return out;
  } catch (const std::exception& e) {
    return Failf("{}: {}", path, e.what());
  }
}

Result<std::vector<Case>> LoadCases(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  // With the error_code overloads a failed step ends the loop instead of throwing, so ec is tested
  // afterwards to tell a failure from a normal end.
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file() &&
        (it->path().extension() == ".yaml" || it->path().extension() == ".yml")) {
      files.push_back(it->path().string());
    }
  }
  if (ec) return Fail(Error::Path("open", dir, ec.value()));
  // Directory iteration order is unspecified; sorting gives the same case order on every run.
  std::sort(files.begin(), files.end());
  std::vector<Case> all;
  for (const auto& f : files) {
    auto cases = LoadCaseFile(f);
    if (!cases) return Fail(cases.error());
    for (auto& c : *cases) all.push_back(std::move(c));
  }
  return all;
}

// Input that is not JSON is swallowed by the catch and yields the defaults: status 200, no headers
// and an empty body. Members of an unexpected type are ignored.
Reflection Reflect(const std::string& json_body) {
  Reflection r;
  try {
    auto j = nlohmann::json::parse(json_body);
    if (j.contains("status") && j["status"].is_number_integer()) r.status = j["status"];
    if (j.contains("headers") && j["headers"].is_object()) {
      for (auto& [k, v] : j["headers"].items()) {
        // Values that are not strings are written as JSON text, so the number 5 becomes "5".
        r.headers.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
      }
    }
    if (j.contains("body") && j["body"].is_string()) r.body = j["body"];
  } catch (const std::exception&) {
  }
  // The backend, like any Go HTTP server, labels an untyped body by sniffing it.
  const bool has_type = std::any_of(r.headers.begin(), r.headers.end(), [](const auto& h) {
    return base::AsciiEqualFold(h.first, "content-type");
  });
  if (!has_type && !r.body.empty())
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return r;
}

Result<std::map<std::string, std::string>> LoadKnownFailures(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(Error::Path("open", path, errno));
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t");
    // Only a '#' that is the first non-blank character starts a comment; later in the line it
    // belongs to the name or reason.
    if (start == std::string::npos || line[start] == '#') continue;
    size_t sp = line.find_first_of(" \t", start);
    // Without a blank after the name, npos as the count takes the rest of the line and the reason
    // stays empty.
    std::string name = line.substr(start, sp == std::string::npos ? sp : sp - start);
    std::string reason;
    if (sp != std::string::npos) {
      size_t r = line.find_first_not_of(" \t", sp);
      if (r != std::string::npos) reason = line.substr(r);
    }
    // When a name is listed twice, the later reason wins.
    out[name] = reason;
  }
  return out;
}

}  // namespace vigil::crs
