// The real daemon in a private network namespace with real ipsets and firewall rules: verdicts
// through the WAF socket and vigilc, categories through vigilcl, decisions on a unified access
// log receiver, and YAML rules reloaded without a restart.
#include "tests/support/daemon.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/msgmodsec/message.h"
#include "pkg/regex/regex.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/waf_client.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Sh;
using msgmodsec::Action;

std::string Read(const fs::path& p) { return e2e::ReadFile(p); }

// Returns only what the shell command writes to standard output, so callers add 2>&1 to see error
// text as well. The exit status is dropped and a failed popen gives an empty string, which means a
// broken command shows up only as text that does not match.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Each test gets its own directory, receiver socket and daemon, while the ipsets and the firewall
// rule belong to the namespace and outlive a single test. TearDown also runs after a skipped
// SetUp, so it has to cope with a socket and a daemon that were never made.
class DaemonVerdicts : public ::testing::Test {
 protected:
  void SetUp() override {
    VIGIL_REQUIRE_NETNS();
    bin_ = VIGIL_BINARY_DIR_PATH;
    if (!fs::exists(bin_ / "cmd/vigild/kelvara-vigild")) {
      GTEST_SKIP() << "the daemon is not built in " << bin_;
    }
    if (!Sh("ipset -exist create kvq.ipv4.black hash:ip") ||
        !Sh("ipset -exist add kvq.ipv4.black 192.0.2.10") ||
        !Sh("ipset -exist create kvq.ipv4.drop.sync list:set") ||
        !Sh("ipset -exist add kvq.ipv4.drop.sync kvq.ipv4.black") ||
        !Sh("ipset -exist create kvq.ipv4.white hash:ip") ||
        !Sh("ipset -exist add kvq.ipv4.white 192.0.2.20") ||
        !Sh("ipset -exist create kvq.ipv4.gray hash:ip") ||
        !Sh("ipset -exist add kvq.ipv4.gray 192.0.2.40") ||
        !Sh("ipset -exist create kvq.country-cn hash:net") ||
        !Sh("ipset -exist add kvq.country-cn 198.51.100.0/24") ||
        !Sh("iptables-legacy -C INPUT -m set --match-set kvq.country-cn src -j DROP || "
            "iptables-legacy -A INPUT -m set --match-set kvq.country-cn src -j DROP")) {
      GTEST_SKIP() << "ipset or iptables-legacy cannot fill the namespace";
    }
    tmp_.emplace("verdict-e2e");
    dir_ = tmp_->path();
    ASSERT_TRUE(e2e::DemoConfig(dir_));
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before the daemon starts and reads it.
    std::ofstream(dir_ / "agent/merged.config")
        << "EDGEVEIL:\n  enable: true\n  mode: standalone\nFIREWALL:\n"
           "  unified_access_logger: true\n";
    std::ofstream(dir_ / "vigild.conf", std::ios::app)
        << "blacklist_ipset = list://kvq.ipv4.drop.sync\n"
           "whitelist_ipset = kvq.ipv4.white\n"
           "graylist_ipset = kvq.ipv4.gray\n"
           "country_check_interval = 1\n";
    // The receiver is bound before the daemon starts, so its path exists from the first decision
    // on. Datagrams then wait in the socket's queue until UalLines reads them.
    BindUal();
    Start();
  }

  void TearDown() override {
    // A receiver that stops reading would hold the daemon's shutdown delivery until its send
    // time-outs; a closed one refuses at once.
    if (ual_fd_ >= 0) ::close(ual_fd_);
    ual_fd_ = -1;
    if (daemon_) daemon_->Stop();
  }

