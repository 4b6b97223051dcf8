#include "tests/crs/crs_nginx.h"

#include <fmt/format.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/base/text.h"
#include "tests/nginx/harness.h"
#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/support/hostile_form.h"

namespace vigil::crs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every request nginx receives is sent: a FastCGI location is always sent. The catch-all
// location's name is empty (a prefix location matching every path), which makes the daemon
// judge every request whatever its path. The suite's /reflect is served as if it were the
// application's xmlrpc.php, the one script whose response body the connector sends for audit,
// so that the rule set's response-body rules see what the backend reflects; its location
// pattern also matches that file name, so the daemon judges it as a script. Every response
// names its connection, whose serial number is the high part of the request id the daemon
// logs.
std::string NginxConfig(const std::string& socket, int port, int fastcgi_port) {
  const std::string fastcgi = fmt::format(
      "    add_header X-Vigil-Conn $connection always;\n"
      "    fastcgi_pass 127.0.0.1:{};\n"
      "    fastcgi_param REQUEST_METHOD $request_method;\n"
      "    fastcgi_param REQUEST_URI $request_uri;\n"
      "    fastcgi_param DOCUMENT_URI $document_uri;\n",
      fastcgi_port);
  return fmt::format(
      "portcullis unix:{};\n"
      "server {{\n"
      "  listen 127.0.0.1:{};\n"
      "  server_name localhost;\n"
      "  location \"\" {{\n{}  }}\n"
      "  location ~ \"^/reflect$|xmlrpc\" {{\n"
      "    alias /srv/app/xmlrpc.php;\n{}  }}\n"
      "}}\n",
      socket, port, fastcgi, fastcgi);
}

nginxtest::FastCgiServer::Response Backend(const nginxtest::FastCgiServer::Request& req) {
  nginxtest::FastCgiServer::Response res;
  auto it = req.params.find("DOCUMENT_URI");
  if (it == req.params.end() || it->second != "/reflect") return res;
  Reflection r = Reflect(req.body);
  res.status = r.status;
  res.body = std::move(r.body);
  res.headers = std::move(r.headers);
  return res;
}

// A process's resident memory in KiB (VmRSS), -1 when it cannot be read.
int64_t RssKiB(pid_t pid) {
  const std::string status = e2e::ReadFile(fmt::format("/proc/{}/status", pid));
  const size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::atoll(status.c_str() + at + 6);
}

struct Reply {
  int status = 0;
  long connection = -1;  // X-Vigil-Conn, -1 when nginx answered before any location
};

// Reads one HTTP/1 response (after any 1xx) and returns its status and connection header.
Reply ReadReply(int fd, bool head) {
  Reply rep;
  std::string in;
  auto deadline = Clock::now() + 20s;
  auto fill = [&]() {
    while (Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[16384];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      return true;
    }
    return false;
  };
  size_t end;
  for (;;) {
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return rep;
    }
    if (in.size() > 12 && in.compare(0, 5, "HTTP/") == 0) rep.status = std::atoi(in.c_str() + 9);
    if (rep.status >= 200 || rep.status == 0) break;
    in.erase(0, end + 4);  // 100 Continue
  }
  std::string head_text = in.substr(0, end);
  in.erase(0, end + 4);
  long length = -1;
  bool chunked = false;
  for (size_t pos = head_text.find("\r\n"); pos != std::string::npos;) {
    size_t next = head_text.find("\r\n", pos + 2);
    std::string line = head_text.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
    pos = next;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (base::AsciiEqualFold(name, "content-length")) length = std::atol(value.c_str());
    if (base::AsciiEqualFold(name, "transfer-encoding")) chunked = true;
    if (base::AsciiEqualFold(name, "x-vigil-conn")) rep.connection = std::atol(value.c_str());
  }
  if (head || rep.status == 204 || rep.status == 304) return rep;
  if (chunked) {
    // Chunks until the empty one; the body itself is not needed.
    for (;;) {
      size_t eol;
      while ((eol = in.find("\r\n")) == std::string::npos) {
        if (!fill()) return rep;
      }
      size_t n = std::strtoul(in.c_str(), nullptr, 16);
      while (in.size() < eol + 2 + n + 2) {
        if (!fill()) return rep;
      }
      in.erase(0, eol + 2 + n + 2);
      if (n == 0) return rep;
    }
  }
  if (length >= 0) {
    while (in.size() < static_cast<size_t>(length)) {
      if (!fill()) return rep;
    }
    return rep;
  }
  while (fill()) {
  }
  return rep;
}

