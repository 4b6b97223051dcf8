#include <dirent.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>

#include "internal/logging/logging.h"
#include "internal/logging/sampler.h"
#include "internal/msgmodsec/kvzvigild.h"
#include "internal/msgmodsec/message.h"
#include "internal/pipeline/pipeline.h"
#include "internal/protocol/frames.h"
#include "internal/server/event_loop.h"
#include "internal/server/listeners.h"
#include "internal/server/server.h"
#include "internal/server/worker_pool.h"
#include "internal/stat/stat.h"
#include "pkg/ipaddr/ipaddr.h"

namespace vigil::server {

namespace {

using msgmodsec::Action;
using msgmodsec::Response;
using Clock = std::chrono::steady_clock;
using protocol::FrameReader;

// Payload bytes one connection may take per readiness event, so that a peer sending a huge frame
// does not hold up the others.
constexpr size_t kReadBudget = 1 << 20;
// Connections accepted per readiness event of a listener.
constexpr int kAcceptBatch = 64;
// Threads of the IP-category socket: its lookups may wait on the kernel, and they must never
// keep the WAF socket's requests from being judged.
constexpr size_t kListWorkers = 2;
// Back-off of a listener after a failed accept or registration: doubles up to the maximum and
// starts again after an accepted connection.
constexpr std::chrono::milliseconds kFirstBackoff{5};
constexpr std::chrono::milliseconds kMaxBackoff{1000};

// How many of the WAF threads one client address may hold at once. With four threads or more
// one stays free for the other addresses, so that however costly one address's requests are,
// another's is judged at once; fewer threads are all needed for the throughput of one busy
// address (a proxy in front of the web server makes every request one address).
size_t ThreadsPerAddress(size_t threads) { return threads >= 4 ? threads - 1 : threads; }

// The flow of a request in the WAF pool: the client address the web server saw on its
// connection (a header such as X-Forwarded-For would let a client pick as many as it likes).
// An IPv6 client counts by its /64, the block one subscriber gets; IPv4 (also IPv4-mapped IPv6)
// by its address, whose mapped form's low half no /64 of a real client shares.
WorkerPool::Flow ClientFlow(std::string_view address) {
  auto parsed = ipaddr::ParseIpText(address, true);
  if (!parsed) return 0;
  const auto& b = parsed->addr.bytes;
  const size_t from = parsed->addr.Is4() ? 8 : 0;
  uint64_t flow = 0;
  for (size_t i = from; i < from + 8; ++i) flow = (flow << 8) | b[i];
  return flow;
}

// The link of `e`'s chain that says why a request is no longer awaited.
const Error& Abandonment(const Error& e) {
  for (const Error* link = &e; link != nullptr; link = link->cause()) {
    if (HasKind(link->kinds(), ErrorKind::kAbandoned)) return *link;
  }
  return e;
}

// Counts running tasks and lets one wait until none is left.
class WaitGroup {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ == 0; });
  }
  // False when the time ran out first.
  bool WaitFor(Clock::duration limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
};

// Errors any local peer can cause at will (bad frames, idle connections, peers that leave) are
// sampled as the remote reporter samples ERRORs, but per message text: the 1st, the 2nd, then
// one in a hundred within ten minutes. A flood of bad connections cannot flood the log, and one
// flood does not hide a different failure.
logging::Sampler g_conn_sampler;

template <typename... Args>
void LogConn(logging::Level level, fmt::format_string<Args...> f, Args&&... args) {
  if (!logging::Enabled(level)) return;
  const std::string text = fmt::format(f, std::forward<Args>(args)...);
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  if (!g_conn_sampler.ShouldLog(false, text, now)) return;
  const fmt::string_view fs = f;
  logging::detail::Write(level, std::string_view(fs.data(), fs.size()), text);
}

size_t RunningTasks() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// Every connection that waits costs a descriptor: the soft limit (often 1024) goes up to the hard
// one, so that many idle connections cannot keep a web server's request from being accepted.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const rlim_t before = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) == 0) {
    logging::LogDebug("open descriptor limit raised from {} to {}", before, lim.rlim_cur);
  }
}

modsecurity::Peer PeerOf(int fd) {
  modsecurity::Peer peer;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    peer.known = true;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    peer.pid = cred.pid;
  }
  return peer;
}

// The peer's supplementary groups, for opening a body file as the peer would.
std::vector<gid_t> PeerGroups(int fd) {
  std::vector<gid_t> groups(16);
  for (int i = 0; i < 4; ++i) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) break;
    groups.resize(len / sizeof(gid_t) + 1);
  }
  return {};
}

