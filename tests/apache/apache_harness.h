// Test harness for the Apache modules: Debian's Apache 2.4 started as an ordinary process on
// 127.0.0.1 with its server root, configuration, logs and temporary directory in a test's
// temporary directory (workers as an unprivileged user when run as root), with the connector
// or the access checker loaded. The fake daemon, the upstream, the HTTP client and the real
// daemon come from the nginx tests' harness.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/nginx/harness.h"
#include "tests/support/process.h"

namespace apachetest {

using nginxtest::Answer;
using nginxtest::CountKey;
using nginxtest::FakeDaemon;
using nginxtest::FreePort;
using nginxtest::Has;
using nginxtest::Headers;
using nginxtest::Http;
using nginxtest::HttpRaw;
using nginxtest::HttpResponse;
using nginxtest::ReadFile;
using nginxtest::Reply;
using nginxtest::RequestRecord;
using nginxtest::TempDir;
using nginxtest::Upstream;
using nginxtest::WaitUntil;
using nginxtest::WriteFile;
using namespace nginxtest;  // the action numbers

// The built modules and Apache itself.
std::string ConnectorPath();
std::string CheckerPath();
std::string ApacheBinary();

struct ApacheOptions {
  std::string module{};         // the .so to load (ConnectorPath() or CheckerPath()); "" for none
  std::string module_record{};  // vigilcl_module or portcullis_module
  std::string socket{};         // VigildSocketPath ("" leaves the directive out)
  std::string config{};         // more lines for the main server
  std::string module_log_level = "debug";  // LogLevel of the loaded module (others: warn)
  bool unique_id = true;                   // load mod_unique_id
  bool unique_id_after = false;            // load it after the module instead of before
  long long file_size_limit = 0;           // RLIMIT_FSIZE of the server when above 0
  int threads = 16;                        // worker threads of the one child process
};

// A real Apache (event MPM, one child process) serving 127.0.0.1:port(). DocumentRoot is
// <dir>/htdocs; the temporary directory (TMPDIR) is <dir>/tmp.
class Apache {
 public:
  Apache(const TempDir& dir, ApacheOptions options);
  ~Apache();
  Apache(const Apache&) = delete;
  Apache& operator=(const Apache&) = delete;

  bool Started() const { return process_.Running(); }
  const std::string& StartError() const { return start_error_; }
  int port() const { return port_; }
  std::string ErrorLog() const;
  // Waits until the error log contains the text.
  bool WaitErrorLog(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(3)) const;
  // Times the text appears in the error log.
  size_t CountErrorLog(const std::string& text) const;
  std::string TempDirPath() const { return root_ + "/tmp"; }
  // The connector's request-body files left in the temporary directory.
  std::vector<std::string> BodyFiles() const;
  // Waits until no body file is left.
  bool WaitNoBodyFiles(std::chrono::milliseconds timeout = std::chrono::seconds(3)) const;

 private:
  void Launch();
  std::string root_;
  ApacheOptions options_;
  int port_ = 0;
  vigil::e2e::Process process_;
  std::string start_error_;
};

// A fake-daemon answer of the given bytes, and one that closes without answering.
Reply RawReply(std::string bytes);
Reply CloseReply();

}  // namespace apachetest
