#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/file_watch/file_watch.h"
#include "internal/modsecurity/config.h"
#include "internal/msgmodsec/message.h"
#include "pkg/base/error.h"

// The request server's interface to the rule engine: builds the engine from the rule files and
// runs request and log messages through transactions.
namespace vigil::modsecurity {

// One request's passage through the rule engine. Opaque to the request server: it only asks
// whether the engine is switched off for it and closes it when the exchange ends.
class Transaction {
 public:
  virtual ~Transaction() = default;
  virtual bool IsRuleEngineOff() const = 0;
  // Ends the transaction (logging and clean-up); called once, on every way out of the exchange.
  virtual void Close() = 0;
};

// Whether the web server still waits for the answer to a request. Its connector gives up at
// its deadline or when it closes the connection; evaluating on after that is work nobody waits
// for, taken from the requests that are still awaited.
class Awaited {
 public:
  virtual ~Awaited() = default;
  // Why the answer is no longer awaited (kAbandoned), or nothing while it is.
  virtual std::optional<Error> Abandoned() const = 0;
};

// Who is on the other end of the WAF connection (SO_PEERCRED at accept): a request's body file
// is opened with this identity and must be owned by this uid. The supplementary groups
// (SO_PEERGROUPS) are taken only for a request that names a body file.
struct Peer {
  bool known = false;
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
  std::vector<gid_t> groups;
  // Asked between the phases of a request: evaluation stops once nobody waits for the answer.
  // Null: always awaited.
  const Awaited* awaited = nullptr;
};

class RulesChecker {
 public:
  virtual ~RulesChecker() = default;
  // Builds a new engine instance; a rule-file or directive failure carries kIgnorableInit.
  virtual Status Init(const std::string& daemon_version) = 0;
  // Stops new transactions from opening; open ones run on.
  virtual void Close() = 0;
  // Closes the process-wide persistent-collection store (once, on a stop signal).
  virtual Status ClosePersistentStorage() = 0;

  // A new transaction under the module's request id; none while uninitialised or closed.
  virtual std::unique_ptr<Transaction> NewTransactionWithID(const std::string& id) = 0;
  // Runs the request through the engine. The answer is absent when the engine gave none; a
  // failure while processing the body is returned without an answer, and so is a request whose
  // answer `peer` no longer awaits (a kAbandoned failure, found between phases).
  virtual Result<std::optional<msgmodsec::Response>> ProcessRequest(
      const msgmodsec::RequestPhase& request, Transaction* tx, const Peer& peer) = 0;
  // Runs the web server's response through the engine (headers, the start of the body, audit).
  virtual Result<std::optional<msgmodsec::Response>> ProcessLog(const msgmodsec::LogPhase& log,
                                                                Transaction* tx) = 0;
};

// The rule checker over the pass's rule paths and file watcher, not yet initialised.
std::shared_ptr<RulesChecker> NewRulesChecker(const Config& config,
                                              std::shared_ptr<file_watch::IFileWatcher> watcher);

}  // namespace vigil::modsecurity
