#pragma once

// The collections holding one transaction's rule-language variables, one per variable that has
// values, plus views (ARGS, the names variables, ARGS_COMBINED_SIZE) and the persistent views.

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "tessark/collections.h"

namespace tessark {

class TransactionVariables {
 public:
  explicit TransactionVariables(std::shared_ptr<PersistentEngine> engine);
  TransactionVariables(const TransactionVariables&) = delete;
  TransactionVariables& operator=(const TransactionVariables&) = delete;

  // The collection a rule reads for the variable: nullptr for JSON, the no-op collection for the
  // variables without values (and for the RES_BODY_ERROR family).
  collection::Collection* Lookup(RuleVariable v) const {
    if (v == RuleVariable::kRule && rule_dirty_)
      const_cast<TransactionVariables*>(this)->SyncRule();
    if (IsMatchedVariable(v)) const_cast<TransactionVariables*>(this)->SyncMatches();
    return lookup_[static_cast<size_t>(v)];
  }

  // The values the rule being evaluated matched, for MATCHED_VAR, MATCHED_VAR_NAME, MATCHED_VARS
  // and MATCHED_VARS_NAMES. Most matches are never read (set-up and skip rules match on every
  // request), so they reach those collections only when something reads one of them.
  void AddMatch(RuleVariable v, std::string_view key, std::string_view value);
  // A rule starts: MATCHED_VARS empties; MATCHED_VAR and MATCHED_VAR_NAME keep the last match.
  void ResetMatches();

  // The RULE fields of the rule being evaluated. Every evaluation sets them but rule sets rarely
  // read them, so they reach the RULE collection only when something reads it. Absent msg or
  // logdata leave the earlier value in place. The views must outlive the transaction's use (they
  // point into the instance's rules).
  struct RuleFields {
    std::string_view id, rev, severity;
    std::optional<std::string_view> msg, logdata;
  };
  void SetRuleFields(const RuleFields& f);