class RequestServer;

// Notes the loop thread receives about a connection.
enum Note : uint32_t {
  kWaitLog = 1,    // the answer is out: wait for the web server's log phase
  kWaitWrite = 2,  // the peer does not take the answer yet: finish the write when it does
};

// What a connection's worker task is to do next.
enum class Step : uint8_t { kRequestFrame, kLogFrame, kWriteDone };

// One accepted connection and its exchange. The server's active-connection table keeps it
// alive; at any time either the loop thread (while it waits for the socket) or one worker owns
// its state, and ownership passes with a note or a submitted task.
struct Conn final : EventLoop::Watch, modsecurity::Awaited {
  Conn(RequestServer* s, int fd_in, bool waf_in) : server(s), fd(fd_in), waf(waf_in) {}
  ~Conn() override { (void)Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Closes the socket once; the failure, if any, for the caller to log.
  std::optional<Error> Close() {
    if (fd < 0) return std::nullopt;
    const int rc = close(fd);
    fd = -1;
    if (rc != 0 && errno != EINTR) return Error::Op("close", errno);
    return std::nullopt;
  }

  void OnReady(uint32_t events) override;
  void OnExpired() override;
  void OnPosted(uint32_t note) override;

  // The connector gives up at its deadline and then closes the connection, or closes it sooner
  // when its own client leaves. Asked by the worker that owns the exchange.
  std::optional<Error> Abandoned() const override {
    if (Clock::now() >= answer_by) {
      return Error("the web server's deadline passed", ErrorKind::kAbandoned);
    }
    pollfd p{fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      return Error("the web server closed the connection", ErrorKind::kAbandoned);
    }
    return std::nullopt;
  }

  RequestServer* const server;
  int fd;
  const bool waf;
  modsecurity::Peer peer;
  std::atomic<bool> active{false};
  // Links of the loop's list of connections it waits for (loop thread only).
  Conn* prev_waiting = nullptr;
  Conn* next_waiting = nullptr;
  bool waiting = false;

  FrameReader reader;
  bool reading_log = false;  // the frame being read is the log phase's
  Clock::time_point started;
  Clock::time_point answer_by;      // the connector's deadline, once its request is read
  WorkerPool::Flow flow = 0;        // the client address, once the request frame is read
  Step next = Step::kRequestFrame;  // for the worker task

  Step ReadStep() const { return reading_log ? Step::kLogFrame : Step::kRequestFrame; }

  // The write under way.
  enum class WriteKind : uint8_t { kAnswer, kFallback, kList };
  WriteKind write_kind = WriteKind::kAnswer;
  std::string out;
  size_t out_done = 0;
  std::optional<Error> write_error;

  // The WAF exchange.
  bool answered = false;
  bool then_log = false;
  bool in_request_phase = false;
  std::string answered_id;
  std::unique_ptr<modsecurity::Transaction> tx;
};

// Waits on the listeners for the server (loop thread).
struct ListenWatch final : EventLoop::Watch {
  ListenWatch(RequestServer* s, bool waf_in) : server(s), waf(waf_in) {}
  void OnReady(uint32_t events) override;
  void OnExpired() override;
  void OnPosted(uint32_t note) override;
  RequestServer* const server;
  const bool waf;
  int fd = -1;
  std::chrono::milliseconds backoff = kFirstBackoff;
};

class RequestServer final : public Server {
 public:
  RequestServer(const Config& config, std::shared_ptr<verdict::Service> verdict,
                std::shared_ptr<modsecurity::RulesChecker> rules,
                std::shared_ptr<yamlrules::Engine> yaml, std::shared_ptr<l7prot::Limiter> limiter,
                std::shared_ptr<uam::Server> uam, std::shared_ptr<splash::Component> challenge,
                const Tuning& tuning)
      : config_(config),
        tuning_(tuning),
        verdict_(verdict),
        rules_(rules),
        pipeline_({config.TessarkMode, config.EdgeveilEnabled, config.SkipUnknownPorts},
                  {std::move(verdict), std::move(rules), std::move(yaml), std::move(limiter),
                   std::move(uam), std::move(challenge)}),
        waf_listen_(this, true),
        list_listen_(this, false) {}

  ~RequestServer() override {
    if (started_ && !stopped_) Stop();
  }

  Status Start() override;
  void Stop() override;

