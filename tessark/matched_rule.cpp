/*
 * Renders a matched rule as a log entry of bracketed, quoted fields, and maps action names to the
 * enum that selects its opening sentence. ErrorLog appends from left to right into one string:
 * client, outcome, message, rule, request, then further matches while there is room. Without a
 * rule the fixed fields still appear, holding zeros or empty values.
 */
#include "tessark/matched_rule.h"

#include <fmt/format.h>

#include "pkg/base/text.h"

namespace tessark {
namespace {

constexpr size_t kMaxField = 280;

// Counts bytes, so a text of 300 keeps 280. The result is a view and must not outlive its
// argument.
std::string_view Cut(std::string_view s) { return s.substr(0, std::min(s.size(), kMaxField)); }

void Field(std::string& out, std::string_view name, std::string_view value) {
  out += '[';
  out += name;
  out += ' ';
  vigil::base::AppendGoQuoted(out, value, false, true);
  out += ']';
}

}  // namespace

// Names must match exactly: "Deny" becomes kOther, which ErrorLog words as a custom action.
DisruptiveAction DisruptiveActionFromName(std::string_view name) {
  if (name == "allow") return DisruptiveAction::kAllow;
  if (name == "deny") return DisruptiveAction::kDeny;
  if (name == "drop") return DisruptiveAction::kDrop;
  if (name == "pass") return DisruptiveAction::kPass;
  if (name == "redirect") return DisruptiveAction::kRedirect;
  return DisruptiveAction::kOther;
}

std::string MatchedRule::ErrorLog() const {
  std::string out;
  out.reserve(512);
  out += "[client ";
  vigil::base::AppendGoQuoted(out, client_ip_address, false, true);
  out += "] ";
  int phase = rule ? rule->Phase() : 0;
  if (disruptive) {
    switch (disruptive_action) {
      case DisruptiveAction::kAllow:
        out += fmt::format("Tessark: Access allowed (phase {}). ", phase);
        break;
      case DisruptiveAction::kDeny:
        out += fmt::format("Tessark: Access denied (phase {}). ", phase);
        break;
      case DisruptiveAction::kDrop:
        out += fmt::format("Tessark: Access dropped (phase {}). ", phase);
        break;
      case DisruptiveAction::kPass:
        out += "Tessark: Warning. ";
        break;
      case DisruptiveAction::kRedirect:
        out += fmt::format("Tessark: Access redirected (phase {}). ", phase);
        break;
      default:
        out += fmt::format("Tessark: Custom disruptive action triggered (phase {}). ", phase);
    }
  } else {
    out += "Tessark: Warning. ";
  }
  // Takes the first non-empty message of all matches, whereas the "msg" field below uses the first
  // match only, so the two can differ.
  std::string_view msg;
  for (const auto& m : matched_datas) {
    if (!m.message.empty()) {
      msg = m.message;
      break;
    }
  }
  out += Cut(msg);
  out += ' ';
  static const MatchData kEmpty;
  const MatchData& first = matched_datas.empty() ? kEmpty : matched_datas.front();
  Field(out, "file", rule ? rule->File() : "");
  out += ' ';
  Field(out, "line", std::to_string(rule ? rule->Line() : 0));
  out += ' ';
  Field(out, "id", std::to_string(rule ? rule->ID() : 0));
  out += ' ';
  Field(out, "rev", rule ? rule->Revision() : "");
  out += ' ';
  Field(out, "msg", Cut(first.message));
  out += ' ';
  Field(out, "data", Cut(first.data));
  out += ' ';
  Field(out, "severity", rule ? SeverityName(rule->Severity()) : "");
  out += ' ';
  Field(out, "ver", rule ? rule->Version() : "");
  out += ' ';
  Field(out, "maturity", std::to_string(rule ? rule->Maturity() : 0));
  out += ' ';
  Field(out, "accuracy", std::to_string(rule ? rule->Accuracy() : 0));
  if (rule) {
    for (const auto& t : rule->Tags()) {
      out += ' ';
      Field(out, "tag", t);
    }
  }
  out += ' ';
  Field(out, "hostname", server_ip_address);
  out += ' ';
  if (uri.size() > kErrorLogURILimit) {
    std::string cut = uri.substr(0, kErrorLogURILimit);
    cut += "...";
    Field(out, "uri", cut);
  } else {
    Field(out, "uri", uri);
  }
  out += ' ';
  Field(out, "unique_id", transaction_id);
  size_t omitted = 0;
  // Starts at 1 because match 0 already filled "msg" and "data".
  for (size_t i = 1; i < matched_datas.size(); ++i) {
    const auto& m = matched_datas[i];
    if (m.message.empty() && m.data.empty()) continue;
    // After one pair has not fitted, later ones are only counted, even short ones. If match 3 is
    // too long and 4 and 5 have text, the count ends at 3.
    if (omitted > 0) {
      ++omitted;
      continue;
    }
    const size_t before = out.size();
    Field(out, fmt::format("msg_match_{}", i), Cut(m.message));
    out += ' ';
    Field(out, fmt::format("data_match_{}", i), Cut(m.data));
    // Quoting can lengthen a text, so the pair is written first and measured afterwards. Going
    // back to the earlier size removes it whole.
    if (out.size() > kErrorLogLineLimit) {
      out.resize(before);
      omitted = 1;
    }
  }
  if (omitted > 0) Field(out, "matches_omitted", std::to_string(omitted));
  return out;
}

}  // namespace tessark
