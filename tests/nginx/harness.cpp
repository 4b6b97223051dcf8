/*
 * Runs nginx with a generated configuration and surrounds it with scripted peers, so that a test
 * can send a request and see what each side got. A request goes from the HTTP client helpers to
 * nginx, whose module asks the daemon socket for a verdict, and may then go on to a small HTTP
 * upstream or FastCGI server. The scripted daemon and the FastCGI server give each connection a
 * thread, counted under a mutex, and their destructors stop accepting and wait for that count to
 * reach zero before closing the socket. Real processes are forked, polled until ready, and reaped
 * with a timeout before SIGKILL.
 */
#include "tests/nginx/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "waf.pb-c.h"

namespace nginxtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TempDir::TempDir() {
  // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/vigil-nginx-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  chmod(path_.c_str(), 0755);  // nginx workers run unprivileged
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload does not throw for a file that cannot be removed, which matters in a
  // destructor.
  fs::remove_all(path_, ec);
}

// Tests ready before the clock, so a zero timeout still gets one check, and a deadline that passes
// during the sleep is followed by one last check. A slow predicate can overrun the timeout, since
// it is not interrupted.
bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Below the kernel's ephemeral range, so that no client connection of a parallel test takes the
// port between this check and nginx's bind.
int FreePort() {
  // Seeded from pid and clock so that test processes running side by side start their search at
  // different ports.
  static std::mt19937 rng(
      static_cast<unsigned>(getpid()) ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 200; attempt++) {
    // Gives 20000 to 31999, which stays under 32768, the usual start of Linux's ephemeral range.
    int port = 20000 + static_cast<int>(rng() % 12000);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    if (ok) return port;
  }
  throw std::runtime_error("no free port");
}

// A file that does not exist yields an empty string, so the polling helpers may call this before
// nginx or a daemon has created its log.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

