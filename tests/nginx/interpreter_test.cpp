// nginx with the WAF connector in front of the real daemon and the default rule set, in the
// layouts that hand requests to an interpreter over FastCGI (path info, a named front
// controller, the WordPress fallback to /index.php, a location matched without regard to case,
// and locations that hand PHP names no script list holds: other extensions, a greedy path
// split, a prefix that runs one script, a name with a final newline), beside layouts whose
// requests are not judged (static files, a location that only serves files, a plain reverse
// proxy). A clean request reaches the application; an injection in the query or in a form is
// refused before it does. Run against a FastCGI stand-in that counts what reaches it, and
// against Debian's php-cgi, which reads the same requests into $_GET and $_POST.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/nginx/harness.h"

namespace nginxtest {
namespace {

const std::string kSqli = "1%27%20OR%20%271%27=%271";  // 1' OR '1'='1
const Headers kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};

// What an interpreter needs of the request, written out instead of the distribution's
// fastcgi_params so that the test does not depend on the host's nginx configuration.
std::string FastCgiParams(const std::string& script_filename) {
  std::string s = "fastcgi_param SCRIPT_FILENAME " + script_filename + "; ";
  for (const char* p :
       {"QUERY_STRING $query_string", "REQUEST_METHOD $request_method",
        "CONTENT_TYPE $content_type", "CONTENT_LENGTH $content_length",
        "SCRIPT_NAME $fastcgi_script_name", "PATH_INFO $fastcgi_path_info",
        "REQUEST_URI $request_uri", "DOCUMENT_ROOT $document_root",
        "SERVER_PROTOCOL $server_protocol", "GATEWAY_INTERFACE CGI/1.1", "REMOTE_ADDR $remote_addr",
        "SERVER_NAME $server_name", "SERVER_PORT $server_port", "REDIRECT_STATUS 200"}) {
    s += std::string("fastcgi_param ") + p + "; ";
  }
  return s;
}

// The document root every layout serves: the front controller, a script with an upper-case
// extension (an upload such as shell.PHP), a static file, and a script in a location that only
// serves files.
std::string MakeRoot(const TempDir& dir) {
  const std::string root = dir.path() + "/www";
  std::filesystem::create_directories(root + "/static");
  std::filesystem::create_directories(root + "/files");
  WriteFile(
      root + "/index.php",
      "<?php\n"
      "$id = $_GET['id'] ?? ($_POST['id'] ?? '');\n"
      "file_put_contents(__DIR__ . '/../hits.log', $id . \"\\n\", FILE_APPEND);\n"
      "echo 'php saw id=' . $id . ' path_info=' . ($_SERVER['PATH_INFO'] ?? '') . \"\\n\";\n");
  std::filesystem::copy_file(root + "/index.php", root + "/Upload.PHP");
  for (const char* name : {"dump.php", "dump.phtml", "dump.phar"}) {
    std::filesystem::copy_file(root + "/index.php", root + "/" + name);
  }
  WriteFile(root + "/static/app.css", "body { color: black; }\n");
  WriteFile(root + "/files/readme.php", "<?php echo 'never run';\n");
  return root;
}

struct Ports {
  int path_info = 0, named = 0, wordpress = 0, caseless = 0, proxy = 0;
  int extensions = 0, split = 0, api = 0, dollar = 0;
};

Ports DistinctPorts() {
  std::set<int> used;
  auto next = [&used] {
    int p = FreePort();
    while (!used.insert(p).second) p = FreePort();
    return p;
  };
  Ports p;
  p.path_info = next();
  p.named = next();
  p.wordpress = next();
  p.caseless = next();
  p.proxy = next();
  p.extensions = next();
  p.split = next();
  p.api = next();
  p.dollar = next();
  return p;
}

// One server block per layout, each passing to the FastCGI application at `fastcgi`.
std::string Layouts(const Ports& ports, const std::string& daemon_socket, const std::string& root,
                    const std::string& fastcgi, int upstream_port) {
  const auto server = [&](int port, const std::string& body) {
    return "server { listen 127.0.0.1:" + std::to_string(port) + "; root " + root + "; " + body +
           " }\n";
  };
  return "portcullis unix:" + daemon_socket + ";\n" +
         // The usual PHP-FPM layout with path info.
         server(ports.path_info,
                "location ~ [^/]\\.php(/|$) { fastcgi_split_path_info ^(.+?\\.php)(/.*)$; " +
                    FastCgiParams("$document_root$fastcgi_script_name") + "fastcgi_pass " +
                    fastcgi + "; } location ^~ /files/ { }") +
         // A front controller in a named location.
         server(ports.named, "location / { try_files $uri @php; } location @php { " +
                                 FastCgiParams("$document_root/index.php") + "fastcgi_pass " +
                                 fastcgi + "; }") +
         // WordPress: everything that is not a file goes to /index.php.
         server(ports.wordpress,
                "index index.php; location / { try_files $uri $uri/ /index.php?$args; } "
                "location ~ \\.php$ { " +
                    FastCgiParams("$document_root$fastcgi_script_name") + "fastcgi_pass " +
                    fastcgi + "; }") +
         // Scripts chosen without regard to case.
         server(ports.caseless, "location ~* \\.php$ { " +
                                    FastCgiParams("$document_root$fastcgi_script_name") +
                                    "fastcgi_pass " + fastcgi + "; }") +
         // The documented reverse-proxy layout.
         server(ports.proxy, "location / { proxy_pass http://127.0.0.1:" +
                                 std::to_string(upstream_port) + "; }") +
         // Interpreters that run more than *.php: names the daemon's script list lacks.
         server(ports.extensions, "location ~* \\.(php|phtml|phar)$ { " +
                                      FastCgiParams("$document_root$fastcgi_script_name") +
                                      "fastcgi_pass " + fastcgi + "; }") +
         // A greedy split: PHP runs dump.php for /dump.php.jpg.
         server(ports.split, "location ~ \\.php { fastcgi_split_path_info ^(.+\\.php)(.*)$; " +
                                 FastCgiParams("$document_root$fastcgi_script_name") +
                                 "fastcgi_pass " + fastcgi + "; }") +
         // Every URI under a prefix runs one script.
         server(ports.api, "location ~* ^/api/ { " + FastCgiParams("$document_root/index.php") +
                               "fastcgi_pass " + fastcgi + "; }") +
         // nginx's "$" also matches before a final newline: /index.php%0A is passed as well,
         // and the split hands PHP index.php.
         server(ports.dollar, "location ~ \\.php$ { fastcgi_split_path_info ^(.+\\.php)(.*)$; " +
                                  FastCgiParams("$document_root$fastcgi_script_name") +
                                  "fastcgi_pass " + fastcgi + "; }");
}

struct Case {
  int port;
  std::string method, target, body;
  Headers headers;
  int status;
  bool reaches;  // the application (or, for the proxy, the upstream) serves it
};

std::vector<Case> Cases(const Ports& p) {
  const std::string dup_boundary = "multipart/form-data; boundary=zzz; boundary=yyy";
  const std::string part =
      "--zzz\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n1' OR "
      "'1'='1\r\n--zzz--\r\n";
  return {
      {p.path_info, "GET", "/index.php/x?id=5", "", {}, 200, true},
      {p.path_info, "GET", "/index.php/x?id=" + kSqli, "", {}, 403, false},
      {p.path_info, "POST", "/index.php/x", "id=" + kSqli, kForm, 403, false},
      {p.path_info, "GET", "/index.php/x.css?id=5", "", {}, 200, true},
      {p.path_info, "GET", "/index.php/x.css?id=" + kSqli, "", {}, 403, false},
      // A body the engine cannot read (PHP takes the first boundary) is refused.
      {p.path_info, "POST", "/index.php", part, {{"Content-Type", dup_boundary}}, 400, false},
      // Only files: the script is served as it is, never run, so never judged.
      {p.path_info, "GET", "/files/readme.php?id=" + kSqli, "", {}, 200, false},
      {p.named, "GET", "/page?id=5", "", {}, 200, true},
      {p.named, "GET", "/page?id=" + kSqli, "", {}, 403, false},
      {p.named, "POST", "/page", "id=" + kSqli, kForm, 403, false},
      {p.named, "GET", "/static/app.css?id=" + kSqli, "", {}, 200, false},
      {p.wordpress, "GET", "/page?id=5", "", {}, 200, true},
      {p.wordpress, "GET", "/page?id=" + kSqli, "", {}, 403, false},
      {p.wordpress, "POST", "/page", "id=" + kSqli, kForm, 403, false},
      {p.wordpress, "GET", "/?id=" + kSqli, "", {}, 403, false},
      {p.wordpress, "GET", "/static/app.css?id=" + kSqli, "", {}, 200, false},
      {p.caseless, "GET", "/Upload.PHP?id=5", "", {}, 200, true},
      {p.caseless, "GET", "/Upload.PHP?id=" + kSqli, "", {}, 403, false},
      {p.caseless, "POST", "/Upload.PHP", "id=" + kSqli, kForm, 403, false},
      {p.caseless, "GET", "/static/app.css?id=" + kSqli, "", {}, 200, false},
      // Sent (a login path) but not judged: the location does not name the file.
      {p.proxy, "GET", "/login?id=" + kSqli, "", {}, 200, true},
      {p.proxy, "GET", "/static/app.css?id=" + kSqli, "", {}, 200, true},
      // Whatever nginx hands to FastCGI is judged, whatever its name; files it serves itself
      // are not.
      {p.extensions, "GET", "/dump.phtml?id=5", "", {}, 200, true},
      {p.extensions, "GET", "/dump.phtml?id=" + kSqli, "", {}, 403, false},
      {p.extensions, "GET", "/dump.phar?id=" + kSqli, "", {}, 403, false},
      {p.extensions, "POST", "/dump.phar", "id=" + kSqli, kForm, 403, false},
      {p.extensions, "GET", "/static/app.css?id=" + kSqli, "", {}, 200, false},
      {p.split, "GET", "/dump.php.jpg?id=5", "", {}, 200, true},
      {p.split, "GET", "/dump.php.jpg?id=" + kSqli, "", {}, 403, false},
      {p.split, "GET", "/static/app.css?id=" + kSqli, "", {}, 200, false},
      {p.api, "GET", "/api/users?id=5", "", {}, 200, true},
      {p.api, "GET", "/api/users?id=" + kSqli, "", {}, 403, false},
      {p.api, "GET", "/static/app.css?id=" + kSqli, "", {}, 200, false},
      {p.dollar, "GET", "/index.php?id=5", "", {}, 200, true},
      {p.dollar, "GET", "/index.php%0A?id=5", "", {}, 200, true},
      {p.dollar, "GET", "/index.php%0A?id=" + kSqli, "", {}, 403, false},
      {p.dollar, "GET", "/static/app.css?id=" + kSqli, "", {}, 200, false},
  };
}

// Runs every case; `hits` counts what reached the application or the upstream so far.
void RunCases(const Ports& ports, const std::function<size_t()>& hits) {
  for (const auto& c : Cases(ports)) {
    SCOPED_TRACE(std::to_string(c.port) + " " + c.method + " " + c.target);
    const size_t before = hits();
    const auto res = Http(c.port, c.method, c.target, c.body, c.headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(hits() - before, c.reaches ? 1u : 0u);
  }
}

class InterpreterLayoutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("VIGIL_SOURCE_DIR") == nullptr) GTEST_SKIP() << "VIGIL_SOURCE_DIR not set";
    if (!std::filesystem::exists(ModulePath())) GTEST_SKIP() << "module not built";
    daemon_ = std::make_unique<Daemon>(VIGIL_DAEMON_BINARY, dir_.path() + "/demo");
    ASSERT_TRUE(daemon_->Serving()) << ReadFile(daemon_->LogPath());
    root_ = MakeRoot(dir_);
    ports_ = DistinctPorts();
  }

  void StartNginx(const std::string& fastcgi) {
    nginx_ = std::make_unique<Nginx>(
        dir_, Layouts(ports_, daemon_->socket(), root_, fastcgi, upstream_.port()), "",
        ModulePath(), "info");
    ASSERT_TRUE(nginx_->Started()) << nginx_->StartError();
  }

  TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
  Upstream upstream_;
  std::unique_ptr<Nginx> nginx_;
  std::string root_;
  Ports ports_;
};

