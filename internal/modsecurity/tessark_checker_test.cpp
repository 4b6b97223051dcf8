/*
 * Drives the rule checker against fakes that record what it does, so that the tests can compare
 * the exact order of engine calls, the answers and the error texts. A harness gives the checker a
 * builder that returns a fake engine; that engine opens fake transactions, whose recorded calls
 * are read back through a downcast. Init has to run before a transaction can be opened, because
 * the engine is built and the filter files are registered there. The free functions for
 * interruption answers, versions, script owners and spooled bodies are called directly, the last
 * two against real files.
 */
#include "internal/modsecurity/tessark_checker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <type_traits>

#include "internal/logging/logging.h"
#include "internal/modsecurity/testing/fake_rule.h"

namespace vigil::modsecurity {
namespace {

using testing::FakeRule;

// A checker that leaves the request path out cannot be made, so nothing answers for a missing
// implementation.
struct LifecycleOnly : RulesChecker {
  Status Init(const std::string&) override { return {}; }
  void Close() override {}
  Status ClosePersistentStorage() override { return {}; }
};
// Init, Close and ClosePersistentStorage are overridden above, so the type can be abstract just
// through what is left, such as ProcessRequest. If the base class gave all of the rest a default
// body, the build would stop here instead of a test failing later.
static_assert(std::is_abstract_v<LifecycleOnly>);

// Records every call; interrupts or fails at the step named in `interrupt_at` / `fail_at`.
class FakeTx final : public EngineTransaction {
 public:
  // Calls in arrival order with their arguments formatted in. The tests compare whole stretches of
  // this list, so an extra, lost or swapped engine call shows up as a difference.
  std::vector<std::string> calls;
  // `stop_at` names the step from which Failure() reports an error. The step itself still returns
  // success, unlike one named in `fail_at`, so the checker notices the stop only by asking. The
  // names are those handed to Phase and Step, such as "phase1" or "reqbody"; an empty name matches
  // no step.
  std::string interrupt_at, fail_at, stop_at;
  tessark::Interruption interruption{1, "deny", 403, ""};
  bool request_body_access = true, response_body_access = true;
  int64_t request_bytes = 0, response_bytes = 0;
  std::shared_ptr<const tessark::RuleFilter> filter;
  std::string id = "tx-1";
  bool closed = false;

  bool IsRuleEngineOff() const override { return false; }
  void Close() override { closed = true; }
  std::string_view ID() const override { return id; }
  void SetRuleFilter(std::shared_ptr<const tessark::RuleFilter> f) override {
    calls.push_back("filter");
    // Holding the shared pointer lets a test query the filter after the request, and even after
    // this transaction is gone.
    filter = std::move(f);
  }
  void ProcessConnection(std::string_view c, int cp, std::string_view s, int sp) override {
    calls.push_back(fmt::format("conn {}:{} {}:{}", c, cp, s, sp));
  }
  void ProcessURI(std::string_view u, std::string_view m, std::string_view p) override {
    calls.push_back(fmt::format("uri {} {} {}", u, m, p));
  }
  void SetServerName(std::string_view n) override { calls.push_back(fmt::format("server {}", n)); }
  void AddRequestHeader(std::string_view k, std::string_view v) override {
    calls.push_back(fmt::format("reqh {}={}", k, v));
  }
  void SetScriptFilename(std::string_view p) override {
    calls.push_back(fmt::format("script {}", p));
  }
  void SetScriptUsername(std::string_view n) override {
    calls.push_back(fmt::format("user {}", n));
  }
  std::optional<tessark::Interruption> ProcessRequestHeaders() override { return Phase("phase1"); }
  bool IsRequestBodyAccessible() const override { return request_body_access; }
  EngineStep WriteRequestBody(std::string_view d) override {
    // A body may arrive in many chunks. Consecutive writes leave a single entry, so the expected
    // lists do not depend on the chunk count, while `request_bytes` still adds up every chunk: two
    // writes of 32768 bytes give one "reqbody" and 65536 bytes.
    if (calls.empty() || calls.back() != "reqbody") calls.push_back("reqbody");
    request_bytes += static_cast<int64_t>(d.size());
    return Step("reqbody");
  }
  EngineStep ProcessRequestBody() override { return Step("phase2"); }
  void AddResponseHeader(std::string_view k, std::string_view v) override {
    calls.push_back(fmt::format("resh {}={}", k, v));
  }
  std::optional<tessark::Interruption> ProcessResponseHeaders(int s, std::string_view p) override {
    // One call leaves two entries, first the status line and then "phase3" from Phase, so the
    // tests see the status arguments as well as the phase.
    calls.push_back(fmt::format("status {} {}", s, p));
    return Phase("phase3");
  }
  bool IsResponseBodyAccessible() const override { return response_body_access; }
  EngineStep WriteResponseBody(std::string_view d) override {
    // Response writes are not merged as request writes are: a second write for one response would
    // appear as a second "resbody".
    calls.push_back("resbody");
    response_bytes += static_cast<int64_t>(d.size());
    return Step("resbody");
  }
  EngineStep ProcessResponseBody() override { return Step("phase4"); }
  // The engine interface returns nothing here, so the result of Phase is dropped. Running it still
  // matters, because `stop_at` set to "logging" makes Failure() report from now on.
  void ProcessLogging() override { Phase("logging"); }
  // The interruption stays set through later phases, so it can still be asked for after the phase
  // that raised it has returned.
  std::optional<tessark::Interruption> GetInterruption() const override { return stored; }
  std::optional<Error> Failure() const override {
    if (!stopped) return std::nullopt;
    return Error("transaction memory limit reached", ErrorKind::kResourceLimit);
  }

