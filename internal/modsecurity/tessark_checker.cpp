/*
 * Builds the rule engine from rule files and runs requests and response logs through it, turning
 * its verdicts into a Response. Init gathers the sources, builds, falls back on the last good
 * engine held by RuleSetKeeper and registers the filter files with the watcher; transactions open
 * only once it has succeeded. A request passes connection, URI, headers and body in that order,
 * and the first failure or interruption leaves through Interrupt, which also runs the logging
 * phase unless nobody awaits the answer. Other code picks extra rule files by version and reads a
 * body file under the connecting user's identity.
 */
#include "internal/modsecurity/tessark_checker.h"

#include <fcntl.h>
#include <glob.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "internal/logging/logging.h"
#include "internal/paths/paths.h"
#include "pkg/base/text.h"

namespace vigil::modsecurity {

namespace {

constexpr std::string_view kExtraRulesGlob = "/var/kelvara/modsec/tessark/qx-*.*.*.rules";

// Empty text is refused, so "1..3" does not pass as a version.
bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The version in a base name matching "-([0-9]+\.[0-9]+\.[0-9]+)\.rules$", leftmost match.
std::optional<std::string> FileVersion(std::string_view base) {
  constexpr std::string_view kSuffix = ".rules";
  if (!base.ends_with(kSuffix)) return std::nullopt;
  std::string_view stem = base.substr(0, base.size() - kSuffix.size());
  // A name may hold several dashes, so each is tried in turn. In "qx-a-1.2.3.rules" the first
  // leaves "a-1.2.3", whose first part is not digits; the second leaves "1.2.3", which is
  // returned.
  for (size_t dash = stem.find('-'); dash != std::string_view::npos;
       dash = stem.find('-', dash + 1)) {
    std::string_view v = stem.substr(dash + 1);
    auto d1 = v.find('.');
    if (d1 == std::string_view::npos) continue;
    auto d2 = v.find('.', d1 + 1);
    if (d2 == std::string_view::npos) continue;
    if (IsDigits(v.substr(0, d1)) && IsDigits(v.substr(d1 + 1, d2 - d1 - 1)) &&
        IsDigits(v.substr(d2 + 1))) {
      return std::string(v);
    }
  }
  return std::nullopt;
}

// Gives numbers in order of weight, so two results can be compared with the array's own operators.
// "1.2" fails with 2 parts, and empty text counts as one part.
Result<std::array<int64_t, 3>> ParseVersion(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) {
    return Failf("invalid version format: expected 3 parts, got {} for '{}'", parts.size(), text);
  }
  std::array<int64_t, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    auto n = base::ParseInt(parts[i], 10, 64);
    if (!n) {
      // The cause reads as Go's Atoi reports it.
      std::string cause = n.error().text();
      // 16 is the length of "strconv.ParseInt"; the rest of the message is kept.
      if (cause.starts_with("strconv.ParseInt")) cause.replace(0, 16, "strconv.Atoi");
      return Fail(Error::WrapText(
          fmt::format("invalid version component '{}' in '{}': {}", parts[i], text, cause),
          Error(cause)));
    }
    out[i] = *n;
  }
  return out;
}

msgmodsec::Response Answer(std::string_view id, msgmodsec::Action action) {
  msgmodsec::Response r;
  r.id = std::string(id);
  r.action = action;
  return r;
}

using Answered = Result<std::optional<msgmodsec::Response>>;

