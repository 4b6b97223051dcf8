/*
 * Drives the `l7prot` command group through a real command tree and checks the exit code, the
 * output and error text, and the calls that reach the rate-limit manager. Each test sets up a fake
 * manager, runs command lines against it and then compares the printed text or the values the fake
 * recorded. The fake lives for a whole test, so rules, the service switch and recorded payloads
 * carry over from one run to the next, while the command tree is built anew for each run. Several
 * expectations therefore depend on the order of the runs before them.
 */
#include "internal/cmdtree/l7prot_cmd.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

#include "internal/cmdtree/root_cmd.h"

namespace vigil::cmdtree {
namespace {

using l7prot::DefaultsSettings;
using l7prot::Rule;

// Records what the commands ask of the manager and answers from fixed data.
class FakeManager final : public l7prot::Manager {
 public:
  vigil::Result<l7prot::Result> Match(const wraps::WrappedRequest&) override { return {}; }
  // Keeps the address and host the command put into its probe request, so that a test can see how
  // the arguments were normalised. The answer is whatever `peek` holds, whether or not a stored
  // rule would match.
  l7prot::Result PeekAction(const wraps::WrappedRequest& r) override {
    peeked_ip = r.GetRealIp();
    peeked_host = r.GetHost();
    return peek;
  }
  // Answers with the first stored rule, or a default one when there is none; the payload is
  // recorded but never parsed or stored.
  vigil::Result<Rule> CreateRule(std::string_view payload) override {
    payloads.emplace_back(payload);
    return rules.empty() ? Rule{} : rules[0];
  }
  vigil::Result<DefaultsSettings> Defaults() override { return defaults; }
  Status DeleteRule(int64_t id) override {
    deleted.push_back(id);
    return {};
  }
  // An unknown id is no error here: the call succeeds and the bool is false, which lets a test act
  // out a rule that has gone since the probe.
  vigil::Result<std::pair<Rule, bool>> GetRule(int64_t id) override {
    for (const auto& r : rules) {
      if (r.ID == id) return std::pair{r, true};
    }
    return std::pair{Rule{}, false};
  }
  vigil::Result<std::vector<Rule>> ListRules() override { return rules; }
  vigil::Result<bool> ServiceEnabled() override { return enabled; }
  vigil::Result<DefaultsSettings> SetDefaults(std::string_view payload) override {
    payloads.emplace_back(payload);
    return defaults;
  }
  Status SetServiceEnabled(bool on) override {
    enabled = on;
    return {};
  }
  Status Start() override { return {}; }
  void Stop() override {}
  // Fails for every id after recording the payload. The fixed text fits the `edit 99` case; a test
  // that needs a successful edit would have to change this.
  vigil::Result<Rule> UpdateRule(int64_t, std::string_view payload) override {
    payloads.emplace_back(payload);
    return Fail("rule 99 not found");
  }

  // Starts enabled, so tests reach the commands' own checks without switching the service on
  // first.
  bool enabled = true;
  std::vector<Rule> rules;
  // The table test relies on these values: a rule with no limit of its own is shown as "300 per 1m
  // (default)", and one with no action as "splash (default)".
  DefaultsSettings defaults{"300", "1m", "splash", true};
  l7prot::Result peek;
  std::vector<std::string> payloads;
  std::vector<int64_t> deleted;
  std::string peeked_ip, peeked_host;
};

// GoogleTest makes a new fixture for each test, so no rules or recorded calls leak from one test
// into another.
class L7ProtCmdTest : public ::testing::Test {
 protected:
  // Puts the group name in front, so tests pass just the words after `l7prot`. The root is rebuilt
  // on each call, which keeps flags and output of an earlier run out of the next one; the manager
  // is shared between calls.
  clirpc::CmdResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), "l7prot");
    auto root = std::make_unique<Command>("kelvara-qxctl", "root");
    root->AddCommand(L7ProtCmd(m_));
    return RunTree(*root, args);
  }
  std::shared_ptr<FakeManager> m_ = std::make_shared<FakeManager>();
  clirpc::CmdResult r_;
};

