#include "internal/uam/server.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "internal/logging/logging.h"
#include "internal/paths/paths.h"
#include "internal/stat/stat.h"
#include "internal/uam/api.h"
#include "internal/uam/counter_cache.h"
#include "internal/uam/match.h"
#include "internal/uam/validate.h"
#include "pkg/base/file.h"
#include "pkg/base/lock_file.h"
#include "pkg/base/path.h"
#include "pkg/base/published.h"
#include "pkg/base/text.h"

namespace vigil::uam {

namespace {

constexpr std::chrono::hours kPruneEvery{24};
constexpr int kListenBacklog = 4096;
// Connections served at once. Clients beyond it wait in the listen backlog until one closes; the
// HTTP server's own limit lies well above, because this version of it stops serving altogether
// once it has refused a connection at its limit.
constexpr int kMaxConnections = 1024;
constexpr unsigned kServerConnectionLimit = 2 * kMaxConnections;

// Per-request state, made when the request line arrives and freed when the request ends.
struct RequestState {
  std::string target;
  std::string body;
  bool headers_seen = false;
  bool answered = false;  // a response was queued
};

// Removes a file or an empty directory; a missing one is fine.
Status RemoveStale(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  if (errno != ENOTDIR) err = errno;
  if (err == ENOENT) return {};
  return std::unexpected(Error::Path("remove", path, err));
}

// A listening Unix socket whose file already has its mode before it accepts anything.
Result<int> ListenUnixSecure(const std::string& path, mode_t mode) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(Error::Wrap("create socket", Error::FromErrno(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    ::close(fd);
    return std::unexpected(Error::Wrap("bind socket", Error::FromErrno(EINVAL)));
  }
  path.copy(addr.sun_path, path.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(Error::Wrap("bind socket", Error::FromErrno(err)));
  }
  if (::chmod(path.c_str(), mode) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(Error::Wrap("chmod socket", Error::Path("chmod", path, err)));
  }
  if (::listen(fd, kListenBacklog) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(Error::Wrap("listen socket", Error::FromErrno(err)));
  }
  return fd;
}

// Runs a callback body for the HTTP server, which is C: no exception may unwind into it. One
// that escapes is logged and `fallback` answered.
template <class R, class F>
R Guarded(R fallback, F&& body) noexcept {
  try {
    try {
      return body();
    } catch (const std::exception& e) {
      logging::LogError("uam: http: request handler failed: {}", e.what());
    } catch (...) {
      logging::LogError("uam: http: request handler failed: {}", "unknown exception");
    }
  } catch (...) {
    // Not even the log line could be written.
  }
  return fallback;
}

MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  return Guarded(MHD_NO, [&] {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
    headers->emplace_back(key != nullptr ? key : "", value != nullptr ? value : "");
    return MHD_YES;
  });
}

void MhdLog(void*, const char* fmt, va_list ap) {
  if (!logging::Enabled(logging::Level::kDebug)) return;
  char buf[512];
  std::vsnprintf(buf, sizeof(buf), fmt, ap);
  Guarded(0, [&] {
    std::string_view text(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    logging::LogDebug("uam: http: {}", text);
    return 0;
  });
}

// The store as the API writes it: every change that matching sees (rules, the switch) is
// followed, under one lock, by a rebuild of the request gate's snapshot, so that the next request
// sees it and snapshots never miss a change made before them.
class RebuildingStore final : public Store {
 public:
  RebuildingStore(Store& inner, std::function<void()> rebuild)
      : inner_(inner), rebuild_(std::move(rebuild)) {}

  Status Close() override { return inner_.Close(); }
  Result<std::vector<Counter>> CountersRules(const RuleFilter& filter,
                                             std::chrono::nanoseconds window) override {
    return inner_.CountersRules(filter, window);
  }
  Result<int64_t> CreateRule(const Rule& rule) override {
    return Changing([&] { return inner_.CreateRule(rule); });
  }
  Status DeleteRule(int64_t id) override {
    return Changing([&] { return inner_.DeleteRule(id); });
  }
  Status FlushCounters(const HitCounts& counts) override { return inner_.FlushCounters(counts); }
  Result<std::optional<Rule>> GetRule(int64_t id) override { return inner_.GetRule(id); }
  Result<std::vector<Rule>> ListRules(const RuleFilter& filter) override {
    return inner_.ListRules(filter);
  }
  Status PruneCounters() override { return inner_.PruneCounters(); }
  Status SetSettings(const uam::Settings& settings) override {
    return Changing([&] { return inner_.SetSettings(settings); });
  }
  Status SetVisibility(const uam::Visibility& visibility) override {
    return inner_.SetVisibility(visibility);
  }
  Result<uam::Settings> Settings() override { return inner_.Settings(); }
  Status UpdateRule(const Rule& rule) override {
    return Changing([&] { return inner_.UpdateRule(rule); });
  }
  Result<uam::Visibility> Visibility() override { return inner_.Visibility(); }

 private:
  template <class F>
  std::invoke_result_t<F> Changing(F&& write) {
    std::lock_guard lock(mu_);
    auto r = write();
    if (r) rebuild_();
    return r;
  }

  Store& inner_;
  std::function<void()> rebuild_;
  std::mutex mu_;
};

class UamServer final : public Server {
 public:
  UamServer(std::string socket_path, std::string data_dir, ServerOptions options)
      : socket_path_(std::move(socket_path)),
        data_dir_(std::move(data_dir)),
        options_(std::move(options)) {}

  ~UamServer() override {
    if (store_ && !stopped_) Stop();
  }

  Status Start() override {
    std::lock_guard life(life_mu_);
    auto opened =
        options_.open_store ? options_.open_store(data_dir_) : OpenStore(data_dir_, options_.store);
    if (!opened) return std::unexpected(opened.error());
    store_ = std::move(*opened);
    // The request gate answers from memory: the store is read here and after each change.
    Rebuild();
    writes_ = std::make_unique<RebuildingStore>(*store_, [this] { Rebuild(); });

    auto abandon = [this](Error e) -> Status {
      snap_.Store(nullptr);
      (void)store_->Close();
      store_closed_ = true;
      return std::unexpected(std::move(e));
    };
    if (auto st = RemoveStale(socket_path_); !st) {
      return abandon(Error::Wrap(fmt::format("uam: failed to remove stale socket {}", socket_path_),
                                 st.error()));
    }
    if (auto st = base::MkdirAll(base::DirOf(socket_path_)); !st) {
      return abandon(Error::Wrap("uam: failed to create socket dir", st.error()));
    }
    const std::string listen_context =
        fmt::format("uam: failed to create listening socket on {}", socket_path_);
    auto fd = ListenUnixSecure(socket_path_, 0600);
    if (!fd) return abandon(Error::Wrap(listen_context, fd.error()));

    // The HTTP server gets no listening socket: connections are accepted here, so that a
    // failing accept (out of descriptors) backs off instead of spinning, and so that no more
    // than kMaxConnections are open at once. One event-driven thread serves them all; a client
    // that sends nothing for the idle timeout is dropped, so silent connections cannot hold
    // the service.
    api_ = std::make_unique<Api>(*writes_, *this);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    slot_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ >= 0 && slot_fd_ >= 0) {
      const auto idle = static_cast<unsigned>(std::max<int64_t>(1, options_.idle_timeout.count()));
      mhd_ = MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC |
                                  MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ERROR_LOG,
                              0, nullptr, nullptr, &UamServer::Access, this,
                              // The logger must come first to catch every message.
                              MHD_OPTION_EXTERNAL_LOGGER, &MhdLog, this,
                              MHD_OPTION_CONNECTION_TIMEOUT, idle, MHD_OPTION_CONNECTION_LIMIT,
                              kServerConnectionLimit, MHD_OPTION_NOTIFY_CONNECTION,
                              &UamServer::ConnectionChanged, this, MHD_OPTION_URI_LOG_CALLBACK,
                              &UamServer::RequestStarted, this, MHD_OPTION_NOTIFY_COMPLETED,
                              &UamServer::RequestDone, this, MHD_OPTION_END);
    }
    if (mhd_ == nullptr) {
      const int err = stop_fd_ < 0 || slot_fd_ < 0 ? errno : 0;
      if (stop_fd_ >= 0) ::close(stop_fd_);
      if (slot_fd_ >= 0) ::close(slot_fd_);
      stop_fd_ = -1;
      slot_fd_ = -1;
      ::close(*fd);
      ::unlink(socket_path_.c_str());
      api_.reset();
      return abandon(Error::Wrap(
          listen_context,
          Error::Wrap("wrap listener",
                      err != 0 ? Error::FromErrno(err) : Error("the HTTP server did not start"))));
    }
    listen_fd_ = *fd;
    listening_ = true;
    bound_ = base::IdentityOf(socket_path_);
    accept_thread_ =
        std::thread([this] { logging::RunWithPanicHandler([this] { AcceptLoop(); }); });

    if (auto s = store_->Settings(); !s) {
      logging::LogWarning("uam: read settings for heartbeat: {}", s.error());
    } else {
      stat::SetUamEnabled(s->Enabled.value_or(false));
    }

    std::chrono::nanoseconds flush_every = options_.flush_every;
    if (flush_every.count() <= 0) flush_every = FlushPeriod(std::getenv("KVZ_UAM_FLUSH_PERIOD"));
    counters_ = std::make_unique<CounterCache>(*store_, flush_every, kPruneEvery,
                                               options_.after_first_prune);
    counters_->Start();
    logging::LogDebug("uam: server started on {}", socket_path_);
    return {};
  }

