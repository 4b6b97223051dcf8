/*
 * Lets several threads run systemd unit jobs and read unit properties over one sd-bus connection
 * that a single thread touches. A call goes from DBusSystemd into BusThread::Run as a closure,
 * Loop runs it on the bus thread, and the caller waits for the outcome. A job finishes in two
 * steps: the method reply names a job path, and a later JobRemoved signal brings the result, which
 * reaches the caller through a JobSlot. Each connection has a generation number, so callers that
 * failed on the same one agree on a single replacement. Open comes first and either connects or
 * turns the later operations into no-ops.
 */
#include "internal/supervisor/systemd_dbus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/logging/logging.h"
#include "internal/paths/paths.h"
#include "pkg/base/text.h"

namespace vigil::supervisor {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
using logging::LogDebug;
using logging::LogTrace;
using logging::LogWarning;

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerIface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitPrefix = "/org/freedesktop/systemd1/unit";
constexpr const char* kUnitIface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceIface = "org.freedesktop.systemd1.Service";
constexpr const char* kClosedText = "systemd dbus connection is closed";
constexpr const char* kNotBooted = "systemd is not the init system (sd_booted=false)";
// Counts the first try too, so a job is queued at most three times.
constexpr int kMaxAttempts = 3;
// Job results that arrive before their job path is known (bounded).
constexpr size_t kMaxEarlyResults = 64;

Error DeadlineError() { return Error("context deadline exceeded", ErrorKind::kDeadline); }

// A local failure keeps its errno (connection-loss checks read it); a D-Bus error reply carries
// the manager's own message and no errno.
Error BusError(int r, const sd_bus_error* e) {
  // Tested before the error reply, so a call that ran out of time gives the same deadline error as
  // one that never started, and ConnLost does not take it for a lost connection.
  if (r == -ETIMEDOUT) return DeadlineError();
  if (e != nullptr && sd_bus_error_is_set(e)) {
    return Error(e->message != nullptr ? e->message : e->name);
  }
  return Error(ErrnoText(-r), ErrorKind::kNone, -r);
}

// A dot anywhere marks the name as complete: "nginx" becomes "nginx.service", while "backup.timer"
// stays as it is.
std::string UnitName(const std::string& unit) {
  return unit.find('.') == std::string::npos ? unit + ".service" : unit;
}

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// Frees whatever sd-bus stored in the error on every way out of a call, early returns included.
struct BusError_ {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError_() { sd_bus_error_free(&e); }
};

// One job's result text, filled by the bus thread when the manager removes the job.
struct JobSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> result;
};

// A property value: text ('s'), unsigned 32-bit ('u') or another type.
struct Property {
  char type = 0;
  std::string text;
  uint32_t number = 0;
};

// What Run hands back: besides the value, whether the failure means the connection is gone and
// which connection the call ran on. WithReconnect and WaitJob pass that generation to Reconnect.
template <class T>
struct Outcome {
  Result<T> value;
  bool conn_lost = false;
  uint64_t generation = 0;
};

// Owns the bus connection and the thread that runs it. Every use of the connection happens on
// that thread: callers post closures and wait for their outcome with their own deadline.
class BusThread {
 public:
  explicit BusThread(std::string address) : address_(std::move(address)) {
    // Created before the thread starts, because Loop polls it from its first turn. Non-blocking,
    // so neither a wake-up nor the read that clears it can stall a thread.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A failure that escapes the bus thread is fatal and reported, never silent.
    thread_ = std::thread([this] { logging::RunWithPanicHandler([this] { Loop(); }); });
  }