// Every way out of a request or log phase: the logging phase (and audit) runs first, then the
// failure, the interruption or a plain ALLOW becomes the result.
Answered Interrupt(EngineTransaction* tx, const Status& status, bool log_phase) {
  if (!tx) return Fail("trying to interrupt nil transaction");
  // The logging phase is evaluation too: a request nobody waits for gets none of it.
  if (!status && status.error().Is(ErrorKind::kAbandoned)) return std::unexpected(status.error());
  // Read before ProcessLogging so that a failure which had already ended the phase is not logged
  // again as one of the logging phase.
  const bool failed_before = tx->Failure().has_value();
  tx->ProcessLogging();
  // The verdict stands; what the logging phase could not do (its rules, the audit record) is
  // said once.
  if (auto f = tx->Failure(); f && !failed_before) {
    logging::LogError("Tessark logging phase of {} stopped: {}", tx->ID(), *f);
  }
  if (!status) return std::unexpected(status.error());
  // A log phase gives no answer even when the engine interrupted; the interruption is looked at
  // for requests only.
  if (log_phase) return std::optional<msgmodsec::Response>();
  // Callers do not pass the interruption in: it is read back from the transaction, which is why
  // they hand over just a status.
  if (auto it = tx->GetInterruption()) {
    logging::LogDebug("Tessark WAF interruption: txid={} rule={} action={} status={} data={}",
                      tx->ID(), it->rule_id, it->action, it->status, base::GoQuote(it->data));
    return std::optional(InterruptionResponse(tx->ID(), *it));
  }
  return std::optional(Answer(tx->ID(), msgmodsec::Action::ALLOW));
}

// An engine step ends the phase when it failed or interrupted.
bool Stops(const EngineStep& step) { return !step.status || step.interruption.has_value(); }

// Why the web server no longer waits for the answer, checked between the phases of a request.
Status StillAwaited(const Peer& peer) {
  if (peer.awaited == nullptr) return {};
  if (auto gone = peer.awaited->Abandoned()) return Fail(std::move(*gone));
  return {};
}

// The engine's own failure for this request (out of memory, memory limit), as a status.
Status EngineFailure(const EngineTransaction* tx) {
  if (auto f = tx->Failure()) return Fail(Error::Wrap("rule engine stopped", *f));
  return {};
}

// An allocation failure outside the engine's own guard: this request only.
Error OutOfMemory(std::string_view id) {
  return Error(fmt::format("out of memory while checking request {}", id),
               ErrorKind::kResourceLimit);
}

}  // namespace

CheckerPaths CheckerPaths::Default() {
  return {paths::Fixed(kExtraRulesGlob), paths::Fixed(paths::kRuleSetDir),
          paths::Fixed(paths::kCacheDir) + "/tessark"};
}

// Redirect is tested first, whatever its status. After that a status of 400 or more drops the
// request under another action name too, and "deny" or "drop" does so with a lower status. What
// remains is allowed, without a status code or data from the interruption.
msgmodsec::Response InterruptionResponse(std::string_view id, const tessark::Interruption& it) {
  msgmodsec::Response r;
  r.id = std::string(id);
  if (it.action == "redirect") {
    r.status_code = it.status;
    r.action = msgmodsec::Action::REDIRECT;
    r.data = StripHeaderUnsafe(it.data);
  } else if (it.status >= 400 || it.action == "deny" || it.action == "drop") {
    r.status_code = it.status;
    r.action = msgmodsec::Action::DROP;
  } else {
    r.action = msgmodsec::Action::ALLOW;
  }
  return r;
}

// Removes the characters that would end a header line or cut a C string: "a\r\nb" becomes "ab".
// Other bytes pass unchanged.
std::string StripHeaderUnsafe(std::string_view text) {
  // The length is given because the set contains a NUL, at which a view made from the bare literal
  // would end.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  }
  return out;
}

// A rule file applies from its own version onwards. Parts compare as numbers from the left, so
// file version 1.9.0 applies to 1.10.0, which a text comparison would deny; equal versions apply.
Result<bool> IsVersionApplicable(std::string_view current, std::string_view file_version) {
  logging::LogTrace("comparing currentVersion {} with file version {}", current, file_version);
  auto cur = ParseVersion(current);
  if (!cur) return std::unexpected(cur.error());
  auto file = ParseVersion(file_version);
  if (!file) return std::unexpected(file.error());
  return *file <= *cur;
}

