/*
 * Runs the port skip and the two gates against fake limiter, uam and challenge services. A table
 * row's setup function adjusts fresh fakes and a sample request, the gate is applied once, and the
 * answer is compared along with the counts and lifetimes the fakes recorded. The sample request
 * carries the id req-7, so an answer with that id shows the gate filled it in. Log lines are
 * looked up after the loops and come from rows that ran earlier in the same test.
 */
#include "internal/pipeline/gates.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/pipeline/testing/fakes.h"
#include "internal/pipeline/testing/log.h"

namespace vigil::pipeline {
namespace {

using msgmodsec::Action;
using msgmodsec::Response;
using splash::CookieKind;
using testing::FakeChallenge;
using testing::FakeLimiter;
using testing::FakeUam;
using testing::Logged;
using testing::Make;
using namespace std::chrono_literals;

// GoogleTest needs environments registered before RUN_ALL_TESTS, and a namespace-scope constant
// does that during static initialisation. GoogleTest takes ownership of the object, so nothing
// here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new testing::LogEnvironment);

TEST(PortSkip, OnlyUnknownPortsOutsideRuleEngineMode) {
  struct Case {
    bool tessark_mode, skip_unknown;
    int32_t port;
    bool skipped;
  };
  // Port 8080 appears under three flag settings and is skipped only with rule-engine mode off and
  // skipping on. The last three rows keep that setting and vary the port: 80 and 52229 are judged,
  // 52225 is skipped, so closeness to a known port does not count.
  const Case cases[] = {
      {false, true, 8080, true}, {true, true, 8080, false},   {false, false, 8080, false},
      {false, true, 80, false},  {false, true, 52229, false}, {false, true, 52225, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    auto phase = testing::Request();
    phase.server_port = c.port;
    auto r = PortSkip(phase, c.tessark_mode, c.skip_unknown);
    EXPECT_EQ(r.has_value(), c.skipped);
    // EXPECT_EQ does not stop the test, so a wrongly empty result must not be dereferenced here.
    if (r) {
      EXPECT_EQ(*r, Make(Action::ALLOW, "req-7"));
    }
  }
  EXPECT_TRUE(Logged("INFO: processing skipped for port: 8080"));
}

// The id is left empty on purpose: rows that return this page expect req-7, which proves that the
// gate adds the request's id while keeping the headers.
const splash::ProcessResult kPage{Make(Action::SPLASH, "", {{"Content-Type", "text/html"}}),
                                  std::nullopt};

// One row for either gate's table. An empty `want` means the gate lets the request go on.
struct GateCase {
  using Setup =
      std::function<void(FakeLimiter&, FakeUam&, FakeChallenge&, msgmodsec::RequestPhase&)>;
  // The defaults state that a service was not asked. A row that names only `want` therefore also
  // asserts that no lifetime was offered to the challenge.
  GateCase(std::string n, Setup s, std::optional<Response> w, int m = 0, int p = 0,
           std::vector<int64_t> t = {})
      : name(std::move(n)),
        setup(std::move(s)),
        want(std::move(w)),
        matches(m),
        peeks(p),
        ttls(std::move(t)) {}
  std::string name;
  Setup setup;
  std::optional<Response> want;
  // Compared by the rate-limit table only; attack-mode rows pass zeros here to reach `ttls`.
  int matches, peeks;
  std::vector<int64_t> ttls;  // offered to the challenge, one per time it was asked
};

TEST(RateLimitGate, Table) {
  using L = l7prot::Action;
  // Makes the fake challenge report a check request, so rows need no special URI.
  auto check = [](FakeChallenge& c) { c.check = true; };
  const GateCase cases[] = {
      {"not applicable and no check request: untouched",
       [](auto&, auto&, auto&, auto& p) { p.filename = "/var/www/style.css"; }, std::nullopt},
      {"continue", [](auto&, auto&, auto&, auto&) {}, std::nullopt, 1},
      {"allow", [](auto& l, auto&, auto&, auto&) { l.match.Action = L::kAllow; },
       Make(Action::ALLOW, "req-7"), 1},
      {"deny", [](auto& l, auto&, auto&, auto&) { l.match.Action = L::kDeny; },
       Make(Action::DENY, "req-7"), 1},
      {"challenge, offering the window in whole seconds",
       [](auto& l, auto&, auto& c, auto&) {
         // The window of 60.5 seconds must reach the challenge as 60: the fraction is cut off.
         l.match = {L::kSplash, 60s + 500ms, 4};
         c.result = kPage;
       },
       Make(Action::SPLASH, "req-7", {{"Content-Type", "text/html"}}),
       1,
       0,
       {60}},
      {"challenge cleared by a solved challenge's cookie",
       [](auto& l, auto&, auto& c, auto&) {
         // The expected lifetimes stay empty, so a trusted cookie ends the matter before the
         // challenge is asked. The match count is still 1, because clearing the limit does not
         // undo the counting.
         l.match.Action = L::kSplash;
         c.cookie = CookieKind::kTrusted;
       },
       std::nullopt, 1},
      {"challenge not cleared by an untrusted cookie",
       [](auto& l, auto&, auto& c, auto&) {
         l.match = {L::kSplash, 60s, 4};
         c.cookie = CookieKind::kUntrusted;
         c.result = kPage;
       },
       Make(Action::SPLASH, "req-7", {{"Content-Type", "text/html"}}),
       1,
       0,
       {60}},
      {"limiter failure goes on",
       [](auto& l, auto&, auto&, auto&) { l.match_error = Error("invalid IP \"x\""); },
       std::nullopt, 1},
      {"unknown action goes on",
       [](auto& l, auto&, auto&, auto&) { l.match.Action = static_cast<L>(7); }, std::nullopt, 1},
      {"check request over a limit that denies",
       [&](auto& l, auto&, auto& c, auto&) {
         // A denying limit wins over the check request: the answer is DENY, with no peek and no
         // question to the challenge.
         check(c);
         l.match.Action = L::kDeny;
       },
       Make(Action::DENY, "req-7"), 1},
      {"check request over a challenge limit is judged",
       [&](auto& l, auto&, auto& c, auto&) {
         check(c);
         l.match = {L::kSplash, 60s, 4};
         // Even a trusted cookie does not let a check request bypass its judgement. The expected
         // lifetime is 0 although the window is 60 seconds, since a check request is not offered
         // the limit's window.
         c.cookie = CookieKind::kTrusted;
         c.result = {Make(Action::SPLASH_PASS), std::nullopt};
       },
       Make(Action::SPLASH_PASS, "req-7"),
       1,
       0,
       {0}},
      {"check request under a challenge limit not yet reached is judged",
       [&](auto& l, auto&, auto& c, auto&) {
         check(c);
         // The match keeps its default, which does not answer, so the gate must peek to learn
         // which limit covers the request. Finding a challenge limit there is enough to have the
         // check judged.
         l.peek.Action = L::kSplash;
         // An error of the validation kind means the client's answer was wrong, not that the
         // component broke, so NOTFOUND is kept and not turned into ENGINE_OFF.
         c.result = {Make(Action::NOTFOUND), Error("wrong", ErrorKind::kValidation)};
       },
       Make(Action::NOTFOUND, "req-7"),
       1,
       1,
       {0}},
      {"check request under a deny limit not yet reached goes on",
       [&](auto& l, auto&, auto& c, auto&) {
         check(c);
         l.peek.Action = L::kDeny;
       },
       std::nullopt, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes for a row make its counters start from zero. The uam fake only fills the setup
    // signature; this gate does not use it.
    FakeLimiter limiter;
    FakeUam uam;
    FakeChallenge challenge;
    auto phase = testing::Request();
    c.setup(limiter, uam, challenge, phase);
    // The last argument says whether the rule engine applies. The suffix test makes it false for
    // the style.css row, which is how that row stays uncounted.
    Request request(phase, challenge, phase.filename.ends_with(".php"));
    RateLimitGate gate(limiter, challenge);
    EXPECT_EQ(gate.Apply(request), c.want);
    EXPECT_EQ(limiter.matches.load(), c.matches);
    EXPECT_EQ(limiter.peeks.load(), c.peeks);
    EXPECT_EQ(challenge.ttls, c.ttls);
  }
  EXPECT_TRUE(Logged("WARNING: l7prot: invalid IP \"x\""));
  EXPECT_TRUE(
      Logged("ERROR: l7prot: unknown action: unknown for request from 192.0.2.5/192.0.2.5"));
  EXPECT_TRUE(
      Logged("DEBUG: l7prot: client 192.0.2.5/192.0.2.5 splash cookie valid on exceeded "
             "request, bypassing gate"));
  EXPECT_TRUE(Logged("INFO: l7prot: 192.0.2.5: splash challenge was not passed: wrong"));
}

// Covers what makes attack mode answer, what clears it and when a hit is recorded. Rows that
// expect no answer still mostly configure a matching rule, so the condition under test is what
// stops the gate.
TEST(AttackModeGate, Table) {
  const GateCase cases[] = {
      {"a match shows the challenge with the rule's lifetime and counts it",
       [](auto&, auto& u, auto& c, auto&) {
         // Rule 12 matches with a lifetime of 900: the challenge must be offered 900 and the hit
         // list must hold 12.
         u.result = {true, 12, 900};
         c.result = kPage;
       },
       Make(Action::SPLASH, "req-7", {{"Content-Type", "text/html"}}),
       0,
       0,
       {900}},
      {"no match goes on", [](auto&, auto&, auto&, auto&) {}, std::nullopt},
      {"disabled never answers",
       [](auto&, auto& u, auto&, auto&) {
         u.enabled = false;
         u.result = {true, 12, 900};
       },
       std::nullopt},
      {"not applicable and no check request: untouched",
       [](auto&, auto& u, auto&, auto& p) {
         u.result = {true, 12, 900};
         p.filename = "/var/www/style.css";
       },
       std::nullopt},
      {"a solved challenge's cookie clears it",
       [](auto&, auto& u, auto& c, auto&) {
         u.result = {true, 12, 900};
         c.cookie = CookieKind::kTrusted;
       },
       std::nullopt},
      {"an untrusted cookie does not",
       [](auto&, auto& u, auto& c, auto&) {
         u.result = {true, 12, 900};
         c.cookie = CookieKind::kUntrusted;
         c.result = kPage;
       },
       Make(Action::SPLASH, "req-7", {{"Content-Type", "text/html"}}),
       0,
       0,
       {900}},
      {"empty host goes on",
       [](auto&, auto& u, auto&, auto& p) {
         u.result = {true, 12, 900};
         p.request_host.clear();
       },
       std::nullopt},
      {"a passed check records no hit",
       [](auto&, auto& u, auto& c, auto&) {
         c.check = true;
         // The page the check came from, matched in addition to the request's own path.
         c.target = "/wp-login.php?a=b";
         // Unlike the rate limiter, this gate offers the rule's lifetime to a check request too,
         // here 300.
         u.result = {true, 9, 300};
         c.result = {Make(Action::SPLASH_PASS), std::nullopt};
       },
       Make(Action::SPLASH_PASS, "req-7"),
       0,
       0,
       {300}},
      {"a failing component answers ENGINE_OFF with the id only",
       [](auto&, auto& u, auto& c, auto&) {
         u.result = {true, 12, 0};
         // The id x and the header must both vanish from the answer: an error outside the
         // validation kind discards the component's response.
         c.result = {Make(Action::SPLASH, "x", {{"a", "b"}}), Error("template gone")};
       },
       Make(Action::ENGINE_OFF, "req-7"),
       0,
       0,
       {0}},
      {"a failed validation keeps the component's answer",
       [](auto&, auto& u, auto& c, auto&) {
         u.result = {true, 12, 0};
         c.result = {Make(Action::NOTFOUND), Error("wrong answer", ErrorKind::kValidation)};
       },
       Make(Action::NOTFOUND, "req-7"),
       0,
       0,
       {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLimiter limiter;
    auto uam = std::make_shared<FakeUam>();
    FakeChallenge challenge;
    auto phase = testing::Request();
    c.setup(limiter, *uam, challenge, phase);
    Request request(phase, challenge, phase.filename.ends_with(".php"));
    AttackModeGate gate(uam, challenge);
    const auto r = gate.Apply(request);
    EXPECT_EQ(r, c.want);
    EXPECT_EQ(challenge.ttls, c.ttls);
    // A hit stands for a challenge page actually shown. Passed checks, failed validations and
    // component failures leave the list empty; the rows that do show a page all use rule 12.
    const bool shown = r && r->action == Action::SPLASH;
    EXPECT_EQ(uam->hits, shown ? std::vector<int64_t>{12} : std::vector<int64_t>{});
    if (challenge.check) {
      // The request's own path is asked about first, then the page it came from.
      EXPECT_EQ(uam->targets, (std::vector<std::string>{"/index.php", "/wp-login.php?a=b"}));
    }
  }
  // Without the service the gate asks nothing.
  FakeChallenge challenge;
  auto phase = testing::Request();
  Request request(phase, challenge, true);
  EXPECT_EQ(AttackModeGate(nullptr, challenge).Apply(request), std::nullopt);
  // With no service the gate returns before looking at the cookie.
  EXPECT_EQ(challenge.cookie_checks.load(), 0);

  EXPECT_TRUE(Logged("WARNING: uam: empty host for request from 192.0.2.5/192.0.2.5"));
  EXPECT_TRUE(Logged("DEBUG: uam: client 192.0.2.5/192.0.2.5 splash cookie valid, skipping"));
  EXPECT_TRUE(Logged("WARNING: uam: splash error: template gone"));
  EXPECT_TRUE(Logged("INFO: uam: 192.0.2.5: splash challenge was not passed: wrong answer"));
}

}  // namespace
}  // namespace vigil::pipeline
