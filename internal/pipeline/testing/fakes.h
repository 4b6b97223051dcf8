/*
 * Lets a test script the services around a pipeline by setting plain public fields before a call
 * and reading others after it. Where both an error and a value can be set, the error wins. Call
 * counters are raised before any scripted failure, so failed calls count too. The rules fake hands
 * out transactions that report their closing to one shared counter inside it, so it must outlive
 * them. Builders for a response and a sample request fill in the common values.
 */
#pragma once

// Hand-written stand-ins for the services a pipeline judges with, shared by the pipeline's and
// the request server's tests. Each answers what the test sets and counts its calls.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/l7prot/l7prot.h"
#include "internal/modsecurity/rules_checker.h"
#include "internal/msgmodsec/message.h"
#include "internal/splash/splash.h"
#include "internal/splash/testing/fake_component.h"
#include "internal/uam/uam.h"
#include "internal/verdict/verdict.h"
#include "internal/yamlrules/yamlrules.h"

namespace vigil::pipeline::testing {

// With only an action given, the response has an empty id, no headers and no cookie, which suits
// tests that compare the action alone.
inline msgmodsec::Response Make(msgmodsec::Action a, std::string id = "",
                                std::vector<msgmodsec::Header> headers = {},
                                std::string cookie = "") {
  msgmodsec::Response r;
  r.action = a;
  r.id = std::move(id);
  r.headers = std::move(headers);
  r.splash_cookie = std::move(cookie);
  return r;
}

// A request for index.php, to which the rule engine applies.
inline msgmodsec::RequestPhase Request() {
  msgmodsec::RequestPhase r;
  r.id = "req-7";
  r.client_address = "192.0.2.5";
  r.server_port = 80;
  r.unparsed_uri = "/index.php";
  r.request_host = "shop.example";
  r.body = "";
  r.filename = "/var/www/index.php";
  r.location_name = "\\.php$";
  r.location_is_re = true;
  return r;
}

// With nothing set, GetVerdict succeeds with an empty optional, meaning no verdict.
struct FakeVerdict : verdict::Service {
  std::optional<msgmodsec::Response> verdict;
  std::optional<Error> verdict_error;
  std::optional<Error> match_error;
  std::atomic<int> verdict_calls{0};
  std::atomic<int> stops{0};
  splash::Facts facts;  // of the last verdict asked
  void Stop() override { ++stops; }
  Result<std::optional<msgmodsec::Response>> GetVerdict(const wraps::WrappedRequest&,
                                                        const splash::Facts& f) override {
    ++verdict_calls;
    // Recorded before the error check, so the facts can be inspected even when the call is
    // scripted to fail.
    facts = f;
    if (verdict_error) return Fail(*verdict_error);
    return verdict;
  }
  // Reports each address as black, in the order given and with duplicates kept; an empty list
  // gives an empty result. The flag and the number are ignored.
  Result<std::vector<msgmodsec::SearchIPResponse_FoundIP>> MatchIP(
      const std::vector<std::string>& ips, bool, int32_t) override {
    if (match_error) return Fail(*match_error);
    std::vector<msgmodsec::SearchIPResponse_FoundIP> out;
    for (const auto& ip : ips) out.push_back({ip, msgmodsec::IpCategory::CATEGORY_BLACK});
    return out;
  }
};

// Counts closed transactions and lets a test wait for them.
struct Sync {
  std::mutex mu;
  std::condition_variable cv;
  int closed = 0;
  void Closed() {
    std::lock_guard l(mu);
    ++closed;
    cv.notify_all();
  }
  // `n` is a total since construction, not a further count: after two closings WaitClosed(2)
  // returns at once and WaitClosed(3) waits for one more. False means five seconds passed first.
  // The predicate also covers closings that came before the wait.
  bool WaitClosed(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return closed >= n; });
  }
};