// Returns the paths in the order the engine will load them. No match, or a directory that cannot
// be read, gives an empty list and no error; running out of memory in glob fails the call.
Result<std::vector<std::string>> ApplicableExtraRuleFiles(const std::string& pattern,
                                                          std::string_view daemon_version) {
  // Zeroed so that globfree has a defined structure to release even when glob found nothing.
  glob_t g{};
  int rc = glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> listed;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) listed.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  if (rc == GLOB_NOSPACE) {
    return Fail(Error::Wrap("failed to execute glob for rule files", Error("out of memory")));
  }
  // Byte-wise name order, whatever the locale's collation.
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> out;
  for (const auto& path : listed) {
    auto slash = path.rfind('/');
    auto version = FileVersion(slash == std::string::npos ? path : path.substr(slash + 1));
    // The pattern is looser than the version check: "qx-a.b.c.rules" matches it but has no numeric
    // version and is passed over.
    if (!version) continue;
    logging::LogDebug("File: {} -- Version: {}", path, *version);
    auto ok = IsVersionApplicable(daemon_version, *version);
    // FileVersion has checked the shape, so a file fails here when a component does not fit in 64
    // bits. A malformed daemon version fails for each file, which leaves the extra rules out
    // without failing Init.
    if (!ok) {
      logging::LogError("Skipping rule file with invalid version: {}. Error: {}", path, ok.error());
      continue;
    }
    if (*ok) {
      logging::LogInfo("Adding {} as extra Tessark file directive", path);
      out.push_back(path);
    }
  }
  return out;
}

// Names the owner of the script, or gives empty text when there is no such regular file or no
// account for its uid. lstat does not follow a final symbolic link, so a link also gives empty
// text.
std::string ScriptUsername(const std::string& filename) {
  struct stat st;
  if (lstat(filename.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // sysconf may answer -1 for "no fixed limit"; 16384 bytes is then the starting size.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // ERANGE means the buffer was too small, so it doubles. From 16384 it passes 1048576, which is
  // not above the limit, and grows once more to 2097152; if that is too small as well, the lookup
  // gives up.
  while (getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) == ERANGE) {
    if (buf.size() > (1u << 20)) return "";
    buf.resize(buf.size() * 2);
  }
  return found ? std::string(found->pw_name) : std::string();
}

namespace {

// Takes the connecting user's file-system identity (user, group, supplementary groups) on the
// calling thread, for one open: the kernel then checks every directory on the path as it would
// for that user. Linux keeps these credentials per thread; the raw setgroups system call keeps
// the change to this thread (the C library's wrapper would apply it to every thread).
class PeerFsIdentity {
 public:
  explicit PeerFsIdentity(const Peer& peer) {
    // setfsuid and setfsgid return the previous id, and -1 is not a valid id, so these calls read
    // the current values without changing them.
    const auto uid = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
    const auto gid = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
    if (uid == peer.uid && gid == peer.gid && peer.groups.empty()) {
      ok_ = true;  // already the peer's identity (the daemon runs as that user)
      return;
    }
    // Saved before the first change, so the destructor has what it needs however far the switch
    // gets. Each flag is set right after its change is made.
    saved_uid_ = uid;
    saved_gid_ = gid;
    const int n = getgroups(0, nullptr);
    if (n < 0) return;
    saved_groups_.resize(static_cast<size_t>(n));
    // A different count means the group list was not read as sized; without a full copy it could
    // not be restored, so nothing is switched.
    if (getgroups(n, saved_groups_.data()) != n) return;
    if (syscall(SYS_setgroups, peer.groups.size(), peer.groups.data()) != 0) return;
    switched_groups_ = true;
    setfsgid(peer.gid);
    // Set before the group is verified, so a failed check below still has the destructor put the
    // old ids back.
    switched_ = true;
    // setfsgid reports no error, so the value is read back to learn whether the change took
    // effect. The user id below is verified in the same way.
    if (static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) != peer.gid) return;
    setfsuid(peer.uid);
    ok_ = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == peer.uid;
  }
  ~PeerFsIdentity() {
    // The user first: going back to user 0 gives back the file capabilities.
    if (switched_) {
      setfsuid(saved_uid_);
      setfsgid(saved_gid_);
    }
    if (switched_groups_) syscall(SYS_setgroups, saved_groups_.size(), saved_groups_.data());
  }
  PeerFsIdentity(const PeerFsIdentity&) = delete;
  PeerFsIdentity& operator=(const PeerFsIdentity&) = delete;

  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  bool switched_ = false;
  bool switched_groups_ = false;
  uid_t saved_uid_ = 0;
  gid_t saved_gid_ = 0;
  std::vector<gid_t> saved_groups_;
};

}  // namespace