namespace {

// Reads exactly n bytes, waiting at most timeout_ms for each piece; false on EOF/timeout/stop.
bool ReadFull(int fd, char* buf, size_t n, int timeout_ms, const std::atomic<bool>* stop) {
  size_t got = 0;
  // Set once before the loop, so timeout_ms bounds the whole read of n bytes and arriving pieces
  // do not extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got < n) {
    if (stop && stop->load()) return false;
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 50 ms so that a set stop flag is noticed soon, even when the peer sends
    // nothing.
    int rc = poll(&p, 1, 50);
    if (rc <= 0) continue;
    ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the test process; the rest is then dropped
// without notice to the caller.
void WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// Folds a null pointer into an empty string, so a caller that must tell the two apart has to look
// at the pointer itself.
std::string Str(const char* s) { return s ? std::string(s) : std::string(); }

// A listening TCP socket on 127.0.0.1 with a port of the kernel's choice.
int ListenLoopback(int backlog, const char* who, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in sa is still zero here, which makes the kernel pick a free one; getsockname below
  // reads back which.
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    throw std::runtime_error(std::string(who) + ": cannot listen");
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// Accepts connections until stop and serves each on a thread of its own; active counts those
// threads (under mu, cv notified) so that the owner can wait for them.
void AcceptEach(int listen_fd, const std::atomic<bool>& stop, std::mutex& mu,
                std::condition_variable& cv, size_t& active,
                const std::function<void(int)>& serve) {
  while (!stop) {
    pollfd p{listen_fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      // Counted here on the accepting thread, before the new thread exists. Once the owner has
      // joined the acceptor, active can therefore only fall, and waiting for zero misses no
      // connection.
      std::lock_guard<std::mutex> lock(mu);
      active++;
    }
    // The thread is detached and may outlive this call, so fd and serve are copied. The mutex,
    // condition variable and counter are used by reference and must live until active is back to
    // zero.
    std::thread([&, fd, serve] {
      serve(fd);
      close(fd);
      std::lock_guard<std::mutex> lock(mu);
      active--;
      // Notified with the lock held, so an owner waiting for zero cannot go on to destroy cv while
      // this call is still using it.
      cv.notify_all();
    }).detach();
  }
}

// Copies the strings, so the result outlives the unpacked message. Order and duplicate keys are
// kept.
Headers ToHeaders(Waf__Header** h, size_t n) {
  Headers out;
  for (size_t i = 0; i < n; i++) out.emplace_back(Str(h[i]->key), Str(h[i]->value));
  return out;
}

}  // namespace

Reply Answer(int action, int32_t status) {
  Reply r;
  r.action = action;
  r.status_code = status;
  return r;
}

// Compares key and value exactly, case included, unlike HttpResponse::Header, which ignores case
// in the name.
bool Has(const Headers& hs, const std::string& key, const std::string& value) {
  for (const auto& [k, v] : hs) {
    if (k == key && v == value) return true;
  }
  return false;
}

size_t CountKey(const Headers& hs, const std::string& key) {
  size_t n = 0;
  for (const auto& [k, v] : hs) n += k == key;
  return n;
}

// Builds one frame: the payload length as four bytes, high byte first, then the packed message. A
// payload of 300 bytes starts with 00 00 01 2C. There is no type byte here, while frames coming
// from the module have one before the length.
std::string EncodeResponse(const Reply& reply) {
  Waf__Response msg = WAF__RESPONSE__INIT;
  // The daemon always writes its six scalars, empty ones included.
  msg.id = const_cast<char*>(reply.id.c_str());
  // protobuf-c packs an optional scalar only when its has_ flag is set, so this puts the status on
  // the wire even when it is zero.
  msg.has_status_code = 1;
  msg.status_code = reply.status_code;
  msg.action = static_cast<Waf__Action>(reply.action);
  msg.data = const_cast<char*>(reply.data.c_str());
  msg.ip = const_cast<char*>(reply.ip.c_str());
  msg.splash_cookie = const_cast<char*>(reply.splash_cookie.c_str());
  // Sized in full up front, because hp keeps pointers to the elements and growing the vector would
  // move them. The strings are borrowed from reply, which must stay unchanged until the message is
  // packed.
  std::vector<Waf__Header> hs(reply.headers.size());
  std::vector<Waf__Header*> hp;
  for (size_t i = 0; i < reply.headers.size(); i++) {
    waf__header__init(&hs[i]);
    hs[i].key = const_cast<char*>(reply.headers[i].first.c_str());
    hs[i].value = const_cast<char*>(reply.headers[i].second.c_str());
    hp.push_back(&hs[i]);
  }
  msg.n_headers = hp.size();
  msg.headers = hp.data();
  size_t len = waf__response__get_packed_size(&msg);
  std::string out(4 + len, '\0');
  out[0] = static_cast<char>(len >> 24);
  out[1] = static_cast<char>(len >> 16);
  out[2] = static_cast<char>(len >> 8);
  out[3] = static_cast<char>(len);
  waf__response__pack(&msg, reinterpret_cast<uint8_t*>(out.data() + 4));
  return out;
}

FakeDaemon::FakeDaemon(std::string socket_path) : path_(std::move(socket_path)) {
  // A socket file left at this path would make bind fail with an address in use.
  unlink(path_.c_str());
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(listen_fd_, 128) != 0) {
    throw std::runtime_error("fake daemon: cannot listen on " + path_);
  }
  // Connecting to a Unix socket needs write permission on its file, and the nginx workers may run
  // as another user.
  chmod(path_.c_str(), 0666);
  // Set before the acceptor thread starts, so no lock is needed yet. It answers with a default
  // Reply until SetScript is called.
  script_ = [](const RequestRecord&) { return Reply{}; };
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters: the flag ends the accept loop and cuts short the reads in Serve, the join
// makes sure no new connection is counted, and the wait lets the running ones finish. Only then
// may the socket and the members they use go away.
FakeDaemon::~FakeDaemon() {
  stop_ = true;
  acceptor_.join();
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return active_ == 0; });
  }
  close(listen_fd_);
  unlink(path_.c_str());
}

// With recording off, requests are still answered, but RequestCount stays put and WaitLogs sees no
// new entries.
void FakeDaemon::SetRecording(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  recording_ = on;
}

// Takes effect for requests recorded from now on; a connection that has already copied the former
// script finishes with it.
void FakeDaemon::SetScript(Script script) {
  std::lock_guard<std::mutex> lock(mu_);
  script_ = std::move(script);
}

size_t FakeDaemon::RequestCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

// Returns a copy made under the lock, so a test can walk through it while connections keep adding
// records.
std::vector<RequestRecord> FakeDaemon::Requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<LogRecord> FakeDaemon::Logs() {
  std::lock_guard<std::mutex> lock(mu_);
  return logs_;
}

// n counts the log records since the daemon was built, not since this call. A test that has
// already seen two and expects one more has to ask for three.
bool FakeDaemon::WaitLogs(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return logs_.size() >= n; });
}

void FakeDaemon::AcceptLoop() {
  AcceptEach(listen_fd_, stop_, mu_, cv_, active_, [this](int fd) { Serve(fd); });
}