 private:
  std::optional<tessark::Interruption> stored;
  bool stopped = false;
  // Body names are left out of the recording because the two write methods have already added
  // them. The return value covers this step alone: with `interrupt_at` "phase1", the later
  // "logging" step returns nothing although `stored` still holds the 403.
  std::optional<tessark::Interruption> Phase(const std::string& name) {
    if (name != "reqbody" && name != "resbody") calls.push_back(name);
    if (stop_at == name) stopped = true;
    if (interrupt_at == name) stored = interruption;
    return interrupt_at == name ? stored : std::nullopt;
  }
  // A failure is decided before Phase runs, so a step named in both `fail_at` and `interrupt_at`
  // fails without storing an interruption. Since Phase is then skipped, the step's name has to be
  // recorded here, or a failed "phase2" would look as if it had never been called.
  EngineStep Step(const std::string& name) {
    if (fail_at == name) {
      if (name != "reqbody" && name != "resbody") calls.push_back(name);
      return {std::nullopt, Fail("engine failed at " + name)};
    }
    return {Phase(name), {}};
  }
};

// Opens a new FakeTx for each request and runs `setup` on it before the checker gets it, so a case
// can choose its failure points in time. A test may replace `setup` between requests without
// building the checker again.
class FakeEngine final : public Engine {
 public:
  std::function<void(FakeTx&)> setup;
  std::unique_ptr<EngineTransaction> NewTransactionWithID(std::string_view id) override {
    auto tx = std::make_unique<FakeTx>();
    // The view is copied because the transaction outlives this call and the text behind the view
    // may not.
    tx->id = std::string(id);
    if (setup) setup(*tx);
    return tx;
  }
  Status ClosePersistentEngine() override {
    ++closes;
    return {};
  }
  // Tells the tests which engine a ClosePersistentStorage call reached when two checkers are in
  // play.
  int closes = 0;
};

// Runs registrations synchronously like the real watcher and lets the test fire changes.
class FakeWatcher final : public file_watch::IFileWatcher {
 public:
  void Stop() override {}
  Status WatchFiles(file_watch::ActionOnAdd action, file_watch::EventCallback cb,
                    const std::vector<std::string>& paths) override {
    // An empty path ends the registration with an error before the callback is stored or run.
    // Paths ahead of it in the same call stay in `registered`.
    for (const auto& p : paths) {
      if (p.empty()) return Fail("FileWatcher error: file path is undefined");
      registered.push_back(p);
    }
    callbacks.push_back(cb);
    // A blocking registration runs the callback before returning, so whatever it loads is in place
    // when the caller goes on. For other actions the callback is just stored and waits for
    // FireAll.
    if (action == file_watch::kActionBlocking) cb();
    return {};
  }
  // Runs every stored callback, whichever file changed, so a test can rewrite several files and
  // then fire once.
  void FireAll() {
    for (auto& cb : callbacks) cb();
  }
  std::vector<std::string> registered;
  std::vector<file_watch::EventCallback> callbacks;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the generated name over the X's, so the template must be a writable array.
    // The directory it creates has mode 0700; tests that read files as another user have to open
    // it up first.
    char tmpl[] = "/tmp/checker-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before the path is returned. Existing content is replaced, and a subdirectory in `name` must
    // have been created beforehand.
    std::ofstream(p) << content;
    return p;
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Holds one checker with its fakes and its own directory. The builder captures this object's
// address, so a harness must stay where it was created. `engine` and `build_status` are read when
// Init builds, which lets a test change them after construction. The directory is declared first
// and therefore removed last, after the checker is gone.
struct Harness {
  TempDir dir;
  std::shared_ptr<FakeWatcher> watcher = std::make_shared<FakeWatcher>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::vector<EngineSource> sources;
  Status build_status;
  std::unique_ptr<TessarkRulesChecker> checker;