  ~BusThread() {
    {
      // The order matters: the flag is set under the lock, the wake-up ends a poll that may have
      // no timeout, and the descriptor is closed only after the join, since the loop uses it until
      // then. Tasks still queued at that point are dropped without running.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    Wake();
    thread_.join();
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  BusThread(const BusThread&) = delete;
  BusThread& operator=(const BusThread&) = delete;

  Status Connect(Deadline deadline) {
    // Runs without needing a bus, as none exists yet. Meant for a BusThread that has no
    // connection: it stores the new one without closing an earlier one. The first success makes
    // generation 1.
    auto out = Run<uint64_t>(
        deadline,
        [this](uint64_t) -> Result<uint64_t> {
          auto bus = OpenBus();
          if (!bus) return Fail(bus.error());
          bus_ = *bus;
          ++generation_;
          return generation_;
        },
        /*needs_bus=*/false);
    if (!out.value) return Fail(out.value.error());
    return {};
  }

  // Takes the connection out; later calls fail with "systemd dbus connection is closed".
  void Close(Deadline deadline) {
    (void)Run<bool>(
        deadline,
        [this](uint64_t) -> Result<bool> {
          if (bus_ != nullptr) sd_bus_close_unref(bus_);
          bus_ = nullptr;
          connected_ = false;
          return true;
        },
        false);
  }

  // Runs fn(bus, microseconds left) on the bus thread.
  template <class T>
  Outcome<T> Run(Deadline deadline, std::function<Result<T>(uint64_t)> fn, bool needs_bus = true) {
    // Held by both the caller and the task, because the caller may leave at its deadline while the
    // task is still queued or running and will write its outcome later. Run must not be called
    // from inside a task: the bus thread would wait for itself until the deadline.
    struct State {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<Outcome<T>> out;
    };
    auto state = std::make_shared<State>();
    Post([this, state, deadline, fn = std::move(fn), needs_bus] {
      Outcome<T> out;
      const auto now = Clock::now();
      // Checked again on the bus thread: a task that sat in the queue past its deadline has no
      // caller left, so its call, perhaps a restart, is not sent at all.
      if (now >= deadline) {
        out.value = Fail(DeadlineError());
      } else if (needs_bus && bus_ == nullptr) {
        out.value = Fail(kClosedText);
      } else {
        out.generation = generation_;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        try {
          // At least 1 microsecond is passed, because sd-bus reads a timeout of 0 as its own
          // default, which could hold the bus thread far beyond the deadline.
          out.value = fn(static_cast<uint64_t>(std::max<int64_t>(left.count(), 1)));
        } catch (const std::exception& e) {
          // An exception becomes an ordinary failure of this one call and does not end the thread
          // that all callers share.
          out.value = Fail(std::string("systemd dbus call failed: ") + e.what());
        }
        // Decided here and not by the caller, since bus_ may be read only on this thread.
        if (!out.value) out.conn_lost = ConnLost(out.value.error());
      }
      std::lock_guard lock(state->mu);
      state->out = std::move(out);
      state->cv.notify_all();
    });
    std::unique_lock lock(state->mu);
    // A caller that gives up gets conn_lost false, so a timeout never leads to a reconnect and a
    // second try.
    if (!state->cv.wait_until(lock, deadline, [&] { return state->out.has_value(); })) {
      return Outcome<T>{Fail(DeadlineError())};
    }
    return std::move(*state->out);
  }

  // Replaces the connection of generation `old` by a new one; when another call replaced it
  // first, answers the current one. Exactly one connection survives.
  Status Reconnect(uint64_t old, Deadline deadline) {
    auto out = Run<bool>(
        deadline,
        [this, old](uint64_t) -> Result<bool> {
          // If two calls fail on generation 4, the first replaces the connection and makes it 5;
          // the second then sees 5 instead of 4 and uses the new connection without opening
          // another. A null bus_ here means Close took it out in between, and it stays closed.
          if (generation_ != old) {
            if (bus_ == nullptr) return Fail(kClosedText);
            return true;
          }
          return ReplaceConnection();
        },
        false);
    if (!out.value) return Fail(out.value.error());
    return {};
  }

  // After a wait ran out: repairs the connection when it is gone, without waiting.
  void RepairIfLost() {
    Post([this] {
      // The check is made when the task runs, so a connection already replaced by then is left
      // alone. A null bus_ was closed on purpose and is not reopened.
      if (bus_ != nullptr && sd_bus_is_open(bus_) <= 0) (void)ReplaceConnection();
    });
  }

  // Reads one property of an object of the manager.
  Result<Property> GetProperty(uint64_t usec, const std::string& path, const char* iface,
                               const char* name) {
    // Must run on the bus thread, inside a Run closure. The reply is a variant whose signature is
    // looked at before it is entered, so a value of an unexpected type is reported as such and not
    // misread.
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &raw, kDestination, path.c_str(),
                                           "org.freedesktop.DBus.Properties", "Get");
    if (r < 0) return Fail(BusError(r, nullptr));
    MessagePtr m(raw);
    if ((r = sd_bus_message_append(m.get(), "ss", iface, name)) < 0)
      return Fail(BusError(r, nullptr));
    BusError_ err;
    sd_bus_message* reply_raw = nullptr;
    r = sd_bus_call(bus_, m.get(), usec, &err.e, &reply_raw);
    if (r < 0) return Fail(BusError(r, &err.e));
    MessagePtr reply(reply_raw);
    char type = 0;
    const char* contents = nullptr;
    if ((r = sd_bus_message_peek_type(reply.get(), &type, &contents)) < 0 || type != 'v' ||
        contents == nullptr) {
      return Fail(BusError(r < 0 ? r : -EBADMSG, nullptr));
    }
    Property p;
    // Only a one-character signature counts as a type: "s" gives 's', while "as" or "a(ss)" gives
    // 'x'. Types other than 's' and 'u' return at once with empty text and number 0.
    p.type = contents[0] != '\0' && contents[1] == '\0' ? contents[0] : 'x';
    if (p.type != 's' && p.type != 'u') return p;
    if ((r = sd_bus_message_enter_container(reply.get(), 'v', contents)) < 0) {
      return Fail(BusError(r, nullptr));
    }
    if (p.type == 's') {
      const char* s = nullptr;
      if ((r = sd_bus_message_read(reply.get(), "s", &s)) < 0) return Fail(BusError(r, nullptr));
      // The string belongs to the reply message, so it is copied before the reply is released.
      p.text = s != nullptr ? s : "";
    } else {
      if ((r = sd_bus_message_read(reply.get(), "u", &p.number)) < 0) {
        return Fail(BusError(r, nullptr));
      }
    }
    return p;
  }

  // Calls a manager method with (unit, ...) arguments; `job_slot` set means the reply is a job
  // path whose result goes to the slot.
  Result<std::string> CallManager(uint64_t usec, const char* method, const std::string& unit,
                                  const std::shared_ptr<JobSlot>& job_slot) {
    // Must run on the bus thread, which makes the lookup in early_ and the entry in waiters_ one
    // step with respect to JobRemoved.
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &raw, kDestination, kManagerPath, kManagerIface,
                                           method);
    if (r < 0) return Fail(BusError(r, nullptr));
    MessagePtr m(raw);
    // Job methods take the unit and a mode, where "replace" lets the new job displace a
    // conflicting queued one. ResetFailedUnit takes the unit alone, and its reply carries nothing
    // to read.
    r = job_slot ? sd_bus_message_append(m.get(), "ss", unit.c_str(), "replace")
                 : sd_bus_message_append(m.get(), "s", unit.c_str());
    if (r < 0) return Fail(BusError(r, nullptr));
    BusError_ err;
    sd_bus_message* reply_raw = nullptr;
    r = sd_bus_call(bus_, m.get(), usec, &err.e, &reply_raw);
    if (r < 0) return Fail(BusError(r, &err.e));
    MessagePtr reply(reply_raw);
    if (!job_slot) return std::string();
    const char* path = nullptr;
    if ((r = sd_bus_message_read(reply.get(), "o", &path)) < 0) return Fail(BusError(r, nullptr));
    std::string job(path);
    // Signals that arrived while the call waited are dispatched only after this closure, but a
    // result may already be here from an earlier dispatch.
    if (auto it = std::find_if(early_.begin(), early_.end(),
                               [&](const auto& e) { return e.first == job; });
        it != early_.end()) {
      Deliver(job_slot, it->second);
      early_.erase(it);
    } else {
      // Entries whose caller has left are removed here; a job whose signal never arrived would
      // otherwise keep its entry for good.
      std::erase_if(waiters_, [](const auto& w) { return w.second.expired(); });
      waiters_[job] = job_slot;
    }
    return job;
  }