  // Loop thread.
  void OnListenerReady(ListenWatch& l);
  void OnListenerBackoffOver(ListenWatch& l);
  void OnListenerNote(ListenWatch& l, uint32_t note);
  void OnConnReady(Conn& c, uint32_t events);
  void OnConnExpired(Conn& c);
  void OnConnNote(Conn& c, uint32_t note);

 private:
  // Loop notes of the listeners.
  enum ListenerNote : uint32_t { kStartAccepting = 1, kStopAccepting = 2, kCancelAll = 3 };

  void Accept(ListenWatch& l, int fd);
  // Watches a listener for connections; a registration that fails is logged and retried after
  // the back-off, so that a listener never stops accepting in silence.
  void WatchListener(ListenWatch& l);
  void PauseListener(ListenWatch& l);
  void WaitFor(Conn& c, uint32_t events, bool with_deadline);
  void StopWaiting(Conn& c);
  void Dispatch(Conn& c, Step step);
  void RunStep(Conn& c);

  void Track(const std::shared_ptr<Conn>& conn);
  void Untrack(Conn& conn);
  bool NoActiveConnections();
  void LeaveRequestPhase(Conn& c);

  // One WAF exchange, in the steps between its waits (worker threads).
  void OnRequestFrame(Conn& c);
  void OnLogFrame(Conn& c);
  void OnWriteDone(Conn& c);
  // Writes a frame: at once when the socket takes it, else through the loop.
  void StartWrite(Conn& c, Conn::WriteKind kind, std::string frame);
  // Sends an answer of the exchange.
  void Send(Conn& c, const Response& response);
  // The exchange's way out: transaction, fallback, statistics, close.
  void Finish(Conn& c);
  void CloseWaf(Conn& c);

  // The request frame decoded and judged; none when the exchange ends unanswered.
  std::optional<pipeline::Answer> Decide(Conn& c);
  // The log frame decoded and audited.
  Status LogPhase(Conn& c);

  // One IP-category exchange.
  void OnListFrame(Conn& c);
  void CloseList(Conn& c);

  const Config config_;
  const Tuning tuning_;
  std::shared_ptr<verdict::Service> verdict_;
  std::shared_ptr<modsecurity::RulesChecker> rules_;
  pipeline::Pipeline pipeline_;

  std::shared_ptr<Listener> waf_listener_;
  std::shared_ptr<Listener> list_listener_;
  ListenWatch waf_listen_;
  ListenWatch list_listen_;

  EventLoop loop_;
  WorkerPool waf_pool_;
  WorkerPool list_pool_;

  // Connections the loop waits for (loop thread only): cancelled together on Stop.
  Conn* waiting_ = nullptr;
  bool accepting_ = false;  // loop thread only

  std::atomic<bool> in_shutdown_{false};
  std::atomic<bool> cancelled_{false};
  bool started_ = false;
  bool stopped_ = false;

  WaitGroup connection_tasks_;
  // Exchanges not yet judged (reading or evaluating their request): a stop lets them finish.
  WaitGroup request_phases_;
  // Set once the loop no longer accepts.
  std::mutex accept_mu_;
  std::condition_variable accept_cv_;
  int accept_stopped_ = 0;