  // Walks the variables a reset and a dump visit, in their fixed order; stops when f is false.
  void All(const std::function<bool(RuleVariable, collection::Collection&)>& f);
  // Empties every walked Map and Single, the persistent keys and the response-body error values.
  void Reset();

#define TESSARK_SINGLE(Name, member) \
  collection::Single& Name() { return member; }
#define TESSARK_MAP(Name, member) \
  collection::Map& Name() { return member; }
  TESSARK_SINGLE(ResponseContentType, response_content_type_)
  TESSARK_SINGLE(UniqueID, unique_id_)
  TESSARK_SINGLE(FilesCombinedSize, files_combined_size_)
  TESSARK_SINGLE(FullRequestLength, full_request_length_)
  TESSARK_SINGLE(InboundDataError, inbound_data_error_)
  collection::Single& MatchedVar() {
    SyncMatches();
    return matched_var_;
  }
  collection::Single& MatchedVarName() {
    SyncMatches();
    return matched_var_name_;
  }
  TESSARK_SINGLE(MultipartDataAfter, multipart_data_after_)
  TESSARK_SINGLE(OutboundDataError, outbound_data_error_)
  TESSARK_SINGLE(QueryString, query_string_)
  TESSARK_SINGLE(RemoteAddr, remote_addr_)
  TESSARK_SINGLE(RemoteHost, remote_host_)
  TESSARK_SINGLE(RemotePort, remote_port_)
  TESSARK_SINGLE(RequestBodyError, reqbody_error_)
  TESSARK_SINGLE(RequestBodyErrorMsg, reqbody_error_msg_)
  TESSARK_SINGLE(RequestBodyProcessorError, reqbody_processor_error_)
  TESSARK_SINGLE(RequestBodyProcessorErrorMsg, reqbody_processor_error_msg_)
  TESSARK_SINGLE(RequestBodyProcessor, reqbody_processor_)
  TESSARK_SINGLE(RequestBasename, request_basename_)
  TESSARK_SINGLE(RequestBody, request_body_)
  TESSARK_SINGLE(RequestBodyLength, request_body_length_)
  TESSARK_SINGLE(RequestFilename, request_filename_)
  TESSARK_SINGLE(RequestLine, request_line_)
  TESSARK_SINGLE(RequestMethod, request_method_)
  TESSARK_SINGLE(RequestProtocol, request_protocol_)
  TESSARK_SINGLE(RequestURI, request_uri_)
  TESSARK_SINGLE(RequestURIRaw, request_uri_raw_)
  TESSARK_SINGLE(ResponseBody, response_body_)
  TESSARK_SINGLE(ResponseContentLength, response_content_length_)
  TESSARK_SINGLE(ResponseProtocol, response_protocol_)
  TESSARK_SINGLE(ResponseStatus, response_status_)
  TESSARK_SINGLE(ServerAddr, server_addr_)
  TESSARK_SINGLE(ServerName, server_name_)
  TESSARK_SINGLE(ServerPort, server_port_)
  TESSARK_SINGLE(HighestSeverity, highest_severity_)
  TESSARK_SINGLE(StatusLine, status_line_)
  TESSARK_SINGLE(Duration, duration_)
  TESSARK_SINGLE(ResponseBodyProcessor, res_body_processor_)
  TESSARK_SINGLE(UrlencodedError, urlencoded_error_)
  TESSARK_SINGLE(MultipartStrictError, multipart_strict_error_)
  TESSARK_SINGLE(MultipartFileLimitExceeded, multipart_file_limit_exceeded_)
  TESSARK_SINGLE(ResBodyError, res_body_error_)
  TESSARK_SINGLE(ResBodyErrorMsg, res_body_error_msg_)
  TESSARK_SINGLE(ResBodyProcessorError, res_body_processor_error_)
  TESSARK_SINGLE(ResBodyProcessorErrorMsg, res_body_processor_error_msg_)
  TESSARK_SINGLE(ScriptFilename, script_filename_)
  TESSARK_SINGLE(ScriptUsername, script_username_)
  TESSARK_MAP(ArgsGet, args_get_)
  TESSARK_MAP(ArgsPost, args_post_)
  TESSARK_MAP(ArgsPath, args_path_)
  TESSARK_MAP(FilesSizes, files_sizes_)
  TESSARK_MAP(FilesNames, files_names_)
  TESSARK_MAP(FilesTmpContent, files_tmp_content_)
  TESSARK_MAP(MultipartFilename, multipart_filename_)
  TESSARK_MAP(MultipartName, multipart_name_)
  collection::Map& MatchedVars() {
    SyncMatches();
    return matched_vars_;
  }
  TESSARK_MAP(Files, files_)
  TESSARK_MAP(RequestCookies, request_cookies_)
  TESSARK_MAP(RequestHeaders, request_headers_)
  TESSARK_MAP(ResponseHeaders, response_headers_)
  TESSARK_MAP(Geo, geo_)
  TESSARK_MAP(FilesTmpNames, files_tmpnames_)
  TESSARK_MAP(TX, tx_)
  collection::Map& Rule() {
    if (rule_dirty_) SyncRule();
    return rule_;
  }
  TESSARK_MAP(Env, env_)
  TESSARK_MAP(ResponseArgs, response_args_)
  TESSARK_MAP(ResponseXML, response_xml_)
  TESSARK_MAP(RequestXML, request_xml_)
  TESSARK_MAP(XML, request_xml_)
  TESSARK_MAP(MultipartPartHeaders, multipart_part_headers_)
#undef TESSARK_SINGLE
#undef TESSARK_MAP
  const collection::Keyed& Args() const { return args_; }
  const collection::Collection& ArgsNames() const { return args_names_; }
  const collection::Collection& ArgsGetNames() const { return args_get_names_; }
  const collection::Collection& ArgsPostNames() const { return args_post_names_; }
  const collection::Collection& ArgsCombinedSize() const { return args_combined_size_; }
  const collection::Collection& RequestHeadersNames() const { return request_headers_names_; }
  const collection::Collection& ResponseHeadersNames() const { return response_headers_names_; }
  const collection::Collection& RequestCookiesNames() const { return request_cookies_names_; }
  const collection::Collection& MatchedVarsNames() const {
    const_cast<TransactionVariables*>(this)->SyncMatches();
    return matched_vars_names_;
  }
  collection::Persistent& IP() { return ip_; }
  collection::Persistent& Global() { return global_; }
  collection::Persistent& Resource() { return resource_; }
  collection::Persistent& User() { return user_; }
  collection::Persistent& Session() { return session_; }

  // Time variables, set when a transaction starts.
  void SetTime(int64_t unix_seconds);

  // Bytes the transaction's own collections hold now, and the records of matched values that
  // feed MATCHED_VAR and MATCHED_VARS.
  int64_t StoredBytes() const { return meter_.bytes + match_bytes_; }
  // The same counted afresh, for checking that the running count is exact.
  int64_t CountStoredBytes() const;