// Handles one connection: a request frame, the scripted reply, then at most one log frame. Each
// incoming frame has a five-byte head, a type (0 for a request, 1 for a log) and a big-endian
// length. AcceptEach closes fd after the return, so every early return here also ends the
// connection.
void FakeDaemon::Serve(int fd) {
  char head[5];
  if (!ReadFull(fd, head, 5, 3000, &stop_)) return;
  // The bytes go through uint8_t first, since a plain char above 127 could be negative and would
  // fill the upper bits when widened. The bytes 00 00 01 2C give 256 + 44 = 300.
  uint32_t len = (uint32_t(uint8_t(head[1])) << 24) | (uint32_t(uint8_t(head[2])) << 16) |
                 (uint32_t(uint8_t(head[3])) << 8) | uint32_t(uint8_t(head[4]));
  std::string payload(len, '\0');
  if (len && !ReadFull(fd, payload.data(), len, 3000, &stop_)) return;

  Waf__RequestPhase* msg = waf__request_phase__unpack(
      nullptr, payload.size(), reinterpret_cast<const uint8_t*>(payload.data()));
  if (msg == nullptr || head[0] != 0) return;
  // Each field is copied out before the message is freed below, so the record holds no pointer
  // into it.
  RequestRecord rec;
  rec.id = Str(msg->id);
  rec.server_name = Str(msg->server_name);
  rec.client_address = Str(msg->client_address);
  rec.client_port = msg->client_port;
  rec.server_address = Str(msg->server_address);
  rec.server_port = msg->server_port;
  rec.http_version = Str(msg->http_version);
  rec.method = Str(msg->method);
  rec.unparsed_uri = Str(msg->unparsed_uri);
  rec.scheme = Str(msg->scheme);
  rec.real_ip = Str(msg->real_ip);
  rec.headers = ToHeaders(msg->headers, msg->n_headers);
  rec.body.assign(reinterpret_cast<const char*>(msg->body.data), msg->body.len);
  rec.body_file = Str(msg->body_file);
  rec.uri = Str(msg->uri);
  rec.filename = Str(msg->filename);
  rec.location_name = Str(msg->location_name);
  rec.location_is_re = msg->location_is_re;
  rec.has_verdict_only = msg->has_verdict_only;
  // Kept apart from the string because Str makes an absent host and an empty one look the same.
  rec.has_request_host = msg->request_host != nullptr;
  rec.request_host = Str(msg->request_host);
  waf__request_phase__free_unpacked(msg, nullptr);
  if (!rec.body_file.empty()) {
    struct stat st;
    // Looked up before the reply goes out, so it tells whether the file was there while the module
    // was still waiting for its verdict.
    rec.body_file_existed = stat(rec.body_file.c_str(), &st) == 0;
  }

  Script script;
  {
    // Recorded before the reply is sent, so a client that has its response can count on the
    // request being listed. The script is copied and then run without the lock, which lets it
    // block or call this object's own methods without a deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    if (recording_) requests_.push_back(rec);
    script = script_;
  }
  Reply reply = script(rec);

  // A close or a hang ends the connection here; the other kinds go on to wait for a log frame
  // unless the peer leaves first.
  switch (reply.kind) {
    case Reply::Kind::kClose:
      return;
    case Reply::Kind::kHang: {
      char c;
      // Holds the connection open without an answer for up to ten seconds; a byte, a close or the
      // destructor's stop flag ends the wait sooner.
      ReadFull(fd, &c, 1, 10000, &stop_);  // until the module gives up and closes
      return;
    }
    case Reply::Kind::kRaw:
      // Sent as given, with no length put in front, so a script can produce malformed or truncated
      // frames.
      WriteAll(fd, reply.raw.data(), reply.raw.size());
      break;
    case Reply::Kind::kTrickle: {
      const std::string frame = EncodeResponse(reply);
      for (char c : frame) {
        // Ends as soon as the module gives up and closes.
        if (stop_ || send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
        // This poll is both the pause between two bytes and the watch for the peer closing. With
        // trickle_ms at 20, a frame of 50 bytes takes about a second.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, reply.trickle_ms) > 0) {
          char b;
          // Peeks, so that an early byte of the log frame stays queued for the read further down;
          // zero or less means the peer is gone.
          if (recv(fd, &b, 1, MSG_PEEK) <= 0) return;
        }
      }
      break;
    }
    case Reply::Kind::kResponse: {
      std::string frame = EncodeResponse(reply);
      // Puts a second copy right behind the first, so the module may find surplus bytes after its
      // answer.
      if (reply.twice) frame += frame;
      size_t off = 0;
      // Sends the listed piece sizes with a pause after each, then whatever is left. A frame of 20
      // bytes with a split of 2 and 3 goes out as 2, 3 and 15 bytes.
      for (size_t piece : reply.split) {
        // Clamped to what remains, so a split list longer than the frame cannot run past its end.
        piece = std::min(piece, frame.size() - off);
        WriteAll(fd, frame.data() + off, piece);
        off += piece;
        std::this_thread::sleep_for(std::chrono::milliseconds(reply.split_pause_ms));
      }
      WriteAll(fd, frame.data() + off, frame.size() - off);
      break;
    }
  }

  // A LogPhase may follow on the same connection; a late reader waits once it begins.
  if (reply.log_read_delay_ms > 0) {
    pollfd p{fd, POLLIN, 0};
    // Waits up to three seconds for the first sign of a log frame without reading it, so that the
    // delay below is counted from there and the data backs up in the socket meanwhile.
    for (int waited = 0; waited < 3000 && !stop_ && poll(&p, 1, 50) == 0; waited += 50) {
    }
    for (int waited = 0; waited < reply.log_read_delay_ms && !stop_; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // A peer that closes after the answer ends here with no log recorded, which is a normal outcome.
  if (!ReadFull(fd, head, 5, 3000, &stop_)) return;
  len = (uint32_t(uint8_t(head[1])) << 24) | (uint32_t(uint8_t(head[2])) << 16) |
        (uint32_t(uint8_t(head[3])) << 8) | uint32_t(uint8_t(head[4]));
  payload.assign(len, '\0');
  if (len && !ReadFull(fd, payload.data(), len, 3000, &stop_)) return;
  Waf__LogPhase* log = waf__log_phase__unpack(nullptr, payload.size(),
                                              reinterpret_cast<const uint8_t*>(payload.data()));
  if (log == nullptr || head[0] != 1) return;
  LogRecord lr;
  lr.id = Str(log->id);
  lr.status = log->server_status_code;
  lr.http_version = Str(log->http_version);
  lr.headers = ToHeaders(log->headers, log->n_headers);
  lr.body.assign(reinterpret_cast<const char*>(log->body.data), log->body.len);
  waf__log_phase__free_unpacked(log, nullptr);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (recording_) logs_.push_back(std::move(lr));
  }
  // May come after the lock is released: this thread still counts in active_, so the destructor
  // cannot have destroyed cv_ yet.
  cv_.notify_all();
}

Upstream::Upstream() {
  // Already listening when the constructor returns, so connections queue in the backlog even
  // before the thread first accepts, and port_ is set before anyone can read it.
  listen_fd_ = ListenLoopback(128, "upstream", &port_);
  thread_ = std::thread([this] { Loop(); });
}

Upstream::~Upstream() {
  stop_ = true;
  thread_.join();
  close(listen_fd_);
}

void Upstream::Loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // One connection at a time is enough for these tests and keeps the upstream trivial.
    Serve(fd);
    close(fd);
  }
}

