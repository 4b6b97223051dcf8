// Test harness for the nginx WAF connector: a real nginx on 127.0.0.1 with its own prefix in a
// temporary directory (workers as an unprivileged user when run as root), a tiny HTTP upstream,
// a scripted fake daemon on a Unix socket that records the frames it receives, and a raw HTTP
// client.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nginxtest {

// A temporary directory that the unprivileged nginx workers can traverse; removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Polls ready() every 10 ms until it holds or the timeout passes; its last answer.
bool WaitUntil(const std::function<bool()>& ready,
               std::chrono::milliseconds timeout = std::chrono::seconds(3));

// A free TCP port on 127.0.0.1 (bound once and released).
int FreePort();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

using Headers = std::vector<std::pair<std::string, std::string>>;

// What the fake daemon saw of one RequestPhase.
struct RequestRecord {
  std::string id, server_name, client_address, server_address, http_version, method;
  std::string unparsed_uri, scheme, real_ip, uri, filename, location_name, body_file;
  std::string request_host;
  bool has_request_host = false;
  bool location_is_re = false;
  bool has_verdict_only = false;
  int32_t client_port = 0, server_port = 0;
  Headers headers;
  std::string body;
  bool body_file_existed = false;  // the file was there while the daemon held the frame
};

struct LogRecord {
  std::string id, http_version;
  int32_t status = 0;
  Headers headers;
  std::string body;
};

// The daemon's answer to one request, as scripted by a test.
struct Reply {
  enum class Kind { kResponse, kClose, kHang, kRaw, kTrickle };
  Kind kind = Kind::kResponse;
  int action = 0;
  int32_t status_code = 0;
  std::string id, data, ip, splash_cookie;
  Headers headers;
  std::string raw;            // kRaw: bytes written as they are
  std::vector<size_t> split;  // kResponse: write the frame in pieces of these sizes
  int split_pause_ms = 50;
  bool twice = false;         // kResponse: two frames in one write
  int trickle_ms = 500;       // kTrickle: the response frame one byte at a time, this far apart
  int log_read_delay_ms = 0;  // a pause once the LogPhase that may follow begins
};

std::string EncodeResponse(const Reply& reply);  // length-prefixed frame

// Action numbers of the daemon's answers.
constexpr int kAllow = 0, kDeny = 1, kDrop = 2, kRedirect = 3, kEngineOff = 4, kNotFound = 5;
constexpr int kWhite = 10, kBlackDeny = 20, kCountryBlackDeny = 21, kDenyLocal = 22;
constexpr int kGraylist = 30, kUnsupported = 32, kSplash = 40, kSplashPass = 41, kBadReq = 50;

// A scripted answer with an action and a status.
Reply Answer(int action, int32_t status = 0);
bool Has(const Headers& hs, const std::string& key, const std::string& value);
size_t CountKey(const Headers& hs, const std::string& key);

// One Unix-socket listener that answers each connection with the scripted reply and records the
// RequestPhase and (after a passing answer) the LogPhase it receives.
class FakeDaemon {
 public:
  using Script = std::function<Reply(const RequestRecord&)>;

  explicit FakeDaemon(std::string socket_path);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  void SetScript(Script script);
  // Keep no records (long runs such as speed measurements).
  void SetRecording(bool on);
  const std::string& socket_path() const { return path_; }

  size_t RequestCount();
  std::vector<RequestRecord> Requests();
  std::vector<LogRecord> Logs();
  // Waits up to the timeout for at least n log frames.
  bool WaitLogs(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(3));

 private:
  void AcceptLoop();
  void Serve(int fd);

  std::string path_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  Script script_;
  std::vector<RequestRecord> requests_;
  std::vector<LogRecord> logs_;
  size_t active_ = 0;  // connections being served (detached threads)
  bool recording_ = true;
};

// A tiny HTTP/1.x upstream: answers every request with 200 and a text naming the method, the
// URI and the body length; "/echo..." answers with the request body itself; "/big" answers with
// 6000 bytes; a path with "/lm" adds a Last-Modified header; a path with "/hold" sends the
// headers and half the body, then waits for Release() before the rest. Counts the requests it
// served.
class Upstream {
 public:
  Upstream();
  ~Upstream();
  int port() const { return port_; }
  size_t Hits() const { return hits_.load(); }
  // Waits until a "/hold" answer is half written.
  bool WaitHeld(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void Release();

 private:
  void Loop();
  void Serve(int fd);
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> hits_{0};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, released_ = false;
};

// A FastCGI responder on 127.0.0.1, one request per connection (nginx's default), each
// connection on a thread of its own.
class FastCgiServer {
 public:
  struct Request {
    std::map<std::string, std::string> params;
    std::string body;
  };
  struct Response {
    int status = 200;
    Headers headers;
    std::string body;
  };
  using Handler = std::function<Response(const Request&)>;