  void Stop() override {
    std::lock_guard life(life_mu_);
    if (stopped_) return;
    if (mhd_ != nullptr) {
      // Stop accepting, let open requests finish, then close whatever is left.
      const uint64_t one = 1;
      (void)!::write(stop_fd_, &one, sizeof(one));
      accept_thread_.join();
      ::close(listen_fd_);
      listen_fd_ = -1;
      std::unique_lock lock(flight_mu_);
      if (!flight_cv_.wait_for(lock, options_.shutdown_grace, [this] { return in_flight_ == 0; })) {
        logging::LogWarning("uam: graceful shutdown timed out, forcing close: {}",
                            "context deadline exceeded");
      }
      lock.unlock();
      MHD_stop_daemon(mhd_);
      mhd_ = nullptr;
      ::close(stop_fd_);
      ::close(slot_fd_);
      stop_fd_ = -1;
      slot_fd_ = -1;
    }
    if (listening_) {
      // Only the file this server bound: one bound since by another process stays its own.
      if (bound_) base::RemoveIfStill(socket_path_, *bound_);
      listening_ = false;
    }
    snap_.Store(nullptr);
    if (counters_) counters_->Stop();
    if (store_ && !store_closed_) {
      if (auto st = store_->Close(); !st) {
        logging::LogWarning("uam: failed to close store: {}", st.error());
      }
      store_closed_ = true;
    }
    stopped_ = true;
    logging::LogInfo("uam: server stopped");
  }