  explicit Harness(Config cfg = {}, std::shared_ptr<RuleSetKeeper> keeper = nullptr) {
    // Empty paths are replaced with files inside the temporary directory. A test that needs the
    // checker to see an empty path cannot pass it through this constructor and has to make its own
    // checker.
    if (cfg.RulesPath.empty()) cfg.RulesPath = dir.Path("main.conf");
    if (cfg.AppSpecificRulePath.empty()) cfg.AppSpecificRulePath = dir.Path("app.json");
    if (cfg.DisabledIdsRulePath.empty()) cfg.DisabledIdsRulePath = dir.Path("ids.json");
    // Neither the "extra" nor the "modsecurity.d" directory exists until a test creates it, so by
    // default the wildcard matches no file.
    CheckerPaths paths{dir.path() + "/extra/qx-*.*.*.rules", dir.path() + "/modsecurity.d"};
    checker = std::make_unique<TessarkRulesChecker>(
        cfg, watcher,
        [this](const std::vector<EngineSource>& s) {
          sources = s;
          return EngineBuild{engine, build_status};
        },
        paths, std::move(keeper));
  }
};

// The baseline request; its literals reappear in the expected calls of the order test. The script
// file does not exist, so no owner is found and the engine is given an empty user name. The two
// URI fields differ so that the test shows which one reaches the engine: the unparsed one, with
// its query.
msgmodsec::RequestPhase Request() {
  msgmodsec::RequestPhase r;
  r.id = "42";
  r.client_address = "10.0.0.1";
  r.client_port = 5555;
  r.server_address = "10.0.0.2";
  r.server_port = 443;
  r.http_version = "HTTP/1.1";
  r.method = "POST";
  r.unparsed_uri = "/a.php?x=1";
  r.uri = "/a.php";
  r.server_name = "site.test";
  r.headers = {{"Host", "site.test"}, {"X-A", "1"}};
  r.body = "k=v";
  r.filename = "/nonexistent/a.php";
  return r;
}

std::vector<std::string> Prefix(const std::vector<std::string>& calls) {
  // Eight calls come before phase 1 for Request(): filter, connection, URI, server name, two
  // headers, script and user. Adding a header there changes this number and the other offsets of 8
  // below. The minimum turns a list that is too short into a mismatch instead of a read past its
  // end.
  return {calls.begin(), calls.begin() + std::min<size_t>(calls.size(), 8)};
}

TEST(InterruptionResponse, Table) {
  struct Case {
    tessark::Interruption in;
    msgmodsec::Action action;
    int32_t status;
    std::string data;
  };
  // The first target needs its explicit length of 28 (10 for the address, 2 for CR LF, 15 for the
  // header text, 1 for NUL), because a plain literal would end at the NUL. "drop" with status 0
  // still drops, so that action does not depend on the status. "custom" at 400 against "pass" at
  // 399 marks the border for other actions: from 400 up they drop, below it they are allowed with
  // status and data cleared.
  const Case cases[] = {
      {{1, "redirect", 302, std::string("https://x/\r\nSet-Cookie: a=b\0", 28)},
       msgmodsec::Action::REDIRECT,
       302,
       "https://x/Set-Cookie: a=b"},
      {{1, "redirect", 500, "/elsewhere"}, msgmodsec::Action::REDIRECT, 500, "/elsewhere"},
      {{1, "deny", 403, ""}, msgmodsec::Action::DROP, 403, ""},
      {{1, "drop", 0, ""}, msgmodsec::Action::DROP, 0, ""},
      {{1, "custom", 400, "ignored"}, msgmodsec::Action::DROP, 400, ""},
      {{1, "pass", 399, "ignored"}, msgmodsec::Action::ALLOW, 0, ""},
      {{1, "Deny", 200, ""}, msgmodsec::Action::ALLOW, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.action + " " + std::to_string(c.in.status));
    auto r = InterruptionResponse("id-1", c.in);
    EXPECT_EQ(r.id, "id-1");
    EXPECT_EQ(r.action, c.action);
    EXPECT_EQ(r.status_code, c.status);
    EXPECT_EQ(r.data, c.data);
    // No client address is filled in here, even for ALLOW; the ProcessRequest table below expects
    // one just for requests that ended without an interruption.
    EXPECT_EQ(r.ip, "");
  }
}

TEST(VersionedRuleFiles, ApplicableInNameOrder) {
  TempDir dir;
  std::filesystem::create_directory(dir.Path("extra"));
  // The names are created out of order to show the sorting. For daemon 1.46.0 the file for 1.47.0
  // is too new, and "qx-beta.x.y" matches the wildcard but has no numeric version. Both are left
  // out, and neither turns the call into an error.
  for (auto name : {"qx-1.46.0.rules", "qx-1.45.9.rules", "qx-1.47.0.rules", "qx-beta.x.y.rules",
                    "qx-1.10.0.rules"}) {
    dir.Write(std::string("extra/") + name, "");
  }
  const std::string pattern = dir.path() + "/extra/qx-*.*.*.rules";
  auto files = ApplicableExtraRuleFiles(pattern, "1.46.0");
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<std::string>{dir.Path("extra/qx-1.10.0.rules"),
                                              dir.Path("extra/qx-1.45.9.rules"),
                                              dir.Path("extra/qx-1.46.0.rules")}));
  // A daemon version that does not parse skips every versioned file.
  auto dev = ApplicableExtraRuleFiles(pattern, "dev");
  ASSERT_TRUE(dev);
  EXPECT_TRUE(dev->empty());
  // A wildcard that matches nothing, here because its directory does not exist, gives an empty
  // list and no error, so Init works on a system without extra rule files.
  auto none = ApplicableExtraRuleFiles(dir.path() + "/missing/qx-*.*.*.rules", "1.46.0");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(VersionedRuleFiles, VersionComparisonAndErrors) {
  struct Case {
    std::string current, file;
    // Empty when the versions cannot be compared; the error text is then checked against `err`.
    std::optional<bool> want;
    std::string err;
  };
  // Parts are compared as numbers from the left. 1.45.99 applies to 1.46.0 because 45 against 46
  // settles it before 99 is looked at, and 10.0.0 does not apply to 2.0.0, although as text "10"
  // sorts before "2".
  const Case cases[] = {
      {"1.46.0", "1.46.0", true, ""},
      {"1.46.0", "1.45.99", true, ""},
      {"1.46.0", "1.46.1", false, ""},
      {"2.0.0", "10.0.0", false, ""},
      {"dev", "1.0.0", std::nullopt, "invalid version format: expected 3 parts, got 1 for 'dev'"},
      {"1.46.x", "1.0.0", std::nullopt,
       "invalid version component 'x' in '1.46.x': strconv.Atoi: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current + " vs " + c.file);
    auto r = IsVersionApplicable(c.current, c.file);
    if (c.want) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}

TEST(TessarkRulesChecker, InitBuildsSourcesInOrderAndRegistersFilters) {
  Harness h;
  std::filesystem::create_directory(h.dir.Path("extra"));
  h.dir.Write("extra/qx-1.0.0.rules", "");
  // The sources must reach the builder as main file, extra files, then the Include of the rule-set
  // directory. The extra file is in because its version, 1.0.0, is not above the 1.46.0 given
  // here.
  ASSERT_TRUE(h.checker->Init("1.46.0"));
  ASSERT_EQ(h.sources.size(), 3u);
  EXPECT_EQ(h.sources[0].kind, EngineSource::kFile);
  EXPECT_EQ(h.sources[0].value, h.dir.Path("main.conf"));
  EXPECT_EQ(h.sources[1].value, h.dir.Path("extra/qx-1.0.0.rules"));
  EXPECT_EQ(h.sources[2].kind, EngineSource::kDirectives);
  EXPECT_EQ(h.sources[2].value, "Include " + h.dir.path() + "/modsecurity.d/*.conf");
  EXPECT_EQ(h.watcher->registered,
            (std::vector<std::string>{h.dir.Path("app.json"), h.dir.Path("ids.json")}));
  EXPECT_TRUE(h.checker->initialized());
  EXPECT_TRUE(h.checker->ClosePersistentStorage());
  EXPECT_EQ(h.engine->closes, 1);
}

TEST(TessarkRulesChecker, InitFailures) {
  {
    SCOPED_TRACE("rule-file error: ignorable, every request ENGINE_OFF with its own id");
    Harness h;
    // The build failures in this test differ in their text alone. One that starts with "invalid
    // WAF config from file" comes back wrapped and marked ignorable, while the audit log error
    // further down is returned unchanged and unmarked. Rewording the builder's message can
    // therefore change how a failed start is treated.
    h.build_status = Fail("invalid WAF config from file: main.conf: unknown directive");
    auto st = h.checker->Init("1.46.0");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrorKind::kIgnorableInit));
    EXPECT_EQ(st.error().text(),
              "failed to initialize Tessark: invalid WAF config from file: main.conf: unknown "
              "directive");
    EXPECT_EQ(st.error().Unwrap().text(),
              "invalid WAF config from file: main.conf: unknown directive");
    // The filter files are registered after a successful build, so a failed one leaves no callback
    // behind in the watcher.
    EXPECT_TRUE(h.watcher->registered.empty());
    EXPECT_EQ(h.checker->NewTransactionWithID("42"), nullptr);
    // A null transaction is what callers hold after a failed Init. The answer is ENGINE_OFF under
    // the request's id, not an error.
    auto r = h.checker->ProcessRequest(Request(), nullptr, {});
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->action, msgmodsec::Action::ENGINE_OFF);
    EXPECT_EQ((*r)->id, "42");
  }
  {
    SCOPED_TRACE("other build error: returned as it is");
    Harness h;
    h.build_status = Fail("audit log writer: open /x: permission denied");
    auto st = h.checker->Init("1.46.0");
    ASSERT_FALSE(st);
    EXPECT_FALSE(st.error().Is(ErrorKind::kIgnorableInit));
    EXPECT_EQ(st.error().text(), "audit log writer: open /x: permission denied");
  }
  {
    SCOPED_TRACE("watcher refuses an empty filter path");
    Config cfg;
    cfg.DisabledIdsRulePath = "";
    Harness h(cfg);
    // The harness has already replaced the empty path, so a second checker is made with the path
    // really empty. Its build succeeds, which places the failure in the watcher step: an engine
    // exists, yet the checker must not count as initialized.
    h.checker = std::make_unique<TessarkRulesChecker>(
        Config{h.dir.Path("main.conf"), h.dir.Path("app.json"), ""}, h.watcher,
        [&h](const std::vector<EngineSource>&) {
          return EngineBuild{h.engine, {}};
        },
        CheckerPaths{h.dir.path() + "/none", h.dir.path()});
    auto st = h.checker->Init("1.46.0");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "FileWatcher error: file path is undefined");
    EXPECT_FALSE(h.checker->initialized());
  }
  {
    SCOPED_TRACE("never built");
    Harness h;
    // Without a call to Init there is no engine to close, and the answer is an error instead of a
    // null dereference.
    auto st = h.checker->ClosePersistentStorage();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "unsupported WAF type <nil>, cannot close engine");
  }
}