Reply Send(int port, const Request& r) {
  Reply rep;
  int fd = nginxtest::ConnectLoopback(port);
  if (fd >= 0) {
    const std::string bytes = WireBytes(r);
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;  // nginx may answer and close before it read everything
      off += static_cast<size_t>(n);
    }
    rep = ReadReply(fd, r.method == "HEAD");
    close(fd);
  }
  return rep;
}

// The daemon's log lines of each connection's request, by connection serial number.
std::map<long, std::vector<std::string>> MatchedLines(const std::string& log) {
  static const RE2 unique_id(R"re(\[unique_id "(\d+)"\])re");
  std::map<long, std::vector<std::string>> out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t eol = log.find('\n', pos);
    if (eol == std::string::npos) eol = log.size();
    std::string_view line(log.data() + pos, eol - pos);
    pos = eol + 1;
    long long id;
    if (RE2::PartialMatch(line, unique_id, &id))
      out[static_cast<long>(id >> 16)].emplace_back(line);
  }
  return out;
}

std::set<int> Ids(const std::vector<std::string>& lines) {
  static const RE2 rule_id(R"re(\[id "(\d+)"\])re");
  std::set<int> ids;
  for (const auto& l : lines) {
    int id;
    if (RE2::PartialMatch(l, rule_id, &id) && id != 0) ids.insert(id);
  }
  return ids;
}

// Waits until the file stops growing for two seconds (the log phase of the last requests is
// still being judged when their responses are out).
void WaitSettled(const std::string& path, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  auto stable_since = Clock::now();
  while (Clock::now() < deadline && Clock::now() - stable_since < 2s) {
    std::this_thread::sleep_for(50ms);
    auto now = std::filesystem::file_size(path, ec);
    if (now != size) {
      size = now;
      stable_since = Clock::now();
    }
  }
}

// The real daemon running the rule set, the FastCGI backend (which counts the requests it
// answers by path) and nginx with the connector in front, in a directory of their own, ready once
// a plain attack is judged and logged.
class Stack {
 public:
  Status Start(const NginxRun& run) {
    const std::filesystem::path demo = dir_.path() + "/demo";
    if (!e2e::DemoConfig(demo)) return Fail("the demo configuration could not be written");
    e2e::WriteFile(demo / "crs-main.conf", run.rules);
    e2e::AppendFile(demo / "vigild.conf",
                    "modsecurity_rules_path = " + (demo / "crs-main.conf").string() + "\n");
    // nginx workers run unprivileged and must reach the socket whatever the umask was.
    for (const char* d : {"", "/run"}) chmod((demo.string() + d).c_str(), 0755);
    daemon_ = std::make_unique<e2e::Daemon>(demo);
    e2e::DaemonOptions options;
    options.binary = run.daemon_binary;
    options.level = "";       // the rule matches are logged at the default level
    options.ready_line = "";  // the socket appears once the request server listens
    if (!daemon_->Start(options)) return Failf("the daemon did not start: {}", daemon_->Log());
    backend_ = std::make_unique<nginxtest::FastCgiServer>(
        [this](const nginxtest::FastCgiServer::Request& req) {
          if (auto it = req.params.find("DOCUMENT_URI"); it != req.params.end()) {
            std::lock_guard lock(mu_);
            ++hits_[it->second];
          }
          return Backend(req);
        });
    port_ = nginxtest::FreePort();
    nginx_ = std::make_unique<nginxtest::Nginx>(
        dir_, NginxConfig(daemon_->WafSocket(), port_, backend_->port()), "",
        nginxtest::ModulePath(), "notice");
    if (!nginx_->Started()) return Failf("nginx did not start: {}", nginx_->StartError());

    // The rule set may still be loading when the socket appears: wait until a plain attack is
    // judged and logged.
    Request probe;
    probe.uri = "/?vigil_probe=%3Cscript%3Ealert(1)%3C/script%3E";
    probe.headers = {{"Host", "localhost"}, {"User-Agent", "vigil"}, {"Accept", "*/*"}};
    for (auto deadline = Clock::now() + 120s;;) {
      Reply rep = Send(port_, probe);
      if (rep.connection >= 0) {
        WaitSettled(daemon_->LogPath(), 5s);
        if (MatchedLines(daemon_->Log()).contains(rep.connection)) break;
      }
      if (Clock::now() > deadline) {
        return Failf("the rule set never judged a request: {}", daemon_->Log());
      }
    }
    return {};
  }

