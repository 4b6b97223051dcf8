/*
 * Carries one HTTP exchange through a rule set. The recording calls fill a shared set of
 * variables, and rules then run over them in phases 1 to 4: request headers, request body,
 * response headers, response body. Start prepares the object for each exchange and DoClose empties
 * it for the next, while last_phase_ and interruption_ decide whether a phase may still run. The
 * public operations wrap their Do counterparts in Guard, which turns exhausted memory into a
 * lasting failure_. During evaluation GetField selects values, Transform caches their transformed
 * texts in per-thread scratch, and prefilter scans of those texts tell which rules cannot match.
 */
#include "tessark/transaction.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "pkg/base/text.h"
#include "pkg/url/url.h"
#include "tessark/collections.h"
#include "tessark/cookies.h"
#include "tessark/rule.h"
#include "tessark/text.h"
#include "tessark/transaction_internal.h"
#include "tessark/waf.h"

namespace tessark {
namespace {

// One hash serves interned texts, scan records and cache entries, so Transform can hand a text's
// hash on to Intern and, through output_hash, to ScanFor without computing it again.
uint64_t HashBytes(std::string_view s) { return collections::SeededHash()(s); }

// Makes room for one more entry in an open-addressed index of positions (0 empty, else
// position + 1): past three quarters full it doubles and places the `used` entries again, each
// by `hash_of(position)`.
template <class HashOf>
void ReserveIndex(std::vector<uint32_t>& table, size_t used, HashOf hash_of) {
  // With 64 buckets the 48th entry still fits (48 * 4 = 192 = 64 * 3) and the 49th makes the table
  // grow. An empty table fails the test too, so the first call creates one. The buckets left empty
  // are what ends every probe loop.
  if ((used + 1) * 4 <= table.size() * 3) return;
  // The bucket count stays a power of two, which the masks here and in the callers depend on.
  const size_t buckets = table.empty() ? 64 : table.size() * 2;
  table.assign(buckets, 0);
  for (size_t pos = 0; pos < used; ++pos) {
    // No comparison is needed while placing: the entries were distinct when they were added, so
    // the first free bucket will do.
    size_t i = hash_of(pos) & (buckets - 1);
    while (table[i] != 0) i = (i + 1) & (buckets - 1);
    table[i] = static_cast<uint32_t>(pos + 1);
  }
}

}  // namespace

// Keeps only a plain pointer to the WAF; shared ownership begins in Start. Without a configured
// persistence engine the variables get the no-op one, so they are always given an engine.
Transaction::Transaction(const WAF& waf)
    : waf_(&waf),
      variables_(waf.persistence_engine ? waf.persistence_engine : collections::NoopEngine()) {
  BodyBufferOptions req;
  req.tmp_path = waf.tmp_dir;
  // Without a setting of its own, the in-memory limit equals the whole request body limit.
  req.memory_limit = waf.request_body_in_memory_limit.value_or(waf.request_body_limit);
  req.limit = waf.request_body_limit;
  request_body_ = std::make_unique<BodyBuffer>(req);
  BodyBufferOptions res;
  res.tmp_path = waf.tmp_dir;
  // The response body has no separate memory setting, so one configured value fills both fields.
  res.memory_limit = res.limit = waf.response_body_limit;
  response_body_ = std::make_unique<BodyBuffer>(res);
}

Transaction::~Transaction() = default;

// Puts a new or reused object into its initial state. Settings a transaction holds for itself are
// copied from the WAF, which is shared and const, so a change to them stays within this
// transaction. A member that carries per-request state has to be reset here or in DoClose, or it
// leaks into the next request.
void Transaction::Start(std::shared_ptr<const WAF> waf, std::string id) {
  static std::atomic<uint64_t> serials{0};
  // Serials start at 1. Relaxed order is enough because only the uniqueness of the number matters;
  // no other data is published through it.
  serial_ = serials.fetch_add(1, std::memory_order_relaxed) + 1;
  waf_ref_ = std::move(waf);
  waf_ = waf_ref_.get();
  closed_ = false;
  id_ = std::move(id);
  matched_rules_.clear();
  interruption_.reset();
  skip_after_.clear();
  audit_engine_ = waf_->audit_engine;
  audit_log_parts_ = waf_->audit_log_parts;
  request_body_access_ = waf_->request_body_access;
  request_body_limit_ = waf_->request_body_limit;
  response_body_access_ = waf_->response_body_access;
  response_body_limit_ = waf_->response_body_limit;
  rule_engine_ = waf_->rule_engine;
  force_request_body_variable_ = force_response_body_variable_ = false;
  last_phase_ = 0;
  rule_remove_by_id_.clear();
  // Only the count goes back to zero. The elements stay so that their key strings keep their
  // storage, which means that elements at or past removed_targets_used_ are stale and must not be
  // read.
  removed_targets_used_ = 0;
  removed_target_bytes_ = 0;
  // A request that removed very many targets does not leave its storage behind: above 256 elements
  // the list is emptied for real.
  if (removed_targets_.size() > 256) removed_targets_.clear();
  skip_ = 0;
  allow_type_ = AllowType::kUnset;
  capture_ = false;
  stop_watches_.fill(0);
  logger_ = waf_->logger.WithStr("tx_id", id_);
  timestamp_ = transaction_internal::NowNanos();
  started_ = std::chrono::steady_clock::now();
  audit_ = false;
  rule_filter_.reset();
  filter_memo_.clear();
  failure_.reset();
  memory_limit_ = waf_->transaction_memory_limit;
  matched_bytes_ = 0;
  pending_match_bytes_ = 0;
  peak_memory_ = 0;
  if (waf_->prefilter) {
    // Lists are resized only when the rule set has another number of them. The lists that survive
    // keep their capacity, so the byte count is rebuilt from zero rather than adjusted.
    if (lists_.size() != waf_->prefilter->SelectionLists().size()) {
      lists_.resize(waf_->prefilter->SelectionLists().size());
      lists_bytes_ = 0;
      for (const ListState& l : lists_) {
        lists_bytes_ += static_cast<int64_t>(l.entries.capacity() * sizeof(l.entries[0]));
      }
    }
    selection_epoch_.resize(waf_->prefilter->Selections().size());
    selection_bits_.resize(waf_->prefilter->SelectionWords());
  }
  // Stored list and selection results count only while their epoch equals prefilter_epoch_. The
  // arrays above are reused, so whatever an earlier request left in them has to go stale before
  // the first rule runs.
  InvalidateSelections();

  auto& tx = variables_.TX();
  // The capture fields exist as empty strings from the start; CaptureField later writes over the
  // same keys.
  for (int i = 0; i < kInitialCaptureKeys; ++i) tx.SetIndex(std::to_string(i), 0, "");
  for (auto* s : {&variables_.FilesCombinedSize(), &variables_.UrlencodedError(),
                  &variables_.FullRequestLength(), &variables_.MultipartDataAfter(),
                  &variables_.OutboundDataError(), &variables_.RequestBodyError(),
                  &variables_.RequestBodyProcessorError(), &variables_.RequestBodyLength(),
                  &variables_.Duration(), &variables_.HighestSeverity()}) {
    s->Set("0");
  }
  variables_.UniqueID().Set(id_);
  // Nanoseconds become whole seconds by integer division: 1700000000900000000 gives 1700000000.
  variables_.SetTime(timestamp_ / 1000000000);
  logger_.Debug().Msg("Transaction started");
}

void Transaction::DoProcessConnection(std::string_view client, int client_port,
                                      std::string_view server, int server_port) {
  variables_.RemoteAddr().Set(client);
  variables_.RemotePort().Set(std::to_string(client_port));
  variables_.ServerAddr().Set(server);
  variables_.ServerPort().Set(std::to_string(server_port));
}

// Splits the target into path, query and arguments. For "/a/b.php?x=1#top" the raw variables keep
// the whole text, the parsed part is "/a/b.php?x=1", the file name "/a/b.php", the base name
// "b.php" and the query string "x=1".
void Transaction::DoProcessURI(std::string_view uri, std::string_view method,
                               std::string_view protocol) {
  variables_.RequestMethod().Set(method);
  variables_.RequestProtocol().Set(protocol);
  variables_.RequestURIRaw().Set(uri);
  variables_.RequestLine().Set(fmt::format("{} {} {}", method, uri, protocol));
  // Without a '#', find gives npos and substr returns the whole target.
  std::string_view cut = uri.substr(0, uri.find('#'));
  std::string path;
  std::string query;
  auto target = vigil::url::ParseRequestTarget(cut);
  if (!target) {
    variables_.UrlencodedError().Set(target.error().text());
    // For a refused target the path variables are filled from everything before the '#', a query
    // included, since no parsed path exists.
    variables_.RequestURI().Set(cut);
    path.assign(cut);
    // A target the parser refuses (a control character, a bad escape in the path) still
    // carries its arguments: they reach the rules, or one stray byte would hide any payload.
    if (size_t q = cut.find('?'); q != std::string_view::npos) query.assign(cut.substr(q + 1));
  } else {
    variables_.RequestURI().Set(target->TargetString());
    path = target->path;
    query = std::move(target->raw_query);
  }
  // A name may carry several values, and each is added as an argument of its own. Going through
  // the public method applies the argument limit, and once memory has run out the remaining calls
  // return at once.
  for (auto& [name, values] : vigil::url::ParseQueryInOrder(query)) {
    for (auto& v : values) AddGetRequestArgument(name, v);
  }
  // Both slash kinds separate path parts. A path that ends in a separator has no last part, so
  // "/a/b/" is its own base name.
  size_t sep = path.find_last_of("/\\");
  if (sep != std::string::npos && sep + 1 < path.size()) {
    variables_.RequestBasename().Set(std::string_view(path).substr(sep + 1));
  } else {
    variables_.RequestBasename().Set(path);
  }
  variables_.RequestFilename().Set(path);
  variables_.QueryString().Set(query);
}

// A late call is still recorded, but rules that already ran did not see the name; hence the
// warning.
void Transaction::DoSetServerName(std::string_view name) {
  if (last_phase_ > 0) {
    logger_.Warn().Msg("SetServerName has been called after ProcessRequestHeaders");
  }
  variables_.ServerName().Set(name);
}

// Records the header and derives variables from two of them: a Cookie header is split into single
// cookies, and a Content-Type may choose the body processor that DoProcessRequestBody looks up. A
// header with an empty name is dropped.
void Transaction::DoAddRequestHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return;
  variables_.RequestHeaders().Add(name, value);
  if (vigil::base::AsciiEqualFold(name, "cookie")) {
    for (auto& [n, values] : cookies::ParseCookies(value)) {
      for (auto& v : values) variables_.RequestCookies().Add(n, v);
    }
  } else if (vigil::base::AsciiEqualFold(name, "content-type")) {
    std::string v = ToLower(value);
    // The media type without its parameters: a form sent with a charset (jQuery's default) is
    // still a form to the application, and must be read as one.
    std::string_view type = std::string_view(v).substr(0, v.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    // Forms must match the bare media type, so "application/x-www-form-urlencoded; charset=UTF-8"
    // still selects URLENCODED. Multipart is matched by prefix, because a boundary parameter
    // normally follows. Other types leave the processor as it was.
    if (type == "application/x-www-form-urlencoded") {
      variables_.RequestBodyProcessor().Set("URLENCODED");
    } else if (v.starts_with("multipart/form-data")) {
      variables_.RequestBodyProcessor().Set("MULTIPART");
    }
  }
}

void Transaction::DoAddResponseHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return;
  variables_.ResponseHeaders().Add(name, value);
  if (vigil::base::AsciiEqualFold(name, "content-type")) {
    // Stores the type without parameters, "text/html" for "text/html; charset=utf-8".
    // IsResponseBodyProcessable compares this text exactly with the configured types.
    variables_.ResponseContentType().Set(value.substr(0, value.find(';')));
  }
}

