#include <dirent.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/logging/logging.h"
#include "internal/msgmodsec/kvzvigild.h"
#include "internal/msgmodsec/message.h"
#include "internal/protocol/frames.h"
#include "internal/server/applicability.h"
#include "internal/server/server.h"
#include "internal/server/task_pool.h"
#include "internal/stat/stat.h"
#include "internal/wraps/wrapped_request.h"

namespace vigil::server {

namespace {

using msgmodsec::Action;
using msgmodsec::Response;
using Clock = std::chrono::steady_clock;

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

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
};

// An accepted connection that the server tracks until its task ends.
struct WrappedConn {
  explicit WrappedConn(int fd_in) : fd(fd_in) {}
  ~WrappedConn() { Close(); }
  // Closes the socket once; the failure, if any, for the caller to log.
  std::optional<Error> Close() {
    if (fd < 0) return std::nullopt;
    const int rc = close(fd);
    fd = -1;
    if (rc != 0 && errno != EINTR) return Error::Op("close", errno);
    return std::nullopt;
  }
  int fd;
  modsecurity::Peer peer;
  std::atomic<bool> active{false};
};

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

// Creates a directory and its missing parents with mode 0755 (less the umask), as mkdir -p.
Status MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::Path("mkdir", dir, ENOTDIR));
  }
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) {
    if (auto s = MkdirAll(parent); !s) return s;
  }
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return Fail(Error::Path("mkdir", dir, errno));
  return {};
}