void Upstream::Serve(int fd) {
  std::string in;
  char buf[65536];
  size_t header_end = std::string::npos;
  // One deadline of five seconds covers both the headers and the body.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (header_end == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) return;
    in.append(buf, static_cast<size_t>(r));
    header_end = in.find("\r\n\r\n");
  }
  if (header_end == std::string::npos) return;
  std::string head = in.substr(0, header_end);
  size_t content_length = 0;
  {
    std::istringstream hs(head);
    std::string line;
    while (std::getline(hs, line)) {
      // Matches the name in any letter case; 15 is its length with the colon. strtoul skips the
      // blank after it and stops at the carriage return that getline leaves on the line.
      if (strncasecmp(line.c_str(), "content-length:", 15) == 0) {
        content_length = std::strtoul(line.c_str() + 15, nullptr, 10);
      }
    }
  }
  // The reads above may have taken part of the body along with the headers, so counting starts
  // with those bytes.
  std::string body = in.substr(header_end + 4);
  // If the client stops early or time runs out, the request is still answered, with the bytes that
  // did arrive.
  while (body.size() < content_length && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) break;
    body.append(buf, static_cast<size_t>(r));
  }
  // Counted before the response is written, so a client that has the response also finds its hit
  // counted.
  hits_++;
  std::string method = head.substr(0, head.find(' '));
  size_t sp = head.find(' ');
  // Takes what lies between the first two blanks. In a line starting GET /echo HTTP/1.1 they are
  // at 3 and 9, which gives the 5 characters from position 4.
  std::string target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
  std::string out;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  if (target.rfind("/echo", 0) == 0) {
    out = body;
  } else if (target.rfind("/big", 0) == 0) {
    out = std::string(6000, 'x');
  } else {
    out = "upstream " + method + " " + target + " body=" + std::to_string(body.size()) + "\n";
  }
  // Paths with "/lm" carry a modification time, as a static file's would.
  const std::string last_modified = target.find("/lm") != std::string::npos
                                        ? "Last-Modified: Mon, 28 Sep 1970 06:00:00 GMT\r\n"
                                        : "";
  std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Upstream: yes\r\n" +
                     last_modified + "Content-Length: " + std::to_string(out.size()) +
                     "\r\nConnection: close\r\n\r\n" + out;
  // For a path with "/hold", the headers and the first half of the body go out now and the second
  // half waits. With the 6000 bytes of a "/big" path, 3000 are held back. Connections are served
  // one by one, so others wait as long as this one is held.
  size_t first = target.find("/hold") != std::string::npos ? resp.size() - out.size() / 2 : 0;
  if (first > 0) {
    WriteAll(fd, resp.data(), first);
    std::unique_lock<std::mutex> lock(mu_);
    held_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, 5s, [&] { return released_ || stop_.load(); });
    // Both flags are cleared under the lock, so the next held response needs a Release of its own.
    held_ = released_ = false;
  }
  WriteAll(fd, resp.data() + first, resp.size() - first);
}

