/*
 * Runs a real Apache server for tests, inside a temporary directory. The constructor prepares the
 * directories and calls Launch, which writes httpd.conf, starts the server and polls until it
 * accepts connections; the outcome is left in start_error_, and a failed bind leads to another try
 * on a new port. Tests then watch the server through its error log and the body files in its temp
 * directory, and the destructor stops it.
 */
#include "tests/apache/apache_harness.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

namespace apachetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ConnectorPath() { return VIGIL_APACHE_CONNECTOR_SO; }
std::string CheckerPath() { return VIGIL_APACHE_CHECKER_SO; }
std::string ApacheBinary() { return VIGIL_APACHE_BINARY; }

namespace {

constexpr const char* kModules = "/usr/lib/apache2/modules/";

// A bare file name is looked up in the system module directory, while one with a slash is used as
// given: "mod_mime.so" becomes "/usr/lib/apache2/modules/mod_mime.so".
std::string Load(const std::string& record, const std::string& file) {
  return "LoadModule " + record + " " + (file.find('/') == std::string::npos ? kModules : "") +
         file + "\n";
}

}  // namespace

Apache::Apache(const TempDir& dir, ApacheOptions options)
    : root_(dir.path()), options_(std::move(options)) {
  for (const char* d : {"/logs", "/run", "/tmp", "/htdocs"}) fs::create_directories(root_ + d);
  // The workers run unprivileged: they write body files into tmp and read htdocs.
  chmod((root_ + "/tmp").c_str(), 0777);
  // Set explicitly because the umask may have narrowed the mode given at creation.
  chmod((root_ + "/htdocs").c_str(), 0755);
  // Only a bind failure is worth another attempt, as FreePort cannot keep the port reserved until
  // Apache binds it. Any other failure returns at once, and after three attempts the last error
  // remains in start_error_.
  for (int attempt = 0; attempt < 3; attempt++) {
    port_ = FreePort();
    Launch();
    if (Started() || start_error_.find("could not bind") == std::string::npos) return;
    std::this_thread::sleep_for(200ms);  // a port taken for a moment: try another
  }
}