  int port() const { return port_; }
  const e2e::Daemon& daemon() const { return *daemon_; }
  const nginxtest::Nginx& nginx() const { return *nginx_; }
  size_t Hits(const std::string& document_uri) {
    std::lock_guard lock(mu_);
    auto it = hits_.find(document_uri);
    return it == hits_.end() ? 0 : it->second;
  }

 private:
  e2e::TempDir dir_{"crs-nginx"};
  // Stopped in reverse: nginx, the backend, then the daemon.
  std::unique_ptr<e2e::Daemon> daemon_;
  std::unique_ptr<nginxtest::FastCgiServer> backend_;
  std::unique_ptr<nginxtest::Nginx> nginx_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, size_t> hits_;
};

}  // namespace

Result<std::vector<std::vector<StageOutcome>>> RunThroughNginx(
    const std::vector<const Case*>& cases, const NginxRun& run) {
  Stack stack;
  if (auto st = stack.Start(run); !st) return std::unexpected(st.error());
  const int port = stack.port();
  const e2e::Daemon& daemon = stack.daemon();

  std::vector<std::vector<StageOutcome>> outcomes(cases.size());
  std::vector<std::vector<Reply>> replies(cases.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int j = 0; j < std::max(1, run.jobs); ++j) {
    workers.emplace_back([&] {
      for (size_t k; (k = next++) < cases.size();) {
        for (const auto& st : cases[k]->stages) replies[k].push_back(Send(port, st.request));
      }
    });
  }
  for (auto& w : workers) w.join();
  WaitSettled(daemon.LogPath(), 30s);

  const auto lines = MatchedLines(daemon.Log());
  for (size_t k = 0; k < cases.size(); ++k) {
    for (const Reply& rep : replies[k]) {
      StageOutcome o;
      o.status = rep.status;
      o.judged = rep.connection >= 0;
      if (auto it = lines.find(rep.connection); o.judged && it != lines.end()) {
        o.log_lines = it->second;
        o.ids = Ids(o.log_lines);
      }
      outcomes[k].push_back(std::move(o));
    }
  }
  if (run.verbose) fmt::print("nginx error log:\n{}\n", stack.nginx().ErrorLog());
  return outcomes;
}

Result<HostileOutcome> RunHostileThroughNginx(const HostileRun& hostile, const NginxRun& run) {
  Stack stack;
  if (auto st = stack.Start(run); !st) return std::unexpected(st.error());
  const pid_t daemon = stack.daemon().pid();
  HostileOutcome out;
  out.rss_before_kib = RssKiB(daemon);
  out.rss_peak_kib = out.rss_before_kib;

  Request req;
  req.method = "POST";
  req.uri = "/index.php";
  req.headers = {{"Host", "localhost"},
                 {"User-Agent", "vigil"},
                 {"Accept", "*/*"},
                 {"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = e2e::HostileForm(hostile.fields);
  std::atomic<bool> sending{true};
  std::thread sampler([&] {
    while (sending) {
      out.rss_peak_kib = std::max(out.rss_peak_kib, RssKiB(daemon));
      std::this_thread::sleep_for(20ms);
    }
  });
  out.statuses.resize(static_cast<size_t>(hostile.requests));
  std::error_code ec;
  const auto log_before = std::filesystem::file_size(stack.daemon().LogPath(), ec);
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (size_t i = 0; i < out.statuses.size(); ++i) {
    clients.emplace_back([&, i] { out.statuses[i] = Send(stack.port(), req).status; });
  }
  for (auto& c : clients) c.join();
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sending = false;
  sampler.join();
  out.reached_application = stack.Hits("/index.php");
  out.log_bytes = std::filesystem::file_size(stack.daemon().LogPath(), ec) - log_before;

  Request injection;
  injection.uri = "/index.php?" + std::string(e2e::kHostileInjection);
  injection.headers = {{"Host", "localhost"}, {"User-Agent", "vigil"}, {"Accept", "*/*"}};
  out.injection_status = Send(stack.port(), injection).status;
  out.daemon_alive = kill(daemon, 0) == 0 && RssKiB(daemon) > 0;
  out.rss_after_kib = RssKiB(daemon);
  return out;
}

}  // namespace vigil::crs