// True means the first part has been written to the socket; nginx need not have passed it on to
// the client yet.
bool Upstream::WaitHeld(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return held_; });
}

// Call it after WaitHeld has returned true. Released early, the flag stays set and the next held
// response goes through without a real pause.
void Upstream::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  released_ = true;
  cv_.notify_all();
}

// The handler is called from the connection threads, possibly several at once, so any state it
// shares needs its own locking.
FastCgiServer::FastCgiServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ListenLoopback(512, "fastcgi", &port_);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FastCgiServer::~FastCgiServer() {
  stop_ = true;
  acceptor_.join();
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return active_ == 0; });
  close(listen_fd_);
}

void FastCgiServer::AcceptLoop() {
  AcceptEach(listen_fd_, stop_, mu_, cv_, active_, [this](int fd) { Serve(fd); });
}

namespace {

// Record types from the FastCGI protocol. Serve reads records of other types, such as the one that
// begins a request, and takes nothing from them except the id.
constexpr uint8_t kFcgiEndRequest = 3, kFcgiParams = 4, kFcgiStdin = 5, kFcgiStdout = 6;

// Appends the eight-byte record head and the content, without padding. The length field has 16
// bits, so content must stay below 65536 bytes; Serve cuts its output into pieces for that reason.
void FcgiRecord(std::string& out, uint8_t type, uint16_t id, std::string_view content) {
  const char head[8] = {1,
                        static_cast<char>(type),
                        static_cast<char>(id >> 8),
                        static_cast<char>(id),
                        static_cast<char>(content.size() >> 8),
                        static_cast<char>(content.size()),
                        0,
                        0};
  out.append(head, 8);
  out.append(content);
}

// One name-value length: one byte below 128, else four with the top bit set.
bool FcgiLength(std::string_view data, size_t& pos, size_t& len) {
  if (pos >= data.size()) return false;
  auto b = static_cast<uint8_t>(data[pos]);
  if (b < 128) {
    len = b;
    pos++;
    return true;
  }
  // On a length cut short, pos stays where it was and false tells the caller to stop parsing.
  if (pos + 4 > data.size()) return false;
  // The top bit is only the marker for the long form and is masked off: 80 00 01 2C reads as 300.
  len = ((b & 0x7fu) << 24) | (size_t(uint8_t(data[pos + 1])) << 16) |
        (size_t(uint8_t(data[pos + 2])) << 8) | size_t(uint8_t(data[pos + 3]));
  pos += 4;
  return true;
}

}  // namespace