// Shared by the four argument collections. The limit applies to each map by itself, so a full
// query argument map does not keep body arguments out. Once m.Len() has reached the limit, further
// arguments are logged and dropped while the request goes on.
void Transaction::AddArgument(collection::Map& m, std::string_view name, std::string_view value,
                              std::string_view skip_message) {
  if (m.Len() >= static_cast<size_t>(waf_->argument_limit)) {
    logger_.Warn().Msg(skip_message);
    return;
  }
  m.Add(name, value);
}

void Transaction::DoAddGetRequestArgument(std::string_view name, std::string_view value) {
  AddArgument(variables_.ArgsGet(), name, value, "skipping get request argument, over limit");
}
void Transaction::DoAddPostRequestArgument(std::string_view name, std::string_view value) {
  AddArgument(variables_.ArgsPost(), name, value, "skipping post request argument, over limit");
}
void Transaction::DoAddPathRequestArgument(std::string_view name, std::string_view value) {
  AddArgument(variables_.ArgsPath(), name, value, "skipping path request argument, over limit");
}
void Transaction::DoAddResponseArgument(std::string_view name, std::string_view value) {
  AddArgument(variables_.ResponseArgs(), name, value, "skipping response argument, over limit");
}
void Transaction::DoSetScriptFilename(std::string_view path) {
  variables_.ScriptFilename().Set(path);
}
void Transaction::DoSetScriptUsername(std::string_view name) {
  variables_.ScriptUsername().Set(name);
}

// Runs phase 1 at most once. Misuse is only logged, and the caller then gets the current
// interruption, if there is one; with the engine off the result is empty.
std::optional<Interruption> Transaction::DoProcessRequestHeaders() {
  if (rule_engine_ == RuleEngineStatus::kOff) return std::nullopt;
  if (last_phase_ > 0) {
    logger_.Error().Msg("ProcessRequestHeaders has already been called");
  } else if (interruption_) {
    logger_.Error().Msg("Calling ProcessRequestHeaders but there is a preexisting interruption");
  } else {
    waf_->rules.Eval(1, *this);
  }
  return interruption_;
}

// Runs phase 3. It does not ask for phase 2 to have run, so a caller without a request body may
// come here straight after the request headers.
std::optional<Interruption> Transaction::DoProcessResponseHeaders(int code,
                                                                  std::string_view protocol) {
  if (rule_engine_ == RuleEngineStatus::kOff) return std::nullopt;
  // The status and protocol variables are written only in the last branch, so a repeated call
  // cannot change what phase 3 already judged.
  if (last_phase_ > 2) {
    logger_.Error().Msg("ProcessResponseHeaders has already been called");
  } else if (interruption_) {
    logger_.Error().Msg("Calling ProcessResponseHeaders but there is a preexisting interruption");
  } else {
    variables_.ResponseStatus().Set(std::to_string(code));
    variables_.ResponseProtocol().Set(protocol);
    waf_->rules.Eval(3, *this);
  }
  return interruption_;
}

// Bodies

std::optional<Interruption> Transaction::BodyLimitInterruption() {
  logger_.Warn().Msg(
      "Disrupting transaction with body size above the configured limit (Action Reject)");
  // Writes interruption_ directly instead of through Interrupt, which acts only under kOn. A
  // rejected body therefore ends with status 413 under every engine status except off.
  if (rule_engine_ != RuleEngineStatus::kOff) {
    interruption_ = Interruption{0, "deny", 413, ""};
  }
  return interruption_;
}

// Last step of both ways to store a body. When `process` is set the body has reached its limit, so
// its phase runs now over what was stored instead of waiting for more data.
BodyWriteResult Transaction::FinishBodyWrite(bool request, bool process, BodyWriteResult r) {
  if (process) {
    PhaseResult p;
    if (request) {
      logger_.Warn().Msg(
          "Processing request body whose size reached the configured limit (Action "
          "ProcessPartial)");
      p = ProcessRequestBody();
    } else {
      p = ProcessResponseBody();
    }
    r.status = std::move(p.status);
  }
  // Read after the phase, because the rules that just ran may have set the interruption.
  r.interruption = interruption_;
  return r;
}

// Picks the smaller limit for bodies other than multipart. With a body limit of 1000 and a
// no-files limit of 100, a form may store 100 bytes and a multipart body 1000. A no-files limit of
// zero or below, or one of 1000 or more, leaves 1000 for both.
int64_t Transaction::RequestBodyWriteLimit() {
  const int64_t no_files = waf_->request_body_no_files_limit;
  if (no_files <= 0 || no_files >= request_body_limit_) return request_body_limit_;
  // A multipart body's files do not count: its processor keeps to the limit itself.
  if (vigil::base::AsciiEqualFold(variables_.RequestBodyProcessor().Get(), "multipart")) {
    return request_body_limit_;
  }
  return no_files;
}

// Stores one piece of a body, cutting it at the limit or rejecting it, as the configured action
// says. With the engine off or body access disabled it returns an ok result with nothing written,
// so callers need no check of their own.
BodyWriteResult Transaction::WriteBody(bool request, std::string_view data) {
  BodyWriteResult r;
  bool access = request ? request_body_access_ : response_body_access_;
  if (rule_engine_ == RuleEngineStatus::kOff || !access) return r;
  BodyBuffer& buf = request ? *request_body_ : *response_body_;
  int64_t limit = request ? RequestBodyWriteLimit() : response_body_limit_;
  BodyLimitAction action =
      request ? waf_->request_body_limit_action : waf_->response_body_limit_action;
  // The body is already full and this piece is ignored. Under kReject the interruption set when
  // the limit was reached is reported again.
  if (buf.Size() == limit) {
    if (action == BodyLimitAction::kReject) r.interruption = interruption_;
    return r;
  }
  int64_t n = static_cast<int64_t>(data.size());
  // Written as a subtraction so that the test itself cannot overflow; the sum below is then in
  // range for requests.
  if (request && n > std::numeric_limits<int64_t>::max() - buf.Size()) {
    r.status = vigil::Fail("overflow reached while writing request body");
    return r;
  }
  bool process = false;
  // Reaching the limit exactly counts as exceeding it. With a limit of 10 and 6 bytes stored, a
  // piece of 4 already triggers the action. A piece of 7 is rejected whole under kReject;
  // otherwise its first 4 bytes are stored and the phase runs.
  if (buf.Size() + n >= limit) {
    (request ? variables_.InboundDataError() : variables_.OutboundDataError()).Set("1");
    if (action == BodyLimitAction::kReject) {
      r.interruption = BodyLimitInterruption();
      return r;
    }
    // The room can be negative: the request limit depends on the body processor variable, which
    // may change between writes. With 300 bytes stored and a limit of now 100, the piece is cut to
    // nothing.
    data = data.substr(0, static_cast<size_t>(std::max<int64_t>(0, limit - buf.Size())));
    process = true;
  }
  auto w = buf.Write(data);
  if (!w) {
    r.status = std::unexpected(w.error());
    return r;
  }
  r.written = static_cast<int64_t>(*w);
  return FinishBodyWrite(request, process, std::move(r));
}