// Removes an old socket file; a missing one gets its parent directories instead.
Status PrepareSocketPath(const std::string& path) {
  if (unlink(path.c_str()) == 0) return {};
  if (errno != ENOENT) return Fail(Error::Path("remove", path, errno));
  const std::string parent = std::filesystem::path(path).parent_path().string();
  if (parent.empty()) return {};
  return MkdirAll(parent);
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

class RequestServer final : public Server {
 public:
  RequestServer(const Config& config, std::shared_ptr<verdict::Service> verdict,
                std::shared_ptr<modsecurity::RulesChecker> rules,
                std::shared_ptr<yamlrules::Engine> yaml, std::shared_ptr<l7prot::Limiter> limiter,
                std::shared_ptr<uam::Server> uam, std::shared_ptr<splash::Component> challenge)
      : config_(config),
        verdict_(std::move(verdict)),
        rules_(std::move(rules)),
        yaml_(std::move(yaml)),
        limiter_(std::move(limiter)),
        uam_(std::move(uam)),
        challenge_(challenge ? std::move(challenge) : splash::Default()) {}

  ~RequestServer() override {
    if (started_ && !stopped_) Stop();
    CloseListeners();
  }

  Status Start() override;
  void Stop() override;

 private:
  enum class Socket { kWaf, kList };

  // State of one WAF exchange.
  struct Exchange {
    std::shared_ptr<WrappedConn> conn;
    bool answered = false;
    std::string answered_id;
  };

  void AcceptLoop(Socket which, int listener);
  void Track(const std::shared_ptr<WrappedConn>& conn);
  void Untrack(const std::shared_ptr<WrappedConn>& conn);
  bool NoActiveConnections();

  void ServeWaf(const std::shared_ptr<WrappedConn>& conn);
  void ServeList(const std::shared_ptr<WrappedConn>& conn);

  // Writes an answer; false when it could not be written (the failure is logged).
  bool Send(Exchange& ex, const Response& response);
  void SendFallback(Exchange& ex);
  // Answers with `response` and records whether it was written.
  void Answer(Exchange& ex, const Response& response) {
    if (Send(ex, response)) ex.answered = true;
  }

  // The two gates; true when the gate answered (and the exchange is over).
  bool ApplyL7RateLimit(Exchange& ex, const msgmodsec::RequestPhase& req, bool use_tessark);
  bool ApplyUAM(Exchange& ex, const msgmodsec::RequestPhase& req, bool use_tessark);
  Response GateSplash(std::string_view component, const wraps::WrappedRequest& view,
                      int64_t cookie_ttl);

  void VerdictOnly(Exchange& ex, const msgmodsec::RequestPhase& req);
  struct PhaseResult {
    Response response;
    std::unique_ptr<modsecurity::Transaction> tx;
  };
  Status RequestPhase(const msgmodsec::RequestPhase& req, const modsecurity::Peer& peer,
                      PhaseResult& out);
  Status LogPhase(Exchange& ex, modsecurity::Transaction* tx);

  void CloseListeners() {
    if (waf_listener_ >= 0) close(waf_listener_);
    waf_listener_ = -1;
    if (list_listener_ >= 0) close(list_listener_);
    list_listener_ = -1;
  }

  const Config config_;
  std::shared_ptr<verdict::Service> verdict_;
  std::shared_ptr<modsecurity::RulesChecker> rules_;
  std::shared_ptr<yamlrules::Engine> yaml_;
  std::shared_ptr<l7prot::Limiter> limiter_;
  std::shared_ptr<uam::Server> uam_;
  std::shared_ptr<splash::Component> challenge_;

  protocol::ProtocolCodec waf_codec_;
  protocol::AgentCodec list_codec_;

  int waf_listener_ = -1;
  int list_listener_ = -1;
  std::shared_ptr<protocol::CancelToken> cancel_;
  std::vector<std::thread> accept_threads_;
  WaitGroup connection_tasks_;
  TaskPool pool_;
  std::atomic<bool> in_shutdown_{false};
  bool started_ = false;
  bool stopped_ = false;

  std::mutex mu_;
  std::set<std::shared_ptr<WrappedConn>> active_;
};

Status RequestServer::Start() {
  logging::LogTrace("number of running tasks: {}", RunningTasks());
  logging::LogDebug("Starting server with config {}", ConfigString(config_));

  for (const auto* path : {&config_.SocketPath, &config_.IpListSockPath}) {
    if (auto st = PrepareSocketPath(*path); !st) return st;
  }
  auto waf = protocol::MakeSocketListener(config_.SocketPath);
  if (!waf) return Fail(waf.error());
  waf_listener_ = *waf;
  auto list = protocol::MakeSocketListener(config_.IpListSockPath);
  if (!list) {
    CloseListeners();
    return Fail(list.error());
  }
  list_listener_ = *list;

  if (config_.TessarkMode) {
    if (auto st = rules_->Init(config_.PackageVersion); !st) {
      if (st.error().Is(ErrorKind::kIgnorableInit)) {
        logging::LogWarning("failed to initialize RulesChecker: {}, continue working without rules",
                            st.error());
      } else {
        CloseListeners();
        return Fail(st.error().WithKind(ErrorKind::kExitGracefully));
      }
    }
  }

  auto token = protocol::CancelToken::New();
  if (!token) {
    CloseListeners();
    return Fail(token.error());
  }
  cancel_ = std::move(*token);
  in_shutdown_.store(false);
  started_ = true;
  accept_threads_.emplace_back([this] { AcceptLoop(Socket::kWaf, waf_listener_); });
  accept_threads_.emplace_back([this] { AcceptLoop(Socket::kList, list_listener_); });
  return {};
}

void RequestServer::AcceptLoop(Socket which, int listener) {
  auto body = [&] {
    const bool waf = which == Socket::kWaf;
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {cancel_->fd(), POLLIN, 0}};
      const int ready = poll(fds, 2, -1);
      if (cancel_->Cancelled()) {
        if (waf) {
          logging::LogDebug("verdicts listener task cancelled");
        } else {
          logging::LogDebug("lists listener task cancelled");
        }
        return;
      }
      if (ready < 0 && errno == EINTR) continue;
      const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
        if (in_shutdown_.load()) return;
        const Error e = Error::Op("accept", err);
        if (waf) {
          logging::LogError("failed to accept verdict connection: {}", e);
        } else {
          logging::LogError("failed to accept list connection: {}", e);
        }
        // Out of descriptors or memory: wait before the next try instead of spinning, but wake
        // at once for a stop.
        pollfd wait_fd{cancel_->fd(), POLLIN, 0};
        poll(&wait_fd, 1, static_cast<int>(backoff.count()));
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      backoff = std::chrono::milliseconds(5);
      auto conn = std::make_shared<WrappedConn>(fd);
      if (waf) conn->peer = PeerOf(fd);
      Track(conn);
      connection_tasks_.Add();
      const bool submitted = pool_.Submit([this, conn, waf] {
        logging::RunWithPanicHandler([&] {
          if (waf) {
            ServeWaf(conn);
          } else {
            ServeList(conn);
          }
        });
      });
      if (!submitted) {
        logging::LogError("failed to start a task for connection: {}", Error::FromErrno(EAGAIN));
        Untrack(conn);
        connection_tasks_.Done();
      }
    }
  };
  if (which == Socket::kWaf) {
    logging::RunWithPanicHandler(body);
  } else {
    body();
  }
}

void RequestServer::Track(const std::shared_ptr<WrappedConn>& conn) {
  std::lock_guard lock(mu_);
  active_.insert(conn);
  conn->active.store(true);
}

void RequestServer::Untrack(const std::shared_ptr<WrappedConn>& conn) {
  conn->active.store(false);
  std::lock_guard lock(mu_);
  active_.erase(conn);
}