  std::mutex mu_;
  std::unordered_map<Conn*, std::shared_ptr<Conn>> active_;
};

// --- the loop's side -----------------------------------------------------------------------------

void Conn::OnReady(uint32_t events) { server->OnConnReady(*this, events); }
void Conn::OnExpired() { server->OnConnExpired(*this); }
void Conn::OnPosted(uint32_t note) { server->OnConnNote(*this, note); }
void ListenWatch::OnReady(uint32_t) { server->OnListenerReady(*this); }
void ListenWatch::OnExpired() { server->OnListenerBackoffOver(*this); }
void ListenWatch::OnPosted(uint32_t note) { server->OnListenerNote(*this, note); }

Status RequestServer::Start() {
  logging::LogTrace("number of running tasks: {}", RunningTasks());
  logging::LogDebug("Starting server with config {}", ConfigString(config_));
  RaiseDescriptorLimit();

  auto waf = AcquireListener(config_.SocketPath);
  if (!waf) return Fail(waf.error());
  auto list = AcquireListener(config_.IpListSockPath);
  if (!list) return Fail(list.error());
  KeepOnlyListeners({config_.SocketPath, config_.IpListSockPath});

  if (config_.TessarkMode) {
    if (auto st = rules_->Init(config_.PackageVersion); !st) {
      if (st.error().Is(ErrorKind::kIgnorableInit)) {
        logging::LogWarning("failed to initialize RulesChecker: {}, continue working without rules",
                            st.error());
      } else {
        return Fail(st.error().WithKind(ErrorKind::kExitGracefully));
      }
    }
  }

  in_shutdown_.store(false);
  cancelled_.store(false);
  const size_t workers = tuning_.workers > 0 ? tuning_.workers : UsableCores();
  if (!waf_pool_.Start(workers, "waf-worker", ThreadsPerAddress(workers)) ||
      !list_pool_.Start(kListWorkers, "list-worker")) {
    waf_pool_.Stop();
    list_pool_.Stop();
    return Fail(Error::Op("start worker threads", EAGAIN));
  }
  if (auto st = loop_.Start(); !st) {
    waf_pool_.Stop();
    list_pool_.Stop();
    return st;
  }
  waf_listener_ = std::move(*waf);
  list_listener_ = std::move(*list);
  waf_listen_.fd = waf_listener_->fd();
  list_listen_.fd = list_listener_->fd();
  started_ = true;
  loop_.Post(&waf_listen_, kStartAccepting);
  return {};
}

void RequestServer::OnListenerNote(ListenWatch&, uint32_t note) {
  switch (note) {
    case kStartAccepting:
      accepting_ = true;
      for (ListenWatch* l : {&waf_listen_, &list_listen_}) WatchListener(*l);
      break;
    case kStopAccepting:
      accepting_ = false;
      loop_.Remove(&waf_listen_);
      loop_.Remove(&list_listen_);
      logging::LogDebug("verdicts listener task cancelled");
      logging::LogDebug("lists listener task cancelled");
      {
        std::lock_guard lock(accept_mu_);
        accept_stopped_ = 1;
      }
      accept_cv_.notify_all();
      break;
    case kCancelAll:
      // Every pending read and write ends as cancelled.
      while (waiting_ != nullptr) {
        Conn& c = *waiting_;
        StopWaiting(c);
        if (!c.out.empty()) {
          c.write_error = protocol::CanceledError();
          Dispatch(c, Step::kWriteDone);
        } else {
          c.reader.Abort(protocol::CanceledError());
          Dispatch(c, c.ReadStep());
        }
      }
      break;
  }
}

void RequestServer::OnListenerReady(ListenWatch& l) {
  if (!accepting_) return;
  for (int i = 0; i < kAcceptBatch; ++i) {
    const int fault = tuning_.listener_fault ? tuning_.listener_fault("accept") : 0;
    const int fd = fault != 0 ? (errno = fault, -1)
                              : accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      l.backoff = kFirstBackoff;
      Accept(l, fd);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (in_shutdown_.load()) return;
    const Error e = Error::Op("accept", err);
    if (l.waf) {
      LogConn(logging::Level::kError, "failed to accept verdict connection: {}", e);
    } else {
      LogConn(logging::Level::kError, "failed to accept list connection: {}", e);
    }
    // Out of descriptors or memory: pause this listener instead of spinning.
    PauseListener(l);
    return;
  }
}

void RequestServer::OnListenerBackoffOver(ListenWatch& l) {
  if (accepting_) WatchListener(l);
}

void RequestServer::WatchListener(ListenWatch& l) {
  const int fault = tuning_.listener_fault ? tuning_.listener_fault("epoll_ctl") : 0;
  Status st =
      fault != 0 ? Fail(Error::Op("epoll_ctl", fault)) : loop_.Add(&l, l.fd, EPOLLIN, nullptr);
  if (st) return;
  const Error e = Error::Wrap("listener not watched, retrying", st.error());
  if (l.waf) {
    LogConn(logging::Level::kError, "failed to accept verdict connection: {}", e);
  } else {
    LogConn(logging::Level::kError, "failed to accept list connection: {}", e);
  }
  PauseListener(l);
}

void RequestServer::PauseListener(ListenWatch& l) {
  // The pause is a timer of the loop alone: it cannot fail the way a registration can.
  loop_.Remove(&l);
  loop_.After(&l, Clock::now() + l.backoff);
  l.backoff = std::min(l.backoff * 2, kMaxBackoff);
}

void RequestServer::Accept(ListenWatch& l, int fd) {
  std::shared_ptr<Conn> conn;
  try {
    conn = std::make_shared<Conn>(this, fd, l.waf);
  } catch (const std::bad_alloc&) {
    close(fd);
    return;
  }
  Conn& c = *conn;
  if (c.waf) {
    c.peer = PeerOf(fd);
    c.peer.awaited = &c;
  }
  c.started = Clock::now();
  c.reader.Reset(c.waf ? FrameReader::Kind::kWaf : FrameReader::Kind::kAgent);
  c.in_request_phase = true;
  request_phases_.Add();
  Track(conn);
  connection_tasks_.Add();
  if (tuning_.on_accept) tuning_.on_accept();
  // A module writes its request right after connecting: it is often there already.
  if (c.reader.Read(c.fd, kReadBudget) == FrameReader::Step::kMore) {
    WaitFor(c, EPOLLIN, true);
  } else {
    Dispatch(c, Step::kRequestFrame);
  }
}

void RequestServer::WaitFor(Conn& c, uint32_t events, bool with_deadline) {
  const auto deadline = Clock::now() + tuning_.read_deadline;
  if (auto st = loop_.Add(&c, c.fd, events, with_deadline ? &deadline : nullptr); !st) {
    // The socket cannot be watched: end the wait as a failed read or write.
    if (events == EPOLLOUT) {
      c.write_error = st.error();
      Dispatch(c, Step::kWriteDone);
    } else {
      c.reader.Abort(st.error());
      Dispatch(c, c.ReadStep());
    }
    return;
  }
  if (!c.waiting) {
    c.waiting = true;
    c.prev_waiting = nullptr;
    c.next_waiting = waiting_;
    if (waiting_ != nullptr) waiting_->prev_waiting = &c;
    waiting_ = &c;
  }
}

void RequestServer::StopWaiting(Conn& c) {
  loop_.Remove(&c);
  if (!c.waiting) return;
  c.waiting = false;
  if (c.prev_waiting != nullptr) {
    c.prev_waiting->next_waiting = c.next_waiting;
  } else {
    waiting_ = c.next_waiting;
  }
  if (c.next_waiting != nullptr) c.next_waiting->prev_waiting = c.prev_waiting;
  c.prev_waiting = c.next_waiting = nullptr;
}

void RequestServer::OnConnReady(Conn& c, uint32_t) {
  if (!c.out.empty()) {
    // Finishing a write the socket did not take at once.
    while (c.out_done < c.out.size()) {
      const ssize_t n = send(c.fd, c.out.data() + c.out_done, c.out.size() - c.out_done,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.out_done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      c.write_error = Error::FromErrno(n < 0 ? errno : EPIPE);
      break;
    }
    StopWaiting(c);
    Dispatch(c, Step::kWriteDone);
    return;
  }
  if (c.reader.Read(c.fd, kReadBudget) == FrameReader::Step::kMore) return;
  StopWaiting(c);
  Dispatch(c, c.ReadStep());
}

void RequestServer::OnConnExpired(Conn& c) {
  StopWaiting(c);
  c.reader.Abort(protocol::TimeoutError());
  Dispatch(c, c.ReadStep());
}

void RequestServer::OnConnNote(Conn& c, uint32_t note) {
  if (note == kWaitLog) {
    c.reader.Reset(FrameReader::Kind::kWaf);
    c.reading_log = true;
    if (cancelled_.load()) {
      c.reader.Abort(protocol::CanceledError());
      Dispatch(c, Step::kLogFrame);
      return;
    }
    WaitFor(c, EPOLLIN, true);
  } else if (note == kWaitWrite) {
    if (cancelled_.load()) {
      c.write_error = protocol::CanceledError();
      Dispatch(c, Step::kWriteDone);
      return;
    }
    WaitFor(c, EPOLLOUT, false);
  }
}

void RequestServer::Dispatch(Conn& c, Step step) {
  c.next = step;
  Conn* conn = &c;
  if (!c.waf) {
    list_pool_.Submit([this, conn] { RunStep(*conn); });
    return;
  }
  if (step == Step::kRequestFrame && c.reader.error().text().empty()) {
    // The connectors' deadline runs from their sending the request (nginx connects just before;
    // Apache connects, then takes the body from its client, then sends): counted from the
    // request's arrival, it never ends before theirs.
    c.answer_by = Clock::now() + tuning_.answer_deadline;
    // The request's turn in the pool is its client address's, read from the frame without
    // decoding it.
    c.flow = ClientFlow(msgmodsec::RequestPhase::ClientAddressOf(c.reader.payload()));
  }
  // Two pointers: the task fits in the function object without an allocation.
  waf_pool_.Submit([this, conn] { RunStep(*conn); }, c.flow);
}

void RequestServer::RunStep(Conn& c) {
  Conn* conn = &c;
  logging::RunWithPanicHandler([conn] {
    Conn& c = *conn;
    RequestServer& s = *c.server;
    switch (c.next) {
      case Step::kRequestFrame:
        if (c.waf) {
          s.OnRequestFrame(c);
        } else {
          s.OnListFrame(c);
        }
        break;
      case Step::kLogFrame:
        s.OnLogFrame(c);
        break;
      case Step::kWriteDone:
        s.OnWriteDone(c);
        break;
    }
  });
}

// --- connections ---------------------------------------------------------------------------------

void RequestServer::Track(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(mu_);
  active_.emplace(conn.get(), conn);
  conn->active.store(true);
}

void RequestServer::Untrack(Conn& conn) {
  conn.active.store(false);
  std::shared_ptr<Conn> last;  // released outside the lock
  std::lock_guard lock(mu_);
  if (auto it = active_.find(&conn); it != active_.end()) {
    last = std::move(it->second);
    active_.erase(it);
  }
}

bool RequestServer::NoActiveConnections() {
  std::lock_guard lock(mu_);
  std::erase_if(active_, [](const auto& c) { return !c.second->active.load(); });
  return active_.empty();
}

void RequestServer::LeaveRequestPhase(Conn& c) {
  if (!c.in_request_phase) return;
  c.in_request_phase = false;
  request_phases_.Done();
}

void RequestServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  in_shutdown_.store(true);
  if (started_) {
    // Stop accepting first: connections that arrive from now on wait in the listener's backlog
    // for the next server. Those already taken get their answer from this server's rules.
    loop_.Post(&waf_listen_, kStopAccepting);
    {
      std::unique_lock lock(accept_mu_);
      accept_cv_.wait(lock, [&] { return accept_stopped_ != 0; });
    }
    (void)request_phases_.WaitFor(tuning_.read_deadline + tuning_.stop_grace);
  }
  rules_->Close();
  if (started_) {
    cancelled_.store(true);
    loop_.Post(&waf_listen_, kCancelAll);
  }
  for (int i = 1; i <= 10; ++i) {
    if (NoActiveConnections()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * i));
  }
  connection_tasks_.Wait();
  loop_.Stop();
  waf_pool_.Stop();
  list_pool_.Stop();
  verdict_->Stop();
  splash::Reporter().Stop();
  // The listeners stay open for the next server to take over.
  waf_listener_.reset();
  list_listener_.reset();
}