 private:
  using S = collections::Single;
  using M = collections::Map;
  S response_content_type_{RuleVariable::kResponseContentType};
  S unique_id_{RuleVariable::kUniqueID};
  S files_combined_size_{RuleVariable::kFilesCombinedSize};
  S full_request_length_{RuleVariable::kFullRequestLength};
  S inbound_data_error_{RuleVariable::kInboundDataError};
  S matched_var_{RuleVariable::kMatchedVar};
  S matched_var_name_{RuleVariable::kMatchedVarName};
  S multipart_data_after_{RuleVariable::kMultipartDataAfter};
  S outbound_data_error_{RuleVariable::kOutboundDataError};
  S query_string_{RuleVariable::kQueryString};
  S remote_addr_{RuleVariable::kRemoteAddr};
  S remote_host_{RuleVariable::kRemoteHost};
  S remote_port_{RuleVariable::kRemotePort};
  S reqbody_error_{RuleVariable::kReqbodyError};
  S reqbody_error_msg_{RuleVariable::kReqbodyErrorMsg};
  S reqbody_processor_error_{RuleVariable::kReqbodyProcessorError};
  S reqbody_processor_error_msg_{RuleVariable::kReqbodyProcessorErrorMsg};
  S reqbody_processor_{RuleVariable::kReqbodyProcessor};
  S request_basename_{RuleVariable::kRequestBasename};
  S request_body_{RuleVariable::kRequestBody};
  S request_body_length_{RuleVariable::kRequestBodyLength};
  S request_filename_{RuleVariable::kRequestFilename};
  S request_line_{RuleVariable::kRequestLine};
  S request_method_{RuleVariable::kRequestMethod};
  S request_protocol_{RuleVariable::kRequestProtocol};
  S request_uri_{RuleVariable::kRequestURI};
  S request_uri_raw_{RuleVariable::kRequestURIRaw};
  S response_body_{RuleVariable::kResponseBody};
  S response_content_length_{RuleVariable::kResponseContentLength};
  S response_protocol_{RuleVariable::kResponseProtocol};
  S response_status_{RuleVariable::kResponseStatus};
  S server_addr_{RuleVariable::kServerAddr};
  S server_name_{RuleVariable::kServerName};
  S server_port_{RuleVariable::kServerPort};
  S highest_severity_{RuleVariable::kHighestSeverity};
  S status_line_{RuleVariable::kStatusLine};
  S duration_{RuleVariable::kDuration};
  S res_body_processor_{RuleVariable::kResBodyProcessor};
  S urlencoded_error_{RuleVariable::kUrlencodedError};
  S multipart_strict_error_{RuleVariable::kMultipartStrictError};
  S multipart_file_limit_exceeded_{RuleVariable::kMultipartFileLimitExceeded};
  S res_body_error_{RuleVariable::kResBodyError};
  S res_body_error_msg_{RuleVariable::kResBodyErrorMsg};
  S res_body_processor_error_{RuleVariable::kResBodyProcessorError};
  S res_body_processor_error_msg_{RuleVariable::kResBodyProcessorErrorMsg};
  S script_filename_{RuleVariable::kScriptFilename};
  S script_username_{RuleVariable::kScriptUsername};
  S time_{RuleVariable::kTime};
  S time_day_{RuleVariable::kTimeDay};
  S time_epoch_{RuleVariable::kTimeEpoch};
  S time_hour_{RuleVariable::kTimeHour};
  S time_min_{RuleVariable::kTimeMin};
  S time_mon_{RuleVariable::kTimeMon};
  S time_sec_{RuleVariable::kTimeSec};
  S time_wday_{RuleVariable::kTimeWday};
  S time_year_{RuleVariable::kTimeYear};
  M args_get_{RuleVariable::kArgsGet};
  M args_post_{RuleVariable::kArgsPost};
  M args_path_{RuleVariable::kArgsPath};
  M files_sizes_{RuleVariable::kFilesSizes};
  M files_names_{RuleVariable::kFilesNames};
  M files_tmp_content_{RuleVariable::kFilesTmpContent};
  M multipart_filename_{RuleVariable::kMultipartFilename};
  M multipart_name_{RuleVariable::kMultipartName};
  M matched_vars_{RuleVariable::kMatchedVars};
  M files_{RuleVariable::kFiles};
  M request_cookies_{RuleVariable::kRequestCookies};
  M request_headers_{RuleVariable::kRequestHeaders};
  M response_headers_{RuleVariable::kResponseHeaders};
  M geo_{RuleVariable::kGeo};
  M files_tmpnames_{RuleVariable::kFilesTmpNames};
  M tx_{RuleVariable::kTX};
  M rule_{RuleVariable::kRule};
  M env_{RuleVariable::kEnv};
  M response_args_{RuleVariable::kResponseArgs};
  M response_xml_{RuleVariable::kResponseXML};
  M request_xml_{RuleVariable::kRequestXML};
  M multipart_part_headers_{RuleVariable::kMultipartPartHeaders};
  collections::NamedCollectionNames args_get_names_{RuleVariable::kArgsGetNames, &args_get_};
  collections::NamedCollectionNames args_post_names_{RuleVariable::kArgsPostNames, &args_post_};
  collections::NamedCollectionNames args_path_names_{RuleVariable::kUnknown, &args_path_};
  collections::NamedCollectionNames request_headers_names_{RuleVariable::kRequestHeadersNames,
                                                           &request_headers_};
  collections::NamedCollectionNames response_headers_names_{RuleVariable::kResponseHeadersNames,
                                                            &response_headers_};
  collections::NamedCollectionNames request_cookies_names_{RuleVariable::kRequestCookiesNames,
                                                           &request_cookies_};
  collections::NamedCollectionNames matched_vars_names_{RuleVariable::kMatchedVarsNames,
                                                        &matched_vars_};
  collections::ConcatKeyed args_{RuleVariable::kArgs, {&args_get_, &args_post_, &args_path_}};
  collections::ConcatCollection args_names_{
      RuleVariable::kArgsNames, {&args_get_names_, &args_post_names_, &args_path_names_}};
  collections::SizeCollection args_combined_size_{RuleVariable::kArgsCombinedSize,
                                                  {&args_get_, &args_post_}};
  collections::Persistent ip_;
  collections::Persistent global_;
  collections::Persistent resource_;
  collections::Persistent user_;
  collections::Persistent session_;
  collections::Noop noop_;
  // Writes the pending RULE fields, in the key order that writing them at each rule would give.
  void SyncRule();
  enum RuleKey : uint8_t { kRuleID, kRuleMsg, kRuleRev, kRuleLogdata, kRuleSeverity };
  std::string_view rule_values_[5];
  RuleKey rule_order_[5] = {};
  uint8_t rule_keys_ = 0;
  bool rule_has_[5] = {};
  bool rule_dirty_ = false;