// Any failed rebuild (here the audit log a rule file names) keeps the engine that built last,
// instead of ending the daemon or dropping the rules; a first build has nothing to keep.
TEST(TessarkRulesChecker, FailedRebuildKeepsTheLastGoodEngine) {
  // The keeper is given a plain pointer to this state, so it is declared first and thus destroyed
  // last.
  RuleSetState state;
  auto keeper = std::make_shared<RuleSetKeeper>(&state);
  Harness first({}, keeper);
  ASSERT_TRUE(first.checker->Init("1.46.0"));
  first.checker->Close();

  Harness second({}, keeper);
  // With no engine of its own and a failed status, the second checker can serve transactions only
  // from what the keeper held on to. The close counted on the first harness's engine below proves
  // which one that is, and that closing the first checker did not take it away from the keeper.
  second.engine = nullptr;
  second.build_status = Fail("invalid WAF config from audit log: open /x: permission denied");
  ASSERT_TRUE(second.checker->Init("1.46.0"));
  EXPECT_TRUE(second.checker->initialized());
  EXPECT_NE(second.checker->NewTransactionWithID("7"), nullptr);
  EXPECT_EQ(second.watcher->registered.size(), 2u);  // the filters still load
  EXPECT_TRUE(second.checker->ClosePersistentStorage());
  EXPECT_EQ(first.engine->closes, 1);
  EXPECT_EQ(state.Get().state, "kept last good rule set");
  EXPECT_EQ(state.Get().last_error,
            "invalid WAF config from audit log: open /x: permission denied");

  Harness alone;  // its own keeper: a first start
  alone.build_status = second.build_status;
  auto st = alone.checker->Init("1.46.0");
  ASSERT_FALSE(st);
  // This text begins with "invalid WAF config from audit log", not "from file", so the failure is
  // not ignorable when there is no earlier engine to fall back on.
  EXPECT_FALSE(st.error().Is(ErrorKind::kIgnorableInit));
}

