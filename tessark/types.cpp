/*
 * Converts rule-language words to numbers and enums, and back to names. A variable's or a
 * severity's number is its index in a constant table here, so these tables and the enums in the
 * header must change together. The parsers return either a value or an error that describes the
 * rejected text, while the name lookups fall back to a fixed string for numbers out of range. The
 * only shared state is the variable index, which is built on first use and only read afterwards.
 */
#include "tessark/types.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "pkg/base/text.h"
#include "tessark/text.h"

namespace tessark {
namespace {

// Entry i names the RuleVariable with number i, so the order must match the enum exactly: "ARGS"
// sits at 41 and kArgs is 41. One entry too many fails to compile, but one too few leaves an empty
// name at the end.
constexpr std::array<std::string_view, kVariableCount> kNames = {
    "UNKNOWN",
    "RESPONSE_CONTENT_TYPE",
    "UNIQUE_ID",
    "ARGS_COMBINED_SIZE",
    "FILES_COMBINED_SIZE",
    "FULL_REQUEST_LENGTH",
    "INBOUND_DATA_ERROR",
    "MATCHED_VAR",
    "MATCHED_VAR_NAME",
    "MULTIPART_DATA_AFTER",
    "OUTBOUND_DATA_ERROR",
    "QUERY_STRING",
    "REMOTE_ADDR",
    "REMOTE_HOST",
    "REMOTE_PORT",
    "REQBODY_ERROR",
    "REQBODY_ERROR_MSG",
    "REQBODY_PROCESSOR_ERROR",
    "REQBODY_PROCESSOR_ERROR_MSG",
    "REQBODY_PROCESSOR",
    "REQUEST_BASENAME",
    "REQUEST_BODY",
    "REQUEST_BODY_LENGTH",
    "REQUEST_FILENAME",
    "REQUEST_LINE",
    "REQUEST_METHOD",
    "REQUEST_PROTOCOL",
    "REQUEST_URI",
    "REQUEST_URI_RAW",
    "RESPONSE_BODY",
    "RESPONSE_CONTENT_LENGTH",
    "RESPONSE_PROTOCOL",
    "RESPONSE_STATUS",
    "SERVER_ADDR",
    "SERVER_NAME",
    "SERVER_PORT",
    "HIGHEST_SEVERITY",
    "STATUS_LINE",
    "DURATION",
    "RESPONSE_HEADERS_NAMES",
    "REQUEST_HEADERS_NAMES",
    "ARGS",
    "ARGS_GET",
    "ARGS_POST",
    "ARGS_PATH",
    "FILES_SIZES",
    "FILES_NAMES",
    "FILES_TMP_CONTENT",
    "MULTIPART_FILENAME",
    "MULTIPART_NAME",
    "MATCHED_VARS_NAMES",
    "MATCHED_VARS",
    "FILES",
    "REQUEST_COOKIES",
    "REQUEST_HEADERS",
    "RESPONSE_HEADERS",
    "RES_BODY_PROCESSOR",
    "GEO",
    "REQUEST_COOKIES_NAMES",
    "FILES_TMPNAMES",
    "ARGS_NAMES",
    "ARGS_GET_NAMES",
    "ARGS_POST_NAMES",
    "TX",
    "RULE",
    "JSON",
    "ENV",
    "URLENCODED_ERROR",
    "RESPONSE_ARGS",
    "RESPONSE_XML",
    "REQUEST_XML",
    "XML",
    "MULTIPART_PART_HEADERS",
    "AUTH_TYPE",
    "FULL_REQUEST",
    "MULTIPART_BOUNDARY_QUOTED",
    "MULTIPART_BOUNDARY_WHITESPACE",
    "MULTIPART_CRLF_LF_LINES",
    "MULTIPART_DATA_BEFORE",
    "MULTIPART_FILE_LIMIT_EXCEEDED",
    "MULTIPART_HEADER_FOLDING",
    "MULTIPART_INVALID_HEADER_FOLDING",
    "MULTIPART_INVALID_PART",
    "MULTIPART_INVALID_QUOTING",
    "MULTIPART_LF_LINE",
    "MULTIPART_MISSING_SEMICOLON",
    "MULTIPART_STRICT_ERROR",
    "MULTIPART_UNMATCHED_BOUNDARY",
    "PATH_INFO",
    "SESSIONID",
    "USERID",
    "IP",
    "GLOBAL",
    "RESOURCE",
    "USER",
    "SESSION",
    "RES_BODY_ERROR",
    "RES_BODY_ERROR_MSG",
    "RES_BODY_PROCESSOR_ERROR",
    "RES_BODY_PROCESSOR_ERROR_MSG",
    "TIME",
    "TIME_DAY",
    "TIME_EPOCH",
    "TIME_HOUR",
    "TIME_MIN",
    "TIME_MON",
    "TIME_SEC",
    "TIME_WDAY",
    "TIME_YEAR",
    "SCRIPT_FILENAME",
    "SCRIPT_USERNAME",
};

const std::unordered_map<std::string_view, RuleVariable>& NameIndex() {
  // Built once on the first call and never deleted, so lookups still work while other statics are
  // being destroyed. The keys are views of the literals in kNames and own no text.
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, RuleVariable>();
    for (size_t i = 0; i < kNames.size(); ++i) m->emplace(kNames[i], static_cast<RuleVariable>(i));
    return m;
  }();
  return *index;
}

constexpr std::array<std::string_view, 8> kSeverities = {
    "emergency", "alert", "critical", "error", "warning", "notice", "info", "debug"};

}  // namespace

