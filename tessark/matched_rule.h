#pragma once

// A rule that matched in a transaction, handed to the error callback and the audit record, with
// its error-log line.

#include <string>
#include <vector>

#include "tessark/plugin.h"

namespace tessark {

// Disruptive action kinds by action name.
enum class DisruptiveAction : int {
  kOther = 0,
  kAllow = 1,
  kDeny = 2,
  kDrop = 3,
  kPass = 4,
  kRedirect = 5,
};
DisruptiveAction DisruptiveActionFromName(std::string_view name);

struct MatchedRule {
  std::string message;
  std::string data;
  std::string uri;
  std::string transaction_id;
  bool disruptive = false;
  DisruptiveAction disruptive_action = DisruptiveAction::kOther;
  bool log = false;
  bool audit = false;
  std::string server_ip_address;
  std::string client_ip_address;
  std::vector<MatchData> matched_datas;
  // The rule, shared with the engine instance (kept alive by the transaction).
  const RuleMetadata* rule = nullptr;

  // The line the daemon's error log carries for this match. It stays within a few KiB whatever
  // the request: the URI is cut at kErrorLogURILimit bytes (ending in "..."), and the further
  // matches are listed while the line stays within kErrorLogLineLimit bytes, followed by
  // [matches_omitted "N"] with the number left out.
  std::string ErrorLog() const;
};

inline constexpr size_t kErrorLogURILimit = 1024;
inline constexpr size_t kErrorLogLineLimit = 4096;

}  // namespace tessark
