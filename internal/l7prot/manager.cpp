/*
 * Runs the layer-7 rate limiter: request threads decide from a compiled snapshot of the rules and
 * from counters in memory, while rule changes and disk writes go on beside them. A management call
 * that changes something writes to the SQLite store under write_mu_, then has Rebuild compile and
 * swap in a whole new snapshot. A background thread cleans, flushes and purges the counters under
 * flush_mu_ and keeps the window file in step. Start opens the store, loads the counters and reads
 * the tuning values before that thread runs, and Stop joins it before closing the files.
 */
#include "internal/l7prot/manager.h"

#include <unordered_set>

#include "internal/logging/logging.h"
#include "internal/paths/paths.h"
#include "internal/stat/stat.h"
#include "pkg/base/text.h"

namespace vigil::l7prot {

namespace {

using std::chrono::steady_clock;

l7prot::Result Empty() { return {}; }

}  // namespace

std::shared_ptr<Manager> New(std::vector<ManagerOption> options) {
  ManagerOptions o;
  o.data_dir = paths::Fixed(paths::kDataDir);
  o.window_dir = paths::Fixed(paths::kCacheDir);
  o.memcache_path = paths::Fixed(paths::kL7TuningFile);
  // Applied in order on top of the fixed paths, so a later option wins over an earlier one.
  for (const auto& adjust : options) adjust(o);
  return std::make_shared<ManagerImpl>(std::move(o));
}

ManagerImpl::ManagerImpl(ManagerOptions options) : options_(std::move(options)) {
  if (options_.now_ms) limiter_.SetClock(options_.now_ms);
}

// Destroying a std::thread that is still joinable ends the process, so the flusher has to be
// joined first. Stop does nothing when it has already run or when Start did not succeed.
ManagerImpl::~ManagerImpl() { Stop(); }

// --- snapshot ---------------------------------------------------------------------------------

std::shared_ptr<const Snapshot> ManagerImpl::CurrentSnapshot() const { return snap_.Get(); }

// Reads everything before publishing anything, so a failed read leaves the former snapshot in use.
// A rule that cannot be read or compiled is logged and left out, and the others still apply. Once
// the manager runs, the callers hold write_mu_, so snapshots are stored in the order of the
// changes they reflect.
Status ManagerImpl::Rebuild() {
  auto enabled = store_->ServiceEnabled();
  if (!enabled) return Fail(enabled.error());
  auto defaults = store_->Defaults();
  if (!defaults) return Fail(defaults.error());
  auto rules = store_->ListRules();
  if (!rules) return Fail(rules.error());
  auto snap = std::make_shared<Snapshot>();
  snap->enabled = *enabled;
  // Compiled before the rules, whose empty fields are filled from the defaults.
  snap->defaults = CompileDefaults(*defaults);
  for (const Rule& r : *rules) {
    if (!r.LoadError.empty()) {
      logging::LogError("l7prot: skipping rule {}: {}", r.ID, r.LoadError);
      continue;
    }
    if (!r.Active) continue;
    auto c = CompileRule(r, snap->defaults);
    if (!c) {
      logging::LogWarning("l7prot: skipping rule {}: {}", r.ID, c.error());
      continue;
    }
    snap->rules.push_back(std::move(*c));
  }
  // Needs the final list of rules, and has to come before Store: from then on request threads read
  // the snapshot.
  snap->BuildIndex();
  snap_.Store(std::move(snap));
  stat::SetL7ProtEnabled(*enabled);
  return {};
}

// --- matching -------------------------------------------------------------------------------

vigil::Result<bool> ManagerImpl::RequestScope(const wraps::WrappedRequest& request,
                                              Scope& scope) const {
  // There are three outcomes: an error when the client address does not parse, false when the host
  // is empty and the request is to pass uncounted, and true when `scope` is filled.
  const std::string_view real_ip = request.GetRealIp();
  const std::string_view host = request.GetHost();
  if (host.empty()) {
    logging::LogDebug("l7prot: empty host for request from {}/{}, skipping rate limiting",
                      request.GetIp(), real_ip);
    return false;
  }
  auto addr = ParseAddr(real_ip);
  if (!addr) {
    return Fail(Error::WrapText(
        fmt::format("invalid IP {}: {}", base::GoQuote(real_ip), addr.error().text()),
        addr.error()));
  }
  scope.addr = std::move(*addr);
  // Kept per thread so that their memory is reused from request to request. `scope` may point into
  // them, so it holds only until this thread's next call.
  thread_local std::string addr_buf;
  thread_local std::string host_buf;
  if (scope.addr.is4) {
    scope.addr_text = real_ip;  // dotted IPv4 is already in its one form
  } else {
    // Printed anew so that the spellings of one IPv6 address share a counter: "2001:DB8::1" and
    // "2001:db8:0::1" both become "2001:db8::1".
    addr_buf.clear();
    AppendAddr(addr_buf, scope.addr);
    scope.addr_text = addr_buf;
  }
  if (base::IsLower(host)) {
    scope.host = host;  // the common case: no copy
  } else {
    base::ToLowerInto(host, host_buf);
    scope.host = host_buf;
  }
  return true;
}

vigil::Result<l7prot::Result> ManagerImpl::Match(const wraps::WrappedRequest& request) {
  const std::string_view real_ip = request.GetRealIp();
  // Loaded once and used to the end, so the enabled flag, the rule and the defaults come from one
  // snapshot even when Rebuild swaps it meanwhile. It is null until the first Rebuild succeeds.
  const Snapshot* snap = snap_.Load();
  if (snap == nullptr || !snap->enabled) {
    logging::LogTrace("l7prot: rate limiting is disabled, skip checking for client {}", real_ip);
    return Empty();
  }
  // Like the disabled case, this returns before the clock is read: no counter is touched and no
  // delay is reported.
  if (real_ip == kWatchdogAddress) {
    logging::LogTrace("l7prot: got request from internal watchdog, skipping rate limiting");
    return Empty();
  }
  // One reading of the system clock serves as the start of the measured delay and as the
  // counters' now (clock readings are a large share of a decision's cost).
  const auto start = std::chrono::system_clock::now();
  auto report = [&](bool ok) {
    stat::SetL7ProtMatchDelay(std::chrono::system_clock::now() - start, ok);
  };

  Scope scope;
  auto usable = RequestScope(request, scope);
  if (!usable) {
    report(false);
    return Fail(usable.error());
  }
  if (!*usable) {
    report(true);
    return Empty();
  }
  const int64_t now = limiter_.NowMs(start);
  const CompiledRule* rule = snap->FirstMatch(scope.addr, scope.host);

  thread_local std::string key;
  key.assign(rule != nullptr ? std::string_view(rule->key_prefix) : std::string_view("default:"));
  key.append(scope.addr_text);
  const int64_t limit = rule != nullptr ? rule->limit : snap->defaults.limit;
  const auto timeframe = rule != nullptr ? rule->timeframe : snap->defaults.timeframe;
  const Action action = rule != nullptr ? rule->action : snap->defaults.action;
  const int64_t id = rule != nullptr ? rule->id : 0;

  const auto check = limiter_.CheckWithOverflow(key, limit, timeframe, now, memcache_.max_items);
  l7prot::Result out{Action::kContinue, timeframe, id};
  // Tested first, because a refused key has no count to compare. The tuning file's overflow action
  // then replaces the action of the rule, while the timeframe and id still name the rule.
  if (check.overflow) {
    logging::LogDebug("l7prot: memcache overflow ({} items), returning {}", limiter_.Size(),
                      ActionName(memcache_.on_overflow));
    out.Action = memcache_.on_overflow;
  } else if (check.exceeded) {
    stat::AddL7ProtTriggered();
    // This setting of the defaults governs matched rules as well: it chooses between the request
    // log and a debug line.
    if (snap->defaults.log_events) {
      if (rule != nullptr) {
        logging::LogRequest(request, "l7prot: matched {}, rate limit exceeded, action: {}",
                            rule->description, ActionName(action));
      } else {
        logging::LogRequest(request, "l7prot: matched defaults, rate limit exceeded, action: {}",
                            ActionName(action));
      }
    } else if (rule != nullptr) {
      logging::LogDebug("l7prot: client {} matched {}, rate limit exceeded -> {}", real_ip,
                        rule->description, ActionName(action));
    } else {
      logging::LogDebug("l7prot: client {} matched defaults, rate limit exceeded -> {}", real_ip,
                        ActionName(action));
    }
    out.Action = action;
  } else if (rule != nullptr) {
    logging::LogTrace("l7prot: client {} matched {}, rate limit not exceeded, returning continue",
                      real_ip, rule->description);
  } else {
    logging::LogTrace("l7prot: client {} matched no rules, returning continue", real_ip);
  }
  report(true);
  return out;
}

// Returns the action that would apply if the limit were exceeded: under a deny rule, a client
// below its limit gets deny here and continue from Match. There is no error to return, so an
// address that does not parse gives continue.
l7prot::Result ManagerImpl::PeekAction(const wraps::WrappedRequest& request) {
  const Snapshot* snap = snap_.Load();
  if (snap == nullptr || !snap->enabled || request.GetRealIp() == kWatchdogAddress) {
    return Empty();
  }
  Scope scope;
  auto usable = RequestScope(request, scope);
  if (!usable || !*usable) return Empty();
  if (const CompiledRule* rule = snap->FirstMatch(scope.addr, scope.host)) {
    return {rule->action, rule->timeframe, rule->id};
  }
  return {snap->defaults.action, snap->defaults.timeframe, 0};
}

// --- lifecycle --------------------------------------------------------------------------------

Status ManagerImpl::Start() {
  // The rule store is required: if it cannot be opened or read, Start fails and `store_` stays
  // empty. The window file further down is not, and without it the counters live in memory only.
  auto store = SqliteStore::Open(options_.data_dir);
  if (!store) return Fail(store.error());
  store_ = std::move(*store);
  if (auto st = Rebuild(); !st) {
    (void)store_->Close();
    store_.reset();
    return st;
  }
  // Comes before the purge and the flush thread, which both read these values.
  memcache_ = ProbeMemcache(options_.memcache_path);

  auto file = WindowFile::Open(options_.window_dir);
  if (!file) {
    logging::LogError(
        "l7prot: failed to open persistent store at {}: {}, continuing without persistence",
        base::GoQuote(options_.window_dir), file.error());
  } else {
    window_file_ = std::move(*file);
    if (auto states = window_file_->Load(); !states) {
      logging::LogWarning("l7prot: failed to load persistent state: {}", states.error());
    } else if (!states->empty()) {
      // Loaded states are not marked changed, so the first flush does not write them straight
      // back.
      limiter_.LoadState(*states);
      logging::LogInfo("l7prot: loaded {} rate limit entries from persistent store",
                       states->size());
    }
    logging::LogInfo("l7prot: opened persistent store at {}", base::GoQuote(options_.window_dir));
  }
  // Runs after the load, so that counters whose rule has gone in the meantime leave both memory
  // and the file.
  PurgeDeprecated();
  {
    std::lock_guard lock(stop_mu_);
    // Cleared again so that a thread started after an earlier Stop does not end at once.
    stopping_ = false;
  }
  flusher_ = std::thread([this] { RunLoop(); });
  // Set last, so that Stop has nothing to undo after a failed Start.
  started_ = true;
  return {};
}

void ManagerImpl::RunLoop() {
  logging::RunWithPanicHandler([this] {
    const auto period = memcache_.flush_period;
    auto next_flush = steady_clock::now() + period;
    auto next_purge = steady_clock::now() + std::chrono::hours(24);
    std::unique_lock lock(stop_mu_);
    for (;;) {
      const auto wake = std::min(next_flush, next_purge);
      if (stop_cv_.wait_until(lock, wake, [this] { return stopping_; })) break;
      const auto now = steady_clock::now();
      // Released while working: Stop needs this mutex to set its flag and would otherwise wait
      // there for the file writes.
      lock.unlock();
      // When both are due the purge goes first. The flush follows on the next turn without a wait,
      // since its time has already passed.
      if (now >= next_purge) {
        PurgeDeprecated();
        // Ticks missed while busy are dropped, as a ticker drops them.
        while (next_purge <= now) next_purge += std::chrono::hours(24);
      } else {
        FlushOnce();
        while (next_flush <= now) next_flush += period;
      }
      lock.lock();
    }
    lock.unlock();
    // The last flush carries the counts since the previous one to the file; Stop waits for it in
    // join.
    FlushOnce();
  });
}

void ManagerImpl::FlushOnce() {
  // The list from FlushDirty points at keys inside the counters. The lock keeps a purge from
  // removing one of them before SaveBatch or KeepDirty has read it.
  std::lock_guard lock(flush_mu_);
  // An age of zero or less turns the clean-up off. It runs ahead of the flush so that stale
  // counters are not written first and deleted later.
  if (memcache_.max_age > std::chrono::nanoseconds(0)) {
    auto removed = limiter_.Cleanup(memcache_.max_age);
    if (!removed.empty() && window_file_) {
      logging::LogInfo(
          "l7prot: cleaned {} stale entries from persistent store, {} remaining in cache",
          removed.size(), limiter_.Size());
    }
    // Has to come before the save. A key counted again right after its removal is marked changed,
    // so its new record is written after the old one is deleted; the other way round the new
    // record would be lost.
    DeleteRecords(std::move(removed));
  }
  auto changed = limiter_.FlushDirty();
  // The changed set has been emptied even when there is no file, so it does not pile up while
  // running from memory alone.
  if (changed.empty() || !window_file_) return;
  const Status st = window_file_->SaveBatch(changed);
  // The states stay marked as changed until a write takes them: no count is lost to a failure.
  if (!st) limiter_.KeepDirty(changed);
  WriteDone(st);
}

// Deletes the records of removed counters together with those an earlier failure left in
// `pending_deletes_`. Both callers hold flush_mu_, which guards that list.
void ManagerImpl::DeleteRecords(std::vector<std::string> keys) {
  if (!window_file_) return;
  if (pending_deletes_.empty()) {
    pending_deletes_ = std::move(keys);
  } else {
    pending_deletes_.insert(pending_deletes_.end(), std::make_move_iterator(keys.begin()),
                            std::make_move_iterator(keys.end()));
    // A key counted again since is back in memory: its record is written, not deleted.
    std::erase_if(pending_deletes_, [this](const std::string& key) {
      WindowState unused;
      return limiter_.Get(key, unused);
    });
  }
  if (pending_deletes_.empty()) return;
  const Status st = window_file_->DeleteBatch(pending_deletes_);
  // After a failure the list is kept, and the next call tries it again even if it brings no new
  // keys.
  if (st) pending_deletes_.clear();
  // A record left behind only brings back an idle counter at the next start, which the first
  // clean-up drops again; so while writes keep failing, no more keys are kept than counters.
  const size_t cap = memcache_.max_items > 0 ? static_cast<size_t>(memcache_.max_items) : 1 << 20;
  // New keys are appended, so the oldest stand at the front and go first: with a cap of 1000 and
  // 1200 pending, the first 200 are dropped.
  if (pending_deletes_.size() > cap) {
    pending_deletes_.erase(pending_deletes_.begin(),
                           pending_deletes_.end() - static_cast<std::ptrdiff_t>(cap));
  }
  WriteDone(st);
}

// Logs only when the outcome changes: two failures followed by a success give one warning and one
// info line. Saves and deletes share the flag.
void ManagerImpl::WriteDone(const Status& st) {
  if (!st && !writes_failing_) {
    logging::LogWarning(
        "l7prot: failed to write persistent store: {}; the changes are kept and written again "
        "with the next flush",
        st.error());
  } else if (st && writes_failing_) {
    logging::LogInfo("l7prot: persistent store takes writes again");
  }
  writes_failing_ = !st;
}

// Drops the counters whose rule is not in the current snapshot. The snapshot holds only active
// rules that compiled, so the counters of a switched-off rule go too; "default:" keys stay.
void ManagerImpl::PurgeDeprecated() {
  std::lock_guard lock(flush_mu_);
  auto snap = CurrentSnapshot();
  if (!snap) return;
  std::unordered_set<int64_t> ids;
  for (const auto& r : snap->rules) ids.insert(r.id);
  auto removed = limiter_.PurgeKeys([&](std::string_view key) {
    if (!key.starts_with("rule_")) return false;
    const size_t colon = key.find(':');
    if (colon == std::string_view::npos) return true;
    auto id = base::ParseInt(key.substr(5, colon - 5), 10, 64);
    return !id || !ids.contains(*id);
  });
  if (removed.empty()) return;
  // Taken now, because the list is moved away before the log line.
  const size_t count = removed.size();
  DeleteRecords(std::move(removed));
  logging::LogInfo("l7prot: purged {} deprecated rate limit entries", count);
}

void ManagerImpl::Stop() {
  if (!started_) return;
  started_ = false;
  {
    std::lock_guard lock(stop_mu_);
    // Set under the mutex: otherwise the thread could test the flag, miss the notification and
    // sleep on until its next due time.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // The thread's final flush still writes to the window file, so the file is closed only after
  // this.
  if (flusher_.joinable()) flusher_.join();
  if (window_file_) {
    if (auto st = window_file_->Close(); !st) {
      logging::LogWarning("l7prot: failed to close persistent store: {}", st.error());
    }
    window_file_.reset();
  }
  if (store_) {
    if (auto st = store_->Close(); !st) {
      logging::LogWarning("l7prot: failed to close management store: {}", st.error());
    }
  }
}

// --- management -----------------------------------------------------------------------------

namespace {
const Error kNotStarted("l7prot: the rule store is not open");
}  // namespace

vigil::Result<std::vector<Rule>> ManagerImpl::ListRules() {
  if (!store_) return Fail(kNotStarted);
  return store_->ListRules();
}

vigil::Result<std::pair<Rule, bool>> ManagerImpl::GetRule(int64_t id) {
  if (!store_) return Fail(kNotStarted);
  return store_->GetRule(id);
}

vigil::Result<bool> ManagerImpl::ServiceEnabled() {
  if (!store_) return Fail(kNotStarted);
  return store_->ServiceEnabled();
}

vigil::Result<DefaultsSettings> ManagerImpl::Defaults() {
  if (!store_) return Fail(kNotStarted);
  return store_->Defaults();
}

vigil::Result<Rule> ManagerImpl::CreateRule(std::string_view payload) {
  // Checked before the store and outside the lock, so a bad payload gets its own message even when
  // the store is not open.
  auto c = ValidateRuleCreate(payload);
  if (!c) return Fail(c.error());
  if (!store_) return Fail(kNotStarted);
  std::lock_guard lock(write_mu_);
  // A new rule starts active. Its id is a placeholder until the store has assigned one.
  Rule r{.ID = 0,
         .Active = true,
         .Label = std::move(c->Label),
         .Limit = std::move(c->Limit),
         .Timeframe = std::move(c->Timeframe),
         .Action = std::move(c->Action),
         .IPs = std::move(c->IPs),
         .Domains = std::move(c->Domains),
         .LoadError = {}};
  auto id = store_->CreateRule(r);
  if (!id) return Fail(id.error());
  r.ID = *id;
  if (auto st = Rebuild(); !st) return Fail(st.error());
  return r;
}

vigil::Result<Rule> ManagerImpl::UpdateRule(int64_t id, std::string_view payload) {
  auto u = ValidateRuleUpdate(payload);
  if (!u) return Fail(u.error());
  if (!store_) return Fail(kNotStarted);
  std::lock_guard lock(write_mu_);
  // Read under the lock, so that two updates of one rule cannot both start from the same row and
  // undo each other's fields.
  auto found = store_->GetRule(id);
  if (!found) return Fail(found.error());
  if (!found->second) return Failf("rule {} not found", id);
  Rule r = std::move(found->first);
  // Stored lists that do not decode would be lost by writing the rule back without them.
  if (!r.LoadError.empty()) {
    if (!u->IPsSet || !u->DomainsSet) return Failf("l7prot: get rule: {}", r.LoadError);
    r.LoadError.clear();
  }
  if (u->Active) r.Active = *u->Active;
  if (u->Label) r.Label = std::move(*u->Label);
  if (u->Limit) r.Limit = std::move(*u->Limit);
  if (u->Timeframe) r.Timeframe = std::move(*u->Timeframe);
  if (u->Action) r.Action = std::move(*u->Action);
  // The lists have flags of their own because an absent list is a value too: set but absent
  // removes the stored list, while not set keeps it.
  if (u->IPsSet) r.IPs = std::move(u->IPs);
  if (u->DomainsSet) r.Domains = std::move(u->Domains);
  // Checked on the merged rule, since the lists that apply may come partly from the payload and
  // partly from the store.
  if (auto st = ValidateRuleScope(r.IPs, r.Domains); !st) return Fail(st.error());
  if (auto st = store_->UpdateRule(r); !st) return Fail(st.error());
  if (auto st = Rebuild(); !st) return Fail(st.error());
  return r;
}

Status ManagerImpl::DeleteRule(int64_t id) {
  if (!store_) return Fail(kNotStarted);
  std::lock_guard lock(write_mu_);
  if (auto st = store_->DeleteRule(id); !st) return st;
  // The rule stops matching here. Its counters stay until the daily purge, the next Start or the
  // clean-up by age removes them.
  return Rebuild();
}

Status ManagerImpl::SetServiceEnabled(bool enabled) {
  if (!store_) return Fail(kNotStarted);
  std::lock_guard lock(write_mu_);
  if (auto st = store_->SetServiceEnabled(enabled); !st) return st;
  // Requests read the switch from the snapshot, so it takes effect only with this.
  return Rebuild();
}

vigil::Result<DefaultsSettings> ManagerImpl::SetDefaults(std::string_view payload) {
  auto d = ValidateDefaults(payload);
  if (!d) return Fail(d.error());
  if (!store_) return Fail(kNotStarted);
  std::lock_guard lock(write_mu_);
  if (auto st = store_->SetDefaults(*d); !st) return Fail(st.error());
  // Recompiles the rules as well, since those with empty fields take their values from the new
  // defaults.
  if (auto st = Rebuild(); !st) return Fail(st.error());
  return d;
}

}  // namespace vigil::l7prot