// --- writing -------------------------------------------------------------------------------------

void RequestServer::StartWrite(Conn& c, Conn::WriteKind kind, std::string frame) {
  c.write_kind = kind;
  c.out = std::move(frame);
  c.out_done = 0;
  c.write_error.reset();
  while (c.out_done < c.out.size()) {
    const ssize_t n = send(c.fd, c.out.data() + c.out_done, c.out.size() - c.out_done,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.out_done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (cancelled_.load()) {
        c.write_error = protocol::CanceledError();
        break;
      }
      // The peer is slow to read: the loop finishes the write, without a deadline.
      loop_.Post(&c, kWaitWrite);
      return;
    }
    c.write_error = Error::FromErrno(n < 0 ? errno : EPIPE);
    break;
  }
  OnWriteDone(c);
}

void RequestServer::OnWriteDone(Conn& c) {
  std::optional<Error> failure;
  if (c.write_error) {
    failure = c.waf ? protocol::WafWriteFailure(*c.write_error)
                    : protocol::AgentWriteFailure(*c.write_error);
  }
  c.out.clear();
  c.out.shrink_to_fit();
  c.write_error.reset();
  switch (c.write_kind) {
    case Conn::WriteKind::kAnswer:
      if (failure) {
        if (protocol::IsClientBreak(*failure)) {
          logging::LogDebug("RequestPhase, failed to write response: {}", *failure);
        } else {
          LogConn(logging::Level::kError, "RequestPhase, failed to write response: {}", *failure);
        }
        Finish(c);
        return;
      }
      c.answered = true;
      if (c.then_log) {
        // The web server's log phase comes after the upstream's answer: wait for it in the loop.
        loop_.Post(&c, kWaitLog);
        return;
      }
      Finish(c);
      return;
    case Conn::WriteKind::kFallback:
      if (failure) {
        if (protocol::IsClientBreak(*failure)) {
          logging::LogDebug("failed to write fallback response for {}: {}", c.answered_id,
                            *failure);
        } else {
          LogConn(logging::Level::kError, "failed to write fallback response for {}: {}",
                  c.answered_id, *failure);
        }
      }
      CloseWaf(c);
      return;
    case Conn::WriteKind::kList:
      if (failure) {
        LogConn(logging::Level::kError, "serveList, failed to write response: {}", *failure);
      }
      CloseList(c);
      return;
  }
}