TEST_F(InterpreterLayoutsTest, InjectionsNeverReachAFastCgiApplication) {
  std::atomic<size_t> app_hits{0};
  FastCgiServer app([&](const FastCgiServer::Request& req) {
    app_hits++;
    FastCgiServer::Response res;
    res.headers = {{"Content-Type", "text/plain"}};
    res.body = "app ran " + req.params.at("SCRIPT_FILENAME") + "\n";
    return res;
  });
  StartNginx("127.0.0.1:" + std::to_string(app.port()));
  RunCases(ports_, [&] { return app_hits.load() + upstream_.Hits(); });
}

// Debian's php-cgi as the FastCGI server (scripts/install-deps installs it).
TEST_F(InterpreterLayoutsTest, InjectionsNeverReachPhp) {
  const std::string php = "/usr/bin/php-cgi";
  if (!std::filesystem::exists(php)) GTEST_SKIP() << "php-cgi is not installed";
  const int php_port = FreePort();
  vigil::e2e::Process php_cgi;
  // No php.ini of the host; one process answers every request in turn.
  ASSERT_TRUE(php_cgi.Start({php, "-n", "-b", "127.0.0.1:" + std::to_string(php_port)},
                            dir_.path() + "/php.out", {"PHP_FCGI_CHILDREN=0"}, true));
  ASSERT_TRUE(WaitUntil(
      [&] {
        const int fd = ConnectLoopback(php_port);
        if (fd >= 0) close(fd);
        return fd >= 0;
      },
      std::chrono::seconds(10)))
      << ReadFile(dir_.path() + "/php.out");
  StartNginx("127.0.0.1:" + std::to_string(php_port));

  const std::string hits_log = dir_.path() + "/hits.log";
  auto lines = [&] {
    const std::string log = ReadFile(hits_log);
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  };
  RunCases(ports_, [&] { return lines() + upstream_.Hits(); });
  // PHP ran the front controller with its path info, and no injection reached it.
  EXPECT_NE(Http(ports_.path_info, "GET", "/index.php/x.css?id=7")
                .body.find("php saw id=7 path_info=/x.css"),
            std::string::npos);
  EXPECT_EQ(ReadFile(hits_log).find("OR"), std::string::npos) << ReadFile(hits_log);
}

}  // namespace
}  // namespace nginxtest