  explicit FastCgiServer(Handler handler);
  ~FastCgiServer();
  FastCgiServer(const FastCgiServer&) = delete;
  FastCgiServer& operator=(const FastCgiServer&) = delete;
  int port() const { return port_; }

 private:
  void AcceptLoop();
  void Serve(int fd);
  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t active_ = 0;
};

// The real daemon on a demo configuration (scripts/demo-config) in the given directory, its
// output (-log2stdout) in <demo>/daemon.out. prepare runs after the configuration is written
// and before the daemon starts.
class Daemon {
 public:
  Daemon(const std::string& binary, const std::string& source, const std::string& demo,
         const std::function<void(const std::string& demo)>& prepare = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  void Stop();
  bool Serving() const;
  const std::string& socket() const { return socket_; }
  std::string LogPath() const { return demo_ + "/daemon.out"; }

 private:
  pid_t pid_ = -1;
  std::string demo_;
  std::string socket_;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::string raw;
  std::string Header(const std::string& name) const;  // first, case-insensitive; "" if none
  size_t Count(const std::string& name) const;
};

// A TCP connection to 127.0.0.1:port (with that receive buffer when above 0); -1 on failure.
int ConnectLoopback(int port, int receive_buffer = 0);

// Sends the raw request bytes to 127.0.0.1:port and reads the answer until the peer closes.
// A positive slow_read_ms makes a slow client: a small receive buffer and a pause before reading.
HttpResponse HttpRaw(int port, const std::string& request, int timeout_ms = 8000,
                     int slow_read_ms = 0);
// A GET (or other method) with Host and "Connection: close".
HttpResponse Http(int port, const std::string& method, const std::string& target,
                  const std::string& body = "", const Headers& extra = {});

// Paths of the WAF connector and the access checker, the nginx binary, and whether this process
// runs as root.
std::string ModulePath();
std::string PortcullisModulePath();
std::string NginxBinary();
bool IsRoot();

// The names of the symbols a shared object exports (nm -D --defined-only), sorted; empty when
// nm fails.
std::vector<std::string> ExportedSymbols(const std::string& shared_object);

// A real nginx started as an ordinary process with the module loaded.
class Nginx {
 public:
  // http_body: text placed inside the http block (after the harness's own lines).
  // main_extra: text placed at the top level of the configuration.
  // module: the module file to load (the WAF connector by default); error_level: the error
  // log's level (debug, so that tests can see the modules' debug lines; at least notice, which
  // shows when the workers started).
  Nginx(const TempDir& dir, const std::string& http_body, const std::string& main_extra = "",
        const std::string& module = ModulePath(), const std::string& error_level = "debug");
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool Started() const { return pid_ > 0; }
  // Asks the master to reload its configuration: the old worker finishes its requests while
  // shutting down.
  void Reload() const;
  const std::string& StartError() const { return start_error_; }
  std::string ErrorLog() const;
  std::string AccessLog() const;
  // Waits until the error log contains the text.
  bool WaitErrorLog(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(3)) const;

 private:
  void Launch();
  std::string prefix_;
  pid_t pid_ = -1;
  std::string start_error_;
};

// The configuration's top part every test uses: load_module, pid, error log at debug level,
// worker user when root.
std::string MainPreamble(const std::string& prefix, const std::string& module = ModulePath(),
                         const std::string& error_level = "debug");

// Runs "nginx -t" on a configuration; returns the exit status and the combined output.
std::pair<int, std::string> NginxConfigTest(const TempDir& dir, const std::string& http_body,
                                            const std::string& module = ModulePath());

// Runs argv[0] (a path) in a process group of its own with stdout and stderr in the file out
// and the given variables added to the environment.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out,
            const std::vector<std::pair<std::string, std::string>>& env = {});
// SIGTERM to the group, SIGKILL after 15 s; reaps the leader and sets pid to -1.
void StopGroup(pid_t& pid);

// The demo stack of `scripts/run` in dir: the daemon on dir/demo/vigild.conf (made by
// scripts/demo-config; extra environment in `env`, VIGILD_ROOT set to dir/demo/root), log in
// dir/daemon.out, and the demo nginx (modules/nginx_vigilcl_module/demo.sh with `module`) on a
// free port in front of it, log in dir/nginx.out. Waits for the daemon's ready line (30 s) and
// for nginx to answer the static /ready.txt (10 s: a path nginx never sends to the daemon). The
// pids are set as soon as each process runs, so a caller can stop them whatever the result; on
// failure `why` holds the log of the one that did not come up.
struct DemoStack {
  pid_t daemon = -1;
  pid_t nginx = -1;
  int port = 0;
};
bool StartDemoStack(const std::string& dir, const std::string& daemon_binary,
                    const std::string& source_root, const std::string& module,
                    const std::vector<std::pair<std::string, std::string>>& env, DemoStack& out,
                    std::string& why);

}  // namespace nginxtest