BodyWriteResult Transaction::DoWriteRequestBody(std::string_view data) {
  return WriteBody(true, data);
}
BodyWriteResult Transaction::DoWriteResponseBody(std::string_view data) {
  return WriteBody(false, data);
}

// The streaming form of WriteBody, with the same limits and actions. If the reader knows its
// remaining length, the limit is judged before anything is read; otherwise only after the data is
// in the buffer.
BodyWriteResult Transaction::ReadBodyFrom(bool request, BodyReader& reader) {
  BodyWriteResult r;
  bool access = request ? request_body_access_ : response_body_access_;
  if (rule_engine_ == RuleEngineStatus::kOff || !access) return r;
  BodyBuffer& buf = request ? *request_body_ : *response_body_;
  int64_t limit = request ? RequestBodyWriteLimit() : response_body_limit_;
  BodyLimitAction action =
      request ? waf_->request_body_limit_action : waf_->response_body_limit_action;
  auto& data_error = request ? variables_.InboundDataError() : variables_.OutboundDataError();
  if (buf.Size() == limit) {
    if (action == BodyLimitAction::kReject) r.interruption = interruption_;
    return r;
  }
  bool process = false;
  // Never reads past the limit. This stays the amount when the length is unknown or too large; a
  // known shorter length replaces it.
  int64_t amount = limit - buf.Size();
  if (auto rem = reader.Remaining()) {
    if (request && *rem > std::numeric_limits<int64_t>::max() - buf.Size()) {
      r.status = vigil::Fail("overflow reached while writing request body");
      return r;
    }
    if (buf.Size() + *rem >= limit) {
      data_error.Set("1");
      if (action == BodyLimitAction::kReject) {
        r.interruption = BodyLimitInterruption();
        return r;
      }
      process = true;
    } else {
      amount = *rem;
    }
  }
  char chunk[16384];
  while (amount > 0) {
    // An amount of 20000 is read as 16384 and then at most 3616 bytes. A reader may return less
    // than asked for, so the loop counts what really came.
    size_t want = static_cast<size_t>(std::min<int64_t>(amount, sizeof chunk));
    auto n = reader.Read(std::span<char>(chunk, want));
    if (!n) {
      r.status = std::unexpected(n.error());
      return r;
    }
    // A read of zero bytes is the end of the data, which for a reader of unknown length is the
    // normal way out.
    if (*n == 0) break;
    auto w = buf.Write(std::string_view(chunk, *n));
    if (!w) {
      r.status = std::unexpected(w.error());
      return r;
    }
    r.written += static_cast<int64_t>(*n);
    amount -= static_cast<int64_t>(*n);
  }
  // For a reader of unknown length this is where the limit is noticed. If the length was known and
  // too large, `process` is already set and is merely set again.
  if (buf.Size() == limit) {
    data_error.Set("1");
    if (action == BodyLimitAction::kReject) {
      r.interruption = BodyLimitInterruption();
      // The bytes are already in the buffer, but a rejected body is reported as not written, as
      // WriteBody does.
      r.written = 0;
      return r;
    }
    process = true;
  }
  return FinishBodyWrite(request, process, std::move(r));
}

BodyWriteResult Transaction::DoReadRequestBodyFrom(BodyReader& reader) {
  return ReadBodyFrom(true, reader);
}
BodyWriteResult Transaction::DoReadResponseBodyFrom(BodyReader& reader) {
  return ReadBodyFrom(false, reader);
}

// Makes a body failure visible to the rules rather than stopping the request. Both the general and
// the processor variables are set; only the general message names the processor, as in
// "URLENCODED: invalid body processor". It must run before phase 2 for those rules to see it.
void Transaction::RequestBodyError(std::string_view text) {
  variables_.RequestBodyError().Set("1");
  variables_.RequestBodyErrorMsg().Set(
      fmt::format("{}: {}", variables_.RequestBodyProcessor().Get(), text));
  variables_.RequestBodyProcessorError().Set("1");
  variables_.RequestBodyProcessorErrorMsg().Set(text);
}

// The response counterpart of RequestBodyError, filling the variables that phase 4 rules can test.
void Transaction::ResponseBodyError(std::string_view text) {
  variables_.ResBodyError().Set("1");
  variables_.ResBodyErrorMsg().Set(
      fmt::format("{}: {}", variables_.ResponseBodyProcessor().Get(), text));
  variables_.ResBodyProcessorError().Set("1");
  variables_.ResBodyProcessorErrorMsg().Set(text);
}

// Parses the stored body into variables and then runs phase 2. Parsing comes first because the
// rules judge what it produces, and a parsing failure is handed to them as error variables instead
// of being returned in the status.
PhaseResult Transaction::DoProcessRequestBody() {
  PhaseResult r;
  if (rule_engine_ == RuleEngineStatus::kOff) return r;
  if (interruption_) {
    logger_.Error().Msg("Calling ProcessRequestBody but there is a preexisting interruption");
    r.interruption = interruption_;
    return r;
  }
  // Phase 2 runs only directly after phase 1. The cases differ in what is logged; each returns an
  // ok status and no interruption.
  if (last_phase_ != 1) {
    if (last_phase_ == 2) {
      logger_.Debug().Msg("Request body processing has been already performed");
    } else if (last_phase_ == 0) {
      logger_.Warn().Msg(
          "Skipping anomalous call to ProcessRequestBody. It has been called before request "
          "headers evaluation");
    } else {
      logger_.Warn().Msg(
          "Skipping anomalous call to ProcessRequestBody. It should have already been called");
    }
    return r;
  }
  // An empty or inaccessible body skips the parsing only; phase 2 still runs below.
  if (request_body_access_ && request_body_->Size() > 0) {
    auto& proc_var = variables_.RequestBodyProcessor();
    // Forcing supplies a default and does not override: a processor chosen by the Content-Type
    // header or set by a rule stays.
    if (force_request_body_variable_ && proc_var.Get().empty()) proc_var.Set("URLENCODED");
    std::string name = ToLower(proc_var.Get());
    if (!name.empty()) {
      auto bp = waf_->registry().GetBodyProcessor(name);
      if (!bp) {
        // An unknown processor is reported through variables alone, and r.status stays ok. The
        // response side also returns the lookup error.
        RequestBodyError("invalid body processor");
      } else {
        logger_.Debug().Str("body_processor", name).Msg("Attempting to process request body");
        BodyProcessorOptions opts;
        auto ct = variables_.RequestHeaders().First("content-type");
        if (ct) opts.mime = *ct;
        opts.storage_path = waf_->upload_dir;
        // A negative setting is passed on as zero.
        opts.upload_file_limit = std::max(waf_->upload_file_limit, 0);
        // Half the limit: the rules that judge the body need room of their own.
        opts.memory_budget = memory_limit_ / 2;
        bool no_files_limit_reached = false;
        if (waf_->request_body_no_files_limit > 0) {
          // The processor reports through a pointer to a local variable, so the pointer is valid
          // only during this call. Without a configured limit neither field is set and the flag
          // stays false.
          opts.no_files_limit = waf_->request_body_no_files_limit;
          opts.no_files_limit_reached = &no_files_limit_reached;
        }
        auto reader = request_body_->Reader();
        auto st = (*bp)->ProcessRequest(*reader, variables_, opts);
        if (!st) {
          logger_.Error().Err(st.error()).Msg("Failed to process request body");
          RequestBodyError(st.error().text());
        }
        // RequestBodyWriteLimit lets multipart bodies past the no-files limit, so the processor
        // has to report it. Under kReject the transaction ends here and phase 2 does not run;
        // otherwise the rules judge what was parsed.
        if (no_files_limit_reached) {
          variables_.InboundDataError().Set("1");
          if (waf_->request_body_limit_action == BodyLimitAction::kReject) {
            r.interruption = BodyLimitInterruption();
            return r;
          }
          logger_.Warn().Msg(
              "Processing request body whose size reached the configured limit (Action "
              "ProcessPartial)");
        }
      }
    }
  }
  waf_->rules.Eval(2, *this);
  r.interruption = interruption_;
  return r;
}

// Decides whether phase 4 gets to see the body. A forced body variable wins over the configured
// list of types.
bool Transaction::IsResponseBodyProcessable() const {
  if (force_response_body_variable_) return true;
  // The accessor is not const, so the cast is needed to reach it from a const method; the value is
  // only read.
  const std::string& ct = const_cast<Transaction*>(this)->variables_.ResponseContentType().Get();
  const auto& types = waf_->response_body_mime_types;
  return std::find(types.begin(), types.end(), ct) != types.end();
}