  void BindUal() {
    ual_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string p = (dir_ / "agent/ual.sock").string();
    // The structure was zeroed and at most size minus one bytes are copied, so the path stays
    // terminated even when it is cut.
    std::strncpy(sa.sun_path, p.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(::bind(ual_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }

  void Start() {
    daemon_.emplace(dir_);
    out_ = daemon_->LogPath();
    e2e::DaemonOptions options;
    options.limit = std::chrono::seconds(20);
    if (!daemon_->Start(options)) FAIL() << "the daemon did not become ready:\n" << Read(out_);
  }

  // One exchange on the WAF socket, as a connector module makes it.
  msgmodsec::Response Ask(msgmodsec::RequestPhase req) {
    req.body = "";
    e2e::WafClient client((dir_ / "run/waf.sock").string());
    EXPECT_TRUE(client.connected());
    auto resp = client.Send(req);
    EXPECT_TRUE(resp.has_value());
    // A failed exchange is already recorded by the EXPECT above; the default response lets the
    // test carry on to its own comparison.
    return resp.value_or(msgmodsec::Response{});
  }

  static msgmodsec::RequestPhase Proxied(std::string real_ip, bool legacy = false) {
    msgmodsec::RequestPhase r;
    r.client_address = "10.9.9.9";
    r.real_ip = std::move(real_ip);
    r.server_port = 80;
    r.scheme = "http";
    r.method = "GET";
    r.unparsed_uri = legacy ? "-" : "/index.php";
    r.headers = {{"User-Agent", legacy ? "-" : "curl/8"}, {"Host", "site.test"}};
    return r;
  }

  // Waits up to five seconds for n lines and returns fewer on a time-out, so callers check the
  // size before indexing. One recv gives one whole line because datagram sockets keep message
  // boundaries.
  std::vector<std::string> UalLines(size_t n) {
    std::vector<std::string> out;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      pollfd p{ual_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[1024];
      const ssize_t r = ::recv(ual_fd_, buf, sizeof buf, 0);
      if (r > 0) out.emplace_back(buf, static_cast<size_t>(r));
    }
    return out;
  }

  fs::path bin_, dir_, out_;
  // Members are destroyed in reverse order, so the daemon object goes before the directory it runs
  // in. Keep tmp_ declared ahead of daemon_.
  std::optional<e2e::TempDir> tmp_;
  std::optional<e2e::Daemon> daemon_;
  int ual_fd_ = -1;
};

TEST_F(DaemonVerdicts, VerdictsCategoriesAndAccessLog) {
  EXPECT_EQ(Ask(Proxied("192.0.2.10")).action, Action::BLACK_DENY);
  EXPECT_EQ(Ask(Proxied("198.51.100.7")).action, Action::COUNTRY_BLACK_DENY);
  // A passing verdict goes on to the rule engine; an access checker's verdict-only request gets
  // the verdict itself.
  auto white = Proxied("192.0.2.20", /*legacy=*/true);
  white.verdict_only = true;
  EXPECT_EQ(Ask(white).action, Action::WHITE);
  // An unlisted client passes on to the rule engine, whose answer depends on its rules.
  const Action unlisted = Ask(Proxied("192.0.2.99")).action;
  EXPECT_TRUE(unlisted == Action::ENGINE_OFF || msgmodsec::IsPassAction(unlisted));

  // The lines are expected in the order of the requests above: black list, country, white list.
  auto lines = UalLines(3);
  ASSERT_EQ(lines.size(), 3u) << Read(out_);
  // The pattern is anchored at both ends, so a trailing newline or extra field fails it. The day
  // may be padded with a space, as in " 5", and the time zone may be Z or an offset such as
  // +02:00.
  const auto line = vigil::regex::Regex::MustCompile(
      R"(^<190>[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [^ ]+ ualog: )"
      R"(192\.0\.2\.10\|blacklisted\|[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})"
      R"((Z|[+-][0-9]{2}:[0-9]{2})$)");
  EXPECT_TRUE(line->Match(lines[0])) << lines[0];
  EXPECT_NE(lines[1].find(" ualog: 198.51.100.7|blacklisted_country|"), std::string::npos);
  EXPECT_NE(lines[2].find(" ualog: 192.0.2.20|whitelisted|"), std::string::npos);

  // A direct client is never tested against the black lists: the kernel drops those itself.
  const std::string vigilc =
      RunCommand(fmt::format("{} -path {} 192.0.2.10 2>&1", (bin_ / "cmd/vigilc/vigilc").string(),
                             (dir_ / "run/waf.sock").string()));
  // This check must accompany the next one: empty output, as from a tool that did not start, would
  // also lack the action text.
  EXPECT_NE(vigilc.find("Response(1) -> ip: "), std::string::npos) << vigilc;
  EXPECT_EQ(vigilc.find("action: 20"), std::string::npos) << vigilc;

  const std::string cl = RunCommand(fmt::format(
      "{} -path {} 192.0.2.10 192.0.2.20 ::ffff:192.0.2.40 198.51.100.7 bogus 192.0.2.99 2>&1",
      (bin_ / "cmd/vigilcl/vigilcl").string(), (dir_ / "run/iplist.sock").string()));
  EXPECT_EQ(cl,
            "192.0.2.10 => CATEGORY_BLACK\n192.0.2.20 => CATEGORY_WHITE\n"
            "192.0.2.40 => CATEGORY_GRAY\n198.51.100.7 => CATEGORY_BLACK\n"
            "192.0.2.99 => CATEGORY_NOT_FOUND\n")
      << Read(out_);
}

TEST_F(DaemonVerdicts, YamlRulesReloadWithoutRestart) {
  // Shows the address is denied before the rule exists, so the later change can be put down to the
  // new file.
  EXPECT_EQ(Ask(Proxied("192.0.2.10")).action, Action::BLACK_DENY);
  // The request built by Proxied asks for /index.php, which starts with /index and so meets the
  // condition.
  std::ofstream(dir_ / "etc/rules/skip.yaml")
      << "rules:\n  - name: trusted path\n    stage: {verdict: skip}\n"
         "    conditions:\n      uri: {starts: /index}\n";
  Action got = Action::BLACK_DENY;
  // Asks again until the answer changes, sleeping 10 ms a round for at most 500 rounds. If the
  // rule is never picked up, got stays BLACK_DENY and the check below fails.
  for (int i = 0; i < 500 && got == Action::BLACK_DENY; ++i) {
    std::this_thread::sleep_for(10ms);
    got = Ask(Proxied("192.0.2.10")).action;
  }
  EXPECT_TRUE(got == Action::ENGINE_OFF || msgmodsec::IsPassAction(got)) << Read(out_);
  EXPECT_NE(Read(out_).find("YAML rules reloaded from"), std::string::npos);
}

}  // namespace
}  // namespace vigil