  bool IsEnabled() override { return Enabled(snap_.Load()); }

  MatchResult MatchRequest(std::string_view host, const std::vector<std::string>& uris) override {
    const Snapshot* snap = snap_.Load();
    if (snap == nullptr) return {};
    return MatchRules(*snap, host, uris);
  }

  void RecordHit(int64_t rule_id) override {
    if (counters_) counters_->Hit(rule_id);
  }

 private:
  // Publishes a snapshot of the store for the request gate; on a failure the previous one stays.
  void Rebuild() {
    auto snap = BuildSnapshot(*store_);
    if (!snap) {
      logging::LogError("uam: read the rules for matching: {}; the previous ones stay in force",
                        snap.error());
      return;
    }
    snap_.Store(std::move(*snap));
  }

  void AcceptLoop() {
    constexpr std::chrono::milliseconds kFirstBackoff{5};
    constexpr std::chrono::milliseconds kMaxBackoff{1000};
    auto backoff = kFirstBackoff;
    for (;;) {
      const bool room = open_.load() < kMaxConnections;
      // At the limit only a closing connection (or a stop) wakes the loop; the listen socket is
      // left alone, so new clients wait in its backlog.
      pollfd fds[3] = {
          {stop_fd_, POLLIN, 0}, {slot_fd_, POLLIN, 0}, {room ? listen_fd_ : -1, POLLIN, 0}};
      const int ready = ::poll(fds, 3, room ? -1 : 1000);
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        uint64_t n = 0;
        (void)!::read(slot_fd_, &n, sizeof(n));
      }
      if (!room) {
        // A second held at the limit without any connection closing: count afresh from the
        // server, so that a connection it dropped without telling cannot shrink the service.
        if (ready == 0) open_.store(static_cast<int>(CurrentConnections()));
        continue;
      }
      if (ready > 0 && fds[2].revents == 0) continue;
      sockaddr_un addr{};
      socklen_t len = sizeof(addr);
      const int c = ready < 0 ? -1
                              : ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len,
                                          SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        const int err = errno;
        if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
        logging::LogError("uam: http: accept error: {}; retrying in {}",
                          Error::Op(ready < 0 ? "poll" : "accept", err),
                          base::FormatDuration(backoff));
        // Wait before the next try, but wake at once for a stop.
        pollfd stop{stop_fd_, POLLIN, 0};
        if (::poll(&stop, 1, static_cast<int>(backoff.count())) > 0) return;
        backoff = std::min(backoff * 2, kMaxBackoff);
        continue;
      }
      backoff = kFirstBackoff;
      // The HTTP server owns the connection from here on, and closes it even when it refuses
      // it; it tells of its end through ConnectionChanged.
      open_.fetch_add(1);
      if (MHD_add_connection(mhd_, c, reinterpret_cast<const sockaddr*>(&addr), len) != MHD_YES) {
        open_.fetch_sub(1);
      }
    }
  }

  unsigned CurrentConnections() const {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(mhd_, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    return info != nullptr ? info->num_connections : 0;
  }

  static void ConnectionChanged(void* cls, MHD_Connection*, void**,
                                MHD_ConnectionNotificationCode code) {
    if (code != MHD_CONNECTION_NOTIFY_CLOSED) return;
    auto* self = static_cast<UamServer*>(cls);
    self->open_.fetch_sub(1);
    const uint64_t one = 1;
    (void)!::write(self->slot_fd_, &one, sizeof(one));
  }

  static void* RequestStarted(void* cls, const char* uri, MHD_Connection*) {
    auto* self = static_cast<UamServer*>(cls);
    return Guarded<void*>(nullptr, [&]() -> void* {
      auto state = std::make_unique<RequestState>();
      state->target = uri != nullptr ? uri : "";
      std::lock_guard lock(self->flight_mu_);
      ++self->in_flight_;
      return state.release();
    });
  }

  static void RequestDone(void* cls, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    auto* self = static_cast<UamServer*>(cls);
    auto* state = static_cast<RequestState*>(*con_cls);
    if (state == nullptr) return;
    delete state;
    *con_cls = nullptr;
    Guarded(0, [&] {
      std::lock_guard lock(self->flight_mu_);
      --self->in_flight_;
      return 0;
    });
    self->flight_cv_.notify_all();
  }

  static MHD_Result Access(void* cls, MHD_Connection* conn, const char*, const char* method,
                           const char*, const char* upload_data, size_t* upload_data_size,
                           void** con_cls) noexcept {
    auto* self = static_cast<UamServer*>(cls);
    auto* state = static_cast<RequestState*>(*con_cls);
    if (state == nullptr) return MHD_NO;
    if (!state->headers_seen) {
      state->headers_seen = true;
      return MHD_YES;
    }
    if (*upload_data_size != 0) {
      // Only the first MiB is kept; the rest is read and dropped.
      return Guarded(MHD_NO, [&] {
        const size_t room = kMaxBodyBytes - std::min(kMaxBodyBytes, state->body.size());
        state->body.append(upload_data, std::min(room, *upload_data_size));
        *upload_data_size = 0;
        return MHD_YES;
      });
    }
    // A failing handler still gets its client an answer.
    const MHD_Result rc = Guarded(MHD_NO, [&] { return self->Respond(conn, method, *state); });
    if (rc == MHD_YES || state->answered) return rc;
    state->answered = true;
    return QueueInternalError(conn);
  }

  // The answer to a request whose handler failed, made of constants only: the failure may have
  // been a lack of memory, and nothing here may throw into the HTTP server.
  static MHD_Result QueueInternalError(MHD_Connection* conn) noexcept {
    static constexpr std::string_view kBody =
        "{\"code\":\"internal\",\"message\":\"internal error\"}\n";
    MHD_Response* resp = MHD_create_response_from_buffer(
        kBody.size(), const_cast<char*>(kBody.data()), MHD_RESPMEM_PERSISTENT);
    if (resp == nullptr) return MHD_NO;
    MHD_add_response_header(resp, "Content-Type", "application/json");
    const MHD_Result rc = MHD_queue_response(conn, 500, resp);
    MHD_destroy_response(resp);
    return rc;
  }

  static MHD_Result Queue(MHD_Connection* conn, int status, std::string_view body,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
    MHD_Response* resp = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (resp == nullptr) return MHD_NO;
    for (const auto& [k, v] : headers) MHD_add_response_header(resp, k.c_str(), v.c_str());
    const MHD_Result rc = MHD_queue_response(conn, static_cast<unsigned>(status), resp);
    MHD_destroy_response(resp);
    return rc;
  }

  MHD_Result Respond(MHD_Connection* conn, const char* method, RequestState& state) {
    ApiRequest req;
    req.method = method != nullptr ? method : "";
    req.target = std::move(state.target);
    req.body = std::move(state.body);
    MHD_get_connection_values(conn, MHD_HEADER_KIND, &CollectHeader, &req.headers);
    if (logging::Enabled(logging::Level::kTrace)) {
      logging::LogTrace("uam: {} {} caller={} domainOwned={}", req.method, req.target,
                        base::GoQuote(req.Header("X-Kelvar-Caller")),
                        base::GoQuote(req.Header("X-Kelvar-Domain-Owned")));
    }
    const ApiResponse r = api_->Handle(req);
    state.answered = true;
    return Queue(conn, r.status, r.body, r.headers);
  }

  const std::string socket_path_;
  const std::string data_dir_;
  const ServerOptions options_;

  std::mutex life_mu_;  // Start and Stop
  // Set by Start before any request thread can see the service and closed, not freed, by Stop,
  // so that a late caller gets an error instead of a dangling store.
  std::unique_ptr<Store> store_;
  bool store_closed_ = false;
  bool stopped_ = false;
  std::unique_ptr<RebuildingStore> writes_;  // the store as the API sees it
  std::unique_ptr<Api> api_;
  std::unique_ptr<CounterCache> counters_;
  // What the request gate answers from; null before Start and after Stop. Request threads read
  // it through a per-thread copy of the reference: they never contend.
  base::Published<Snapshot> snap_;
  MHD_Daemon* mhd_ = nullptr;
  int listen_fd_ = -1;
  int stop_fd_ = -1;          // wakes the accept loop for a stop
  int slot_fd_ = -1;          // wakes it when a connection closed
  std::atomic<int> open_{0};  // connections handed to the HTTP server and not yet closed
  std::thread accept_thread_;
  bool listening_ = false;
  std::optional<base::FileIdentity> bound_;  // the socket file as bound

  std::mutex flight_mu_;
  std::condition_variable flight_cv_;
  int in_flight_ = 0;
};

}  // namespace

std::shared_ptr<Server> NewWithOptions(std::string socket_path, std::string data_dir,
                                       ServerOptions options) {
  return std::make_shared<UamServer>(std::move(socket_path), std::move(data_dir),
                                     std::move(options));
}

std::shared_ptr<Server> New(std::string socket_path, std::string data_dir) {
  return NewWithOptions(std::move(socket_path), std::move(data_dir), {});
}

std::shared_ptr<Server> NewServer() {
  return New(paths::Fixed(paths::kUamSocket), paths::Fixed(paths::kDataDir));
}

}  // namespace vigil::uam
