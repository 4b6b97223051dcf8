/*
 * Drives the whole pipeline over fakes, then repeats the gate decisions with the real challenge
 * component. The fixture holds the services and settings, and a new pipeline is built over them
 * for each judged request, so tests change the fixture between calls and read the fakes' counters
 * afterwards. ENGINE_OFF is the usual sign that a request got past every gate, because the fake
 * rule engine gives no answer unless told to. Whether a transaction was left behind tells if the
 * engine stage was reached.
 */
#include "internal/pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/pipeline/testing/fakes.h"
#include "internal/pipeline/testing/log.h"

namespace vigil::pipeline {
namespace {

using msgmodsec::Action;
using msgmodsec::Response;
using splash::CookieKind;
using testing::Make;
using namespace std::chrono_literals;

// One pass's services, all fakes, and a pipeline over them.
struct Fixture {
  // Without this the fake engine hands out no transaction, which is the state the "engine not
  // initialised" row restores.
  Fixture() { rules->initialised = true; }
  // Settings are copied into the pipeline when it is built, so a change to `config` takes effect
  // with the next Make. The fakes are shared, so their counters carry on across pipelines.
  Pipeline Make(std::shared_ptr<splash::Component> component = nullptr) {
    return Pipeline(
        config, {verdict, rules, yaml, limiter, uam, component ? std::move(component) : challenge});
  }
  Judgement Judge(const msgmodsec::RequestPhase& phase) {
    // Drops the transaction of an earlier call; otherwise a check for a null or set `tx` could see
    // a stale one.
    tx.reset();
    return Make().Judge(phase, {}, tx);
  }
  // All three switches are on. TessarkMode being true also disables the port skip, so tests of
  // that stage have to turn it off.
  Config config{true, true, true};
  std::shared_ptr<testing::FakeVerdict> verdict = std::make_shared<testing::FakeVerdict>();
  std::shared_ptr<testing::FakeRules> rules = std::make_shared<testing::FakeRules>();
  std::shared_ptr<testing::FakeYaml> yaml = std::make_shared<testing::FakeYaml>();
  std::shared_ptr<testing::FakeLimiter> limiter = std::make_shared<testing::FakeLimiter>();
  std::shared_ptr<testing::FakeUam> uam = std::make_shared<testing::FakeUam>();
  std::shared_ptr<testing::FakeChallenge> challenge = std::make_shared<testing::FakeChallenge>();
  // Outlives the temporary pipeline that filled it. As the last member it is destroyed first,
  // before the fake rules it came from.
  std::unique_ptr<modsecurity::Transaction> tx;
};

// Pins which id, headers and cookie leave on each path of the request phase, and whether a
// transaction remains for the log phase. Verdicts are built without an id, so req-7 in an answer
// comes from the engine's response or from EngineOff.
TEST(Pipeline, AnswerFieldsPerPath) {
  const std::vector<msgmodsec::Header> vh = {{"X-Verdict", "1"}};
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    Response want;
    bool transaction;
  };
  const Case cases[] = {
      {"blocking verdict is sent as built, empty id",
       [&](Fixture& f) { f.verdict->verdict = Make(Action::BLACK_DENY, "", vh); },
       Make(Action::BLACK_DENY, "", vh), false},
      {"WHITE still goes through the engine",
       [&](Fixture& f) {
         // The engine's answer has neither headers nor cookie, so it leaves with both taken from
         // the WHITE verdict.
         f.verdict->verdict = Make(Action::WHITE, "", vh, "qxsplashchk=u");
         f.rules->answer = Make(Action::ALLOW, "req-7");
       },
       Make(Action::ALLOW, "req-7", vh, "qxsplashchk=u"), true},
      {"engine cookie wins over the verdict's",
       [&](Fixture& f) {
         f.verdict->verdict = Make(Action::WHITE, "", vh, "qxsplashchk=u");
         // X-Own disappears because the verdict's headers replace the engine's, while own=1 stays
         // because the verdict's cookie only fills an empty one.
         f.rules->answer = Make(Action::DROP, "req-7", {{"X-Own", "1"}}, "own=1");
       },
       Make(Action::DROP, "req-7", vh, "own=1"), true},
      {"YAML skip gives the verdict's headers, no cookie",
       [&](Fixture& f) {
         // The engine is skipped by rule, so the answer is ENGINE_OFF without a transaction. It
         // takes over the verdict's headers but not its cookie.
         f.yaml->decision.SkipTessark = true;
         f.verdict->verdict = Make(Action::ALLOW, "", vh, "qxsplashchk=u");
       },
       Make(Action::ENGINE_OFF, "req-7", vh), false},
      {"YAML skip of the verdict",
       [&](Fixture& f) {
         f.yaml->decision.SkipVerdict = true;
         // This verdict would end the request if it were asked for. ENGINE_OFF without headers,
         // plus a transaction, shows the request went straight to the engine.
         f.verdict->verdict = Make(Action::BLACK_DENY, "", vh);
       },
       Make(Action::ENGINE_OFF, "req-7"), true},
      {"engine off by its own configuration",
       [&](Fixture& f) {
         f.verdict->verdict = Make(Action::ALLOW, "", vh);
         // The wanted answer has no headers despite the verdict's: RuleChecker returns before they
         // are copied. The transaction was already stored, so it is not null.
         f.rules->engine_off = true;
       },
       Make(Action::ENGINE_OFF, "req-7"), true},
      {"engine not initialised", [&](Fixture& f) { f.rules->initialised = false; },
       Make(Action::ENGINE_OFF, "req-7"), false},
      {"engine gave no answer", [&](Fixture&) {}, Make(Action::ENGINE_OFF, "req-7"), true},
      {"fronting proxy off: no verdict",
       [&](Fixture& f) {
         f.config.EdgeveilEnabled = false;
         f.verdict->verdict = Make(Action::BLACK_DENY, "", vh);
       },
       Make(Action::ENGINE_OFF, "req-7"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    auto judged = f.Judge(testing::Request());
    ASSERT_TRUE(judged) << judged.error().error.text();
    EXPECT_EQ(judged->response, c.want);
    // True for every row, the blocking verdict included, since none is answered by a port skip, a
    // gate or a verdict-only request.
    EXPECT_TRUE(judged->request_phase);
    EXPECT_EQ(f.tx != nullptr, c.transaction);
  }
}

// The gates in their order: the first that answers ends the request; nothing after it is asked.
TEST(Pipeline, StagesInOrder) {
  struct Case {
    std::string name;
    std::function<void(Fixture&, msgmodsec::RequestPhase&)> setup;
    Response want;
    bool request_phase;
    int matches, verdicts;
  };
  const Case cases[] = {
      {"port skip before everything",
       [](Fixture& f, auto& p) {
         // The fixture's rule-engine mode would keep port 8080 from being skipped.
         f.config.TessarkMode = false;
         p.server_port = 8080;
       },
       Make(Action::ALLOW, "req-7"), false, 0, 0},
      {"rate limit before attack mode",
       [](Fixture& f, auto&) {
         f.limiter->match.Action = l7prot::Action::kDeny;
         // Both gates are ready to answer, so DENY proves that the limiter is asked first.
         f.uam->result = {true, 1, 60};
       },
       Make(Action::DENY, "req-7"), false, 1, 0},
      {"attack mode before the verdict",
       [](Fixture& f, auto&) {
         // The expected match count of 1 shows the limiter counted the request and let it on
         // before attack mode answered.
         f.uam->result = {true, 1, 60};
         f.challenge->result = {Make(Action::SPLASH), std::nullopt};
       },
       Make(Action::SPLASH, "req-7"), false, 1, 0},
      {"verdict-only: the gates, then the verdict as built",
       [](Fixture& f, auto& p) {
         p.verdict_only = true;
         // The expected verdict call of 1 shows that verdict-only requests ignore this switch.
         f.config.EdgeveilEnabled = false;
         f.verdict->verdict = Make(Action::WHITE);
       },
       Make(Action::WHITE), false, 1, 1},
      {"verdict-only without a verdict",
       [](Fixture& f, auto& p) {
         p.verdict_only = true;
         // With the verdict skipped there is nothing to send as built, so a plain ALLOW with the
         // request's id is expected and the verdict count stays 0.
         f.yaml->decision.SkipVerdict = true;
       },
       Make(Action::ALLOW, "req-7"), false, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto phase = testing::Request();
    c.setup(f, phase);
    auto judged = f.Judge(phase);
    ASSERT_TRUE(judged);
    EXPECT_EQ(judged->response, c.want);
    EXPECT_EQ(judged->request_phase, c.request_phase);
    EXPECT_EQ(f.limiter->matches.load(), c.matches);
    EXPECT_EQ(f.verdict->verdict_calls.load(), c.verdicts);
    // No row may reach the rule engine, including the verdict-only ones that pass the gates.
    EXPECT_EQ(f.rules->transactions.load(), 0);
  }
}

// What the challenge component says of a request is asked once, whatever the number of stages
// that need it, and reaches the verdict with the request.
TEST(Pipeline, ChallengeAskedOncePerRequest) {
  Fixture f;
  f.challenge->cookie = CookieKind::kUntrusted;
  // Being a check request matters to several stages: it makes the limiter gate peek once the match
  // lets the request go on, and it is also reported to the verdict.
  f.challenge->check = true;
  f.limiter->match.Action = l7prot::Action::kContinue;
  f.verdict->verdict = Make(Action::ALLOW);
  auto judged = f.Judge(testing::Request());
  ASSERT_TRUE(judged);
  EXPECT_EQ(f.challenge->check_questions.load(), 1);
  EXPECT_EQ(f.challenge->cookie_checks.load(), 1);
  EXPECT_EQ(f.limiter->peeks.load(), 1);
  // The verdict receives the cookie kind and the check flag as facts, so it has no need to ask the
  // component again.
  EXPECT_EQ(f.verdict->facts.cookie, CookieKind::kUntrusted);
  EXPECT_TRUE(f.verdict->facts.check_request);
}

// Checks the exact error texts, because the caller logs them, and the flag that tells it which of
// the two log forms to use.
TEST(Pipeline, Failures) {
  {
    Fixture f;
    f.verdict->verdict_error = Error("ipset down");
    auto judged = f.Judge(testing::Request());
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().error.text(), "GetVerdict failed for req-7: ipset down");
    EXPECT_FALSE(judged.error().verdict_only);

    // The verdict error is still set in the fixture, so the same failure is now seen through the
    // verdict-only path, where the text must arrive without a prefix.
    auto phase = testing::Request();
    phase.verdict_only = true;
    judged = f.Judge(phase);
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().error.text(), "ipset down");
    EXPECT_TRUE(judged.error().verdict_only);
  }
  {
    Fixture f;
    f.rules->process_error = Error("body too large");
    auto judged = f.Judge(testing::Request());
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().error.text(), "rulesChecker failed for req-7: body too large");
    EXPECT_NE(f.tx, nullptr);  // the caller closes it
    // Clears the first failure so the second judgement can only fail for lack of memory.
    f.rules->process_error.reset();
    f.rules->out_of_memory = true;
    judged = f.Judge(testing::Request());
    ASSERT_FALSE(judged);
    // The words "out of memory" are the ones RuleChecker supplies when it catches std::bad_alloc;
    // the exception itself does not leave Judge.
    EXPECT_EQ(judged.error().error.text(), "rulesChecker failed for req-7: out of memory");
  }
  {
    Fixture f;
    f.rules->log_error = Error("audit disk full");
    msgmodsec::LogPhase log;
    auto st = f.Make().Log(log, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "rulesChecker failed: audit disk full");
    EXPECT_EQ(f.rules->log_calls.load(), 1);
  }
}

// The gates with the real challenge component. Only the cookie of a solved challenge clears a
// gate that asks for the challenge: the untrusted cookie anyone gets without solving (from the
// check path, or from a whitelisted domain) does not, nor does a forged, expired or kind-flipped
// cookie, one of another client, or a giant Cookie header. A check request is counted like any
// other: a limit that denies applies to it, and it is judged only under a challenge limit.
TEST(Pipeline, GatesAreClearedOnlyByASolvedChallenge) {
  const auto assets = testing::LogEnvironment::Dir() / "assets";
  std::filesystem::create_directories(assets / "src");
  // The temporary stream closes at the end of the statement, so the template is written out before
  // Init is called.
  std::ofstream(assets / "src" / "index.html")
      << "/* file-include:style.css */<!-- file-include:spinner.html -->"
         "page _time_stamp_ _cookie_ttl_/* file-include:script.js */";
  for (const char* name : {"style.css", "script.js", "spinner.html"}) {
    // Streaming nothing still creates the file, which gives the names included by the template
    // something to resolve to.
    std::ofstream(assets / "src" / name) << "";
  }
  auto component = std::make_shared<splash::Splash>();
  splash::Settings settings;
  settings.check_path = "/z8check";
  // Both keys must equal the ones the `value` helper signs with, or even the solved cookie would
  // be refused.
  settings.trusted_key = "tk";
  settings.untrusted_key = "uk";
  settings.static_assets_path = assets.string();
  settings.default_cookie_ttl = 3600;
  ASSERT_TRUE(component->Init(settings));

  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Builds a cookie value for a given client and kind. The expiry counts from `now`, so a ttl of
  // -10 yields a cookie that ran out ten seconds ago.
  auto value = [&](std::string_view ip, std::string_view ua, bool trusted, int64_t ttl) {
    const std::string text =
        splash::CookieText(ip, ua, trusted ? "tk" : "uk", "", ttl, trusted, false, now);
    // Cuts the bare value out of the cookie text: "qxsplashchk=" is 12 characters long and the
    // value ends at the first semicolon. With that semicolon at position 50, the length taken is
    // 38.
    return text.substr(12, text.find(';') - 12);
  };
  const std::string solved = value("192.0.2.5", "UA/1", true, 600);
  std::string forged = solved;
  // Picks a replacement that differs from the current character, so the forged value cannot happen
  // to equal the solved one.
  forged[0] = forged[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string name;
    std::string cookie;  // the Cookie header
    bool passes;
  };
  // Most rows take the solved cookie and change one thing: the kind, the first character, the
  // lifetime, the address or the User-Agent. The giant header puts 200000 characters in front of a
  // forged cookie, so length alone must not open the gate.
  const Case cases[] = {
      {"solved challenge", "qxsplashchk=" + solved, true},
      {"untrusted", "qxsplashchk=" + value("192.0.2.5", "UA/1", false, 600), false},
      {"kind flipped", "qxsplashchk=" + solved.substr(0, solved.size() - 1) + "0", false},
      {"forged", "qxsplashchk=" + forged, false},
      {"expired", "qxsplashchk=" + value("192.0.2.5", "UA/1", true, -10), false},
      {"another IP", "qxsplashchk=" + value("192.0.2.6", "UA/1", true, 600), false},
      {"another User-Agent", "qxsplashchk=" + value("192.0.2.5", "UA/2", true, 600), false},
      {"giant Cookie header", "a=" + std::string(200000, 'x') + "; qxsplashchk=" + forged, false},
  };
  // The User-Agent has to match the one the solved cookie was made for. An empty cookie argument
  // leaves the header out altogether instead of sending it empty.
  auto request = [](std::string uri, std::string cookie) {
    auto req = testing::Request();
    req.scheme = "https";
    req.unparsed_uri = std::move(uri);
    req.headers = {{"User-Agent", "UA/1"}};
    if (!cookie.empty()) req.headers.push_back({"Cookie", std::move(cookie)});
    return req;
  };
  Fixture f;
  // Without an IP verdict a cleared request goes straight to the fake engine, which gives no
  // answer, so passing the gates shows as ENGINE_OFF.
  f.config.EdgeveilEnabled = false;
  // Each round leaves one gate able to ask for the challenge: first attack mode with a limiter
  // that continues, then the limiter with attack mode disabled.
  for (const bool attack_mode : {true, false}) {
    f.uam->enabled = attack_mode;
    f.uam->result = {attack_mode, 12, 900};
    f.limiter->match = {attack_mode ? l7prot::Action::kContinue : l7prot::Action::kSplash, 60s, 3};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(attack_mode ? "attack mode: " : "rate limit: ") + c.name);
      const auto phase = request("/index.php", c.cookie);
      std::unique_ptr<modsecurity::Transaction> tx;
      // Fixture::Judge would use the fake challenge, so the pipeline is built here with the real
      // component.
      auto judged = f.Make(component).Judge(phase, {}, tx);
      ASSERT_TRUE(judged);
      EXPECT_EQ(judged->response.action, c.passes ? Action::ENGINE_OFF : Action::SPLASH);
      EXPECT_EQ(judged->response.id, "req-7");
    }
  }

  // Keeps attack mode out of the check-request rows, so their answers depend on the limiter's
  // match and peek.
  f.uam->enabled = false;
  struct Check {
    std::string name;
    // `match` is the result of counting the request; `peek` is the limit found over it when the
    // match lets it go on.
    l7prot::Action match, peek;
    Action want;
  };
  // NOTFOUND means the component judged the check and refused it, as the request brings no solved
  // answer. The last two rows share a continuing match and differ in the peek: a challenge limit
  // leads to that judgement, while a deny limit not yet reached lets the request on to the engine.
  const Check checks[] = {
      {"deny", l7prot::Action::kDeny, l7prot::Action::kDeny, Action::DENY},
      {"allow", l7prot::Action::kAllow, l7prot::Action::kAllow, Action::ALLOW},
      {"exceeded challenge", l7prot::Action::kSplash, l7prot::Action::kSplash, Action::NOTFOUND},
      {"challenge not exceeded", l7prot::Action::kContinue, l7prot::Action::kSplash,
       Action::NOTFOUND},
      {"deny not exceeded", l7prot::Action::kContinue, l7prot::Action::kDeny, Action::ENGINE_OFF},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.name);
    // The limiter is shared by all rows and its count keeps growing, so the test compares the
    // difference: exactly one count for a check request, whatever the outcome.
    const int before = f.limiter->matches.load();
    f.limiter->match = {c.match, 60s, 3};
    f.limiter->peek = {c.peek, 60s, 3};
    // The configured check path with a trailing slash, which the real component must still
    // recognise as a check request.
    const auto phase = request("/z8check/", "");
    std::unique_ptr<modsecurity::Transaction> tx;
    auto judged = f.Make(component).Judge(phase, {}, tx);
    ASSERT_TRUE(judged);
    EXPECT_EQ(judged->response.action, c.want);
    EXPECT_EQ(f.limiter->matches.load(), before + 1);
  }
}

}  // namespace
}  // namespace vigil::pipeline