// Can be called again for a new attempt: it rewrites the configuration and clears what the
// previous attempt left in start_error_, the pid file and the stderr log.
void Apache::Launch() {
  std::string conf;
  conf += "ServerRoot \"" + root_ + "\"\n";
  conf += "PidFile " + root_ + "/run/httpd.pid\n";
  conf += "DefaultRuntimeDir " + root_ + "/run\n";
  conf += "Mutex file:" + root_ + "/run default\n";
  conf += "Listen 127.0.0.1:" + std::to_string(port_) + "\n";
  conf += "ServerName test.local\n";
  conf += Load("mpm_event_module", "mod_mpm_event.so");
  conf += Load("authz_core_module", "mod_authz_core.so");
  conf += Load("mime_module", "mod_mime.so");
  conf += Load("dir_module", "mod_dir.so");
  conf += Load("alias_module", "mod_alias.so");
  conf += Load("rewrite_module", "mod_rewrite.so");
  conf += Load("headers_module", "mod_headers.so");
  conf += Load("proxy_module", "mod_proxy.so");
  conf += Load("proxy_http_module", "mod_proxy_http.so");
  // Held back so that it can be loaded before or after the module under test, which lets tests
  // cover both load orders.
  const std::string unique = Load("unique_id_module", "mod_unique_id.so");
  if (options_.unique_id && !options_.unique_id_after) conf += unique;
  if (!options_.module.empty()) conf += Load(options_.module_record, options_.module);
  if (options_.unique_id && options_.unique_id_after) conf += unique;
  // One child process serves everything, with a fixed number of threads. The thread and worker
  // limits are equal because a single child can offer no more workers than its threads.
  conf += "StartServers 1\nServerLimit 1\nThreadLimit " + std::to_string(options_.threads) +
          "\nThreadsPerChild " + std::to_string(options_.threads) + "\nMaxRequestWorkers " +
          std::to_string(options_.threads) + "\nMinSpareThreads 1\nMaxSpareThreads " +
          std::to_string(options_.threads) + "\n";
  conf += "ErrorLog " + root_ + "/logs/error.log\n";
  conf += "LogLevel warn";
  if (!options_.module.empty()) {
    // Apache names a module in LogLevel without the suffix: "mime_module" gives "mime:". A record
    // without "_module" is used whole.
    conf += " " + options_.module_record.substr(0, options_.module_record.rfind("_module")) + ":" +
            options_.module_log_level;
  }
  conf += "\n";
  // Fields are split by "|": the request line, the final status and the UNIQUE_ID variable.
  conf += "LogFormat \"%r|%>s|%{UNIQUE_ID}e\" t\nCustomLog " + root_ + "/logs/access.log t\n";
  conf += "TypesConfig /etc/mime.types\n";
  // Only root can switch users, so the directives are left out otherwise.
  if (geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
  conf += "DocumentRoot " + root_ + "/htdocs\n";
  conf += "<Directory " + root_ + "/htdocs>\n  Require all granted\n</Directory>\n";
  if (!options_.socket.empty()) conf += "VigildSocketPath " + options_.socket + "\n";
  // Placed last, so the test's own directives follow the generated ones.
  conf += options_.config + "\n";
  WriteFile(root_ + "/httpd.conf", conf);
  // A pid file from an earlier attempt would satisfy the readiness check below too soon.
  fs::remove(root_ + "/run/httpd.pid");

  start_error_.clear();
  const std::string out = root_ + "/logs/stderr.log";
  std::error_code ec;
  fs::remove(out, ec);  // this attempt's output only
  std::vector<std::string> argv = {ApacheBinary(),        "-d",          root_, "-f",
                                   root_ + "/httpd.conf", "-DFOREGROUND"};
  if (options_.file_size_limit > 0) {
    // prlimit sets the limit and runs the server in its place.
    const std::string limit = std::to_string(options_.file_size_limit);
    // Soft and hard limits are the same, so 4096 gives "--fsize=4096:4096"; "--" ends prlimit's
    // own options.
    argv.insert(argv.begin(), {"prlimit", "--fsize=" + limit + ":" + limit, "--"});
  }
  // In a group of its own: the whole server (parent and child) goes down together.
  if (!process_.Start(argv, out, {"TMPDIR=" + root_ + "/tmp"}, true)) {
    start_error_ = "apache2 could not be started";
    return;
  }

  // Ready once the parent has written its pid file and the child took its place.
  bool up = false;
  WaitUntil(
      [&] {
        // A dead process ends the wait early with `up` still false, instead of using up the 15
        // seconds.
        if (!process_.Alive()) return true;
        if (!fs::exists(root_ + "/run/httpd.pid") ||
            ErrorLog().find("resuming normal operations") == std::string::npos) {
          return false;
        }
        // The log line alone is not enough; a successful connection shows that the port answers.
        // The probe connection is closed at once.
        const int fd = nginxtest::ConnectLoopback(port_);
        if (fd >= 0) close(fd);
        up = fd >= 0;
        return up;
      },
      15s);
  if (up) return;
  if (!process_.Running()) {
    // This text is what the constructor searches for "could not bind".
    start_error_ = ReadFile(out) + ReadFile(root_ + "/logs/error.log");
    return;
  }
  start_error_ = "apache2 did not start in time:\n" + ReadFile(out) + ErrorLog();
  // A server that is still running but not ready is killed, so it does not outlive the failed
  // start.
  process_.Stop(SIGKILL);
}

Apache::~Apache() { process_.Stop(SIGTERM, 10s); }

std::string Apache::ErrorLog() const { return ReadFile(root_ + "/logs/error.log"); }

// Matches text logged at any time since the log began, so a message that has appeared before is
// found at once; use CountErrorLog to tell repeats apart.
bool Apache::WaitErrorLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return ErrorLog().find(text) != std::string::npos; }, timeout);
}

size_t Apache::CountErrorLog(const std::string& text) const {
  const std::string log = ErrorLog();
  size_t n = 0;
  // Advancing by one character counts overlapping matches too: "aa" occurs twice in "aaa".
  for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) n++;
  return n;
}

std::vector<std::string> Apache::BodyFiles() const {
  std::vector<std::string> files;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& e : fs::directory_iterator(TempDirPath(), ec)) {
    // rfind from position 0 can match only at the start, which makes it a prefix test.
    if (e.path().filename().string().rfind("vigilcl-", 0) == 0) files.push_back(e.path());
  }
  return files;
}

// Polls because a body file may be removed slightly after the client has its response.
bool Apache::WaitNoBodyFiles(std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return BodyFiles().empty(); }, timeout);
}

Reply RawReply(std::string bytes) {
  Reply r;
  r.kind = Reply::Kind::kRaw;
  r.raw = std::move(bytes);
  return r;
}

// Carries no bytes; the kind alone conveys the close.
Reply CloseReply() {
  Reply r;
  r.kind = Reply::Kind::kClose;
  return r;
}

}  // namespace apachetest