// Mirrors DoProcessRequestBody for phase 4, which must directly follow phase 3. With a processor
// the body is parsed into variables; without one the whole text becomes a variable of its own.
PhaseResult Transaction::DoProcessResponseBody() {
  PhaseResult r;
  if (rule_engine_ == RuleEngineStatus::kOff) return r;
  if (interruption_) {
    logger_.Error().Msg("Calling ProcessResponseBody but there is a preexisting interruption");
    r.interruption = interruption_;
    return r;
  }
  if (last_phase_ != 3) {
    if (last_phase_ == 4) {
      logger_.Debug().Msg("Response body processing has been already performed");
    } else if (last_phase_ < 3) {
      logger_.Warn().Msg(
          "Skipping anomalous call to ProcessResponseBody. It has been called before response "
          "headers evaluation");
    } else {
      logger_.Warn().Msg(
          "Skipping anomalous call to ProcessResponseBody. It should have already been called");
    }
    return r;
  }
  if (response_body_access_ && IsResponseBodyProcessable()) {
    const std::string name = variables_.ResponseBodyProcessor().Get();
    if (!name.empty()) {
      auto bp = waf_->registry().GetBodyProcessor(ToLower(name));
      if (!bp) {
        ResponseBodyError("invalid body processor");
        // Phase 4 still runs, so rules can react to the error variables just set, and the
        // interruption is read only afterwards. The lookup error goes to the caller as well.
        waf_->rules.Eval(4, *this);
        r.interruption = interruption_;
        r.status = std::unexpected(bp.error());
        return r;
      }
      logger_.Debug().Str("body_processor", name).Msg("Attempting to process response body");
      auto reader = response_body_->Reader();
      auto st = (*bp)->ProcessResponse(*reader, variables_, BodyProcessorOptions{});
      if (!st) {
        logger_.Error().Err(st.error()).Msg("Failed to process response body");
        ResponseBodyError(st.error().text());
      }
    } else {
      auto reader = response_body_->Reader();
      // If the buffered body cannot be read back, the error is returned and phase 4 is not
      // evaluated.
      auto body = ReadAll(*reader);
      if (!body) {
        r.interruption = interruption_;
        r.status = std::unexpected(body.error());
        return r;
      }
      // This is the number of buffered bytes. For a body cut at the limit it is smaller than what
      // the server sent.
      variables_.ResponseContentLength().Set(std::to_string(body->size()));
      variables_.ResponseBody().Set(*body);
    }
  } else {
    logger_.Debug()
        .Bool("response_body_access", response_body_access_)
        .Msg("Skipping response body processing");
  }
  waf_->rules.Eval(4, *this);
  r.interruption = interruption_;
  return r;
}

// Builds a readable dump of the matched rules with their match data, followed by the current
// variables. After DoClose both are empty, so it has to be called before.
std::string Transaction::DoString() {
  std::string out = "\n\n----------------------- ERRORLOG ----------------------\n";
  for (const auto& mr : matched_rules_) {
    out += mr.ErrorLog();
    out += "\n\n----------------------- MATCHDATA ---------------------\n";
    for (const auto& md : mr.matched_datas) {
      out += fmt::format("Variable: {} Key: {} Value: {} Message: {} Data: {} ChainLevel: {}\n",
                         variables::Name(md.variable), md.key, md.value, md.message, md.data,
                         md.chain_level);
    }
    out += '\n';
  }
  out += "\n------------------------ DEBUG ------------------------\n";
  variables_.All([&](RuleVariable v, collection::Collection& c) {
    // The kinds are tried from specific to general: a map prints itself, a single value gives one
    // line, and any other collection lists its values joined by commas.
    if (auto* m = dynamic_cast<collections::Map*>(&c)) {
      out += m->String();
    } else if (auto* s = c.AsSingle()) {
      out += fmt::format("{}: {}\n", variables::Name(v), s->Get());
    } else {
      std::vector<MatchData> all;
      c.FindAll(all);
      out += fmt::format("{}: ", variables::Name(v));
      for (size_t i = 0; i < all.size(); ++i) {
        if (i) out += ',';
        out += all[i].value;
      }
      out += '\n';
    }
    return true;
  });
  return out;
}

// Raw HTTP/1 requests, for the test runner.

PhaseResult Transaction::DoParseRequestReader(BodyReader& reader) {
  // Reads a whole raw request and drives phases 1 and 2 through the public operations. An
  // interruption or error at any step ends it, so later parts are not recorded.
  PhaseResult r;
  auto all = ReadAll(reader);
  if (!all) {
    r.status = std::unexpected(all.error());
    return r;
  }
  std::string_view text = *all;
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // After a final newline the position equals the text size, so "a\n" gives one line and not a
    // second, empty one.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line of 65536 bytes or more ends the list: neither it nor anything after it is used.
    if (line.size() >= 65536) break;
    lines.push_back(line);
  }
  if (lines.empty()) {
    r.status = vigil::Fail("invalid request line");
    return r;
  }
  std::string_view first = lines[0];
  size_t a = first.find(' ');
  // If the first space is missing, b becomes npos too, so one check covers both. "GET /a?b=1
  // HTTP/1.1" splits at its first two spaces, and whatever follows the second is the protocol.
  size_t b = a == std::string_view::npos ? a : first.find(' ', a + 1);
  if (b == std::string_view::npos) {
    r.status = vigil::Fail("invalid request line");
    return r;
  }
  ProcessURI(first.substr(a + 1, b - a - 1), first.substr(0, a), first.substr(b + 1));
  size_t i = 1;
  // Stops at the blank line before the body or at the end of the text, and leaves `i` there for
  // the body loop.
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) {
      r.status = vigil::Fail("invalid request header");
      return r;
    }
    // Only the first colon separates, so "Host: example:80" keeps "example:80" as its value.
    AddRequestHeader(vigil::base::TrimSpace(lines[i].substr(0, colon)),
                     vigil::base::TrimSpace(lines[i].substr(colon + 1)));
  }
  if (auto it = ProcessRequestHeaders()) {
    r.interruption = it;
    return r;
  }
  bool urlencoded = false;
  if (const std::string* ct = variables_.RequestHeaders().First("content-type")) {
    urlencoded =
        std::string_view(*ct).substr(0, ct->find(';')) == "application/x-www-form-urlencoded";
  }
  // Steps over the blank line; if there was none, `i` is already past the end and no body is
  // written. Lines of a form are joined without separators, so a form may be spread over several
  // lines. Any other body gets CRLF after each line, the last one included.
  for (++i; i < lines.size(); ++i) {
    std::string chunk(lines[i]);
    if (!urlencoded) chunk += "\r\n";
    auto w = WriteRequestBody(chunk);
    if (!w.status) {
      r.status =
          vigil::Failf("cannot write to request body to buffer: {}", w.status.error().text());
      return r;
    }
    if (w.interruption) {
      r.interruption = w.interruption;
      return r;
    }
  }
  return ProcessRequestBody();
}

// Removes the request's temporary files and empties variables, matches and buffers. A failing step
// is noted and the next still runs, so one undeletable file does not keep the buffers from being
// reset; all failures come back in one error, a line each.
vigil::Status Transaction::DoClose() {
  std::vector<std::string> failures;
  // Must come before the variables are reset, since the paths of the files are kept in them.
  for (const auto& path : variables_.FilesTmpNames().Get("")) {
    if (::unlink(path.c_str()) != 0) {
      failures.push_back("removing temporary file: " +
                         vigil::Error::Path("remove", path, errno).text());
    }
  }
  variables_.Reset();
  // A pooled transaction waits for its next request holding nothing of this one's matches.
  constexpr size_t kKeptMatchedRules = 64;
  matched_rules_.clear();
  // clear() destroys the matches but keeps the array. Swapping with an empty vector gives back an
  // array with room for more than 64.
  if (matched_rules_.capacity() > kKeptMatchedRules)
    std::vector<MatchedRule>().swap(matched_rules_);
  matched_bytes_ = 0;
  if (auto st = request_body_->Reset(); !st) {
    failures.push_back("reseting request body buffer: " + st.error().text());
  }
  if (auto st = response_body_->Reset(); !st) {
    failures.push_back("reseting response body buffer: " + st.error().text());
  }
  auto e = logger_.Debug();
  if (e.IsEnabled()) {
    e.Bool("is_interrupted", interruption_.has_value());
    if (interruption_)
      e.Int("status", interruption_->status).Int("rule_id", interruption_->rule_id);
    e.Msg("Transaction finished");
  }
  closed_ = true;
  if (failures.empty()) return {};
  std::string joined;
  for (size_t i = 0; i < failures.size(); ++i) {
    if (i) joined += '\n';
    joined += failures[i];
  }
  return vigil::Failf("transaction close failed: {}", joined);
}

// Rule evaluation services

void Transaction::CaptureField(int index, std::string_view value) {
  // Start switches capturing off, so fields are stored only while it has been enabled.
  if (!capture_) return;
  logger_.Debug().Int("field", index).Str("value", value).Msg("Capturing field");
  variables_.TX().SetIndex(std::to_string(index), 0, value);
}

// Only an engine that is fully on is stopped by a rule; under other statuses the match is recorded
// but has no such effect. A later call replaces an earlier interruption.
void Transaction::Interrupt(const Interruption& it) {
  if (rule_engine_ == RuleEngineStatus::kOn) interruption_ = it;
}