// Three rules cover the cell forms: own values, empty values filled from the defaults, and a limit
// of "0", which reads as "always" instead of a rate. The accented label takes five bytes but four
// columns, so it gets one space of padding to fill the five-wide Label column. A rule with two
// domains grows a second line inside its row, without a border between them.
TEST_F(L7ProtCmdTest, RuleTable) {
  m_->rules = {
      {1, true, "burst", "3", "1m", "deny", std::vector<std::string>{"203.0.113.10"}, {}},
      {2, true, "", "", "", "", std::vector<std::string>{"10.0.0.0/8"},
       std::vector<std::string>{"*.site.test"}},
      {3, false, "z\xC3\xA9ro", "0", "", "allow", {}, std::vector<std::string>{"a.test", "b.test"}},
  };
  auto r = Run({"list"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text,
            "+----+--------+------------+-----------+--------------+-------------+-------+\n"
            "| ID | Active | Rate       | Action    | IPs          | Domains     | Label |\n"
            "+----+--------+------------+-----------+--------------+-------------+-------+\n"
            "|  1 | true   | 3 per 1m   | deny      | 203.0.113.10 |             | burst |\n"
            "+----+--------+------------+-----------+--------------+-------------+-------+\n"
            "|  2 | true   | 300 per 1m | splash    | 10.0.0.0/8   | *.site.test |       |\n"
            "|    |        | (default)  | (default) |              |             |       |\n"
            "+----+--------+------------+-----------+--------------+-------------+-------+\n"
            "|  3 | false  | always     | allow     |              | a.test      | z\xC3\xA9ro  |\n"
            "|    |        |            |           |              | b.test      |       |\n"
            "+----+--------+------------+-----------+--------------+-------------+-------+\n");
  r = Run({"list", "--json"});
  EXPECT_TRUE(r.stdout_text.starts_with(R"([
  {
    "id": 1,
    "active": true,
    "label": "burst",
    "limit": "3",
    "timeframe": "1m",
    "action": "deny",
    "ips": [
)")) << r.stdout_text;
  // The first rule was given no domain list at all, and the JSON shows that as null, not as an
  // empty array.
  EXPECT_NE(r.stdout_text.find(R"("domains": null)"), std::string::npos);
  m_->rules.clear();
  // With no rules the output is still a JSON array, so a script can loop over it without a special
  // case.
  EXPECT_EQ(Run({"list", "--json"}).stdout_text, "[]\n");
}

// Peak resident memory of this process so far, in KiB.
long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // The value is a high-water mark and never falls, so a difference of two readings shows just the
  // growth beyond the earlier peak. Linux reports it in KiB; other systems may use another unit.
  return u.ru_maxrss;
}

// Long listings are cut at the output cap and still reach the operator: the JSON form, whose
// escaping makes the reply longer than the output, fits the reply datagram; the table of one
// rule with a huge domain and thousands of addresses is not padded line by line into memory
// before the cut.
TEST_F(L7ProtCmdTest, LongListingsAreCutToFitTheReply) {
  // The loop counter is spread over the last two octets to keep each address valid and distinct:
  // rule 2000 gets 10.0.7.208.
  for (int i = 1; i <= 2000; ++i) {
    m_->rules.push_back({i, true, fmt::format("rule {}", i), "60", "1m", "deny",
                         std::vector<std::string>{fmt::format("10.0.{}.{}", i / 256, i % 256)},
                         std::vector<std::string>{fmt::format("site{}.example.com", i)}});
  }
  auto r = Run({"list", "--json"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.stdout_text.ends_with(clirpc::kTruncatedMarker));
  // Quotes and newlines grow when escaped, so a text within the output cap could still overflow
  // the datagram. Encoding and decoding again shows that both the start and the cut marker
  // survive.
  const std::string reply = clirpc::EncodeCmdResult(r);
  EXPECT_LE(reply.size(), clirpc::kMaxDatagram);
  auto decoded = clirpc::DecodeCmdResult(reply);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_TRUE(decoded->stdout_text.starts_with("[\n  {\n    \"id\": 1,"));
  EXPECT_TRUE(decoded->stdout_text.ends_with(clirpc::kTruncatedMarker));

  std::vector<std::string> ips;
  // One rule with 2000 address lines beside a domain of 100,005 characters. Padding each line to
  // the full column width would need about 200 MB, well above the 64 MiB allowed below.
  for (int i = 0; i < 2000; ++i) ips.push_back(fmt::format("10.{}.{}.1", i / 256, i % 256));
  m_->rules = {{1, true, "big", "", "", "", ips,
                std::vector<std::string>{std::string(100000, 'a') + ".test"}}};
  // Read after the input is built and the JSON listing has run, so their memory is not charged to
  // the table.
  const long before = PeakRssKiB();
  r = Run({"list"});
  const long grown = PeakRssKiB() - before;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.stdout_text.starts_with("+----+"));
  EXPECT_TRUE(r.stdout_text.ends_with(clirpc::kTruncatedMarker));
  // The marker is added on top of the cap, so the longest allowed text is the sum of both sizes.
  EXPECT_LE(r.stdout_text.size(), clirpc::kMaxOutput + clirpc::kTruncatedMarker.size());
  EXPECT_LT(grown, 64 * 1024) << "peak memory grew by " << grown << " KiB";
}

// Labels, addresses and domains come from stored rules: control characters in them are shown
// escaped, so that a cell cannot start a row of its own or drive the operator's terminal.
TEST_F(L7ProtCmdTest, StoredTextIsEscapedInTheTable) {
  // The label holds a newline followed by what looks like a second row, then an escape sequence
  // that would set a terminal title; the address ends in a carriage return.
  m_->rules = {{1,
                true,
                "ok\n|  2 | true   | forged\x1b]0;title\x07",
                "3",
                "1m",
                "deny",
                std::vector<std::string>{"10.0.0.1\r"},
                {}}};
  auto r = Run({"list"});
  EXPECT_EQ(r.stdout_text.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.stdout_text.find('\x07'), std::string::npos);
  EXPECT_EQ(r.stdout_text.find('\r'), std::string::npos);
  EXPECT_NE(r.stdout_text.find("| ok\\n|  2 | true   | forged\\u001b]0;title\\u0007 |"),
            std::string::npos)
      << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("| 10.0.0.1\\r |"), std::string::npos) << r.stdout_text;
  // Header, one row: five lines with the borders.
  EXPECT_EQ(std::count(r.stdout_text.begin(), r.stdout_text.end(), '\n'), 5);
  // The JSON form is escaped by its encoder and stays valid JSON.
  r = Run({"list", "--json"});
  // In the raw string the backslashes are literal, so this looks for the two characters `\n` and
  // not for a line break.
  EXPECT_NE(r.stdout_text.find(R"("label": "ok\n|  2 | true   | forged\u001b]0;title\u0007")"),
            std::string::npos)
      << r.stdout_text;
}

TEST_F(L7ProtCmdTest, ArgumentChecks) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"delete", "0"}, "Error: id must be a positive integer, got \"0\"\n"},
      {{"delete", "-1"}, "Error: id must be a positive integer, got \"-1\"\n"},
      {{"delete", "x"}, "Error: id must be a positive integer, got \"x\"\n"},
      {{"edit", "1", "[1]"},
       "Error: payload must be a JSON object: cannot read a JSON array as an object\n"},
      {{"add", "{"}, "Error: payload must be a JSON object: invalid JSON\n"},
      {{"edit", "99", "{}"}, "Error: rule 99 not found\n"},
      {{"service", "on"}, "Error: expected \"enable\" or \"disable\", got \"on\"\n"},
      {{"test", "example.com", "1.2.3.4"},
       "Error: first argument must be an IPv4/IPv6 address or network, got \"example.com\"\n"},
      {{"test", "1.2.3.4", ""}, "Error: domain must not be empty\n"},
      {{"test", "1.2.3.4", " http:///x "}, "Error: \"http:///x\" must include a host\n"},
      {{"test", "1.2.3.4", "://x"},
       "Error: \"://x\" is not a valid domain or URL: parse \"://x\": missing protocol scheme\n"},
      {{"test", "1.2.3.4", "a b.test"},
       "Error: \"a b.test\" is not a valid domain or URL: parse \"a b.test\": invalid host or "
       "escape in URL\n"},
  };
  for (const auto& c : cases) {
    // Reads the first two arguments, so each case in the table needs at least two.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stderr_text, c.err);
  }
  EXPECT_TRUE(m_->deleted.empty());
  // The `{}` comes from `edit 99`, which passes the payload check and fails in the manager. The
  // malformed payloads were stopped before any manager call.
  EXPECT_EQ(m_->payloads, std::vector<std::string>{"{}"}) << "only the valid payload went on";
  // null passes the check and reaches the manager unchanged.
  EXPECT_EQ(Run({"add", "null"}).exit_code, 0);
  EXPECT_EQ(m_->payloads.back(), "null");
  // A leading plus sign is accepted and the manager receives plain 7.
  EXPECT_EQ(Run({"delete", "+7"}).exit_code, 0);
  EXPECT_EQ(m_->deleted, std::vector<int64_t>{7});
}