  static bool IsMatchedVariable(RuleVariable v) {
    return v == RuleVariable::kMatchedVar || v == RuleVariable::kMatchedVarName ||
           v == RuleVariable::kMatchedVars || v == RuleVariable::kMatchedVarsNames;
  }
  // Brings the matched-value collections up to date with the matches recorded since.
  void SyncMatches() {
    if (matches_dirty_) WriteMatches();
  }
  void WriteMatches();
  struct Match {
    // "VARIABLE:key", or the variable's name alone.
    std::string name;
    std::string value;
  };
  // Entries [0, matches_used_) are the current rule's matches; [0, matches_written_) of them
  // are in MATCHED_VARS already. The others keep their storage for the next matches.
  std::vector<Match> matches_;
  size_t matches_used_ = 0;
  size_t matches_written_ = 0;
  // The last match of an earlier rule not yet in MATCHED_VAR and MATCHED_VAR_NAME.
  Match last_match_;
  bool last_pending_ = false;
  bool matches_dirty_ = false;
  // Bytes held by matches_ (every record, with its strings' storage) and last_match_: they
  // are kept from rule to rule, written into the collections or not.
  int64_t match_bytes_ = 0;
  static int64_t MatchBytes(const Match& m) {
    return collections::HeapBytes(m.name) + collections::HeapBytes(m.value);
  }
  int64_t CountMatchBytes() const;

  collections::MemoryMeter meter_;
  std::array<collection::Collection*, kVariableCount> lookup_{};
  std::vector<std::pair<RuleVariable, collection::Collection*>> walk_;
  // The walked Maps (each once) and Singles, for resets.
  std::vector<collections::Map*> maps_;
  std::vector<collections::Single*> singles_;
};

}  // namespace tessark