// The pointers refer to rules owned by the WAF's rule set, so they must not be used after the WAF
// is gone.
std::vector<const RuleMetadata*> Transaction::Rules() const {
  std::vector<const RuleMetadata*> out;
  for (const auto& r : waf_->rules.GetRules()) out.push_back(r.get());
  return out;
}

// With an index only the rules filed under the tag are visited, and an unknown tag calls nothing.
// Without one the base class does the search.
void Transaction::ForEachRuleWithTag(std::string_view tag,
                                     const std::function<void(const RuleMetadata&)>& f) const {
  if (!waf_->rules.Indexed()) {
    TransactionControl::ForEachRuleWithTag(tag, f);
    return;
  }
  if (const auto* rules = waf_->rules.WithTag(tag)) {
    for (const Rule* r : *rules) f(*r);
  }
}

// Excludes one key of a variable for one rule during this transaction; GetField applies it. The
// key is lowercased here because GetField compares lowercased keys.
void Transaction::RemoveRuleTargetByID(int id, RuleVariable v, std::string_view key) {
  // Takes over a slot left from an earlier request before adding one, so the key string can reuse
  // its storage. All fields are overwritten.
  if (removed_targets_used_ == removed_targets_.size()) removed_targets_.emplace_back();
  RemovedTarget& t = removed_targets_[removed_targets_used_++];
  t.id = id;
  t.variable = v;
  ToLowerInto(key, t.key_lower);
  // A rule that removes a target for every value it matches makes as many.
  removed_target_bytes_ +=
      static_cast<int64_t>(sizeof(RemovedTarget)) + collections::HeapBytes(t.key_lower);
}

// Installs the filter together with one memo place per rule: -1 means not asked yet, 0 keep, 1
// ignore. Both are replaced at once, because answers of the previous filter would be wrong for the
// new one. A null filter leaves the memo empty.
void Transaction::SetRuleFilter(std::shared_ptr<const RuleFilter> filter) {
  rule_filter_ = std::move(filter);
  filter_memo_.assign(rule_filter_ ? waf_->rules.Count() : 0, -1);
}

// Asks the filter once per rule and answers from the memo afterwards. A filter must be installed,
// since the first question dereferences it.
bool Transaction::RuleIgnored(const Rule& rule, size_t position) {
  // A position outside the memo has no place to store its answer, so the filter is asked every
  // time.
  if (position >= filter_memo_.size()) return rule_filter_->ShouldIgnore(rule);
  int8_t& known = filter_memo_[position];
  if (known < 0) known = rule_filter_->ShouldIgnore(rule) ? 1 : 0;
  return known != 0;
}

// Collects the values a rule looks at and returns their number n. Only the first n elements of
// `scratch` are results; what lies behind them is left over. Values may refer to the thread's
// arena, which the next call clears, so they have to be used before GetField runs again on this
// thread.
size_t Transaction::GetField(const RuleVariableParams& rv,
                             const std::vector<VariableException>& exceptions,
                             std::vector<collection::ValueRef>& scratch,
                             std::optional<int> removed_for, bool copy_all) {
  collection::Collection* c = variables_.Lookup(rv.variable);
  if (c == nullptr) return 0;
  collection::StringArena& arena = Scratch().selection_arena;
  arena.Clear();
  // Values of a variable that can change while rules run are requested as copies, as are all
  // values when the caller asks for it.
  collection::MatchSink sink(scratch, arena, copy_all || ChangesDuringEvaluation(rv.variable));
  if (rv.key_rx) {
    const auto* keyed = c->AsKeyed();
    if (keyed == nullptr) {
      logger_.Error().Msg(fmt::format("attempted to use regex with non-selectable collection: {}",
                                      variables::Name(rv.variable)));
      return 0;
    }
    keyed->FindRegexInto(*rv.key_rx, sink);
  } else if (!rv.key_str.empty()) {
    const auto* keyed = c->AsKeyed();
    if (keyed == nullptr) {
      logger_.Error().Msg(fmt::format("attempted to use string with non-selectable collection: {}",
                                      variables::Name(rv.variable)));
      return 0;
    }
    keyed->FindStringInto(rv.key_str, sink);
  } else {
    c->FindAllInto(sink);
  }
  size_t n = sink.Used();
  bool removed = false;
  // A quick look for any removed target of this rule and variable. In the common case there is
  // none, and the key comparisons below are skipped.
  if (removed_for) {
    for (size_t i = 0; i < removed_targets_used_ && !removed; ++i) {
      removed =
          removed_targets_[i].id == *removed_for && removed_targets_[i].variable == rv.variable;
    }
  }
  if (!exceptions.empty() || removed) {
    std::string& folded = Scratch().exception_key;
    auto excluded = [&](const collection::ValueRef& m) {
      std::string_view k = m.key_lower.empty() ? m.key : m.key_lower;
      // Folds the key only when the collection keeps no lowercase form and the key is not
      // lowercase already. The view then points into a shared string that the next value
      // overwrites, so it is valid for this one check.
      if (m.key_lower.empty() && !IsLower(k)) {
        ToLowerInto(k, folded);
        k = folded;
      }
      for (const auto& ex : exceptions) {
        if (ex.key_rx ? ex.key_rx->Match(k) : ex.key_lower == k) return true;
      }
      if (removed) {
        for (size_t i = 0; i < removed_targets_used_; ++i) {
          const RemovedTarget& t = removed_targets_[i];
          if (t.id == *removed_for && t.variable == rv.variable && t.key_lower == k) return true;
        }
      }
      return false;
    };
    // Moves kept values to the front in their order. With A, B, C and B excluded, C changes places
    // with B and n becomes 2. Swapping, not overwriting, leaves both elements whole for later
    // reuse.
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
      if (excluded(scratch[i])) continue;
      if (kept != i) std::swap(scratch[kept], scratch[i]);
      ++kept;
    }
    n = kept;
  }
  // Counting happens after the exclusions, and the number replaces the values as a single text:
  // three remaining values give "3". No values still give one result, "0", so a rule can test for
  // absence.
  if (rv.count) {
    collection::MatchSink count(scratch, arena, false);
    count.Owned(rv.variable, rv.key_str, std::to_string(n));
    n = 1;
  }
  return n;
}

void Transaction::MatchVariable(const MatchData& m) {
  variables_.AddMatch(m.variable, m.key, m.value);
}

// Records a match: updates the audit flag and severity, stores a MatchedRule and calls the error
// log callback if the rule logs. The audit flag is overwritten on each call, so it follows the
// latest match.
void Transaction::MatchRule(const Rule& rule, std::vector<MatchData> matches) {
  logger_.Debug().Int("rule_id", rule.ID()).Msg("Rule matched");
  audit_ = rule.Audit();
  auto& hs = variables_.HighestSeverity();
  auto current = ParseRuleSeverity(hs.Get());
  int cur = current ? static_cast<int>(*current) : 0;
  if (cur < static_cast<int>(rule.Severity())) {
    hs.Set(std::to_string(static_cast<int>(rule.Severity())));
  }
  MatchedRule mr;
  mr.uri = variables_.RequestURI().Get();
  mr.transaction_id = id_;
  mr.server_ip_address = variables_.ServerAddr().Get();
  mr.client_ip_address = variables_.RemoteAddr().Get();
  mr.rule = &rule;
  mr.log = rule.Log();
  mr.audit = audit_;
  // A match counts as disruptive only while the engine is fully on, in line with Interrupt. The
  // first disruptive action of the rule is the one named.
  if (rule_engine_ == RuleEngineStatus::kOn) {
    for (const auto& a : rule.Actions()) {
      if (a.type == ActionType::kDisruptive) {
        mr.disruptive = true;
        mr.disruptive_action = DisruptiveActionFromName(a.name);
        break;
      }
    }
  }
  // Message and data are taken together from the first match that has a message. This has to
  // happen before `matches` is moved away below.
  for (const auto& m : matches) {
    if (!m.message.empty()) {
      mr.message = m.message;
      mr.data = m.data;
      break;
    }
  }
  mr.matched_datas = std::move(matches);
  // The size is added up before `mr` is moved into the list, and the total goes to matched_bytes_,
  // which DoClose sets back to zero with the list.
  int64_t bytes = static_cast<int64_t>(sizeof(MatchedRule) + mr.message.size() + mr.data.size() +
                                       mr.uri.size() + mr.transaction_id.size() +
                                       mr.server_ip_address.size() + mr.client_ip_address.size());
  for (const auto& m : mr.matched_datas) bytes += MatchBytes(m);
  matched_bytes_ += bytes;
  matched_rules_.push_back(std::move(mr));
  // The callback gets a reference into the list, which is valid only until the list grows or is
  // cleared.
  if (waf_->error_log_cb && rule.Log()) waf_->error_log_cb(matched_rules_.back());
}

// False means the prefilter has ruled this rule out for the entry's text; true only means that its
// operator has to be run.
bool Transaction::MayMatch(const CacheEntry& entry, const Rule& rule) {
  const RulePrefilter& p = rule.PrefilterPlace();
  return Prefilter::Test(EntryPossible(entry, p.slot, p.database), p.id);
}