TEST_F(L7ProtCmdTest, ServiceSwitchAndDisabledService) {
  m_->enabled = false;
  auto r = Run({"list"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text,
            "Error: service_disabled: L7 rate limiting is disabled on this server; enable it with "
            "`l7prot service enable`\n");
  // The arguments are well formed, so the disabled service is the one reason left for these
  // commands to fail.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"defaults"}, {"test", "1.2.3.4", "x"}, {"add", "{}"}, {"delete", "1"}}) {
    EXPECT_NE(Run(args).stderr_text.find("service_disabled"), std::string::npos) << args[0];
  }
  // The switch itself has to work while the service is off, or there would be no way to turn it on
  // from here.
  r = Run({"service"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "{\n  \"enabled\": false\n}\n");
  r = Run({"service", "enable"});
  EXPECT_EQ(r.stdout_text, "{\n  \"enabled\": true\n}\n");
  // Succeeds because the `enable` run before it changed the fake's state; moved above that run, it
  // would fail with service_disabled.
  r = Run({"defaults"});
  EXPECT_EQ(r.stdout_text,
            "{\n  \"limit\": \"300\",\n  \"timeframe\": \"1m\",\n  \"action\": \"splash\",\n  "
            "\"log_events\": true\n}\n");
}

TEST_F(L7ProtCmdTest, TestProbesTheSourceAndHost) {
  r_ = Run({"test", "10.0.0.5/8", "shop.example.com:8080/path?q=1"});
  EXPECT_EQ(m_->peeked_ip, "10.0.0.5");
  EXPECT_EQ(m_->peeked_host, "shop.example.com");
  EXPECT_EQ(r_.stdout_text, "No matching rule, default settings will be applied\n");
  // The address comes out in its short lower-case form, and the URL's IPv6 host loses its brackets
  // and port.
  Run({"test", "2001:DB8::0:1/64", "https://[2001:db8::9]:443/"});
  EXPECT_EQ(m_->peeked_ip, "2001:db8::1");
  EXPECT_EQ(m_->peeked_host, "2001:db8::9");

  m_->rules = {{4, true, "x", "", "", "", std::vector<std::string>{"10.0.0.0/8"}, {}}};
  // The probe names rule 4, which is stored, so the command prints that rule. The check compares
  // the first 16 characters, just enough to see the id and the start of the next key.
  m_->peek = {l7prot::Action::kSplash, std::chrono::minutes(1), 4};
  r_ = Run({"test", "10.1.2.3", "SITE.test"});
  EXPECT_EQ(r_.stdout_text.substr(0, 16), "{\n  \"id\": 4,\n  \"");
  // The rule went meanwhile: the defaults apply.
  m_->peek.RuleID = 5;
  EXPECT_EQ(Run({"test", "10.1.2.3", "SITE.test"}).stdout_text,
            "No matching rule, default settings will be applied\n");
}

}  // namespace
}  // namespace vigil::cmdtree
