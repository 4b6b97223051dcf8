// Sends one request to a WAF socket as a connector module does and prints the answer; with -log a
// passed request's response follows on the same connection for the log phase.
//   waf-send -path build/demo/run/waf.sock -uri "/index.php?id=1'%20OR%20'1'='1"
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/waf_client.h"

int main(int argc, char** argv) {
  std::string path = "/var/run/kelvara/libiplists-daemon.sock";
  std::string uri = "/index.php";
  std::string ua = "Mozilla/5.0";
  std::string id = "1";
  std::string body;
  bool send_log = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-path")
      path = next();
    else if (a == "-uri")
      uri = next();
    else if (a == "-ua")
      ua = next();
    else if (a == "-id")
      id = next();
    else if (a == "-body")
      body = next();
    else if (a == "-log")
      send_log = true;
    else {
      std::fprintf(stderr,
                   "usage: waf-send [-path socket] [-uri uri] [-ua agent] [-id id] [-body form] "
                   "[-log]\n");
      return 2;
    }
  }
  auto req = vigil::e2e::Request(id, uri, ua);
  if (!body.empty()) {
    req.method = "POST";
    req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    req.body = body;
  }
  vigil::e2e::WafClient client(path);
  if (!client.connected()) {
    std::fprintf(stderr, "cannot connect to %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  auto r = client.Send(req);
  if (!r) {
    std::fprintf(stderr, "no answer\n");
    return 1;
  }
  std::printf("%s\n", r->String().c_str());
  if (send_log && vigil::msgmodsec::IsPassAction(r->action)) {
    vigil::msgmodsec::LogPhase log;
    log.id = id;
    log.server_status_code = 200;
    log.http_version = "HTTP/1.1";
    log.headers = {{"Content-Type", "text/html"}};
    log.body = "<html>ok</html>";
    if (!client.SendLog(log)) {
      std::fprintf(stderr, "log frame not sent\n");
      return 1;
    }
    std::printf("log phase sent\n");
  }
  return 0;
}