  // The state as of the loop's last turn, readable from any thread.
  bool Connected() const { return connected_.load(); }

 private:
  // The task is queued before the wake-up, so the loop finds it when it comes round. May be called
  // from any thread.
  void Post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(fn));
    }
    Wake();
  }

  void Wake() {
    uint64_t one = 1;
    // The result can be ignored: a full counter is the only reason for this write to be refused
    // for lack of room, and then the descriptor is readable anyway. Several wake-ups add up and
    // are cleared by one read.
    if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
  }

  Result<sd_bus*> OpenBus() {
    sd_bus* bus = nullptr;
    int r = 0;
    // An explicit address is set up by hand. Marking the connection as a bus client makes sd-bus
    // say hello to the bus daemon and get a name there, which a plain peer connection would not
    // do.
    if (address_.empty()) {
      r = sd_bus_open_system(&bus);
    } else if ((r = sd_bus_new(&bus)) >= 0) {
      if ((r = sd_bus_set_address(bus, address_.c_str())) >= 0 &&
          (r = sd_bus_set_bus_client(bus, 1)) >= 0) {
        r = sd_bus_start(bus);
      }
    }
    if (r < 0) {
      if (bus != nullptr) sd_bus_unref(bus);
      return Fail(BusError(r, nullptr));
    }
    // The match is in place before any job is queued on this connection, so no result is lost.
    r = sd_bus_match_signal(bus, nullptr, kDestination, kManagerPath, kManagerIface, "JobRemoved",
                            &BusThread::OnJobRemoved, this);
    if (r < 0) {
      sd_bus_close_unref(bus);
      return Fail(BusError(r, nullptr));
    }
    return bus;
  }

  // Opens the new connection before giving up the old one. If that fails, bus_ and generation_
  // stay as they were, so a later call that fails on the same generation can try again.
  Result<bool> ReplaceConnection() {
    auto fresh = OpenBus();
    if (!fresh) {
      LogWarning("supervisor: dbus reconnect failed: {}", fresh.error());
      return Fail(fresh.error());
    }
    sd_bus* old = bus_;
    bus_ = *fresh;
    ++generation_;
    connected_ = true;
    LogWarning("supervisor: reconnected to systemd dbus");
    if (old != nullptr) sd_bus_close_unref(old);
    return true;
  }

  // Whether a failed call means the connection is gone.
  bool ConnLost(const Error& e) const {
    // Running out of time says nothing about the connection, so it is ruled out first. After that
    // a connection that is no longer open counts as lost whatever the error was, and the errno
    // values cover a failure seen before sd-bus changed its state.
    if (e.Is(ErrorKind::kDeadline) || e.Is(ErrorKind::kCanceled)) return false;
    if (bus_ != nullptr && sd_bus_is_open(bus_) <= 0) return true;
    const int err = e.sys_errno();
    return err == ENOTCONN || err == ECONNRESET || err == EPIPE || err == ESHUTDOWN;
  }

  static void Deliver(const std::shared_ptr<JobSlot>& slot, const std::string& result) {
    std::lock_guard lock(slot->mu);
    // The first result stays; a second delivery cannot overwrite what the waiter may be reading.
    if (!slot->result) slot->result = result;
    slot->cv.notify_all();
  }

  // Called by sd-bus from its C code: nothing may propagate out of it. A result that cannot be
  // stored is lost, and its waiter ends at its deadline.
  static int OnJobRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) noexcept {
    try {
      static_cast<BusThread*>(userdata)->JobRemoved(m);
      return 0;
    } catch (...) {
      return -ENOMEM;
    }
  }

  void JobRemoved(sd_bus_message* m) {
    uint32_t id = 0;
    const char* job = nullptr;
    const char* unit = nullptr;
    const char* result = nullptr;
    if (sd_bus_message_read(m, "uoss", &id, &job, &unit, &result) < 0) return;
    // The signal is matched by job path. If the slot's weak pointer has expired, the caller has
    // stopped waiting and the result is dropped.
    auto it = waiters_.find(job);
    if (it != waiters_.end()) {
      auto slot = it->second.lock();
      waiters_.erase(it);
      if (slot) Deliver(slot, result);
      return;
    }
    // No caller has registered this path yet, so the result is kept for CallManager to find. The
    // list is bounded: adding a 65th entry drops the oldest.
    early_.emplace_back(job, result);
    if (early_.size() > kMaxEarlyResults) early_.pop_front();
  }

  void Loop() {
    for (;;) {
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(mu_);
        // Checked before the queue is taken over, so a stop wins over waiting tasks.
        if (stop_) break;
        // The queue is swapped out under the lock and run without it, so callers can post while a
        // slow call is in progress.
        tasks.swap(tasks_);
      }
      for (auto& t : tasks) t();
      int bus_fd = -1;
      short bus_events = 0;
      int timeout_ms = -1;
      if (bus_ != nullptr) {
        // Repeats until nothing is left to dispatch. sd_bus_call may have read signals from the
        // socket into sd-bus's own queue, where poll cannot see them, and a job result would then
        // sit there until some other traffic came.
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        connected_ = sd_bus_is_open(bus_) > 0;
        if (connected_) {
          // Asked for anew on each turn, as processing can change what sd-bus waits for. A
          // connection that is no longer open is left out of the poll: its hung-up socket would
          // end each poll at once and spin the thread.
          bus_fd = sd_bus_get_fd(bus_);
          const int ev = sd_bus_get_events(bus_);
          bus_events = ev > 0 ? static_cast<short>(ev) : 0;
          uint64_t until = 0;
          if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            const uint64_t now = uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
            // sd-bus gives an absolute monotonic time in microseconds, poll wants a relative one
            // in milliseconds. Rounded up: 1500 microseconds left become (1500 + 999) / 1000 = 2
            // ms, whereas 1 ms would wake too early and loop again for nothing.
            timeout_ms = until <= now ? 0 : static_cast<int>((until - now + 999) / 1000);
          }
        }
      } else {
        connected_ = false;
      }
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {bus_fd, bus_events, 0}};
      // A task posted after the swap above is not missed: its wake-up keeps the descriptor
      // readable, poll returns at once and the next turn takes the task. Reading resets the
      // counter before that swap, never after it.
      if (poll(fds, bus_fd >= 0 ? 2 : 1, timeout_ms) > 0 && (fds[0].revents & POLLIN)) {
        uint64_t v = 0;
        (void)!read(wake_fd_, &v, sizeof v);
      }
    }
    if (bus_ != nullptr) sd_bus_close_unref(bus_);
    bus_ = nullptr;
  }

  const std::string address_;
  int wake_fd_ = -1;
  // Guards stop_ and tasks_, the two fields shared with callers under a lock.
  std::mutex mu_;
  bool stop_ = false;
  std::deque<std::function<void()>> tasks_;
  // Bus thread only.
  sd_bus* bus_ = nullptr;
  // Goes up by one with each connection put in place and is what Reconnect compares.
  uint64_t generation_ = 0;
  // Job path to the slot waiting for it. Weak, so an abandoned wait does not keep its slot alive.
  std::map<std::string, std::weak_ptr<JobSlot>> waiters_;
  // Pairs of job path and result, oldest first.
  std::deque<std::pair<std::string, std::string>> early_;
  // Written by the bus thread and read by WaitJob on the caller's thread, hence atomic.
  std::atomic<bool> connected_{false};
  std::thread thread_;
};

