// The audit record of a transaction: the logging phase's decision to write one, the record and
// its messages built from the transaction, and the stopwatch text of its producer part.

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/text.h"
#include "tessark/collections.h"
#include "tessark/mime.h"
#include "tessark/transaction.h"
#include "tessark/transaction_internal.h"
#include "tessark/waf.h"

namespace tessark {
namespace {

// Text that does not parse gives 0, so a port or status of 0 in the record can also mean that the
// variable held no number.
int ParseIntOr0(std::string_view s) {
  auto v = vigil::base::ParseInt(s, 10, 32);
  return v ? static_cast<int>(*v) : 0;
}

// Counts text lengths only: a name once, then each of its values. A header "accept" with the
// values "a" and "bc" comes to 6 + 1 + 2 = 9.
int64_t HeaderTableBytes(const std::map<std::string, std::vector<std::string>>& h) {
  int64_t n = 0;
  for (const auto& [name, values] : h) {
    n += static_cast<int64_t>(name.size());
    for (const auto& v : values) n += static_cast<int64_t>(v.size());
  }
  return n;
}

// The bytes an audit record holds (its texts; the ARGS view is the transaction's own).
int64_t AuditLogBytes(const AuditLog& log) {
  const auto& t = log.transaction;
  int64_t n = static_cast<int64_t>(sizeof(AuditLog) + t.request.body.size() +
                                   t.response.body.size() + t.producer.stopwatch.size());
  n += HeaderTableBytes(t.request.headers) + HeaderTableBytes(t.response.headers);
  for (const auto& f : t.request.files) {
    n += static_cast<int64_t>(sizeof(f) + f.name.size() + f.mime.size());
  }
  for (const auto& m : log.messages) {
    // The actionset text is the same in all messages but counts for each, since each message
    // carries it.
    n += static_cast<int64_t>(sizeof(m) + m.actionset.size() + m.message.size() +
                              m.error_message.size() + m.data.file.size() + m.data.rev.size() +
                              m.data.msg.size() + m.data.data.size() + m.data.ver.size() +
                              m.data.raw.size());
    for (const auto& tag : m.data.tags) n += static_cast<int64_t>(sizeof(tag) + tag.size());
  }
  return n;
}

// The cast is unchecked, so the argument must really be a collections::Map. Slots with an equal
// lookup key merge into one entry, with their values in walk order.
std::map<std::string, std::vector<std::string>> HeaderTable(const collection::Map& m) {
  std::map<std::string, std::vector<std::string>> out;
  static_cast<const collections::Map&>(m).ForEach([&](const collections::Map::Slot& s) {
    auto& v = out[s.lookup];
    for (const auto& kv : s.values) v.push_back(kv.value);
  });
  return out;
}

}  // namespace

// Phase 5 rules run first, even when auditing is off. The audit fields are read only afterwards,
// so the decision uses whatever values the rules leave behind.
void Transaction::DoProcessLogging() {
  if (rule_engine_ != RuleEngineStatus::kOff) waf_->rules.Eval(5, *this);
  if (audit_engine_ == AuditEngineStatus::kOff) {
    logger_.Debug().Msg("Transaction not marked for audit logging, AuditEngine is disabled");
    return;
  }
  // Only this mode applies the two filters below, the transaction's own audit flag and then the
  // status pattern. With any other setting but off, the record goes straight on to the writer.
  if (audit_engine_ == AuditEngineStatus::kRelevantOnly) {
    if (!audit_) {
      logger_.Debug().Msg(
          "Transaction not marked for audit logging, AuditEngine is RelevantOnly and we got "
          "noauditlog");
      return;
    }
    // An interruption's status wins over the response's: a transaction interrupted with 403 is
    // matched as "403" whatever the response status variable holds. Without a configured pattern,
    // no status is filtered out.
    std::string status =
        interruption_ ? std::to_string(interruption_->status) : variables_.ResponseStatus().Get();
    if (waf_->audit_log_relevant_status && !waf_->audit_log_relevant_status->Match(status)) {
      logger_.Debug().Msg("Transaction status not marked for audit logging");
      return;
    }
  }
  logger_.Debug().Msg("Transaction marked for audit logging");
  auto* writer = const_cast<WAF*>(waf_)->GetAuditLogWriter();
  // Tested before the build, so that no record is assembled just to be dropped.
  if (writer == nullptr || writer->Discards()) return;
  if (!CheckMemory()) return;
  AuditLog record = DoBuildAuditLog();
  // The record counts against the transaction's memory: past the limit it is not written.
  if (const int64_t bytes = AuditLogBytes(record); MemoryInUse() + bytes > memory_limit_) {
    // The record's bytes are passed on so that the error reports the total that broke the limit.
    // With 900 in use, a record of 200 and a limit of 1000, it says 1100; a total of exactly 1000
    // would still be written.
    AbortForMemory(bytes);
    return;
  }
  // A failed write is logged and goes no further: the caller gets no sign of it.
  if (auto st = writer->Write(record); !st) {
    logger_.Error().Err(st.error()).Msg("Failed to write audit log");
  }
}

// Fills the general fields for every record, then lets each letter of the configured parts add its
// section, in the order the letters stand.
AuditLog Transaction::DoBuildAuditLog() {
  AuditLog log;
  log.parts = audit_log_parts_;
  auto& t = log.transaction;
  // The timestamp is in nanoseconds, so the division gives whole seconds: 1700000000500000000
  // becomes 1700000000.
  t.timestamp = debuglog::FormatLocalTime(timestamp_ / 1000000000);
  t.unix_timestamp = timestamp_;
  t.id = id_;
  t.client_ip = variables_.RemoteAddr().Get();
  t.client_port = ParseIntOr0(variables_.RemotePort().Get());
  t.host_ip = variables_.ServerAddr().Get();
  t.host_port = ParseIntOr0(variables_.ServerPort().Get());
  t.server_id = variables_.ServerName().Get();
  t.is_interrupted = interruption_.has_value();
  t.has_request = true;
  t.request.method = variables_.RequestMethod().Get();
  t.request.protocol = variables_.RequestProtocol().Get();
  t.request.uri = variables_.RequestURI().Get();
  // A pointer into the transaction's variables, not a copy: the record must be used up before the
  // transaction is reset or destroyed.
  t.request.args = &variables_.Args();
  const std::string& len = variables_.FullRequestLength().Get();
  if (auto n = vigil::base::ParseInt(len, 10, 32)) {
    t.request.length = static_cast<int32_t>(*n);
  } else {
    logger_.Error()
        .Str("transaction", "AuditLog")
        .Str("value", len)
        .Err(n.error())
        .Msg("Error converting request length to integer");
  }
  // Appends one message per matched value for each rule marked for log or audit, up to the cap per
  // rule. A rule without matched values adds nothing, not even its error line.
  auto add_messages = [&](bool with_error_log) {
    std::string actionset;
    for (size_t i = 0; i < waf_->component_names.size(); ++i) {
      if (i) actionset += ' ';
      actionset += waf_->component_names[i];
    }
    for (const auto& mr : matched_rules_) {
      if (!mr.log && !mr.audit) continue;
      const RuleMetadata& r = *mr.rule;
      auto add = [&](std::string_view message, std::string_view data) -> AuditLogMessage& {
        AuditLogMessage& m = log.messages.emplace_back();
        m.actionset = actionset;
        m.message = message;
        m.data.file = r.File();
        m.data.line = r.Line();
        m.data.id = r.ID();
        m.data.rev = r.Revision();
        m.data.severity = r.Severity();
        m.data.ver = r.Version();
        m.data.maturity = r.Maturity();
        m.data.accuracy = r.Accuracy();
        m.data.tags.assign(r.Tags().begin(), r.Tags().end());
        m.data.raw = r.Raw();
        m.data.msg = message;
        m.data.data = data;
        return m;
      };
      // The rule's line lists its matches already: it goes with the first message only.
      const size_t listed = std::min(mr.matched_datas.size(), kAuditMessagesPerRule);
      for (size_t i = 0; i < listed; ++i) {
        const MatchData& md = mr.matched_datas[i];
        // The reference points into log.messages and holds only until the next add, which may move
        // the vector's elements.
        AuditLogMessage& m = add(md.message, md.data);
        if (i == 0 && with_error_log) m.error_message = mr.ErrorLog();
      }
      // If the cap were 10, a rule with 12 matched values would give 10 messages and an eleventh
      // saying that 2 more are not listed.
      if (const size_t rest = mr.matched_datas.size() - listed; rest > 0) {
        add(fmt::format("{} further matches of this rule not listed", rest), "");
      }
    }
  };
  // The order of H and K decides about error lines: "HK" lists the messages with them, "KH" and
  // "K" alone without, and "H" alone gets them after the loop.
  bool seen_h = false, seen_k = false;
  for (char part : audit_log_parts_) {
    switch (part) {
      case 'B':
        t.request.headers = HeaderTable(variables_.RequestHeaders());
        break;
      case 'C': {
        auto reader = request_body_->Reader();
        auto body = ReadAll(*reader);
        // A body that cannot be read is recorded as empty, and the rest of the record is still
        // built.
        t.request.body = body ? std::move(*body) : std::string();
        t.request.files.clear();
        for (const auto& name : variables_.Files().Get("")) {
          AuditLogTransactionRequestFiles f;
          f.name = name;
          if (const std::string* size = variables_.FilesSizes().First(name)) {
            auto n = vigil::base::ParseInt(*size, 10, 64);
            f.size = n ? *n : 0;
          }
          // The type is derived from the file's name alone, not from its content.
          f.mime = std::string(MimeTypeByFileName(name));
          t.request.files.push_back(std::move(f));
        }
        break;
      }
      case 'E':
        // Set by both E and F, so either part alone is enough to give the record a response.
        t.has_response = true;
        t.response.body = variables_.ResponseBody().Get();
        break;
      case 'F':
        t.has_response = true;
        t.response.status = ParseIntOr0(variables_.ResponseStatus().Get());
        t.response.headers = HeaderTable(variables_.ResponseHeaders());
        break;
      case 'H':
        t.has_producer = true;
        t.producer.connector = waf_->producer_connector;
        t.producer.version = waf_->producer_connector_version;
        t.producer.rule_engine = std::string(RuleEngineStatusName(rule_engine_));
        t.producer.stopwatch = GetStopWatch();
        t.producer.rulesets = waf_->component_names;
        seen_h = true;
        break;
      case 'K':
        add_messages(seen_h);
        seen_k = true;
        break;
      default:
        break;
    }
  }
  // Waits for the end of the loop because a K may still follow the H, and the messages would then
  // be listed twice.
  if (seen_h && !seen_k) add_messages(true);
  return log;
}

// Gives the start time, the nanoseconds since then, and the phase times with their sum: phases of
// 10, 20, 0, 0 and 5 show combined=35. Phases are numbered from 1, so entry 0 is left out.
std::string Transaction::GetStopWatch() const {
  int64_t elapsed = transaction_internal::NowNanos() - timestamp_;
  int64_t sum = 0;
  for (size_t i = 1; i <= 5; ++i) sum += stop_watches_[i];
  return fmt::format("{} {}; combined={}, p1={}, p2={}, p3={}, p4={}, p5={}", timestamp_, elapsed,
                     sum, stop_watches_[1], stop_watches_[2], stop_watches_[3], stop_watches_[4],
                     stop_watches_[5]);
}

}  // namespace tessark