// `off` is copied at creation, so changing the rules fake's engine_off later affects only new
// transactions. Closing the same transaction twice counts twice.
struct FakeTx : modsecurity::Transaction {
  FakeTx(bool off, Sync* s) : off(off), sync(s) {}
  bool IsRuleEngineOff() const override { return off; }
  void Close() override { sync->Closed(); }
  bool off;
  Sync* sync;
};

struct FakeRules : modsecurity::RulesChecker {
  bool initialised = false;
  bool engine_off = false;
  std::optional<Error> init_error;
  std::optional<Error> process_error;
  std::optional<Error> log_error;
  std::atomic<bool> out_of_memory{false};
  std::optional<msgmodsec::Response> answer;
  std::atomic<int> log_calls{0};
  std::atomic<int> transactions{0};
  std::atomic<bool> peer_known{false};  // of the last request processed
  Sync sync;
  Status Init(const std::string&) override {
    // A failed Init leaves `initialised` as it was, so an engine set up earlier still hands out
    // transactions.
    if (init_error) return Fail(*init_error);
    initialised = true;
    return {};
  }
  void Close() override { initialised = false; }
  Status ClosePersistentStorage() override { return {}; }
  std::unique_ptr<modsecurity::Transaction> NewTransactionWithID(const std::string&) override {
    // Before Init and after Close the caller gets null, and `transactions` does not move.
    if (!initialised) return nullptr;
    ++transactions;
    return std::make_unique<FakeTx>(engine_off, &sync);
  }
  Result<std::optional<msgmodsec::Response>> ProcessRequest(
      const msgmodsec::RequestPhase&, modsecurity::Transaction*,
      const modsecurity::Peer& peer) override {
    peer_known = peer.known;
    // Thrown rather than returned, to exercise the caller's handling of an exception; it takes
    // precedence over process_error and the answer.
    if (out_of_memory) throw std::bad_alloc();
    if (process_error) return Fail(*process_error);
    return answer;
  }
  Result<std::optional<msgmodsec::Response>> ProcessLog(const msgmodsec::LogPhase&,
                                                        modsecurity::Transaction*) override {
    ++log_calls;
    if (log_error) return Fail(*log_error);
    return std::nullopt;
  }
};

struct FakeYaml : yamlrules::Engine {
  yamlrules::StageDecision decision;
  void Reload() override {}
  yamlrules::StageDecision Evaluate(const msgmodsec::RequestPhase&) override { return decision; }
  int RuleFileCount() const override { return 1; }
};

// Match and PeekAction are scripted and counted apart, so a test can tell which of the two was
// asked; match_error affects Match alone.
struct FakeLimiter : l7prot::Limiter {
  l7prot::Result match;
  std::optional<Error> match_error;
  l7prot::Result peek;
  std::atomic<int> matches{0};
  std::atomic<int> peeks{0};
  vigil::Result<l7prot::Result> Match(const wraps::WrappedRequest&) override {
    ++matches;
    if (match_error) return Fail(*match_error);
    return match;
  }
  l7prot::Result PeekAction(const wraps::WrappedRequest&) override {
    ++peeks;
    return peek;
  }
};

// `targets` keeps only the last list asked about, while `hits` keeps each recorded id in call
// order.
struct FakeUam : uam::Server {
  bool enabled = true;
  uam::MatchResult result;
  std::vector<std::string> targets;
  std::vector<int64_t> hits;
  Status Start() override { return {}; }
  void Stop() override {}
  bool IsEnabled() override { return enabled; }
  uam::MatchResult MatchRequest(std::string_view, const std::vector<std::string>& t) override {
    targets = t;
    return result;
  }
  void RecordHit(int64_t id) override { hits.push_back(id); }
};

// The gates never ask for the captcha.
struct FakeChallenge : splash::testing::FakeComponent {
  splash::ProcessResult Process(const wraps::WrappedRequest& r, bool captcha, int64_t ttl,
                                bool clears) override {
    // EXPECT marks the test as failed but lets the call go on to the base fake.
    EXPECT_FALSE(captcha) << "the gates never ask for the captcha";
    return FakeComponent::Process(r, captcha, ttl, clears);
  }
};

}  // namespace vigil::pipeline::testing