bool RequestServer::NoActiveConnections() {
  std::lock_guard lock(mu_);
  std::erase_if(active_, [](const auto& c) { return !c->active.load(); });
  return active_.empty();
}

void RequestServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  in_shutdown_.store(true);
  rules_->Close();
  if (cancel_) cancel_->Cancel();
  for (int i = 1; i <= 10; ++i) {
    if (NoActiveConnections()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * i));
  }
  for (auto& t : accept_threads_) {
    if (t.joinable()) t.join();
  }
  connection_tasks_.Wait();
  pool_.Stop();
  verdict_->Stop();
  splash::WaitReportingTasks();
  CloseListeners();
}

// --- sending -----------------------------------------------------------------------------------

bool RequestServer::Send(Exchange& ex, const Response& response) {
  auto st = waf_codec_.Write(cancel_.get(), ex.conn->fd, response.Marshal());
  if (!st) {
    if (protocol::IsClientBreak(st.error())) {
      logging::LogDebug("RequestPhase, failed to write response: {}", st.error());
    } else {
      logging::LogError("RequestPhase, failed to write response: {}", st.error());
    }
    return false;
  }
  return true;
}

void RequestServer::SendFallback(Exchange& ex) {
  logging::LogDebug("fallBack response for {}", ex.answered_id);
  Response r;
  r.id = ex.answered_id;
  r.action = Action::ENGINE_OFF;
  auto st = waf_codec_.Write(cancel_.get(), ex.conn->fd, r.Marshal());
  if (!st) {
    if (protocol::IsClientBreak(st.error())) {
      logging::LogDebug("failed to write fallback response for {}: {}", ex.answered_id, st.error());
    } else {
      logging::LogError("failed to write fallback response for {}: {}", ex.answered_id, st.error());
    }
  }
}

// --- one WAF exchange ---------------------------------------------------------------------------

void RequestServer::ServeWaf(const std::shared_ptr<WrappedConn>& conn) {
  const auto started = Clock::now();
  Exchange ex{conn, false, {}};
  std::unique_ptr<modsecurity::Transaction> tx;

  [&] {
    msgmodsec::RequestPhase req;
    {
      auto frame = waf_codec_.Read(cancel_.get(), conn->fd);
      std::optional<Error> failure;
      if (!frame) {
        failure = Error::Wrap("failed to read from socket", frame.error());
      } else if (frame->type != static_cast<uint8_t>(msgmodsec::MessageType::REQUEST)) {
        failure = Error(fmt::format("unexpected messageType: {}", frame->type));
      } else if (auto st = req.Unmarshal(frame->payload); !st) {
        failure = Error::Wrap("unmarshal failed", st.error());
      }
      if (failure) {
        if (protocol::IsClientBreak(*failure)) {
          logging::LogDebug("RequestPhase error: {}", *failure);
        } else {
          logging::LogError("RequestPhase error: {}", *failure);
        }
        return;
      }
    }
    if (logging::Enabled(logging::Level::kTrace)) {
      logging::LogTrace("request input: {}", req.String());
    }

    if (!config_.TessarkMode && config_.SkipUnknownPorts && !splash::IsKnownPort(req.server_port)) {
      logging::LogInfo("processing skipped for port: {}", req.server_port);
      Response r;
      r.id = req.id;
      r.action = Action::ALLOW;
      Answer(ex, r);
      return;
    }

    const bool use_tessark = UseTessarkProcessing(req);
    if (ApplyL7RateLimit(ex, req, use_tessark)) return;
    if (ApplyUAM(ex, req, use_tessark)) return;
    if (req.verdict_only) {
      VerdictOnly(ex, req);
      return;
    }

    PhaseResult phase;
    if (auto st = RequestPhase(req, conn->peer, phase); !st) {
      tx = std::move(phase.tx);
      logging::LogError("RequestPhase error: {}", st.error());
      return;
    }
    tx = std::move(phase.tx);
    ex.answered_id = phase.response.id;
    if (!Send(ex, phase.response)) return;
    ex.answered = true;
    if (msgmodsec::IsPassAction(phase.response.action) && tx) {
      if (auto st = LogPhase(ex, tx.get()); !st) {
        if (protocol::IsClientBreak(st.error())) {
          logging::LogDebug("LogPhase error: {}", st.error());
        } else {
          logging::LogWarning("LogPhase error: {}", st.error());
        }
      }
    }
  }();

  if (tx) tx->Close();
  if (!ex.answered) SendFallback(ex);
  stat::SetNetworkDelay(Clock::now() - started, ex.answered);
  connection_tasks_.Done();
  conn->Close();
  Untrack(conn);
}