void FastCgiServer::Serve(int fd) {
  Request req;
  std::string params;
  uint16_t id = 1;
  bool params_done = false, stdin_done = false;
  char head[8];
  // Parameters and body are separate streams, each ended by an empty record of its type, so both
  // ends must be seen before the request is complete.
  while (!stdin_done || !params_done) {
    if (!ReadFull(fd, head, 8, 10000, &stop_)) return;
    uint8_t type = static_cast<uint8_t>(head[1]);
    id = static_cast<uint16_t>((uint8_t(head[2]) << 8) | uint8_t(head[3]));
    size_t len = (size_t(uint8_t(head[4])) << 8) | uint8_t(head[5]);
    size_t padding = uint8_t(head[6]);
    std::string content(len + padding, '\0');
    if (len + padding > 0 && !ReadFull(fd, content.data(), len + padding, 10000, &stop_)) return;
    // The padding has to be read to reach the next record, but is not part of the content.
    content.resize(len);
    if (type == kFcgiParams) {
      if (len == 0) params_done = true;
      // A pair may be split across two records, so the pieces are joined first and parsed after
      // the loop.
      params += content;
    } else if (type == kFcgiStdin) {
      if (len == 0) stdin_done = true;
      req.body += content;
    }
  }
  // Each pair is two lengths followed by the name and the value. A length pointing beyond the data
  // ends the parsing and keeps the pairs found so far; a repeated name keeps its last value.
  for (size_t pos = 0, nlen, vlen; pos < params.size();) {
    if (!FcgiLength(params, pos, nlen) || !FcgiLength(params, pos, vlen) ||
        pos + nlen + vlen > params.size()) {
      break;
    }
    req.params[params.substr(pos, nlen)] = params.substr(pos + nlen, vlen);
    pos += nlen + vlen;
  }

  Response res = handler_(req);
  std::string stdout_text = "Status: " + std::to_string(res.status) + "\r\n";
  for (const auto& [k, v] : res.headers) stdout_text += k + ": " + v + "\r\n";
  stdout_text += "\r\n" + res.body;
  std::string out;
  // An output of 70000 bytes becomes records of 32768, 32768 and 4464 bytes.
  for (size_t off = 0; off < stdout_text.size(); off += 32768) {
    FcgiRecord(out, kFcgiStdout, id, std::string_view(stdout_text).substr(off, 32768));
  }
  // The empty record ends the output stream. The eight zero bytes of the next one stand for exit
  // status 0 and a completed request.
  FcgiRecord(out, kFcgiStdout, id, "");
  FcgiRecord(out, kFcgiEndRequest, id, std::string(8, '\0'));
  WriteAll(fd, out.data(), out.size());
}

// Failure to start is not thrown: the constructor just returns, and the caller has to ask Serving.
Daemon::Daemon(const std::string& binary, const std::string& source, const std::string& demo,
               const std::function<void(const std::string&)>& prepare)
    : demo_(demo) {
  std::string cmd = source + "/scripts/demo-config " + demo + " >/dev/null";
  if (std::system(cmd.c_str()) != 0) return;
  // nginx workers run unprivileged and must reach the socket whatever the umask was.
  for (const char* d : {"", "/run"}) chmod((demo + d).c_str(), 0755);
  // Runs after the script and before the fork, so whatever it changes under demo is in place when
  // the daemon starts.
  if (prepare) prepare(demo);
  pid_ = fork();
  if (pid_ == 0) {
    setenv("VIGILD_ROOT", (demo + "/root").c_str(), 1);
    std::string out = demo + "/daemon.out";
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(binary.c_str(), "kelvara-vigild", "-f", (demo + "/vigild.conf").c_str(), "-log2stdout",
          static_cast<char*>(nullptr));
    // Leaves without running the parent's exit handlers or flushing its copied buffers. The loop
    // below then sees an early exit, as it would if the daemon itself had failed.
    _exit(127);
  }
  socket_ = demo + "/run/waf.sock";
  // The socket file appears once the request server listens (rule sets load before it).
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(socket_)) return;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // The process has been reaped and its pid may be reused, so it is forgotten here and Stop
      // will not signal it.
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

Daemon::~Daemon() { Stop(); }

// May be called more than once, and the destructor calls it again; after the first stop pid_ is -1
// and nothing happens. The daemon gets 20 seconds to end by itself before it is killed.
void Daemon::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool Daemon::Serving() const { return pid_ > 0 && fs::exists(socket_); }

// Returns the first match, and an empty string both for a missing header and for an empty value;
// Count tells these apart.
std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

size_t HttpResponse::Count(const std::string& name) const {
  size_t n = 0;
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) n++;
  }
  return n;
}

int ConnectLoopback(int port, int receive_buffer) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) {
    // Has to come before connect, because the window scale TCP agrees on in the handshake depends
    // on the buffer size.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the server closes or the time is up, so a request that leaves the connection open
// takes the full timeout. Without a connection or a complete header block, the status keeps its
// default and raw holds whatever arrived.
HttpResponse HttpRaw(int port, const std::string& request, int timeout_ms, int slow_read_ms) {
  HttpResponse res;
  // The small receive buffer together with the pause after sending makes a large response back up
  // into nginx, as with a slow client.
  int fd = ConnectLoopback(port, slow_read_ms > 0 ? 2048 : 0);
  if (fd < 0) return res;
  WriteAll(fd, request.data(), request.size());
  if (slow_read_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_read_ms));
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) break;
    res.raw.append(buf, static_cast<size_t>(r));
  }
  close(fd);
  size_t end = res.raw.find("\r\n\r\n");
  if (end == std::string::npos) return res;
  std::istringstream hs(res.raw.substr(0, end));
  std::string line;
  std::getline(hs, line);
  // In HTTP/1.1 200 OK the code starts at position 9, and the length check makes sure its three
  // digits are there.
  if (line.size() > 12) res.status = std::atoi(line.c_str() + 9);
  while (std::getline(hs, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    res.headers.emplace_back(line.substr(0, colon), v);
  }
  // Taken as it came over the wire, so a chunked response still contains its chunk sizes.
  res.body = res.raw.substr(end + 4);
  return res;
}

