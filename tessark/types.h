#pragma once

// The fixed vocabularies of the rule language: variables, phases, severities, engine modes,
// audit-log parts and body-limit actions, with their parsers and names.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace tessark {

// A rule-language variable; the numbers are fixed and index the transaction's collections.
enum class RuleVariable : uint8_t {
  kUnknown = 0,
  kResponseContentType,
  kUniqueID,
  kArgsCombinedSize,
  kFilesCombinedSize,
  kFullRequestLength,
  kInboundDataError,
  kMatchedVar,
  kMatchedVarName,
  kMultipartDataAfter,
  kOutboundDataError,
  kQueryString,
  kRemoteAddr,
  kRemoteHost,
  kRemotePort,
  kReqbodyError,
  kReqbodyErrorMsg,
  kReqbodyProcessorError,
  kReqbodyProcessorErrorMsg,
  kReqbodyProcessor,
  kRequestBasename,
  kRequestBody,
  kRequestBodyLength,
  kRequestFilename,
  kRequestLine,
  kRequestMethod,
  kRequestProtocol,
  kRequestURI,
  kRequestURIRaw,
  kResponseBody,
  kResponseContentLength,
  kResponseProtocol,
  kResponseStatus,
  kServerAddr,
  kServerName,
  kServerPort,
  kHighestSeverity,
  kStatusLine,
  kDuration,
  kResponseHeadersNames,
  kRequestHeadersNames,
  kArgs,
  kArgsGet,
  kArgsPost,
  kArgsPath,
  kFilesSizes,
  kFilesNames,
  kFilesTmpContent,
  kMultipartFilename,
  kMultipartName,
  kMatchedVarsNames,
  kMatchedVars,
  kFiles,
  kRequestCookies,
  kRequestHeaders,
  kResponseHeaders,
  kResBodyProcessor,
  kGeo,
  kRequestCookiesNames,
  kFilesTmpNames,
  kArgsNames,
  kArgsGetNames,
  kArgsPostNames,
  kTX,
  kRule,
  kJSON,
  kEnv,
  kUrlencodedError,
  kResponseArgs,
  kResponseXML,
  kRequestXML,
  kXML,
  kMultipartPartHeaders,
  kAuthType,
  kFullRequest,
  kMultipartBoundaryQuoted,
  kMultipartBoundaryWhitespace,
  kMultipartCrlfLfLines,
  kMultipartDataBefore,
  kMultipartFileLimitExceeded,
  kMultipartHeaderFolding,
  kMultipartInvalidHeaderFolding,
  kMultipartInvalidPart,
  kMultipartInvalidQuoting,
  kMultipartLfLine,
  kMultipartMissingSemicolon,
  kMultipartStrictError,
  kMultipartUnmatchedBoundary,
  kPathInfo,
  kSessionID,
  kUserID,
  kIP,
  kGlobal,
  kResource,
  kUser,
  kSession,
  kResBodyError,
  kResBodyErrorMsg,
  kResBodyProcessorError,
  kResBodyProcessorErrorMsg,
  kTime,
  kTimeDay,
  kTimeEpoch,
  kTimeHour,
  kTimeMin,
  kTimeMon,
  kTimeSec,
  kTimeWday,
  kTimeYear,
  kScriptFilename,
  kScriptUsername,
};

inline constexpr int kVariableCount = 111;

namespace variables {
// The variable of that name in any case; "unknown variable" and kUnknown otherwise.
vigil::Result<RuleVariable> Parse(std::string_view name);
// The upper-case name; "INVALID_VARIABLE" for numbers past the list.
std::string_view Name(RuleVariable v);
}  // namespace variables

// 1 request headers, 2 request body, 3 response headers, 4 response body, 5 logging; 0 marks
// markers and chained rules, which run in every phase or with their head.
using RulePhase = int;
vigil::Result<RulePhase> ParseRulePhase(std::string_view text);

// 0 emergency .. 7 debug.
enum class RuleSeverity : int {
  kEmergency = 0,
  kAlert,
  kCritical,
  kError,
  kWarning,
  kNotice,
  kInfo,
  kDebug,
};
vigil::Result<RuleSeverity> ParseRuleSeverity(std::string_view text);
std::string_view SeverityName(RuleSeverity s);

enum class RuleEngineStatus : int { kOn = 0, kDetectionOnly = 1, kOff = 2 };
vigil::Result<RuleEngineStatus> ParseRuleEngineStatus(std::string_view text);
// "On", "DetectionOnly", "Off" or "unknown".
std::string_view RuleEngineStatusName(RuleEngineStatus s);

enum class AuditEngineStatus : int { kOn = 0, kOff = 1, kRelevantOnly = 2 };
vigil::Result<AuditEngineStatus> ParseAuditEngineStatus(std::string_view text);

// Part letters B to K in their written order (the mandatory A and Z are not kept).
using AuditLogParts = std::string;
vigil::Result<AuditLogParts> ParseAuditLogParts(std::string_view text);

enum class BodyLimitAction : int { kProcessPartial = 0, kReject = 1 };

// A disruption decided by the rules: the rule, the action ("deny", "drop", "redirect", ...), the
// HTTP status and, for a redirect, the location.
struct Interruption {
  int rule_id = 0;
  std::string action;
  int status = 0;
  std::string data;
  bool operator==(const Interruption&) const = default;
};

// The kind an action reports; rule evaluation decides from it when the action runs.
enum class ActionType : int {
  kMetadata = 1,
  kDisruptive = 2,
  kData = 3,
  kNondisruptive = 4,
  kFlow = 5,
};

// Allow types set by the allow action.
enum class AllowType : int { kUnset = 0, kAll = 1, kPhase = 2, kRequest = 3 };

// Capture slots: operators capture at most this many groups into TX:0 .. TX:n-1; the transaction
// starts with TX:0 .. TX:10 present.
inline constexpr int kMaxCaptureGroups = 10;
inline constexpr int kInitialCaptureKeys = 11;

}  // namespace tessark