// Turns unit operations into calls on the BusThread and decides about retries. It holds no
// connection state of its own beyond the pointer, so several threads can have operations in
// progress together.
class DBusSystemd final : public SystemdManager {
 public:
  explicit DBusSystemd(DBusSystemdOptions options) : options_(std::move(options)) {}

  Status Open() override {
    const std::string dir =
        options_.booted_dir.empty() ? paths::Fixed("/run/systemd/system") : options_.booted_dir;
    struct stat st;
    // lstat does not follow links, so a symbolic link at this path does not count as the
    // directory. A missing directory is not an error: Open succeeds and only disabled_ is set.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      disabled_ = true;
      logging::LogInfo("supervisor: {}; unit operations will be no-ops", kNotBooted);
      return {};
    }
    auto bus = std::make_unique<BusThread>(options_.bus_address);
    // The thread and its connection are made in a local object and published only when connected.
    // On failure the local's destructor stops the thread, and bus_ is unchanged.
    if (auto st2 = bus->Connect(Clock::now() + options_.op_timeout); !st2) return st2;
    std::lock_guard lock(mu_);
    bus_ = std::move(bus);
    return {};
  }

  void Close() override {
    // Only the connection is closed. The BusThread object stays, because other threads may still
    // hold the plain pointer that Bus gave them; their next calls fail with the closed text.
    BusThread* bus = Bus();
    if (bus != nullptr) bus->Close(Clock::now() + options_.op_timeout);
  }

  Result<bool> Exists(const std::string& unit) override {
    if (disabled_) return Skip("Exists", unit, false);
    auto v = ReadProperty(unit, kUnitIface, "LoadState");
    // A failed read is logged and answered as false, not as an error, so a caller cannot tell it
    // from an absent unit. A masked unit counts as absent too, since it cannot be started.
    if (!v) {
      LogWarning("supervisor: dbus get-property {}.LoadState -> err={}", unit, v.error());
      return false;
    }
    LogTrace("supervisor: dbus get-property {}.LoadState -> {}", unit, base::GoQuote(v->text));
    return v->text != "not-found" && v->text != "masked";
  }

  Result<bool> IsActive(const std::string& unit) override {
    if (disabled_) return Skip("IsActive", unit, false);
    auto v = ReadProperty(unit, kUnitIface, "ActiveState");
    if (!v) {
      LogWarning("supervisor: dbus get-property {}.ActiveState -> err={}", unit, v.error());
      return false;
    }
    LogTrace("supervisor: dbus get-property {}.ActiveState -> {}", unit, base::GoQuote(v->text));
    // A unit that is reloading is still running and counts as active; "activating" and
    // "deactivating" do not.
    return v->text == "active" || v->text == "reloading";
  }

  Result<int> MainPID(const std::string& unit) override {
    if (disabled_) return Skip("MainPID", unit, 0);
    auto v = ReadProperty(unit, kServiceIface, "MainPID");
    // Unlike Exists and IsActive, a failed read is passed on as an error. A value that is not an
    // unsigned number gives 0, which systemd also reports for a service with no main process.
    if (!v) return Fail(v.error());
    const int pid = v->type == 'u' ? static_cast<int>(v->number) : 0;
    LogTrace("supervisor: dbus get-property {}.MainPID -> {}", unit, pid);
    return pid;
  }

  Status Reload(const std::string& unit) override {
    if (disabled_) return SkipJob("Reload", unit);
    LogDebug("supervisor: reloading unit {}", unit);
    // The deadline is fixed once here and shared by all attempts and pauses in WaitJob. The job
    // word goes into messages and also decides whether a start limit may be reset, which "reload"
    // does not allow.
    return WaitJob(Clock::now() + options_.op_timeout, "reload", "ReloadUnit", unit);
  }

  Status Restart(const std::string& unit) override {
    if (disabled_) return SkipJob("Restart", unit);
    LogDebug("supervisor: restarting unit {}", unit);
    return WaitJob(Clock::now() + options_.op_timeout, "restart", "RestartUnit", unit);
  }

  Status Start(const std::string& unit) override {
    if (disabled_) return SkipJob("Start", unit);
    LogDebug("supervisor: starting unit {}", unit);
    return WaitJob(Clock::now() + options_.op_timeout, "start", "StartUnit", unit);
  }

  Status Stop(const std::string& unit) override {
    if (disabled_) return SkipJob("Stop", unit);
    LogDebug("supervisor: stopping unit {}", unit);
    return WaitJob(Clock::now() + options_.op_timeout, "stop", "StopUnit", unit);
  }

 private:
  template <class T>
  static Result<T> Skip(std::string_view op, const std::string& unit, T value) {
    LogDebug("supervisor: {}({}) skipped: {}", op, unit, kNotBooted);
    return value;
  }
  static Status SkipJob(std::string_view op, const std::string& unit) {
    LogDebug("supervisor: {}({}) skipped: {}", op, unit, kNotBooted);
    return {};
  }

  // The lock covers only reading the pointer. The result stays valid after the lock is released
  // because Close keeps the object, and bus_ is assigned only in Open. Null until Open has
  // connected.
  BusThread* Bus() {
    std::lock_guard lock(mu_);
    return bus_.get();
  }

  // One call with a repair of a lost connection and one more try on the new one.
  template <class T>
  Result<T> WithReconnect(const std::function<Result<T>(BusThread&, uint64_t)>& call) {
    BusThread* bus = Bus();
    if (bus == nullptr) return Fail(kClosedText);
    // Covers both tries and the reconnect between them, so a lost connection does not double the
    // waiting time.
    const Deadline deadline = Clock::now() + options_.op_timeout;
    // The closure owns what it uses: a call still running on the bus thread when its caller's
    // deadline ended must not reach into the caller's stack.
    auto fn = [bus, call](uint64_t usec) { return call(*bus, usec); };
    auto first = bus->Run<T>(deadline, fn);
    // An error reply from the manager or a timeout is returned as it is; only a lost connection
    // leads to a second try. If the reconnect fails, the caller gets the first error, the one
    // about its own call.
    if (first.value || !first.conn_lost) return std::move(first.value);
    if (!bus->Reconnect(first.generation, deadline)) return std::move(first.value);
    return std::move(bus->Run<T>(deadline, fn).value);
  }

  Result<Property> ReadProperty(const std::string& unit, const char* iface, const char* name) {
    char* encoded = nullptr;
    // Escapes the unit name into an object path: "nginx.service" ends up as
    // ".../unit/nginx_2eservice". sd-bus allocates the string, so it is copied and freed here.
    if (int r = sd_bus_path_encode(kUnitPrefix, UnitName(unit).c_str(), &encoded); r < 0) {
      return Fail(BusError(r, nullptr));
    }
    std::string path(encoded);
    free(encoded);
    // The closure can outlive this call, so the path is captured by value. iface and name are
    // captured as bare pointers and must therefore be literals or constants.
    return WithReconnect<Property>([path, iface, name](BusThread& bus, uint64_t usec) {
      return bus.GetProperty(usec, path, iface, name);
    });
  }

  Result<std::string> ServiceResult(const std::string& unit) {
    auto v = ReadProperty(unit, kServiceIface, "Result");
    if (!v) return Fail(v.error());
    return v->type == 's' ? v->text : std::string();
  }

  Status ResetFailed(const std::string& unit) {
    const std::string name = UnitName(unit);
    auto r = WithReconnect<std::string>([name](BusThread& bus, uint64_t usec) {
      return bus.CallManager(usec, "ResetFailedUnit", name, nullptr);
    });
    if (!r) return Fail(r.error());
    return {};
  }

  // True only when the unit did hit its start limit and the reset succeeded, so that another try
  // has a chance. Both spellings of the result are accepted. The caller sees to it that this
  // happens once per job.
  bool RecoverStartLimit(std::string_view job, const std::string& unit) {
    if (job != "start" && job != "restart") return false;
    auto result = ServiceResult(unit);
    if (!result || (*result != "start-limit-hit" && *result != "start-limit")) return false;
    if (auto st = ResetFailed(unit); !st) {
      LogWarning("supervisor: reset-failed {} failed: {}", unit, st.error());
      return false;
    }
    LogWarning("supervisor: {} unit {} tripped start limit; reset-failed, retrying", job, unit);
    return true;
  }

  // Waits the pause between attempts; false when the deadline ended it first.
  bool Backoff(Deadline deadline) {
    // With a pause of 3 s and 2 s left, it sleeps those 2 s and returns false, so no attempt is
    // started with no time to finish.
    const auto until = Clock::now() + options_.retry_pause;
    if (until > deadline) {
      std::this_thread::sleep_until(deadline);
      return false;
    }
    std::this_thread::sleep_until(until);
    return true;
  }

  // Builds texts such as: restart unit nginx timed out after 2 attempts (last result "canceled"):
  // context deadline exceeded. The deadline error is wrapped as the cause.
  static Error TimeoutErr(std::string_view job, const std::string& unit, int attempt,
                          const std::string& last) {
    if (!last.empty()) {
      return Error::WrapText(
          fmt::format("{} unit {} timed out after {} attempts (last result {}): {}", job, unit,
                      attempt, base::GoQuote(last), DeadlineError().text()),
          DeadlineError());
    }
    return Error::WrapText(fmt::format("{} unit {} timed out after {} attempts: {}", job, unit,
                                       attempt, DeadlineError().text()),
                           DeadlineError());
  }

  // Each turn queues the job and waits for its result. It ends on "done", on a final failure or at
  // the deadline; the retry branches all require an attempt to be left, so the loop cannot go on
  // past the third.
  Status WaitJob(Deadline deadline, std::string_view job, const char* method,
                 const std::string& unit) {
    const std::string name = UnitName(unit);
    bool start_limit_tried = false;
    std::string last;
    for (int attempt = 1;; ++attempt) {
      const bool more = attempt < kMaxAttempts;
      BusThread* bus = Bus();
      if (bus == nullptr) return Fail(kClosedText);
      // A new slot for each attempt, so a late result of an earlier job cannot be taken for this
      // one's. The closure shares it, as it may run on after the caller has left.
      auto slot = std::make_shared<JobSlot>();
      auto queued = bus->Run<std::string>(deadline, [bus, method, name, slot](uint64_t usec) {
        return bus->CallManager(usec, method, name, slot);
      });
      if (!queued.value) {
        if (queued.conn_lost && more) {
          if (auto st = bus->Reconnect(queued.generation, deadline); !st) return st;
          if (!Backoff(deadline)) return Fail(TimeoutErr(job, unit, attempt, last));
          continue;
        }
        // The manager refused the job itself. That is final unless the unit's start limit was the
        // cause, which is reset once before trying again.
        if (!start_limit_tried && more && Clock::now() < deadline && RecoverStartLimit(job, unit)) {
          if (!Backoff(deadline)) return Fail(TimeoutErr(job, unit, attempt, "start-limit-hit"));
          start_limit_tried = true;
          last = "start-limit-hit";
          continue;
        }
        return Fail(queued.value.error());
      }
      std::string result;
      {
        std::unique_lock lock(slot->mu);
        if (!slot->cv.wait_until(lock, deadline, [&] { return slot->result.has_value(); })) {
          lock.unlock();
          // A lost connection cannot bring the result signal, so the wait ran to its end. This
          // operation still fails, but the repair is started for the next one, without waiting for
          // it.
          if (!bus->Connected()) bus->RepairIfLost();
          return Fail(TimeoutErr(job, unit, attempt, last));
        }
        result = *slot->result;
      }
      // Kept across attempts, so a timeout in a later one can still tell how the previous job
      // ended.
      last = result;
      if (result == "done") return {};
      // Results that come from the job's fate in the queue or its time limit and may differ next
      // time. Others, such as "dependency", end the operation at the first attempt.
      const bool transient = result == "canceled" || result == "invalid" || result == "collected" ||
                             result == "timeout";
      if (transient && more && Clock::now() < deadline) {
        LogDebug("supervisor: {} unit {} transient result ({}), retrying", job, unit, result);
        if (!Backoff(deadline)) return Fail(TimeoutErr(job, unit, attempt, last));
        continue;
      }
      // A plain "failed" is final: a service that fails by itself is not started again. Only a
      // start limit that could be reset earns another attempt.
      if (result == "failed" && !start_limit_tried && more && Clock::now() < deadline &&
          RecoverStartLimit(job, unit)) {
        start_limit_tried = true;
        if (!Backoff(deadline)) return Fail(TimeoutErr(job, unit, attempt, last));
        continue;
      }
      return Failf("{} unit {} (after {} attempts): {}", job, unit, attempt, result);
    }
  }

  const DBusSystemdOptions options_;
  // Set by Open when the host was not booted with systemd and read without the lock by the
  // operations, hence atomic.
  std::atomic<bool> disabled_{false};
  // Guards the pointer bus_ only; BusThread does its own locking.
  std::mutex mu_;
  std::unique_ptr<BusThread> bus_;
};

}  // namespace

// The manager returned is not connected yet. Until Open succeeds, jobs and MainPID fail with the
// closed text, while Exists and IsActive answer false.
std::shared_ptr<SystemdManager> NewDBusSystemd(DBusSystemdOptions options) {
  return std::make_shared<DBusSystemd>(std::move(options));
}

}  // namespace vigil::supervisor