HttpResponse Http(int port, const std::string& method, const std::string& target,
                  const std::string& body, const Headers& extra) {
  std::string req =
      method + " " + target + " HTTP/1.1\r\nHost: test.local\r\nConnection: close\r\n";
  for (const auto& [k, v] : extra) req += k + ": " + v + "\r\n";
  // POST and PUT announce a length of zero even with an empty body, while other methods then send
  // no length at all.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  return HttpRaw(port, req);
}

std::string ModulePath() { return VIGIL_NGINX_MODULE_SO; }
std::string PortcullisModulePath() { return VIGIL_NGINX_PORTCULLIS_SO; }
std::string NginxBinary() { return VIGIL_NGINX_BINARY; }
bool IsRoot() { return geteuid() == 0; }

std::vector<std::string> ExportedSymbols(const std::string& shared_object) {
  std::vector<std::string> names;
  const std::string cmd = "nm -D --defined-only '" + shared_object + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return names;
  char line[512];
  while (fgets(line, sizeof(line), p) != nullptr) {
    // "<address> <type> <name>"
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    // The name is what follows the last blank, which also works for lines that carry no address.
    size_t sp = l.rfind(' ');
    if (sp != std::string::npos) names.push_back(l.substr(sp + 1));
  }
  // A failing nm leaves an empty list, which looks the same as a library without exports. The sort
  // below makes the result independent of nm's order.
  if (pclose(p) != 0) names.clear();
  std::sort(names.begin(), names.end());
  return names;
}

std::string MainPreamble(const std::string& prefix, const std::string& module,
                         const std::string& error_level) {
  // nginx refuses load_module once a block such as events has been read, so it goes first.
  std::string s = "load_module " + module + ";\n";
  // With daemon off, the forked child stays the master process, so its pid can be signalled and
  // waited for. One worker keeps requests in a single process.
  s += "daemon off;\nmaster_process on;\nworker_processes 1;\n";
  s += "pid " + prefix + "/nginx.pid;\n";
  s += "error_log " + prefix + "/logs/error.log " + error_level + ";\n";
  // The directive has an effect only when the master runs as root, so it is left out otherwise.
  if (IsRoot()) s += "user nobody nogroup;\n";
  s += "events { worker_connections 512; }\n";
  return s;
}

namespace {

std::string HttpBlock(const std::string& prefix, const std::string& http_body) {
  std::string s = "http {\n";
  s += "  access_log " + prefix + "/logs/access.log;\n";
  // Without these, nginx would use the temp paths built into its binary, which the test user may
  // not be able to write.
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    s += std::string("  ") + t + "_temp_path " + prefix + "/tmp/" + t + ";\n";
  }
  s += http_body;
  s += "\n}\n";
  return s;
}

}  // namespace

Nginx::Nginx(const TempDir& dir, const std::string& http_body, const std::string& main_extra,
             const std::string& module, const std::string& error_level)
    : prefix_(dir.path()) {
  fs::create_directories(prefix_ + "/logs");
  fs::create_directories(prefix_ + "/tmp");
  fs::create_directories(prefix_ + "/html");
  // The workers create their temporary files below this directory and may run as nobody.
  chmod((prefix_ + "/tmp").c_str(), 0777);
  chmod((prefix_ + "/html").c_str(), 0755);
  std::string conf =
      MainPreamble(prefix_, module, error_level) + main_extra + HttpBlock(prefix_, http_body);
  WriteFile(prefix_ + "/nginx.conf", conf);

  for (int attempt = 0; attempt < 3; attempt++) {
    Launch();
    // Only an address in use is worth another try, at most three in all. Any other error comes
    // from the configuration or the module and is left in start_error_ for the test to read.
    if (pid_ > 0 || start_error_.find("Address already in use") == std::string::npos) return;
    std::this_thread::sleep_for(200ms);  // a port taken for a moment: try again
  }
}