TEST(TessarkRulesChecker, ProcessRequestOrderAndAnswers) {
  Harness h;
  ASSERT_TRUE(h.checker->Init("1.46.0"));

  struct Case {
    std::string name;
    std::function<void(msgmodsec::RequestPhase&, FakeTx&)> setup;
    std::vector<std::string> tail;  // calls after the recording of the request
    // Empty in the rows that expect an error; `err` is compared instead.
    std::optional<msgmodsec::Action> action;
    std::string ip;
    std::string err;
  };
  // An interruption or an engine failure is followed at once by the logging phase, while a clean
  // request shows none, as its logging runs later in ProcessLog. Switching body access off skips
  // both the write and phase 2, but an empty body skips just the write, so rules of phase 2 still
  // run.
  const Case cases[] = {
      {"clean request with body access",
       [](auto&, auto&) {},
       {"phase1", "reqbody", "phase2"},
       msgmodsec::Action::ALLOW,
       "10.0.0.1",
       ""},
      {"real_ip is the client address",
       [](auto& r, auto&) { r.real_ip = "203.0.113.9"; },
       {"phase1", "reqbody", "phase2"},
       msgmodsec::Action::ALLOW,
       "203.0.113.9",
       ""},
      {"body access off: no body and no phase 2",
       [](auto&, auto& tx) { tx.request_body_access = false; },
       {"phase1"},
       msgmodsec::Action::ALLOW,
       "10.0.0.1",
       ""},
      {"empty body: phase 2 still runs",
       [](auto& r, auto&) { r.body = ""; },
       {"phase1", "phase2"},
       msgmodsec::Action::ALLOW,
       "10.0.0.1",
       ""},
      {"phase 1 interruption is audited and dropped",
       [](auto&, auto& tx) { tx.interrupt_at = "phase1"; },
       {"phase1", "logging"},
       msgmodsec::Action::DROP,
       "",
       ""},
      {"phase 2 interruption",
       [](auto&, auto& tx) { tx.interrupt_at = "phase2"; },
       {"phase1", "reqbody", "phase2", "logging"},
       msgmodsec::Action::DROP,
       "",
       ""},
      {"body write failure is audited and returned",
       [](auto&, auto& tx) { tx.fail_at = "reqbody"; },
       {"phase1", "reqbody", "logging"},
       std::nullopt,
       "",
       "engine failed at reqbody"},
      {"phase 2 failure",
       [](auto&, auto& tx) { tx.fail_at = "phase2"; },
       {"phase1", "reqbody", "phase2", "logging"},
       std::nullopt,
       "",
       "engine failed at phase2"},
      // The request server answers a failed request without a verdict (ENGINE_OFF).
      {"engine stopped in phase 1 (memory limit): audited and returned",
       [](auto&, auto& tx) { tx.stop_at = "phase1"; },
       {"phase1", "logging"},
       std::nullopt,
       "",
       "rule engine stopped: transaction memory limit reached"},
      {"engine stopped in phase 2",
       [](auto&, auto& tx) { tx.stop_at = "phase2"; },
       {"phase1", "reqbody", "phase2", "logging"},
       std::nullopt,
       "",
       "rule engine stopped: transaction memory limit reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Request();
    // The setup runs inside NewTransactionWithID and may change the request too, for instance its
    // `real_ip`. The transaction therefore has to be opened before the request is processed and
    // before the expected client address is worked out.
    h.engine->setup = [&](FakeTx& tx) { c.setup(req, tx); };
    auto tx = h.checker->NewTransactionWithID(req.id);
    ASSERT_NE(tx, nullptr);
    auto* fake = static_cast<FakeTx*>(tx.get());
    auto r = h.checker->ProcessRequest(req, tx.get(), {});
    const std::string client = req.real_ip.empty() ? req.client_address : req.real_ip;
    const std::vector<std::string> head = {"filter",
                                           "conn " + client + ":5555 10.0.0.2:443",
                                           "uri /a.php?x=1 POST HTTP/1.1",
                                           "server site.test",
                                           "reqh Host=site.test",
                                           "reqh X-A=1",
                                           "script /nonexistent/a.php",
                                           "user "};
    EXPECT_EQ(Prefix(fake->calls), head);
    std::vector<std::string> tail(fake->calls.begin() + std::min<size_t>(8, fake->calls.size()),
                                  fake->calls.end());
    EXPECT_EQ(tail, c.tail);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
      // The resource-limit kind must survive the added "rule engine stopped" prefix, so callers
      // can tell a stopped engine from an ordinary failure, which does not carry it.
      EXPECT_EQ(r.error().Is(ErrorKind::kResourceLimit), c.err.starts_with("rule engine stopped"));
      continue;
    }
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->action, *c.action);
    EXPECT_EQ((*r)->id, "42");
    EXPECT_EQ((*r)->ip, c.ip);
    if (*c.action == msgmodsec::Action::DROP) {
      EXPECT_EQ((*r)->status_code, 403);
    }
  }

  // After Close no transaction opens and a held one gets ENGINE_OFF.
  auto held = h.checker->NewTransactionWithID("43");
  h.checker->Close();
  EXPECT_EQ(h.checker->NewTransactionWithID("44"), nullptr);
  auto req = Request();
  req.id = "43";
  auto r = h.checker->ProcessRequest(req, held.get(), {});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->action, msgmodsec::Action::ENGINE_OFF);
  EXPECT_EQ((*r)->id, "43");
  // Not even the filter was set: a closed checker answers before its first engine call.
  EXPECT_TRUE(static_cast<FakeTx*>(held.get())->calls.empty());
}