// Returns the bits of the rules that may match a cached text, working them out on demand for one
// database at a time. The arrays are sized for the slot of the first call, so an entry must be
// asked with the same slot each time.
const uint64_t* Transaction::EntryPossible(const CacheEntry& entry, int slot, int database) {
  const Prefilter& pf = *waf_->prefilter;
  // An empty `evaluated` marks an entry not asked about since Transform filled it. All flags start
  // at zero, so no database's bits are read before they are computed.
  if (entry.evaluated.empty()) {
    const Prefilter::Slot& s = pf.GetSlot(slot);
    entry.evaluated.assign(s.databases.size(), 0);
    entry.possible.resize(s.words);
    Scratch().cache.bytes +=
        static_cast<int64_t>(entry.evaluated.size() + entry.possible.size() * sizeof(uint64_t));
  }
  if (!entry.evaluated[static_cast<size_t>(database)]) {
    // The scan is looked up once and shared by the databases. Its address is kept in the entry, so
    // records must not move while the memo grows.
    if (entry.scan == nullptr) entry.scan = &ScanFor(entry.Text(), entry.output_hash);
    pf.Evaluate(slot, database, entry.scan->found, entry.scan->all_present, entry.possible.data());
    entry.evaluated[static_cast<size_t>(database)] = 1;
  }
  return entry.possible.data();
}

bool Transaction::TextMayMatch(std::string_view text, const Rule& rule) {
  // A fresh scan costs more than most operators on short texts, so only a text already scanned
  // (the usual case: transformations that leave a value as it is) is answered.
  const ScanRecord* scan = FindScan(text, HashBytes(text));
  // True stands for "not known" here, and the caller then runs the operator as usual.
  if (scan == nullptr) return true;
  const Prefilter& pf = *waf_->prefilter;
  const RulePrefilter& p = rule.PrefilterPlace();
  auto& bits = Scratch().prefilter_bits;
  bits.resize(pf.GetSlot(p.slot).words);
  pf.Evaluate(p.slot, p.database, scan->found, scan->all_present, bits.data());
  return Prefilter::Test(bits.data(), p.id);
}

// Looks a text up without adding it. Equal hashes are confirmed by comparing the texts, so a
// collision cannot return another text's scan.
const Transaction::ScanRecord* Transaction::FindScan(std::string_view text, uint64_t hash) {
  const ScanMemo& m = Scratch().scans;
  // Without a table the mask would wrap to the largest value and the loop would index an empty
  // vector.
  if (m.table.empty()) return nullptr;
  const size_t mask = m.table.size() - 1;
  for (size_t i = hash & mask; m.table[i] != 0; i = (i + 1) & mask) {
    const ScanRecord& r = m.records[m.table[i] - 1];
    if (r.hash == hash && r.text == text) return &r;
  }
  return nullptr;
}

// Finds the scan of a text or makes it, so equal texts share one scan whichever variable or chain
// they came from.
const Transaction::ScanRecord& Transaction::ScanFor(std::string_view text, uint64_t hash) {
  ScanMemo& m = Scratch().scans;
  // Has to come before the probe: growing moves the buckets, and the free bucket found below is
  // still used at the end.
  ReserveIndex(m.table, m.used, [&](size_t pos) { return m.records[pos].hash; });
  const size_t mask = m.table.size() - 1;
  size_t i = hash & mask;
  for (; m.table[i] != 0; i = (i + 1) & mask) {
    const ScanRecord& r = m.records[m.table[i] - 1];
    if (r.hash == hash && r.text == text) return r;
  }
  // Records past m.used are left from earlier use and are filled again, which lets their `found`
  // lists keep their storage.
  if (m.used == m.records.size()) m.records.emplace_back();
  ScanRecord& r = m.records[m.used];
  // The text lives in the cache's text store, unchanged until the cache is emptied (and the memo
  // with it).
  r.text = text;
  r.hash = hash;
  r.found.clear();
  // When Find returns false the list in `found` is not relied on alone: all_present goes to
  // Evaluate along with it.
  r.all_present = !waf_->prefilter->Find(text, r.found);
  m.bytes += static_cast<int64_t>(sizeof(ScanRecord) + r.found.size() * sizeof(uint32_t));
  // Entered into the table last, so a record whose scan ran out of memory is never found by a
  // lookup.
  m.table[i] = static_cast<uint32_t>(++m.used);
  return r;
}

// Tells whether any of the rule's selections holds a text it may match. One possible selection is
// enough.
bool Transaction::RuleMayMatch(const Rule& rule) {
  const RulePrefilter& p = rule.PrefilterPlace();
  const auto& db = waf_->prefilter->GetSlot(p.slot).databases[static_cast<size_t>(p.database)];
  // Rule ids count bits across the whole slot, while a selection holds only its database's words.
  // With first_word 2 and id 135 the bit is 135 - 128 = 7.
  const uint32_t bit = p.id - static_cast<uint32_t>(db.first_word * 64);
  for (int32_t s : p.selections) {
    if (Prefilter::Test(SelectionPossible(s), bit)) return true;
  }
  return false;
}

// Transforms all values of a selection list once per epoch and keeps pointers to their cache
// entries. Returns null when some value could not be cached, which the caller must take as
// "anything may match".
const Transaction::ListState* Transaction::SelectionEntries(int32_t index) {
  ListState& state = lists_[static_cast<size_t>(index)];
  if (state.epoch != prefilter_epoch_) {
    const Prefilter& pf = *waf_->prefilter;
    const Prefilter::SelectionList& list = pf.SelectionLists()[static_cast<size_t>(index)];
    const Rule& chain = *pf.GetSlot(list.slot).representative;
    // Every value the key selects, exceptions and removed targets included: a superset of what
    // any rule sharing the list walks.
    static const std::vector<VariableException> kNoExceptions;
    EvalScratch& scratch = Scratch();
    auto& values = scratch.prefilter_selection;
    const size_t n = GetField(*list.params, kNoExceptions, values);
    const size_t capacity = state.entries.capacity();
    state.entries.clear();
    state.complete = true;
    for (size_t i = 0; i < n; ++i) {
      // Transform stores the whole error list in the entry it creates, so errors left from the
      // previous value would be cached with this one.
      scratch.prefilter_errors.clear();
      const CacheEntry* entry = nullptr;
      Transform(chain, values[i], scratch.prefilter_errors, scratch.transform_scratch, &entry);
      // No entry means the value was not cached, as for TX variables or a cache at its limit. The
      // partial list is useless then, so the loop stops.
      if (entry == nullptr) {
        state.complete = false;
        break;
      }
      state.entries.push_back(entry);
    }
    // Clearing keeps the capacity, so the difference is just what this round added.
    lists_bytes_ +=
        static_cast<int64_t>((state.entries.capacity() - capacity) * sizeof(CacheEntry*));
    // Set for an incomplete list too, so the failed attempt is not repeated for every selection of
    // the same epoch.
    state.epoch = prefilter_epoch_;
  }
  return state.complete ? &state : nullptr;
}

// Combines the bits of all entries in a list into one set per selection, kept for the epoch. A
// rule's bit is set if at least one value may match it.
const uint64_t* Transaction::SelectionPossible(int32_t index) {
  const Prefilter& pf = *waf_->prefilter;
  const Prefilter::Selection& sel = pf.Selections()[static_cast<size_t>(index)];
  uint64_t* own = selection_bits_.data() + sel.offset;
  if (selection_epoch_[static_cast<size_t>(index)] == prefilter_epoch_) return own;
  const int slot = pf.SelectionLists()[static_cast<size_t>(sel.list)].slot;
  const Prefilter::Slot::Database& db =
      pf.GetSlot(slot).databases[static_cast<size_t>(sel.database)];
  if (const ListState* state = SelectionEntries(sel.list)) {
    // Starting from zero means that a selection without values rules out all of the database's
    // rules.
    std::fill_n(own, db.words, 0);
    for (const CacheEntry* entry : state->entries) {
      // Entry bits cover the slot, so the database's part starts at first_word. Entries with bits
      // 0101 and 0010 give 0111 for the selection.
      const uint64_t* e = EntryPossible(*entry, slot, sel.database) + db.first_word;
      for (size_t w = 0; w < db.words; ++w) own[w] |= e[w];
    }
  } else {
    // A value is not cached (the cache is full): nothing can be ruled out.
    std::fill_n(own, db.words, ~uint64_t{0});
  }
  selection_epoch_[static_cast<size_t>(index)] = prefilter_epoch_;
  return own;
}