void RequestServer::VerdictOnly(Exchange& ex, const msgmodsec::RequestPhase& req) {
  bool skip_verdict = false;
  if (yaml_) skip_verdict = yaml_->Evaluate(req).SkipVerdict;
  std::optional<Response> verdict;
  if (!skip_verdict) {
    auto v = verdict_->GetVerdict(req);
    if (!v) {
      logging::LogError("GetVerdict failed for {}: {}", req.id, v.error());
      return;
    }
    verdict = std::move(*v);
  }
  if (verdict) {
    Answer(ex, *verdict);
    return;
  }
  Response r;
  r.id = req.id;
  r.action = Action::ALLOW;
  Answer(ex, r);
}

Status RequestServer::RequestPhase(const msgmodsec::RequestPhase& req,
                                   const modsecurity::Peer& peer, PhaseResult& out) {
  yamlrules::StageDecision stage;
  if (yaml_) stage = yaml_->Evaluate(req);

  std::optional<Response> verdict;
  if (config_.EdgeveilEnabled && !stage.SkipVerdict) {
    auto v = verdict_->GetVerdict(req);
    if (!v) {
      return Fail(Error::WrapText(fmt::format("GetVerdict failed for {}: {}", req.id, v.error()),
                                  v.error()));
    }
    verdict = std::move(*v);
  }
  if (verdict && !msgmodsec::IsPassAction(verdict->action)) {
    out.response = std::move(*verdict);
    return {};
  }

  Response& r = out.response;
  if (!stage.SkipTessark && UseTessarkProcessing(req)) {
    const auto timer = Clock::now();
    out.tx = rules_->NewTransactionWithID(req.id);
    if (!out.tx || out.tx->IsRuleEngineOff()) {
      logging::LogDebug("transaction is not initialized for {}", req.id);
      r.id = req.id;
      r.action = Action::ENGINE_OFF;
      return {};
    }
    auto answer = rules_->ProcessRequest(req, out.tx.get(), peer);
    stat::SetTessarkProcessRequestDelay(Clock::now() - timer, answer.has_value());
    if (!answer) {
      return Fail(Error::WrapText(
          fmt::format("rulesChecker failed for {}: {}", req.id, answer.error()), answer.error()));
    }
    if (*answer) {
      r = std::move(**answer);
      if (verdict) {
        r.headers = verdict->headers;
        if (r.splash_cookie.empty()) r.splash_cookie = verdict->splash_cookie;
      }
      return {};
    }
    r.id = req.id;
    r.action = Action::ENGINE_OFF;
    return {};
  }
  r.id = req.id;
  r.action = Action::ENGINE_OFF;
  if (verdict) r.headers = verdict->headers;
  return {};
}

Status RequestServer::LogPhase(Exchange& ex, modsecurity::Transaction* tx) {
  auto frame = waf_codec_.Read(cancel_.get(), ex.conn->fd);
  if (!frame) return Fail(Error::Wrap("failed to read from socket", frame.error()));
  if (frame->type != static_cast<uint8_t>(msgmodsec::MessageType::LOG)) {
    return Failf("unexpected messageType: {}", frame->type);
  }
  msgmodsec::LogPhase log;
  if (auto st = log.Unmarshal(frame->payload); !st) {
    return Fail(Error::Wrap("unmarshal failed", st.error()));
  }
  if (logging::Enabled(logging::Level::kTrace)) {
    logging::LogTrace("response input: {}", log.String());
  }
  const auto timer = Clock::now();
  auto answer = rules_->ProcessLog(log, tx);
  stat::SetTessarkProcessLogDelay(Clock::now() - timer, answer.has_value());
  if (!answer) return Fail(Error::Wrap("rulesChecker failed", answer.error()));
  return {};
}

// --- gates ---------------------------------------------------------------------------------------