// Feeds the file to `write` in chunks and returns the first step that fails or interrupts; an
// empty step means the reading ended without either. The checks run from the path, through the
// open, to the opened file, before the first byte is read.
EngineStep ReadRequestBodyFromFile(const std::string& path, const Peer& peer,
                                   const std::function<EngineStep(std::string_view)>& write) {
  // The WAF socket is open to every local user, so nothing is read that the connecting user
  // could not open: the path is opened with that user's identity, never through a final link,
  // never blocking on a FIFO, and then it must be a file that user wrote.
  if (path.find('\0') != std::string::npos) {
    // open takes a C string and would stop at the NUL, reaching a shorter path than the one given.
    return {std::nullopt, Failf("body_file path holds a NUL byte: {}", base::GoQuote(path))};
  }
  // An unknown peer still has the default uid 0, so going on would take on root's identity for the
  // open.
  if (!peer.known) {
    return {std::nullopt, Failf("body_file not owned by the connecting user: {}", path)};
  }
  int fd = -1;
  int open_errno = 0;
  {
    // The scope ends right after the open, so the thread has its own identity back before it reads
    // or runs rules.
    PeerFsIdentity identity(peer);
    if (!identity.ok()) {
      return {std::nullopt,
              Failf("body_file: cannot take the connecting user's identity (uid {}): {}", peer.uid,
                    path)};
    }
    fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Copied inside the scope because the destructor's system calls may overwrite errno.
    open_errno = errno;
  }
  if (fd < 0) return {std::nullopt, Fail(Error::Path("open", path, open_errno))};
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  // Asks about the open descriptor and not the path, so the checks below hold for the file that is
  // read even if the name has since been given to another one.
  if (fstat(fd, &st) != 0) return {std::nullopt, Fail(Error::Path("stat", path, errno))};
  if (!S_ISREG(st.st_mode)) {
    return {std::nullopt, Failf("body_file path is not a regular file: {}", path)};
  }
  // Applies to a peer with uid 0 too: its own files are refused here before the ownership
  // comparison.
  if (st.st_uid == 0) return {std::nullopt, Failf("body_file owned by root: {}", path)};
  if (!peer.known || st.st_uid != peer.uid) {
    return {std::nullopt, Failf("body_file not owned by the connecting user: {}", path)};
  }
  // One buffer serves all chunks, so `write` must be done with the view before it returns.
  std::string buf(kBodyFileChunk, '\0');
  int64_t total = 0;
  while (total < kMaxRequestBody) {
    // The last read is shortened so that total stops exactly at kMaxRequestBody. A longer file is
    // not an error: the rest is left unread and the call succeeds.
    size_t want = static_cast<size_t>(std::min<int64_t>(kBodyFileChunk, kMaxRequestBody - total));
    ssize_t n = read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {std::nullopt, Fail(Error::Path("read", path, errno))};
    }
    if (n == 0) break;
    total += n;
    EngineStep step = write(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (Stops(step)) return step;
  }
  return {};
}

// Without a state to report to, the keeper writes to its own, so the other methods need no null
// check.
RuleSetKeeper::RuleSetKeeper(RuleSetState* state) : state_(state ? state : &own_state_) {}

void RuleSetKeeper::Built(std::shared_ptr<Engine> engine) {
  std::lock_guard lock(mu_);
  // Counted before the engine is moved into good_ on the next line; a null engine counts as 0
  // rules.
  const size_t rules = engine ? engine->RuleCount() : 0;
  good_ = Good{std::move(engine), rules};
  state_->Set({"ok", rules, ""});
}