// Returns the value after the rule's transformations, from the cache where possible. The view
// points into the cache, into `scratch` or, for an uncached value without transformations, at the
// value itself, so it lasts only as long as its source. `found` is written only when an entry
// exists; the caller sets it to null first and passes an empty error list.
std::string_view Transaction::Transform(const Rule& rule, const collection::ValueRef& value,
                                        std::vector<vigil::Error>& errors, std::string& scratch,
                                        const CacheEntry** found) {
  const auto& fns = rule.Transformations();
  // Values without transformations are cached too (the entry's text is its input), so that the
  // prefilter scans each of them once.
  const bool identity = fns.empty();
  // Runs the chain over two buffers in turn, never the one the current text views: a function
  // with nothing to do returns its input, and nothing is copied. The result, and the buffer it
  // fills whole (null when it views something else).
  auto run = [&]() -> std::pair<std::string_view, std::string*> {
    EvalScratch& s = Scratch();
    std::string* buffers[2] = {&s.transform_out, &s.transform_spare};
    std::string_view cur = value.value;
    int holder = -1;  // the buffer `cur` views, -1 for none
    for (const auto& fn : fns) {
      // Writes to the buffer the current text does not view. Three functions that each produce new
      // text use buffers 0, 1 and 0.
      std::string& buf = *buffers[holder == 0 ? 1 : 0];
      auto res = fn(cur, buf);
      if (!res) {
        // A failing function is skipped: its error is noted, the text stays as it was before it,
        // and the chain goes on.
        errors.push_back(res.error());
        continue;
      }
      // The result counts whatever the changed flag says (only multiMatch reads the flag).
      cur = res->text;
      // Tells by address whether the result lies in the buffer just offered. If the function
      // returned its input or a part of it, the holder stays the same.
      if (!cur.empty() && cur.data() >= buf.data() && cur.data() <= buf.data() + buf.size()) {
        holder = &buf == buffers[0] ? 0 : 1;
      }
    }
    // Only a buffer filled exactly by the result may be given away by swapping. A trimmed view
    // into its middle has to be copied.
    if (holder >= 0 && cur.data() == buffers[holder]->data() &&
        cur.size() == buffers[holder]->size()) {
      return {cur, buffers[holder]};
    }
    return {cur, nullptr};
  };
  // The size estimate below counts the value twice, since both its input and its result may be
  // stored. With a limit of 1000000, 400000 bytes held and a value of 60000, the sum 520000 is
  // above the half, 500000, and the value is not cached.
  auto& c = Scratch().cache;
  // TX changes within a phase. Results are cached while the cache holds at most half of the
  // transaction's memory limit; past that they are computed again for each rule.
  if (value.variable == RuleVariable::kTX ||
      c.Bytes() + 2 * static_cast<int64_t>(value.value.size()) > memory_limit_ / 2) {
    if (identity) return value.value;
    auto [text, buffer] = run();
    // Swapping saves a copy and leaves the old storage of `scratch` for the next run. The copy in
    // the other branch is needed because the view may point into a buffer that the next value
    // overwrites.
    if (buffer != nullptr) {
      scratch.swap(*buffer);
    } else {
      scratch.assign(text);
    }
    return scratch;
  }
  // Keyed by the value's content and verified on a hit: two values under one key, or a variable
  // that changed within the phase, never get another value's result.
  // The chain actually applied: after a "none" the rule's chain id may name another list.
  const int tid = identity ? 0 : rule.ChainIDs().back();
  // Hashed once per stored value where the collection keeps the hash (0 means not yet).
  uint64_t hash = value.hash != nullptr ? *value.hash : 0;
  // A value whose real hash is zero is simply hashed again each time; the result is the same.
  if (hash == 0) {
    hash = HashBytes(value.value);
    if (value.hash != nullptr) *value.hash = hash;
  }
  // One value is cached under many chains: the chain and variable are mixed into every bit, or
  // its entries would cluster and lengthen the probes.
  auto bucket = [](int id, RuleVariable v, uint64_t h) {
    uint64_t x = h ^ (static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull) ^
                 (static_cast<uint64_t>(v) * 0xC2B2AE3D27D4EB4Full);
    // The table uses only the low bits, so the shifts bring the high ones down to where they
    // count.
    x ^= x >> 31;
    x *= 0xD6E8FEB86659FD93ull;
    x ^= x >> 32;
    return static_cast<size_t>(x);
  };
  // Growing must use the same bucket function as the lookup and come before it, since the free
  // bucket found below is filled at the end.
  ReserveIndex(c.table, c.used, [&](size_t pos) {
    const CacheEntry& e = c.entries[pos];
    return bucket(e.transformations_id, e.variable, e.hash);
  });
  const size_t mask = c.table.size() - 1;
  size_t i = bucket(tid, value.variable, hash) & mask;
  for (; c.table[i] != 0; i = (i + 1) & mask) {
    const CacheEntry& e = c.entries[c.table[i] - 1];
    if (e.hash == hash && e.transformations_id == tid && e.variable == value.variable &&
        e.input == value.value) {
      // A hit returns the errors of the first run too, so a failed transformation is reported to
      // each rule that shares the result. The test skips the assignment when both lists are empty.
      if (!e.errors.empty() || !errors.empty()) errors = e.errors;
      if (found) *found = &e;
      return e.Text();
    }
  }
  // Slots past c.used hold data of earlier phases, so every field that can be read later has to be
  // set again below. Other code keeps pointers to entries, so they must stay in place as the list
  // grows.
  if (c.used == c.entries.size()) c.entries.emplace_back();
  CacheEntry& entry = c.entries[c.used];
  entry.transformations_id = tid;
  entry.variable = value.variable;
  entry.hash = hash;
  // The input is interned because the collection may change while the entry lives. Until a
  // transformation changes the text, output and hash simply share it.
  entry.input = c.texts.Intern(value.value, hash);
  entry.output = entry.input;
  entry.output_hash = hash;
  if (!identity) {
    auto [text, buffer] = run();
    // An unchanged text keeps sharing the input's storage and hash, and therefore its scan as
    // well.
    if (text != entry.input) {
      entry.output_hash = HashBytes(text);
      entry.output = c.texts.Intern(text, entry.output_hash, buffer);
    }
  }
  entry.errors = errors;
  // The reused slot may still point to a scan from before the memo was emptied. Clearing
  // `evaluated` likewise makes EntryPossible compute the bits anew.
  entry.scan = nullptr;
  entry.evaluated.clear();
  if (found) *found = &entry;
  c.bytes += static_cast<int64_t>(sizeof(CacheEntry));
  // The entry becomes visible only when it is complete. If memory runs out earlier, the table does
  // not refer to it and the slot is used again.
  c.table[i] = static_cast<uint32_t>(++c.used);
  return entry.Text();
}

// Stores a text once and returns a view of the stored copy. Equal texts get the same view, which
// is valid until the store is cleared. The elements must not move when the store grows, since
// short strings keep their characters inside the object. `take`, if given, must hold exactly
// `text`.
std::string_view Transaction::TextStore::Intern(std::string_view text, uint64_t hash,
                                                std::string* take) {
  ReserveIndex(table, used, [&](size_t pos) { return texts[pos].hash; });
  const size_t mask = table.size() - 1;
  size_t i = hash & mask;
  for (; table[i] != 0; i = (i + 1) & mask) {
    const Text& t = texts[table[i] - 1];
    if (t.hash == hash && t.text == text) return t.text;
  }
  if (used == texts.size()) texts.emplace_back();
  Text& t = texts[used];
  // After the swap `text` may view other characters, as short strings exchange their contents in
  // place. From here on only its size is used.
  if (take != nullptr) {
    t.text.swap(*take);
  } else {
    t.text.assign(text);
  }
  t.hash = hash;
  // Only new texts are counted; a repeated one adds nothing.
  bytes += static_cast<int64_t>(text.size());
  table[i] = static_cast<uint32_t>(++used);
  return t.text;
}

// Empties the index but keeps the strings for reuse. Views handed out earlier must not be used any
// more, because the next Intern overwrites what they show.
void Transaction::TextStore::Clear() {
  bytes = 0;
  // With no entries the table is already all zeros, so filling it again would be wasted work.
  if (used == 0) return;
  used = 0;
  std::fill(table.begin(), table.end(), 0);
}

// Clears the store and gives memory back: strings beyond `keep` go, and so does the storage of any
// remaining one with more than `capacity` bytes. A dropped table is built again by ReserveIndex
// from 64 buckets.
void Transaction::TextStore::Trim(size_t keep, size_t capacity) {
  Clear();
  texts.Shrink(keep);
  if (table.size() > keep * 4) table.clear();
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].text.capacity() > capacity) std::string().swap(texts[i].text);
  }
}

// Forgets all results but keeps the entries' storage. Scans view texts of this cache, so their
// memo must be emptied whenever this is.
void Transaction::TransformCache::Clear() {
  bytes = 0;
  texts.Clear();
  if (used == 0) return;
  used = 0;
  std::fill(table.begin(), table.end(), 0);
}

namespace {

// Cache entries a thread keeps from phase to phase: a form of a hundred fields under the public
// rule set fills a few thousand, and entries kept are not allocated again.
constexpr size_t kKeptCacheEntries = 4096;

}  // namespace

// Each thread has one scratch, shared by the transactions it runs, so its storage is reused across
// requests. References to it must not be passed to another thread.
Transaction::EvalScratch& Transaction::ThreadScratch() {
  thread_local EvalScratch scratch;
  return scratch;
}