// Once the web server no longer awaits the answer, evaluation stops before the request body
// phase: no logging phase either, and the failure says why. A spooled body is not read to its
// end.
TEST(TessarkRulesChecker, EvaluationStopsOnceTheAnswerIsNoLongerAwaited) {
  Harness h;
  ASSERT_TRUE(h.checker->Init("1.46.0"));
  // Asks a predicate each time, so the moment of giving up can be tied to a recorded call without
  // threads or timing.
  struct GoneWhen : Awaited {
    std::function<bool()> gone;
    std::optional<Error> Abandoned() const override {
      if (!gone()) return std::nullopt;
      return Error("the web server closed the connection", ErrorKind::kAbandoned);
    }
  };
  struct Case {
    std::string name;
    std::string gone_after;  // the call after which nobody awaits the answer
    std::vector<std::string> tail;
  };
  // In the first row the answer is no longer awaited from phase 1 on, yet the body that came with
  // the message is still written; the stop falls between that write and phase 2. The second row
  // passes the same kind of object with a predicate that stays false, and the calls are those of a
  // normal request.
  const Case cases[] = {
      {"gone during the request headers", "phase1", {"phase1", "reqbody"}},
      {"awaited to the end", "", {"phase1", "reqbody", "phase2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = h.checker->NewTransactionWithID("42");
    auto* fake = static_cast<FakeTx*>(tx.get());
    GoneWhen awaited;
    awaited.gone = [&] {
      return !c.gone_after.empty() && std::ranges::count(fake->calls, c.gone_after) > 0;
    };
    Peer peer;
    peer.awaited = &awaited;
    auto r = h.checker->ProcessRequest(Request(), tx.get(), peer);
    EXPECT_EQ(std::vector<std::string>(fake->calls.begin() + 8, fake->calls.end()), c.tail);
    if (c.gone_after.empty()) {
      EXPECT_TRUE(r && *r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::kAbandoned));
    EXPECT_EQ(r.error().text(), "the web server closed the connection");
  }

  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a spooled body of another user";
  constexpr uid_t kWebUser = 65534;
  const std::string spool = h.dir.Write("spool", "");
  // Extends the empty file to 1 MiB without writing data, which is 32 chunks of 32768 bytes. The
  // predicate below turns true after the first chunk, so exactly 32768 bytes may reach the engine.
  ASSERT_EQ(truncate(spool.c_str(), 1 << 20), 0);
  ASSERT_EQ(chown(spool.c_str(), kWebUser, kWebUser), 0);
  // The body file is opened with the web user's rights, and the temporary directory would
  // otherwise keep that user out.
  ASSERT_EQ(chmod(h.dir.path().c_str(), 0755), 0);
  auto tx = h.checker->NewTransactionWithID("43");
  auto* fake = static_cast<FakeTx*>(tx.get());
  GoneWhen awaited;
  awaited.gone = [&] { return fake->request_bytes > 0; };
  Peer peer{true, kWebUser, kWebUser, 1, {}};
  peer.awaited = &awaited;
  auto req = Request();
  req.body = "";
  req.body_file = spool;
  auto r = h.checker->ProcessRequest(req, tx.get(), peer);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kAbandoned));
  EXPECT_EQ(fake->request_bytes, static_cast<int64_t>(kBodyFileChunk));
  EXPECT_EQ(fake->calls.back(), "reqbody");
}

// A logging phase that stops (its audit record over the memory limit) leaves the verdict as it
// was and says so once in the error log.
TEST(TessarkRulesChecker, LoggingPhaseFailureKeepsTheVerdict) {
  TempDir logs;
  ASSERT_TRUE(
      logging::LogInitialize("error", false, logs.Path("access.log"), logs.Path("errors.log")));
  Harness h;
  ASSERT_TRUE(h.checker->Init("1.46.0"));
  auto req = Request();
  h.engine->setup = [](FakeTx& tx) {
    // Phase 1 interrupts, which settles the verdict as DROP and leads to logging, and only there
    // does the engine stop. The same failure in phase 1 or 2 would have replaced the verdict with
    // an error.
    tx.interrupt_at = "phase1";
    tx.stop_at = "logging";
  };
  auto tx = h.checker->NewTransactionWithID(req.id);
  auto r = h.checker->ProcessRequest(req, tx.get(), {});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->action, msgmodsec::Action::DROP);
  // The logger still has the file open, so the message must have been written out by the time
  // ProcessRequest returned.
  std::ifstream in(logs.Path("errors.log"));
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("ERROR: Tessark logging phase of 42 stopped: transaction memory limit "
                     "reached"),
            std::string::npos)
      << log;
}