bool RequestServer::ApplyL7RateLimit(Exchange& ex, const msgmodsec::RequestPhase& req,
                                     bool use_tessark) {
  const wraps::WrappedRequestInfo view(req);
  const bool check_request = challenge_->IsCheckRequest(view);
  if (!use_tessark && !check_request) return false;

  auto answer_with = [&](Response r) {
    r.id = req.id;
    Answer(ex, r);
    return true;
  };
  if (check_request) {
    // A check request answers the challenge: it is judged, never counted.
    if (limiter_->PeekAction(view).Action == l7prot::Action::kSplash) {
      return answer_with(GateSplash("l7prot", view, 0));
    }
    return false;
  }
  auto result = limiter_->Match(view);
  if (!result) {
    logging::LogWarning("l7prot: {}", result.error());
    return false;
  }
  switch (result->Action) {
    case l7prot::Action::kContinue:
      return false;
    case l7prot::Action::kAllow: {
      Response r;
      r.action = Action::ALLOW;
      return answer_with(r);
    }
    case l7prot::Action::kDeny: {
      Response r;
      r.action = Action::DENY;
      return answer_with(r);
    }
    case l7prot::Action::kSplash:
      if (challenge_->CheckCookie(view)) {
        logging::LogDebug(
            "l7prot: client {}/{} splash cookie valid on exceeded request, bypassing gate",
            view.GetIp(), view.GetRealIp());
        return false;
      }
      return answer_with(
          GateSplash("l7prot", view,
                     std::chrono::duration_cast<std::chrono::seconds>(result->Timeframe).count()));
  }
  logging::LogError("l7prot: unknown action: {} for request from {}/{}",
                    l7prot::ActionName(result->Action), view.GetIp(), view.GetRealIp());
  return false;
}

bool RequestServer::ApplyUAM(Exchange& ex, const msgmodsec::RequestPhase& req, bool use_tessark) {
  if (!uam_) return false;
  const wraps::WrappedRequestInfo view(req);
  const bool check_request = challenge_->IsCheckRequest(view);
  if (!use_tessark && !check_request) return false;
  if (challenge_->CheckCookie(view)) {
    logging::LogDebug("uam: client {}/{} splash cookie valid, skipping", view.GetIp(),
                      view.GetRealIp());
    return false;
  }
  if (!uam_->IsEnabled()) return false;
  const std::string_view host = view.GetHost();
  if (host.empty()) {
    logging::LogWarning("uam: empty host for request from {}/{}", view.GetIp(), view.GetRealIp());
    return false;
  }
  std::vector<std::string> targets{req.unparsed_uri};
  if (check_request) {
    if (auto target = challenge_->CheckRequestTarget(view); !target.empty()) {
      targets.push_back(std::move(target));
    }
  }
  const uam::MatchResult match = uam_->MatchRequest(host, targets);
  if (!match.Matched) return false;
  Response r = GateSplash("uam", view, match.CookieTTL);
  if (r.action == Action::SPLASH) uam_->RecordHit(match.RuleID);
  r.id = req.id;
  Answer(ex, r);
  return true;
}

Response RequestServer::GateSplash(std::string_view component, const wraps::WrappedRequest& view,
                                   int64_t cookie_ttl) {
  splash::ProcessResult result = challenge_->Process(view, false, cookie_ttl);
  if (!result.error) return std::move(result.response);
  if (result.error->Is(ErrorKind::kValidation)) {
    logging::LogInfo("{}: {}: splash challenge was not passed: {}", component, view.GetRealIp(),
                     *result.error);
    return std::move(result.response);
  }
  logging::LogWarning("{}: splash error: {}", component, *result.error);
  Response r;
  r.action = Action::ENGINE_OFF;
  return r;
}

// --- one IP-category exchange --------------------------------------------------------------------

void RequestServer::ServeList(const std::shared_ptr<WrappedConn>& conn) {
  [&] {
    auto payload = list_codec_.Read(cancel_.get(), conn->fd);
    if (!payload) {
      if (protocol::IsClientBreak(payload.error())) {
        logging::LogDebug("serveList, failed to read request: {}", payload.error());
      } else {
        logging::LogError("serveList, failed to read request: {}", payload.error());
      }
      return;
    }
    msgmodsec::SearchIPRequest req;
    if (auto st = req.Unmarshal(*payload); !st) {
      logging::LogError("failed to unmarshal: {}", st.error());
      return;
    }
    msgmodsec::SearchIPResponse resp;
    auto found = verdict_->MatchIP(req.Ips, req.AllowToUseCache, req.RequestTimeout);
    if (found) {
      resp.Ips = std::move(*found);
    } else {
      resp.Error = found.error().text();
    }
    if (auto st = list_codec_.Write(cancel_.get(), conn->fd, resp.Marshal()); !st) {
      logging::LogError("serveList, failed to write response: {}", st.error());
    }
  }();
  if (auto err = conn->Close()) logging::LogError("Unable to close connection: {}.", *err);
  connection_tasks_.Done();
  Untrack(conn);
}

}  // namespace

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
                                  std::shared_ptr<splash::Component> challenge) {
  return std::make_unique<RequestServer>(config, std::move(verdict), std::move(rules),
                                         std::move(yaml), std::move(limiter), std::move(uam),
                                         std::move(challenge));
}

}  // namespace vigil::server