// Records the error and returns the engine to go on with, or nothing when none has been built yet.
// good_ stays in place, so several failures in a row keep giving the same engine, and the returned
// copy shares ownership of it.
std::optional<RuleSetKeeper::Good> RuleSetKeeper::Failed(std::string error) {
  std::lock_guard lock(mu_);
  if (good_) {
    state_->Set({"kept last good rule set", good_->rules, std::move(error)});
  } else {
    state_->Set({"no rules", 0, std::move(error)});
  }
  return good_;
}

std::shared_ptr<RuleSetKeeper> ProcessRuleSetKeeper() {
  // Held through a pointer that is not deleted, so it stays usable during static destruction. A
  // checker given this keeper can fall back on an engine that an earlier checker built.
  static auto* keeper =
      new std::shared_ptr<RuleSetKeeper>(std::make_shared<RuleSetKeeper>(&ProcessRuleSetState()));
  return *keeper;
}

// Just stores its inputs; the engine stays unset until Init. Without a shared keeper the checker
// gets a private one and can fall back only on its own earlier builds.
TessarkRulesChecker::TessarkRulesChecker(const Config& config,
                                         std::shared_ptr<file_watch::IFileWatcher> watcher,
                                         EngineBuilder builder, CheckerPaths paths,
                                         std::shared_ptr<RuleSetKeeper> keeper)
    : rulesPath_(config.RulesPath),
      appSpecificRulePath_(config.AppSpecificRulePath),
      disabledIdsRulePath_(config.DisabledIdsRulePath),
      ruleFilter_(std::make_shared<AppRuleFilterConfig>()),
      fileWatcher_(std::move(watcher)),
      builder_(std::move(builder)),
      paths_(std::move(paths)),
      keeper_(keeper ? std::move(keeper) : std::make_shared<RuleSetKeeper>()) {}

Status TessarkRulesChecker::Init(const std::string& daemon_version) {
  // Cleared first, so no transaction opens while the engine and filter table are exchanged. The
  // early returns below leave it cleared.
  initialized_.store(false);
  std::vector<EngineSource> sources;
  // The builder gets the main file first, then the extra files in name order, then the directory
  // include.
  sources.push_back({EngineSource::kFile, rulesPath_});
  auto extra = ApplicableExtraRuleFiles(paths_.extraRulesGlob, daemon_version);
  if (!extra) return std::unexpected(extra.error());
  for (auto& path : *extra) sources.push_back({EngineSource::kFile, std::move(path)});
  sources.push_back({EngineSource::kDirectives, "Include " + paths_.ruleSetDir + "/*.conf"});

  EngineBuild built = builder_(sources);
  waf_ = std::move(built.engine);
  if (!built.status) {
    const Error& err = built.status.error();
    const std::string& text = err.text();
    // The kind of failure is recognised by its message, so these phrases must match the builder's
    // wording; if they drift apart, a rule-file error is no longer reported as kIgnorableInit.
    const bool ignorable = text.find("invalid WAF config from file") != std::string::npos ||
                           text.find("invalid WAF config from string") != std::string::npos ||
                           text.find("invalid WAF config from rule") != std::string::npos;
    const std::string what = built.where.empty() ? text : built.where + ": " + text;
    // A slip in the rule files on a reload must not switch the firewall off: the rule set that
    // built last keeps judging until the files build again.
    auto good = keeper_->Failed(what);
    // The kind matters only without an earlier engine: a rule-file error is then returned as
    // ignorable and others as they came. With a good engine, either kind is logged and Init goes
    // on.
    if (!good) {
      if (!ignorable) return std::unexpected(err);
      logging::LogError("Tessark rule set failed to build, serving without rules: {}", what);
      return Fail(
          Error::WrapText("failed to initialize Tessark: " + text, err, ErrorKind::kIgnorableInit));
    }
    logging::LogError("Tessark rule set failed to build, keeping the last good one ({} rules): {}",
                      good->rules, what);
    // Replaces whatever the failed build returned, so the code below works the same for a new
    // engine and a kept one.
    waf_ = std::move(good->engine);
  } else {
    keeper_->Built(waf_);
  }

  // Each Init starts a new table. Callbacks from an earlier Init hold the previous one, so a late
  // reload there cannot write into this table.
  auto filters = std::make_shared<AppRuleFilterConfig>();
  ruleFilter_ = filters;
  struct FilterFile {
    const std::string& path;
    std::shared_ptr<const TessarkRuleFilter> (*load)(const std::string&);
  };
  const FilterFile files[] = {{appSpecificRulePath_, &LoadEnabledTagsRuleFilter},
                              {disabledIdsRulePath_, &LoadDisabledIdsRuleFilter}};
  if (!fileWatcher_) return Fail("FileWatcher error: no file watcher for the rule filters");
  for (const auto& f : files) {
    // Copied because `f` refers to a member of the checker, which may be gone when the callback
    // runs.
    std::string path = f.path;
    auto load = f.load;
    // The callback holds the table, not the checker: the watcher may outlive a dropped pass.
    auto st =
        fileWatcher_->WatchFiles(file_watch::kActionBlocking,
                                 [filters, path, load] { filters->Set(path, load(path)); }, {path});
    if (!st) return st;
  }
  // Set last, when the engine and both watches are in place; a thread that then reads true also
  // sees the engine and filter table stored above.
  initialized_.store(true);
  return {};
}