namespace variables {

vigil::Result<RuleVariable> Parse(std::string_view name) {
  // The table is upper case, so folding the input makes the match case-insensitive. Nothing is
  // trimmed, so "ARGS " fails. "unknown" is itself an entry and succeeds with kUnknown.
  std::string upper = ToUpper(name);
  const auto& index = NameIndex();
  auto it = index.find(upper);
  if (it == index.end()) return vigil::Fail("unknown variable");
  return it->second;
}

std::string_view Name(RuleVariable v) {
  auto i = static_cast<size_t>(v);
  // The enum is a uint8_t, so a cast can produce 111 to 255, which would index past the table.
  if (i >= kNames.size()) return "INVALID_VARIABLE";
  return kNames[i];
}

}  // namespace variables

vigil::Result<RulePhase> ParseRulePhase(std::string_view text) {
  int phase = 0;
  // The three words match in lower case only; "Logging" falls through to the number parser and is
  // rejected.
  if (text == "request") {
    phase = 2;
  } else if (text == "response") {
    phase = 4;
  } else if (text == "logging") {
    phase = 5;
  } else {
    auto n = vigil::base::ParseInt(text, 10, 64);
    // Clamping before the narrowing cast keeps a large number from wrapping into range: 4294967297
    // becomes 6 and is rejected, where a bare cast would give 1. Text that is not a number becomes
    // 0, which the range check also refuses.
    phase = n ? static_cast<int>(std::clamp<int64_t>(*n, -1, 6)) : 0;
  }
  if (phase < 1 || phase > 5) return vigil::Failf("invalid phase {}", text);
  return phase;
}

vigil::Result<RuleSeverity> ParseRuleSeverity(std::string_view text) {
  // Only one-character text is read as a number. "10" and "-1" go on to the name comparison and
  // fail there as unknown severities.
  if (text.size() == 1) {
    auto n = vigil::base::ParseInt(text, 10, 64);
    if (!n) return std::unexpected(n.error());
    if (*n < 0 || *n > 7) return vigil::Failf("invalid severity: {}", *n);
    return static_cast<RuleSeverity>(*n);
  }
  std::string lower = ToLower(text);
  for (size_t i = 0; i < kSeverities.size(); ++i) {
    if (lower == kSeverities[i]) return static_cast<RuleSeverity>(i);
  }
  return vigil::Failf("unknown severity: {}", text);
}

std::string_view SeverityName(RuleSeverity s) {
  // The cast is to a signed int so that negative values are caught before they become a huge
  // index.
  auto i = static_cast<int>(s);
  if (i < 0 || i > 7) return "unknown";
  return kSeverities[static_cast<size_t>(i)];
}

vigil::Result<RuleEngineStatus> ParseRuleEngineStatus(std::string_view text) {
  std::string lower = ToLower(text);
  if (lower == "on") return RuleEngineStatus::kOn;
  if (lower == "detectiononly") return RuleEngineStatus::kDetectionOnly;
  if (lower == "off") return RuleEngineStatus::kOff;
  return vigil::Failf("invalid rule engine status: {}", vigil::base::GoQuote(text));
}

std::string_view RuleEngineStatusName(RuleEngineStatus s) {
  switch (s) {
    case RuleEngineStatus::kOn:
      return "On";
    case RuleEngineStatus::kDetectionOnly:
      return "DetectionOnly";
    case RuleEngineStatus::kOff:
      return "Off";
  }
  // Reached only by values cast from outside the three enumerators.
  return "unknown";
}

vigil::Result<AuditEngineStatus> ParseAuditEngineStatus(std::string_view text) {
  std::string lower = ToLower(text);
  if (lower == "on") return AuditEngineStatus::kOn;
  if (lower == "off") return AuditEngineStatus::kOff;
  if (lower == "relevantonly") return AuditEngineStatus::kRelevantOnly;
  return vigil::Failf("invalid audit engine status: {}", text);
}

vigil::Result<AuditLogParts> ParseAuditLogParts(std::string_view text) {
  if (text.empty() || text.front() != 'A') {
    return vigil::Fail("audit log parts is required to start with A");
  }
  // From here on the text has at least two characters, so size() - 2 below cannot wrap around.
  if (text.size() < 2 || text.back() != 'Z') {
    return vigil::Fail("audit log parts is required to end with Z");
  }
  // "ABCFHZ" gives "BCFH", and "AZ" gives an empty list, which is valid. Order and repeated
  // letters are kept.
  std::string_view inner = text.substr(1, text.size() - 2);
  for (char c : inner) {
    // Letters are case-sensitive, and A or Z is refused inside the list: "ABZZ" leaves "BZ" and
    // fails on the Z.
    if (c < 'B' || c > 'K') {
      return vigil::Failf("invalid audit log parts {}", vigil::base::GoQuote(text));
    }
  }
  return AuditLogParts(inner);
}

}  // namespace tessark