void Nginx::Launch() {
  start_error_.clear();
  std::string out = prefix_ + "/logs/stderr.log";
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(NginxBinary().c_str(), "nginx", "-p", prefix_.c_str(), "-c",
          (prefix_ + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Listening sockets exist once the master has written its pid file.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Joins both sources, since nginx reports to stderr until it has opened the log named in the
      // configuration.
      start_error_ = ReadFile(out) + ReadFile(prefix_ + "/logs/error.log");
      pid_ = -1;
      return;
    }
    // nginx writes this message at the notice level, so an error_level that hides notices makes
    // the start run into the timeout.
    if (fs::exists(prefix_ + "/nginx.pid") &&
        ErrorLog().find("start worker process") != std::string::npos) {
      // The message comes from the master, so the short pause gives the worker time to begin its
      // work.
      std::this_thread::sleep_for(30ms);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  start_error_ = "nginx did not start in time:\n" + ErrorLog();
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Returns as soon as the signal is sent. A test that depends on the new configuration has to wait
// for a sign of it, for example with WaitErrorLog.
void Nginx::Reload() const {
  if (pid_ > 0) kill(pid_, SIGHUP);
}

Nginx::~Nginx() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string Nginx::ErrorLog() const { return ReadFile(prefix_ + "/logs/error.log"); }
std::string Nginx::AccessLog() const { return ReadFile(prefix_ + "/logs/access.log"); }

// Searches the whole log from its beginning, so a text that an earlier event has already written
// matches at once.
bool Nginx::WaitErrorLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return ErrorLog().find(text) != std::string::npos; }, timeout);
}

// Returns the exit code and the combined output of nginx's configuration check, with -1 as the
// code if the process did not exit normally.
std::pair<int, std::string> NginxConfigTest(const TempDir& dir, const std::string& http_body,
                                            const std::string& module) {
  const std::string& prefix = dir.path();
  fs::create_directories(prefix + "/logs");
  fs::create_directories(prefix + "/tmp");
  // Written under a name of its own, so a check in the directory of a running Nginx leaves its
  // nginx.conf alone.
  WriteFile(prefix + "/test.conf", MainPreamble(prefix, module) + HttpBlock(prefix, http_body));
  std::string cmd = NginxBinary() + " -t -p " + prefix + " -c " + prefix + "/test.conf 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Returns right after the fork. A program that cannot be executed shows only as a child that exits
// with 127. The child leads a process group of its own, so that StopGroup can also reach what it
// starts. argv[0] must be a path, as execv does not search PATH.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out,
            const std::vector<std::pair<std::string, std::string>>& env) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    FILE* f = std::fopen(out.c_str(), "w");
    ::dup2(fileno(f), 1);
    ::dup2(fileno(f), 2);
    ::setpgid(0, 0);
    // The pointers refer to the strings in argv, which stay in place until the exec; the null at
    // the end is required by execv.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

void StopGroup(pid_t& pid) {
  // The guard is essential, because kill with a negated 0 would signal the caller's own group.
  // Setting pid to -1 after the stop makes a second call harmless.
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  // Allows 1500 rounds of 10 ms, 15 seconds, for the group leader to end before the whole group is
  // killed.
  for (int i = 0; i < 1500; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Starts the daemon, waits for its ready line, then starts nginx through the demo script, which
// needs the daemon's socket. On failure why receives the log of the part that did not come up, and
// out keeps the pids started so far, because nothing is stopped here.
bool StartDemoStack(const std::string& dir, const std::string& daemon_binary,
                    const std::string& source_root, const std::string& module,
                    const std::vector<std::pair<std::string, std::string>>& env, DemoStack& out,
                    std::string& why) {
  auto daemon_env = env;
  daemon_env.emplace_back("VIGILD_ROOT", dir + "/demo/root");
  const std::string daemon_log = dir + "/daemon.out";
  out.daemon =
      Spawn({daemon_binary, "-f", dir + "/demo/vigild.conf", "-log2stdout", "-loglevel", "debug"},
            daemon_log, daemon_env);
  const auto ready = [&] {
    return ReadFile(daemon_log).find("main: vigild is ready") != std::string::npos;
  };
  if (!WaitUntil(ready, std::chrono::seconds(30))) {
    why = ReadFile(daemon_log);
    return false;
  }
  // Chosen only now, after the wait for the daemon, to keep the time short in which another
  // process could take the port.
  out.port = FreePort();
  out.nginx =
      Spawn({source_root + "/modules/nginx_vigilcl_module/demo.sh", "-p", std::to_string(out.port),
             "-s", dir + "/demo/run/waf.sock", "-m", module, "-d", dir + "/nginx"},
            dir + "/nginx.out");
  const std::string probe =
      "GET /ready.txt HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(out.port) +
      "\r\nConnection: close\r\n\r\n";
  // Any status counts as ready, an error page included, since 0 is what HttpRaw leaves when there
  // was no usable answer.
  if (!WaitUntil([&] { return HttpRaw(out.port, probe, 10000).status != 0; },
                 std::chrono::seconds(10))) {
    why = ReadFile(dir + "/nginx.out");
    return false;
  }
  return true;
}

}  // namespace nginxtest