void RequestServer::Send(Conn& c, const Response& response) {
  // Judged: a stop need not wait for the peer to take the answer.
  LeaveRequestPhase(c);
  StartWrite(c, Conn::WriteKind::kAnswer, protocol::ProtocolCodec::Frame(response.Marshal()));
}

void RequestServer::Finish(Conn& c) {
  if (c.tx) {
    c.tx->Close();
    c.tx.reset();
  }
  if (!c.answered) {
    logging::LogDebug("fallBack response for {}", c.answered_id);
    Response r;
    r.id = c.answered_id;
    r.action = Action::ENGINE_OFF;
    StartWrite(c, Conn::WriteKind::kFallback, protocol::ProtocolCodec::Frame(r.Marshal()));
    return;
  }
  CloseWaf(c);
}

void RequestServer::CloseWaf(Conn& c) {
  stat::SetNetworkDelay(Clock::now() - c.started, c.answered);
  LeaveRequestPhase(c);
  connection_tasks_.Done();
  (void)c.Close();
  Untrack(c);
}

// --- one WAF exchange ----------------------------------------------------------------------------

void RequestServer::OnRequestFrame(Conn& c) {
  std::optional<pipeline::Answer> answer;
  try {
    answer = Decide(c);
  } catch (const std::bad_alloc&) {
    // One request that cannot get its memory is not judged; the daemon goes on.
    LogConn(logging::Level::kError, "RequestPhase error: {}",
            Error("out of memory while judging the request"));
    answer.reset();
  }
  if (!answer) {
    Finish(c);
    return;
  }
  if (answer->request_phase) {
    c.answered_id = answer->response.id;
    c.then_log = msgmodsec::IsPassAction(answer->response.action) && c.tx != nullptr;
  }
  Send(c, answer->response);
}