TEST(TessarkRulesChecker, FiltersReloadOnFileChange) {
  Harness h;
  // Written before Init because the filters are loaded during registration. The application filter
  // file does not exist yet, and Init has to accept that.
  h.dir.Write("ids.json", R"([{"domain":"site.test","disabled_ids":[7]}])");
  ASSERT_TRUE(h.checker->Init("1.46.0"));
  auto run = [&] {
    auto tx = h.checker->NewTransactionWithID("1");
    auto r = h.checker->ProcessRequest(Request(), tx.get(), {});
    EXPECT_TRUE(r);
    // The shared pointer is returned, so the filter lives on although the transaction ends with
    // this call.
    return static_cast<FakeTx*>(tx.get())->filter;
  };
  auto first = run();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->ShouldIgnore(FakeRule(7, {})));
  EXPECT_FALSE(first->ShouldIgnore(FakeRule(8, {})));

  h.dir.Write("ids.json", R"([{"domain":"site.test","disabled_ids":[8]}])");
  h.dir.Write("app.json", R"([{"path":"/nonexistent/a.php","enabled_tags":["keep"]}])");
  h.watcher->FireAll();
  auto second = run();
  // Rule 7 is no longer disabled and carries the enabled tag, so it runs. Rule 8 carries that tag
  // as well but is ignored, so a disabled id outweighs an enabled tag. Rule 9 is not disabled, yet
  // is ignored for lacking the tag.
  EXPECT_FALSE(second->ShouldIgnore(FakeRule(7, {"keep"})));
  EXPECT_TRUE(second->ShouldIgnore(FakeRule(8, {"keep"})));
  EXPECT_TRUE(second->ShouldIgnore(FakeRule(9, {"other"})));
  // The earlier request keeps the filters it started with.
  EXPECT_TRUE(first->ShouldIgnore(FakeRule(7, {})));
}

TEST(TessarkRulesChecker, ProcessLogCutsBodyAndAlwaysLogs) {
  Harness h;
  ASSERT_TRUE(h.checker->Init("1.46.0"));
  struct Case {
    std::string name;
    std::function<void(FakeTx&)> setup;
    std::string body;
    std::vector<std::string> calls;
    int64_t bytes;
    std::string err;
  };
  // A long body is cut, not refused: of 10000 bytes 4096 are written and phase 4 runs on them. An
  // empty response body skips phase 4, unlike an empty request body, which still gets phase 2.
  // Logging closes each row, including the one where phase 4 fails and its error is returned.
  const Case cases[] = {
      {"10000-byte body: 4096 bytes inspected",
       [](auto&) {},
       std::string(10000, 'b'),
       {"resh Content-Type=text/html", "status 200 HTTP/1.1", "phase3", "resbody", "phase4",
        "logging"},
       4096,
       ""},
      {"no body: no phase 4",
       [](auto&) {},
       "",
       {"resh Content-Type=text/html", "status 200 HTTP/1.1", "phase3", "logging"},
       0,
       ""},
      {"body access off",
       [](auto& tx) { tx.response_body_access = false; },
       "abc",
       {"resh Content-Type=text/html", "status 200 HTTP/1.1", "phase3", "logging"},
       0,
       ""},
      {"phase 3 interruption",
       [](auto& tx) { tx.interrupt_at = "phase3"; },
       "abc",
       {"resh Content-Type=text/html", "status 200 HTTP/1.1", "phase3", "logging"},
       0,
       ""},
      {"phase 4 failure",
       [](auto& tx) { tx.fail_at = "phase4"; },
       "abc",
       {"resh Content-Type=text/html", "status 200 HTTP/1.1", "phase3", "resbody", "phase4",
        "logging"},
       3,
       "engine failed at phase4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.engine->setup = c.setup;
    auto tx = h.checker->NewTransactionWithID("7");
    auto* fake = static_cast<FakeTx*>(tx.get());
    msgmodsec::LogPhase log;
    log.id = "7";
    log.server_status_code = 200;
    log.http_version = "HTTP/1.1";
    log.headers = {{"Content-Type", "text/html"}};
    log.body = c.body;
    auto r = h.checker->ProcessLog(log, tx.get());
    EXPECT_EQ(fake->calls, c.calls);
    EXPECT_EQ(fake->response_bytes, c.bytes);
    if (c.err.empty()) {
      ASSERT_TRUE(r);
      // A log phase that succeeds gives no answer, even in the row where phase 3 interrupts.
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
  h.checker->Close();
  msgmodsec::LogPhase log;
  log.id = "8";
  auto off = h.checker->ProcessLog(log, nullptr);
  ASSERT_TRUE(off && *off);
  EXPECT_EQ((*off)->action, msgmodsec::Action::ENGINE_OFF);
  EXPECT_EQ((*off)->id, "8");
}

// The owner checks need files of other users: run as root, or skip.
TEST(BodyFile, RefusalsAndLimits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create files owned by other users";
  TempDir dir;
  constexpr uid_t kWebUser = 65534;  // nobody: the web server's user in these cases
  const Peer web{true, kWebUser, kWebUser, 1, {}};
  auto owned = [&](const std::string& name, const std::string& content, uid_t uid) {
    std::string p = dir.Write(name, content);
    EXPECT_EQ(chown(p.c_str(), uid, uid), 0);
    return p;
  };
  const std::string good = owned("good", "a=1&b=2", kWebUser);
  std::filesystem::create_symlink(good, dir.Path("link"));
  std::filesystem::create_directory(dir.Path("dir"));
  // The directory and the FIFO belong to the web user, so their refusal can come from the file
  // type alone and not from the owner check. Opening a FIFO for reading normally waits for a
  // writer, so a blocking open would hang this test.
  ASSERT_EQ(chown(dir.Path("dir").c_str(), kWebUser, kWebUser), 0);
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0666), 0);
  ASSERT_EQ(chown(dir.Path("fifo").c_str(), kWebUser, kWebUser), 0);
  const std::string root_file = owned("root", "x", 0);
  const std::string other = owned("other", "x", 1234);
  // The web server's user may pass through the test directory, but not into a root-only one.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::filesystem::create_directory(dir.Path("private"));
  // The file inside belongs to the web user and would pass the owner check, and root could open
  // it. It is refused because the open runs with the peer's own rights, for which a root-only
  // directory is closed.
  ASSERT_EQ(chmod(dir.Path("private").c_str(), 0700), 0);
  const std::string hidden = owned("private/mine", "a=1&b=2", kWebUser);
  // The length is given so that the NUL stays in the string. Passed on as a C string, the path
  // would end there and name the good file, which the peer may read.
  const std::string with_nul = good + std::string("\0", 1) + "x";

  struct Case {
    std::string name, path;
    Peer peer;
    std::string err;
  };
  // The row for root's file uses a peer that is root too, so the owner matches and just the rule
  // against root's files can refuse it. A default Peer matches nobody, so it is refused even the
  // good file.
  const Case cases[] = {
      {"regular file of the peer's user", good, web, ""},
      {"symbolic link", dir.Path("link"), web,
       "open " + dir.Path("link") + ": too many levels of symbolic links"},
      {"directory", dir.Path("dir"), web,
       "body_file path is not a regular file: " + dir.Path("dir")},
      {"FIFO never blocks", dir.Path("fifo"), web,
       "body_file path is not a regular file: " + dir.Path("fifo")},
      {"root's file", root_file, Peer{true, 0, 0, 1, {}}, "body_file owned by root: " + root_file},
      {"another user's file", other, web, "body_file not owned by the connecting user: " + other},
      {"unknown peer", good, Peer{}, "body_file not owned by the connecting user: " + good},
      {"missing file", dir.Path("none"), web,
       "open " + dir.Path("none") + ": no such file or directory"},
      {"the peer's file in a directory the peer cannot enter", hidden, web,
       "open " + hidden + ": permission denied"},
      {"a path with a NUL byte is refused, not cut", with_nul, web,
       "body_file path holds a NUL byte: \"" + good + "\\x00x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    auto step = ReadRequestBodyFromFile(c.path, c.peer, [&](std::string_view d) {
      got.append(d);
      return EngineStep{};
    });
    if (c.err.empty()) {
      EXPECT_TRUE(step.status);
      EXPECT_EQ(got, "a=1&b=2");
    } else {
      ASSERT_FALSE(step.status);
      EXPECT_EQ(step.status.error().text(), c.err);
      EXPECT_EQ(got, "") << "no byte may reach the engine";
    }
    // The thread has its own identity back.
    EXPECT_EQ(setfsuid(static_cast<uid_t>(-1)), 0);
    EXPECT_EQ(setfsgid(static_cast<gid_t>(-1)), 0);
  }

  // A 300 MiB spool file: exactly 256 MiB reach the engine, in 32 KiB chunks.
  const std::string big = owned("big", "", kWebUser);
  // The file is sparse and takes almost no disk space. The limit of 268435456 bytes is 8192 full
  // chunks; what lies beyond it is left unread and the status stays good.
  ASSERT_EQ(truncate(big.c_str(), 300LL << 20), 0);
  int64_t total = 0;
  size_t largest = 0;
  auto step = ReadRequestBodyFromFile(big, web, [&](std::string_view d) {
    total += static_cast<int64_t>(d.size());
    largest = std::max(largest, d.size());
    return EngineStep{};
  });
  EXPECT_TRUE(step.status);
  EXPECT_EQ(total, kMaxRequestBody);
  EXPECT_EQ(largest, kBodyFileChunk);

  // An interruption during the file stops reading and is the result.
  int calls = 0;
  auto stopped = ReadRequestBodyFromFile(big, web, [&](std::string_view) {
    ++calls;
    return EngineStep{tessark::Interruption{5, "deny", 413, ""}, {}};
  });
  // The first chunk already brings the interruption, so the remaining thousands of chunks must not
  // be read.
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(stopped.interruption);
  EXPECT_EQ(stopped.interruption->status, 413);
}

