/*
 * Fills, empties and measures the collections that rules read as variables. The constructor builds
 * two tables over the same members: lookup_ serves reads by variable, while walk_ drives dumps and
 * yields the lists used for resets and byte counts. RULE fields and matched values first go into
 * side records under dirty flags, and are written to their collections only when an accessor,
 * Lookup or All needs them. Code that touches those members directly must therefore sync first.
 * Reset prepares the object for another transaction and keeps storage of moderate size.
 */
#include "tessark/transaction_variables.h"

#include <time.h>

#include <algorithm>
#include <climits>

namespace tessark {
namespace {
// Lets the views, which the accessors expose as const, share a table of mutable pointers with the
// rest. The members themselves are not const, so the cast is well defined.
template <class T>
collection::Collection* Mut(const T& c) {
  return const_cast<T*>(&c);
}
}  // namespace

TransactionVariables::TransactionVariables(std::shared_ptr<PersistentEngine> engine)
    : ip_(RuleVariable::kIP, engine),
      global_(RuleVariable::kGlobal, engine),
      resource_(RuleVariable::kResource, engine),
      user_(RuleVariable::kUser, engine),
      session_(RuleVariable::kSession, engine) {
  using V = RuleVariable;
  // Every variable starts at the no-op collection, so one that is not registered below still
  // yields an object. Only JSON is set to nullptr, at the end.
  lookup_.fill(&noop_);
  auto set = [&](V v, collection::Collection* c) { lookup_[static_cast<size_t>(v)] = c; };
  // The walk order of resets and dumps.
  const std::pair<V, collection::Collection*> walk[] = {
      {V::kArgs, Mut(args_)},
      {V::kArgsCombinedSize, Mut(args_combined_size_)},
      {V::kArgsGet, &args_get_},
      {V::kArgsGetNames, Mut(args_get_names_)},
      {V::kArgsNames, Mut(args_names_)},
      {V::kArgsPath, &args_path_},
      {V::kArgsPost, &args_post_},
      {V::kArgsPostNames, Mut(args_post_names_)},
      {V::kDuration, &duration_},
      {V::kEnv, &env_},
      {V::kFiles, &files_},
      {V::kFilesCombinedSize, &files_combined_size_},
      {V::kFilesNames, &files_names_},
      {V::kFilesSizes, &files_sizes_},
      {V::kFilesTmpContent, &files_tmp_content_},
      {V::kFilesTmpNames, &files_tmpnames_},
      {V::kFullRequestLength, &full_request_length_},
      {V::kGeo, &geo_},
      {V::kHighestSeverity, &highest_severity_},
      {V::kInboundDataError, &inbound_data_error_},
      {V::kMatchedVar, &matched_var_},
      {V::kMatchedVarName, &matched_var_name_},
      {V::kMatchedVars, &matched_vars_},
      {V::kMatchedVarsNames, Mut(matched_vars_names_)},
      {V::kMultipartDataAfter, &multipart_data_after_},
      {V::kMultipartFilename, &multipart_filename_},
      {V::kMultipartFileLimitExceeded, &multipart_file_limit_exceeded_},
      {V::kMultipartName, &multipart_name_},
      {V::kMultipartPartHeaders, &multipart_part_headers_},
      {V::kMultipartStrictError, &multipart_strict_error_},
      {V::kOutboundDataError, &outbound_data_error_},
      {V::kQueryString, &query_string_},
      {V::kRemoteAddr, &remote_addr_},
      {V::kRemoteHost, &remote_host_},
      {V::kRemotePort, &remote_port_},
      {V::kReqbodyError, &reqbody_error_},
      {V::kReqbodyErrorMsg, &reqbody_error_msg_},
      {V::kReqbodyProcessor, &reqbody_processor_},
      {V::kReqbodyProcessorError, &reqbody_processor_error_},
      {V::kReqbodyProcessorErrorMsg, &reqbody_processor_error_msg_},
      {V::kRequestBasename, &request_basename_},
      {V::kRequestBody, &request_body_},
      {V::kRequestBodyLength, &request_body_length_},
      {V::kRequestCookies, &request_cookies_},
      {V::kRequestCookiesNames, Mut(request_cookies_names_)},
      {V::kRequestFilename, &request_filename_},
      {V::kRequestHeaders, &request_headers_},
      {V::kRequestHeadersNames, Mut(request_headers_names_)},
      {V::kRequestLine, &request_line_},
      {V::kRequestMethod, &request_method_},
      {V::kRequestProtocol, &request_protocol_},
      {V::kRequestURI, &request_uri_},
      {V::kRequestURIRaw, &request_uri_raw_},
      {V::kRequestXML, &request_xml_},
      {V::kResponseBody, &response_body_},
      {V::kResponseContentLength, &response_content_length_},
      {V::kResponseContentType, &response_content_type_},
      {V::kResponseHeaders, &response_headers_},
      {V::kResponseHeadersNames, Mut(response_headers_names_)},
      {V::kResponseProtocol, &response_protocol_},
      {V::kResponseStatus, &response_status_},
      {V::kResponseXML, &response_xml_},
      {V::kResponseArgs, &response_args_},
      {V::kResBodyProcessor, &res_body_processor_},
      {V::kRule, &rule_},
      {V::kServerAddr, &server_addr_},
      {V::kServerName, &server_name_},
      {V::kServerPort, &server_port_},
      {V::kStatusLine, &status_line_},
      {V::kTX, &tx_},
      {V::kUniqueID, &unique_id_},
      {V::kUrlencodedError, &urlencoded_error_},
      {V::kXML, &request_xml_},
      {V::kTime, &time_},
      {V::kTimeDay, &time_day_},
      {V::kTimeEpoch, &time_epoch_},
      {V::kTimeHour, &time_hour_},
      {V::kTimeMin, &time_min_},
      {V::kTimeMon, &time_mon_},
      {V::kTimeSec, &time_sec_},
      {V::kTimeWday, &time_wday_},
      {V::kTimeYear, &time_year_},
      {V::kScriptFilename, &script_filename_},
      {V::kScriptUsername, &script_username_},
  };
  // The persistent views stay out of this walk: they are registered for lookup below, but All does
  // not visit them and Reset handles them on its own.
  for (const auto& [v, c] : walk) {
    walk_.emplace_back(v, c);
    set(v, c);
    if (auto* m = dynamic_cast<collections::Map*>(c)) {
      m->SetMeter(&meter_);
      // request_xml_ is walked twice, as REQUEST_XML and as XML. Listing it once keeps
      // CountStoredBytes from counting its bytes double.
      if (std::find(maps_.begin(), maps_.end(), m) == maps_.end()) maps_.push_back(m);
    } else if (auto* s = dynamic_cast<collections::Single*>(c)) {
      s->SetMeter(&meter_);
      if (std::find(singles_.begin(), singles_.end(), s) == singles_.end()) singles_.push_back(s);
    }
  }
  set(V::kIP, &ip_);
  set(V::kGlobal, &global_);
  set(V::kResource, &resource_);
  set(V::kUser, &user_);
  set(V::kSession, &session_);
  set(V::kJSON, nullptr);
}

// Stores views only and copies no text. A key keeps the place where it first appeared: if the
// first rule has no msg and the second has one, the order is id, rev, severity, msg. The rule_has_
// check admits each key once, so five slots are enough.
void TransactionVariables::SetRuleFields(const RuleFields& f) {
  auto add = [&](RuleKey k) {
    if (!rule_has_[k]) {
      rule_has_[k] = true;
      rule_order_[rule_keys_++] = k;
    }
  };
  add(kRuleID);
  if (f.msg) add(kRuleMsg);
  add(kRuleRev);
  if (f.logdata) add(kRuleLogdata);
  add(kRuleSeverity);
  rule_values_[kRuleID] = f.id;
  rule_values_[kRuleRev] = f.rev;
  rule_values_[kRuleSeverity] = f.severity;
  if (f.msg) rule_values_[kRuleMsg] = *f.msg;
  if (f.logdata) rule_values_[kRuleLogdata] = *f.logdata;
  rule_dirty_ = true;
}

void TransactionVariables::SyncRule() {
  // Indexed by RuleKey, so the names must stay in the order of that enum.
  static constexpr std::string_view kNames[] = {"id", "msg", "rev", "logdata", "severity"};
  rule_dirty_ = false;
  for (uint8_t i = 0; i < rule_keys_; ++i) {
    RuleKey k = rule_order_[i];
    rule_.SetIndex(kNames[k], 0, rule_values_[k]);
  }
}

void TransactionVariables::AddMatch(RuleVariable v, std::string_view key, std::string_view value) {
  // Read before the vector can grow, so that growth is charged too: going from 4 to 8 records adds
  // four times sizeof(Match), whether they are used yet or not.
  const size_t capacity = matches_.capacity();
  if (matches_used_ == matches_.size()) matches_.emplace_back();
  Match& m = matches_[matches_used_++];
  // A reused record's strings are already in match_bytes_, so only the difference is added. It is
  // zero when the new texts fit the storage at hand.
  const int64_t before = MatchBytes(m);
  m.name.assign(variables::Name(v));
  if (!key.empty()) {
    m.name += ':';
    m.name += key;
  }
  m.value.assign(value);
  match_bytes_ += MatchBytes(m) - before +
                  static_cast<int64_t>((matches_.capacity() - capacity) * sizeof(Match));
  // The newest match is the one MATCHED_VAR shows; an older one kept aside is superseded.
  last_pending_ = false;
  matches_dirty_ = true;
}

void TransactionVariables::WriteMatches() {
  matches_dirty_ = false;
  const Match* last = nullptr;
  // AddMatch clears this flag, so the match kept aside is shown only while the current rule has
  // none of its own.
  if (last_pending_) {
    last = &last_match_;
    last_pending_ = false;
  }
  // Resumes where the last read stopped: with 5 matches recorded and 3 written, only entries 3 and
  // 4 are added. MATCHED_VAR is then set once, from the newest.
  for (; matches_written_ < matches_used_; ++matches_written_) {
    const Match& m = matches_[matches_written_];
    matched_vars_.Add(m.name, m.value);
    last = &m;
  }
  if (last != nullptr) {
    matched_var_.Set(last->value);
    matched_var_name_.Set(last->name);
  }
}

void TransactionVariables::ResetMatches() {
  matched_vars_.Reset();
  // The previous rule matched nothing, so a match still kept aside from an earlier rule stays
  // pending.
  if (matches_used_ == 0) return;
  // The last match stays for MATCHED_VAR and MATCHED_VAR_NAME; kept aside (without a copy) when
  // nothing has read it yet.
  if (matches_dirty_ && matches_written_ < matches_used_) {
    Match& m = matches_[matches_used_ - 1];
    // Swapping only exchanges buffers between two counted records, so match_bytes_ stays exact
    // without an update.
    last_match_.name.swap(m.name);
    last_match_.value.swap(m.value);
    last_pending_ = true;
  } else {
    // The matches were all written, so MATCHED_VAR already shows the last one.
    matches_dirty_ = false;
  }
  matches_used_ = matches_written_ = 0;
}

int64_t TransactionVariables::CountMatchBytes() const {
  int64_t n = static_cast<int64_t>(matches_.capacity() * sizeof(Match)) + MatchBytes(last_match_);
  // Includes the records past matches_used_, because they keep their storage.
  for (const Match& m : matches_) n += MatchBytes(m);
  return n;
}

// Must equal StoredBytes at any time. The persistent views and the four response-body error values
// are in neither sum, as they are not walked and get no meter.
int64_t TransactionVariables::CountStoredBytes() const {
  int64_t n = CountMatchBytes();
  for (const auto* m : maps_) n += m->CountHeldBytes();
  for (const auto* s : singles_) n += s->CountHeldBytes();
  return n;
}

void TransactionVariables::All(
    const std::function<bool(RuleVariable, collection::Collection&)>& f) {
  // The walk hands out the collections directly, past the accessors that would sync them, so
  // pending values must be written first.
  if (rule_dirty_) SyncRule();
  SyncMatches();
  for (auto& [v, c] : walk_) {
    if (!f(v, *c)) return;
  }
}

void TransactionVariables::Reset() {
  rule_dirty_ = false;
  // With no keys listed, a later SyncRule cannot write views left from the previous transaction.
  rule_keys_ = 0;
  std::fill(std::begin(rule_has_), std::end(rule_has_), false);
  matches_used_ = matches_written_ = 0;
  // Otherwise the first read of MATCHED_VAR could still bring up a match of the previous
  // transaction.
  last_pending_ = matches_dirty_ = false;
  // Storage is kept for the next transaction, but not that of a very large one.
  constexpr size_t kKeptMatches = 256, kKeptString = 4096;
  if (matches_.size() > kKeptMatches) {
    matches_.resize(kKeptMatches);
    matches_.shrink_to_fit();
  }
  auto trim = [](Match& m) {
    for (std::string* s : {&m.name, &m.value}) {
      // Swapping with a fresh string releases the buffer, whereas clear() would keep its capacity.
      if (s->capacity() > kKeptString) std::string().swap(*s);
    }
  };
  for (Match& m : matches_) trim(m);
  trim(last_match_);
  // Trimming bypasses the running count, so it is taken afresh, and only after the last trim.
  match_bytes_ = CountMatchBytes();
  for (auto* m : maps_) m->Reset();
  for (auto* s : singles_) s->Reset();
  // A reused transaction must never reach the previous client's persistent records.
  for (auto* p : {&ip_, &global_, &resource_, &user_, &session_}) p->Reset();
  // These four are not among the walked Singles, so the loop above misses them.
  for (auto* s : {&res_body_error_, &res_body_error_msg_, &res_body_processor_error_,
                  &res_body_processor_error_msg_}) {
    s->Reset();
  }
}

void TransactionVariables::SetTime(int64_t unix_seconds) {
  // localtime_r takes the time-zone lock; every transaction needs the broken-down time, so it is
  // cached per thread per second.
  thread_local int64_t cached_second = INT64_MIN;
  thread_local struct tm cached_tm {};
  // The INT64_MIN start makes a thread's first call fill the cache. Later calls within the same
  // second reuse it.
  if (unix_seconds != cached_second) {
    time_t t = static_cast<time_t>(unix_seconds);
    localtime_r(&t, &cached_tm);
    cached_second = unix_seconds;
  }
  const struct tm& tm = cached_tm;
  char buf[16];
  // The remainders hold each field to two digits, so the text needs 9 of the 16 bytes, terminator
  // included.
  snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour % 100, tm.tm_min % 100, tm.tm_sec % 100);
  time_.Set(buf);
  // Day and month are not padded, unlike hour, minute and second: 5 March at 07:08:09 gives "5",
  // "3" and "07", "08", "09".
  time_day_.Set(std::to_string(tm.tm_mday));
  time_epoch_.Set(std::to_string(unix_seconds));
  snprintf(buf, sizeof buf, "%02d", tm.tm_hour % 100);
  time_hour_.Set(buf);
  snprintf(buf, sizeof buf, "%02d", tm.tm_min % 100);
  time_min_.Set(buf);
  time_mon_.Set(std::to_string(tm.tm_mon + 1));
  snprintf(buf, sizeof buf, "%02d", tm.tm_sec % 100);
  time_sec_.Set(buf);
  // Days count from Sunday as 0, and tm_year counts from 1900, so 124 becomes "2024" below.
  time_wday_.Set(std::to_string(tm.tm_wday));
  time_year_.Set(std::to_string(tm.tm_year + 1900));
}

}  // namespace tessark