std::optional<pipeline::Answer> RequestServer::Decide(Conn& c) {
  FrameReader& reader = c.reader;
  msgmodsec::RequestPhase req;
  {
    std::optional<Error> failure;
    if (!reader.error().text().empty()) {
      failure = Error::Wrap("failed to read from socket", reader.error());
    } else if (reader.type() != static_cast<uint8_t>(msgmodsec::MessageType::REQUEST)) {
      failure = Error(fmt::format("unexpected messageType: {}", reader.type()));
    } else if (auto gone = c.Abandoned()) {
      // Its connector gave up while it waited for a free thread: judging it would only delay the
      // requests still awaited. Under a flood this is most requests, hence sampled.
      reader.payload() = std::string();
      LogConn(logging::Level::kWarning, "request dropped before judging: {}", *gone);
      return std::nullopt;
    } else if (auto st = req.Unmarshal(reader.payload()); !st) {
      failure = Error::Wrap("unmarshal failed", st.error());
    }
    reader.payload() = std::string();
    if (failure) {
      if (protocol::IsClientBreak(*failure)) {
        logging::LogDebug("RequestPhase error: {}", *failure);
      } else {
        LogConn(logging::Level::kError, "RequestPhase error: {}", *failure);
      }
      return std::nullopt;
    }
  }
  if (logging::Enabled(logging::Level::kTrace)) {
    logging::LogTrace("request input: {}", req.String());
  }
  // The rule engine opens a body file as the peer would, with the peer's groups.
  if (!req.body_file.empty() && c.peer.known) c.peer.groups = PeerGroups(c.fd);
  auto judged = pipeline_.Judge(req, c.peer, c.tx);
  if (!judged) {
    if (judged.error().error.Is(ErrorKind::kAbandoned)) {
      LogConn(logging::Level::kWarning, "request dropped during judging: {}",
              Abandonment(judged.error().error));
    } else if (judged.error().verdict_only) {
      logging::LogError("GetVerdict failed for {}: {}", req.id, judged.error().error);
    } else {
      LogConn(logging::Level::kError, "RequestPhase error: {}", judged.error().error);
    }
    return std::nullopt;
  }
  return std::move(*judged);
}

void RequestServer::OnLogFrame(Conn& c) {
  Status st;
  try {
    st = LogPhase(c);
  } catch (const std::bad_alloc&) {
    st = Fail(Error("rulesChecker failed: out of memory", ErrorKind::kNone, ENOMEM));
  }
  if (!st) {
    if (protocol::IsClientBreak(st.error())) {
      logging::LogDebug("LogPhase error: {}", st.error());
    } else {
      LogConn(logging::Level::kWarning, "LogPhase error: {}", st.error());
    }
  }
  Finish(c);
}