TEST(BodyFile, RefusalThroughProcessRequestIsAudited) {
  Harness h;
  ASSERT_TRUE(h.checker->Init("1.46.0"));
  std::filesystem::create_symlink("/etc/hostname", h.dir.Path("link"));
  auto tx = h.checker->NewTransactionWithID("9");
  auto req = Request();
  req.body = "";
  req.body_file = h.dir.Path("link");
  // The peer is the user running the test, so this needs no root. The link is refused when it is
  // opened, whatever it points to.
  auto r = h.checker->ProcessRequest(req, tx.get(), Peer{true, getuid(), getgid(), 1, {}});
  ASSERT_FALSE(r);
  auto* fake = static_cast<FakeTx*>(tx.get());
  EXPECT_EQ(fake->request_bytes, 0);
  // A refused body file ends like a failed body write, with logging and without phase 2. A request
  // that is no longer awaited differs: it gets no logging phase.
  EXPECT_EQ(fake->calls.back(), "logging");
  EXPECT_EQ(std::count(fake->calls.begin(), fake->calls.end(), "phase2"), 0);
}

TEST(ScriptUsername, OwnerOfRegularFilesOnly) {
  TempDir dir;
  const std::string f = dir.Write("index.php", "<?php");
  std::filesystem::create_symlink(f, dir.Path("link.php"));
  // The new file belongs to the effective user, so its name is known in advance just for root. For
  // others the test asks for some name, which needs an entry for that user in the user database.
  if (geteuid() == 0) {
    EXPECT_EQ(ScriptUsername(f), "root");
  }
  EXPECT_FALSE(ScriptUsername(f).empty());
  // The link points to a regular file that has an owner, so the empty name shows that the link is
  // not followed.
  EXPECT_EQ(ScriptUsername(dir.Path("link.php")), "");
  EXPECT_EQ(ScriptUsername(dir.path()), "");
  EXPECT_EQ(ScriptUsername(dir.Path("missing.php")), "");
}

}  // namespace
}  // namespace vigil::modsecurity