void Transaction::EvalScratch::Trim() {
  // Their product, 1048576 bytes, is the bound on cached texts above which the whole scratch is
  // replaced.
  constexpr size_t kKeptScratch = 256, kKeptString = 4096;
  // After a phase over large values nothing is kept: what stayed would be scattered among the
  // pages the phase freed, and keep the process from giving them back.
  if (cache.texts.bytes > static_cast<int64_t>(kKeptScratch * kKeptString)) {
    *this = EvalScratch();
    return;
  }
  // Only a phase over very many values leaves much behind otherwise; a few thousand entries are
  // kept as they are (trimming them costs the next request their rebuilding).
  if (cache.used > 2 * kKeptCacheEntries) {
    // Reached with more than 8192 entries, twice the number kept. The gap avoids trimming after
    // each phase that ends slightly above 4096.
    cache.Trim();
    // The memo views texts of the entries just given back.
    scans.Clear();
    scans.records.Shrink(kKeptCacheEntries);
    if (scans.table.size() > kKeptCacheEntries * 4) scans.table.clear();
    owner = nullptr;
  }
  for (std::string* s : {&transform_out, &transform_spare, &transform_scratch, &exception_key}) {
    // clear() would keep the storage; swapping with an empty string releases it.
    if (s->capacity() > kKeptString) std::string().swap(*s);
  }
  if (selection.size() > kKeptScratch) selection.resize(kKeptScratch);
  if (prefilter_selection.size() > kKeptScratch) prefilter_selection.resize(kKeptScratch);
  if (selection_arena.Copied() > kKeptScratch * kKeptString) {
    selection_arena.Trim(kKeptScratch, kKeptString);
  }
}

// The index is cleared first, since it would otherwise refer to entries that Shrink removes.
void Transaction::TransformCache::Trim() {
  Clear();
  entries.Shrink(kKeptCacheEntries);
  if (table.size() > kKeptCacheEntries * 4) table.clear();
  texts.Trim(1024, 4096);
}

// Failure handling

namespace {

// Short enough for the string's inline storage: making it needs no memory.
const char kOutOfMemory[] = "out of memory";

}  // namespace

// Marks the transaction as failed; the public operations test failure_ and stop recording and
// evaluating. The first error is the one kept, but `poisoned` is taken over even from a later one,
// since it tells that stored data may be half-updated.
void Transaction::Abort(vigil::Error error, bool poisoned) {
  poisoned_ = poisoned_ || poisoned;
  if (failure_) return;
  failure_ = std::move(error);
  // Logging may itself run out of memory. The failure is already recorded by then, so losing the
  // log line changes nothing.
  try {
    logger_.Error().Err(*failure_).Msg("Transaction evaluation stopped");
  } catch (const std::bad_alloc&) {
  }
}

// Runs one operation and turns std::bad_alloc into a recorded failure; other exceptions pass
// through. Calls may nest: the inner one records the failure and the outer one goes on with its
// result.
template <class F>
auto Transaction::Guard(F&& f) -> decltype(f()) {
  using R = decltype(f());
  try {
    return f();
  } catch (const std::bad_alloc&) {
    // Poisoned, because the exception may have left a collection in the middle of an update.
    Abort(vigil::Error(kOutOfMemory, vigil::ErrorKind::kResourceLimit), true);
  }
  // The failure is returned in whatever form the result type allows: as its status where it has
  // one, otherwise as an empty value. Abort has always set failure_ by the time this is reached.
  if constexpr (std::is_same_v<R, PhaseResult> || std::is_same_v<R, BodyWriteResult>) {
    R r;
    r.status = std::unexpected(*failure_);
    return r;
  } else if constexpr (std::is_same_v<R, vigil::Status>) {
    return std::unexpected(*failure_);
  } else if constexpr (!std::is_void_v<R>) {
    return R{};
  }
}

// The public operations: after a failure, recording and phases do nothing.

#define TESSARK_RECORD(call) \
  if (failure_) return;      \
  Guard([&] { call; })

// The recording operations from here to SetScriptUsername share one pattern: a failed transaction
// ignores the call, and Guard catches exhausted memory in the rest. They return nothing, so a
// failure shows only in later calls that carry a status.
void Transaction::ProcessConnection(std::string_view client, int client_port,
                                    std::string_view server, int server_port) {
  TESSARK_RECORD(DoProcessConnection(client, client_port, server, server_port));
}
void Transaction::ProcessURI(std::string_view uri, std::string_view method,
                             std::string_view protocol) {
  TESSARK_RECORD(DoProcessURI(uri, method, protocol));
}
void Transaction::SetServerName(std::string_view name) { TESSARK_RECORD(DoSetServerName(name)); }
void Transaction::AddRequestHeader(std::string_view name, std::string_view value) {
  TESSARK_RECORD(DoAddRequestHeader(name, value));
}
void Transaction::AddResponseHeader(std::string_view name, std::string_view value) {
  TESSARK_RECORD(DoAddResponseHeader(name, value));
}
void Transaction::AddGetRequestArgument(std::string_view name, std::string_view value) {
  TESSARK_RECORD(DoAddGetRequestArgument(name, value));
}
void Transaction::AddPostRequestArgument(std::string_view name, std::string_view value) {
  TESSARK_RECORD(DoAddPostRequestArgument(name, value));
}
void Transaction::AddPathRequestArgument(std::string_view name, std::string_view value) {
  TESSARK_RECORD(DoAddPathRequestArgument(name, value));
}
void Transaction::AddResponseArgument(std::string_view name, std::string_view value) {
  TESSARK_RECORD(DoAddResponseArgument(name, value));
}
void Transaction::SetScriptFilename(std::string_view path) {
  TESSARK_RECORD(DoSetScriptFilename(path));
}
void Transaction::SetScriptUsername(std::string_view name) {
  TESSARK_RECORD(DoSetScriptUsername(name));
}

#undef TESSARK_RECORD

// After a failure no phase runs and no interruption is returned, even if one was set before.
std::optional<Interruption> Transaction::ProcessRequestHeaders() {
  if (failure_) return std::nullopt;
  return Guard([&] { return DoProcessRequestHeaders(); });
}

std::optional<Interruption> Transaction::ProcessResponseHeaders(int code,
                                                                std::string_view protocol) {
  if (failure_) return std::nullopt;
  return Guard([&] { return DoProcessResponseHeaders(code, protocol); });
}

BodyWriteResult Transaction::WriteRequestBody(std::string_view data) {
  return Guard([&] {
    BodyWriteResult r = failure_ ? BodyWriteResult{} : DoWriteRequestBody(data);
    // Evaluation can stop through Abort without throwing, so the failure is checked again after
    // the call. A status that already holds an error keeps it, as it is the more specific one.
    if (failure_ && r.status) r.status = std::unexpected(*failure_);
    return r;
  });
}

BodyWriteResult Transaction::WriteResponseBody(std::string_view data) {
  return Guard([&] {
    BodyWriteResult r = failure_ ? BodyWriteResult{} : DoWriteResponseBody(data);
    if (failure_ && r.status) r.status = std::unexpected(*failure_);
    return r;
  });
}

BodyWriteResult Transaction::ReadRequestBodyFrom(BodyReader& reader) {
  return Guard([&] {
    BodyWriteResult r = failure_ ? BodyWriteResult{} : DoReadRequestBodyFrom(reader);
    if (failure_ && r.status) r.status = std::unexpected(*failure_);
    return r;
  });
}

BodyWriteResult Transaction::ReadResponseBodyFrom(BodyReader& reader) {
  return Guard([&] {
    BodyWriteResult r = failure_ ? BodyWriteResult{} : DoReadResponseBodyFrom(reader);
    if (failure_ && r.status) r.status = std::unexpected(*failure_);
    return r;
  });
}

// Also called by FinishBodyWrite when a body reaches its limit, so a failure in that early phase
// comes back through the write's status.
PhaseResult Transaction::ProcessRequestBody() {
  return Guard([&] {
    PhaseResult r = failure_ ? PhaseResult{} : DoProcessRequestBody();
    if (failure_ && r.status) r.status = std::unexpected(*failure_);
    return r;
  });
}

PhaseResult Transaction::ProcessResponseBody() {
  return Guard([&] {
    PhaseResult r = failure_ ? PhaseResult{} : DoProcessResponseBody();
    if (failure_ && r.status) r.status = std::unexpected(*failure_);
    return r;
  });
}

PhaseResult Transaction::ParseRequestReader(BodyReader& reader) {
  return Guard([&] {
    PhaseResult r = failure_ ? PhaseResult{} : DoParseRequestReader(reader);
    if (failure_ && r.status) r.status = std::unexpected(*failure_);
    return r;
  });
}

// After a failure the logging phase's rules do not run (Eval stops at once), but the audit
// decision is still made, unless storage may be half-updated.
void Transaction::ProcessLogging() {
  if (poisoned_) return;
  Guard([&] { DoProcessLogging(); });
}

// Runs even after a failure, poisoned or not, because temporary files and buffers have to be
// released in every case.
vigil::Status Transaction::Close() {
  auto st = Guard([&] { return DoClose(); });
  // DoClose sets this near its end; it is repeated here for the case that running out of memory
  // cut it short.
  closed_ = true;
  return st;
}

// A poisoned transaction gives an empty log, since its variables may be inconsistent. A failure
// that did not poison it still gets a real one.
AuditLog Transaction::BuildAuditLog() {
  if (poisoned_) return AuditLog{};
  return Guard([&] { return DoBuildAuditLog(); });
}

std::string Transaction::String() {
  if (poisoned_) return std::string();
  return Guard([&] { return DoString(); });
}

}  // namespace tessark