Status RequestServer::LogPhase(Conn& c) {
  FrameReader& reader = c.reader;
  if (!reader.error().text().empty()) {
    return Fail(Error::Wrap("failed to read from socket", reader.error()));
  }
  if (reader.type() != static_cast<uint8_t>(msgmodsec::MessageType::LOG)) {
    return Failf("unexpected messageType: {}", reader.type());
  }
  msgmodsec::LogPhase log;
  auto decoded = log.Unmarshal(reader.payload());
  reader.payload() = std::string();
  if (!decoded) return Fail(Error::Wrap("unmarshal failed", decoded.error()));
  if (logging::Enabled(logging::Level::kTrace)) {
    logging::LogTrace("response input: {}", log.String());
  }
  return pipeline_.Log(log, c.tx.get());
}

// --- one IP-category exchange --------------------------------------------------------------------

void RequestServer::OnListFrame(Conn& c) {
  FrameReader& reader = c.reader;
  if (!reader.error().text().empty()) {
    if (protocol::IsClientBreak(reader.error())) {
      logging::LogDebug("serveList, failed to read request: {}", reader.error());
    } else {
      LogConn(logging::Level::kError, "serveList, failed to read request: {}", reader.error());
    }
    CloseList(c);
    return;
  }
  msgmodsec::SearchIPRequest req;
  auto decoded = req.Unmarshal(reader.payload());
  reader.payload() = std::string();
  if (!decoded) {
    LogConn(logging::Level::kError, "failed to unmarshal: {}", decoded.error());
    CloseList(c);
    return;
  }
  msgmodsec::SearchIPResponse resp;
  auto found = verdict_->MatchIP(req.Ips, req.AllowToUseCache, req.RequestTimeout);
  if (found) {
    resp.Ips = std::move(*found);
  } else {
    resp.Error = found.error().text();
  }
  std::string payload = resp.Marshal();
  if (payload.size() > protocol::kMaxAgentMessage) {
    // The frame's length field cannot carry this answer: the client gets an error it can act
    // on instead of a silently closed connection.
    LogConn(logging::Level::kWarning,
            "serveList, answer of {} bytes for {} addresses exceeds the frame limit of {} bytes",
            payload.size(), req.Ips.size(), protocol::kMaxAgentMessage);
    msgmodsec::SearchIPResponse too_large;
    too_large.Error = fmt::format(
        "answer too large: {} bytes for {} addresses, at most {} bytes fit in a frame; ask for "
        "fewer addresses",
        payload.size(), req.Ips.size(), protocol::kMaxAgentMessage);
    payload = too_large.Marshal();
  }
  LeaveRequestPhase(c);
  StartWrite(c, Conn::WriteKind::kList, protocol::AgentFrame(payload));
}

void RequestServer::CloseList(Conn& c) {
  if (auto err = c.Close())
    LogConn(logging::Level::kError, "Unable to close connection: {}.", *err);
  LeaveRequestPhase(c);
  connection_tasks_.Done();
  Untrack(c);
}

}  // namespace

void ResetLogSamplingForTest() {
  // Only while no exchange runs.
  std::destroy_at(&g_conn_sampler);
  std::construct_at(&g_conn_sampler);
}

std::string ConfigString(const Config& c) {
  return fmt::format(
      "{{SocketPath:{} IpListSockPath:{} TessarkMode:{} PackageVersion:{} EdgeveilEnabled:{} "
      "SkipUnknownPorts:{}}}",
      c.SocketPath, c.IpListSockPath, c.TessarkMode, c.PackageVersion, c.EdgeveilEnabled,
      c.SkipUnknownPorts);
}

std::unique_ptr<Server> NewServer(const Config& config, std::shared_ptr<verdict::Service> verdict,
                                  std::shared_ptr<modsecurity::RulesChecker> rules,
                                  std::shared_ptr<yamlrules::Engine> yaml,
                                  std::shared_ptr<l7prot::Limiter> limiter,
                                  std::shared_ptr<uam::Server> uam,
                                  std::shared_ptr<splash::Component> challenge,
                                  const Tuning& tuning) {
  return std::make_unique<RequestServer>(config, std::move(verdict), std::move(rules),
                                         std::move(yaml), std::move(limiter), std::move(uam),
                                         std::move(challenge), tuning);
}

}  // namespace vigil::server