// The engine is kept, because ClosePersistentStorage still needs it after this.
void TessarkRulesChecker::Close() { initialized_.store(false); }

Status TessarkRulesChecker::ClosePersistentStorage() {
  if (!waf_) return Fail("unsupported WAF type <nil>, cannot close engine");
  return waf_->ClosePersistentEngine();
}

std::unique_ptr<Transaction> TessarkRulesChecker::NewTransactionWithID(const std::string& id) {
  // Null covers both a checker that is not ready and a lack of memory below. CheckRequest and
  // CheckLog answer ENGINE_OFF for a null transaction, so callers can pass it on.
  if (!initialized_.load()) return nullptr;
  try {
    return waf_->NewTransactionWithID(id);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

Result<std::optional<msgmodsec::Response>> TessarkRulesChecker::ProcessRequest(
    const msgmodsec::RequestPhase& request, Transaction* transaction, const Peer& peer) {
  // An allocation failure becomes an error for this request alone. It leaves without passing
  // through Interrupt, so no logging phase is run for it here.
  try {
    return CheckRequest(request, transaction, peer);
  } catch (const std::bad_alloc&) {
    return Fail(OutOfMemory(request.id));
  }
}

Result<std::optional<msgmodsec::Response>> TessarkRulesChecker::CheckRequest(
    const msgmodsec::RequestPhase& request, Transaction* transaction, const Peer& peer) {
  // The cast gives null for a null transaction as well as for one of another type, and both are
  // answered ENGINE_OFF.
  auto* tx = dynamic_cast<EngineTransaction*>(transaction);
  if (!initialized_.load() || !tx) {
    return std::optional(Answer(request.id, msgmodsec::Action::ENGINE_OFF));
  }
  // Must precede the first phase, since the filter decides which rules that phase runs. Null is a
  // normal value here and means that no rule is skipped.
  tx->SetRuleFilter(ruleFilter_->Fill(request));

  // The address found by the web server's real-IP handling, when given, stands for the client both
  // in the rules and in the ALLOW answer.
  const std::string& client = request.real_ip.empty() ? request.client_address : request.real_ip;
  tx->ProcessConnection(client, request.client_port, request.server_address, request.server_port);
  tx->ProcessURI(request.unparsed_uri, request.method, request.http_version);
  tx->SetServerName(request.server_name);
  for (const auto& h : request.headers) tx->AddRequestHeader(h.key, h.value);
  tx->SetScriptFilename(request.filename);
  tx->SetScriptUsername(ScriptUsername(request.filename));

  // True means interrupted; Interrupt fetches the verdict from the transaction. The call reports
  // no failure of its own, so that is asked for on the next line.
  if (tx->ProcessRequestHeaders()) return Interrupt(tx, {}, false);
  if (auto st = EngineFailure(tx); !st) return Interrupt(tx, st, false);

  // When the engine does not want the body, the whole body phase is left out, ProcessRequestBody
  // included.
  if (tx->IsRequestBodyAccessible()) {
    if (request.body && !request.body->empty()) {
      std::string_view body = *request.body;
      // A longer body is cut to the limit and not refused, so rules see its beginning.
      if (body.size() > static_cast<size_t>(kMaxRequestBody))
        body = body.substr(0, kMaxRequestBody);
      EngineStep step = tx->WriteRequestBody(body);
      if (Stops(step)) return Interrupt(tx, step.status, false);
    }
    if (!request.body_file.empty()) {
      // A large file is read in chunks: one nobody waits for is not read to its end.
      auto write = [tx, &peer](std::string_view chunk) {
        // Returned as a failed step, which ends the file reading; Interrupt recognises the
        // kAbandoned kind and skips the logging phase.
        if (auto st = StillAwaited(peer); !st) return EngineStep{std::nullopt, std::move(st)};
        return tx->WriteRequestBody(chunk);
      };
      EngineStep step = ReadRequestBodyFromFile(request.body_file, peer, write);
      if (Stops(step)) return Interrupt(tx, step.status, false);
    }
    // Before the costly phase; a check costs a system call, so the cheap steps before it go
    // unchecked.
    if (auto st = StillAwaited(peer); !st) return Interrupt(tx, st, false);
    EngineStep step = tx->ProcessRequestBody();
    if (Stops(step)) return Interrupt(tx, step.status, false);
  }
  if (auto st = EngineFailure(tx); !st) return Interrupt(tx, st, false);

  logging::LogDebug("Request allowed: {}", tx->ID());
  // Does not go through Interrupt: the transaction of an allowed request stays open for
  // ProcessLog, whose exits run the logging phase once the response is known.
  msgmodsec::Response r = Answer(tx->ID(), msgmodsec::Action::ALLOW);
  r.ip = client;
  return std::optional(std::move(r));
}

Result<std::optional<msgmodsec::Response>> TessarkRulesChecker::ProcessLog(
    const msgmodsec::LogPhase& log, Transaction* transaction) {
  try {
    return CheckLog(log, transaction);
  } catch (const std::bad_alloc&) {
    return Fail(OutOfMemory(log.id));
  }
}

Result<std::optional<msgmodsec::Response>> TessarkRulesChecker::CheckLog(
    const msgmodsec::LogPhase& log, Transaction* transaction) {
  // As in CheckRequest, a null or foreign transaction gives ENGINE_OFF; this is the one case where
  // a log phase returns an answer.
  auto* tx = dynamic_cast<EngineTransaction*>(transaction);
  if (!initialized_.load() || !tx) {
    return std::optional(Answer(log.id, msgmodsec::Action::ENGINE_OFF));
  }
  // Headers are added before ProcessResponseHeaders, which evaluates them together with the status
  // code.
  for (const auto& h : log.headers) tx->AddResponseHeader(h.key, h.value);
  if (tx->ProcessResponseHeaders(log.server_status_code, log.http_version)) {
    return Interrupt(tx, {}, true);
  }
  if (auto st = EngineFailure(tx); !st) return Interrupt(tx, st, true);
  // With no body, or one the engine does not want, the body phase is skipped and the end of the
  // method still runs the logging phase.
  if (log.body && !log.body->empty() && tx->IsResponseBodyAccessible()) {
    std::string_view body = *log.body;
    if (body.size() > kMaxResponseBody) body = body.substr(0, kMaxResponseBody);
    EngineStep step = tx->WriteResponseBody(body);
    if (Stops(step)) return Interrupt(tx, step.status, true);
    step = tx->ProcessResponseBody();
    if (Stops(step)) return Interrupt(tx, step.status, true);
  }
  logging::LogDebug("Response allowed: {}", tx->ID());
  // The status is either a failure or empty. Interrupt logs the transaction in both cases and then
  // returns the failure or an absent answer.
  return Interrupt(tx, EngineFailure(tx), true);
}

}  // namespace vigil::modsecurity
