#include "internal/yamlrules/yamlrules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <type_traits>

#include "internal/stat/stat.h"

namespace vigil::yamlrules {
namespace {

namespace fs = std::filesystem;

// An engine that cannot evaluate cannot be made, so no stage is skipped by a missing one.
struct ReloadOnly : Engine {
  void Reload() override {}
};
static_assert(std::is_abstract_v<ReloadOnly>);

class YamlRules : public ::testing::Test {
 protected:
  void SetUp() override {
    stat::Stop();  // a collector that ignores the reports
    char tmpl[] = "/tmp/vigil-yaml-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }
  std::shared_ptr<Engine> Load() {
    auto e = NewEngine(dir_);
    e->Reload();
    return e;
  }
  static msgmodsec::RequestPhase Req(std::string uri, std::string method = "GET",
                                     std::vector<msgmodsec::Header> headers = {}) {
    msgmodsec::RequestPhase r;
    r.unparsed_uri = std::move(uri);
    r.method = std::move(method);
    r.headers = std::move(headers);
    return r;
  }
  std::string dir_;
};

StageDecision D(bool v, bool t) { return StageDecision{v, t}; }
bool operator==(StageDecision a, StageDecision b) {
  return a.SkipVerdict == b.SkipVerdict && a.SkipTessark == b.SkipTessark;
}

TEST_F(YamlRules, Conditions) {
  Write("10-main.yaml", R"(
rules:
  - name: health
    stage: {verdict: SKIP}
    conditions:
      uri: {starts: /healthz}
  - name: bots
    stage: {verdict: skip, tessark: Skip}
    conditions:
      headers:
        User-Agent: {contains: bot}
  - name: posts
    stage: {tessark: skip}
    conditions:
      method: post
      uri: /submit
  - name: has-header
    stage: {verdict: skip}
    conditions:
      headers:
        x-probe: ""
  - name: never
    stage: {verdict: skip}
    conditions:
      uri: {any_of: [""]}
  - name: empty-any
    stage: {tessark: skip}
    conditions:
      uri: {any_of: [], exact: /open}
  - name: combined
    stage: {verdict: skip, tessark: skip}
    conditions:
      uri:
        not: {ends: .php}
        all_of: [{starts: /api/}, {matches: "v[0-9]+"}]
)");
  auto e = Load();
  EXPECT_EQ(e->RuleFileCount(), 1);
  struct Case {
    msgmodsec::RequestPhase req;
    StageDecision want;
  };
  const Case cases[] = {
      {Req("/healthz?x=1"), D(true, false)},
      {Req("/HEALTHZ"), D(false, false)},
      {Req("/", "GET", {{"user-agent", "a bot"}}), D(true, true)},
      {Req("/", "GET", {{"User-Agent", "SomeBot"}}), D(false, false)},
      {Req("/", "GET", {{"User-Agent", "SomeBot"}, {"user-agent", "a bot"}}), D(true, true)},
      {Req("/submit", "POST"), D(false, true)},
      {Req("/submit", "GET"), D(false, false)},
      {Req("/x", "GET", {{"X-Probe", ""}}), D(true, false)},
      {Req("/open"), D(false, true)},
      {Req("/api/v2/users"), D(true, true)},
      {Req("/api/v2/x.php"), D(false, false)},
      {Req("/api/none"), D(false, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.unparsed_uri);
    EXPECT_TRUE(e->Evaluate(c.req) == c.want);
  }
}

TEST_F(YamlRules, FilesAreAndedInNameOrder) {
  Write("a.yaml", "rules:\n  - name: all\n    stage: {verdict: skip, tessark: skip}\n");
  Write("b.YML", "rules:\n  - name: only\n    stage: {tessark: skip}\n    conditions: {uri: /x}\n");
  Write("c.yaml.bak", "rules:\n  - stage: {verdict: skip}\n");
  fs::create_directory(dir_ + "/d.yaml");
  fs::create_directory_symlink(dir_ + "/d.yaml", dir_ + "/e.yaml");
  auto e = Load();
  EXPECT_EQ(e->RuleFileCount(), 2);
  EXPECT_TRUE(e->Evaluate(Req("/x")) == D(false, true));
  EXPECT_TRUE(e->Evaluate(Req("/y")) == D(false, false));  // b.YML matches nothing
}

TEST_F(YamlRules, BrokenFilesAreLeftOut) {
  Write("dup.yaml", "rules:\n  - name: a\n    name: b\n    stage: {verdict: skip}\n");
  Write("regex.yaml",
        "rules:\n  - name: one\n  - name: two\n  - name: three\n    conditions:\n"
        "      uri: {matches: \"(\"}\n");
  Write("seq.yaml", "rules:\n  - name: s\n    conditions:\n      uri: [a, b]\n");
  Write("junk.yaml", "rules: [\n");
  Write("good.yaml", "rules:\n  - name: g\n    stage: {verdict: skip}\n");
  auto e = Load();
  EXPECT_EQ(e->RuleFileCount(), 1);
  EXPECT_TRUE(e->Evaluate(Req("/")) == D(true, false));
}

TEST_F(YamlRules, ReloadSwapsAndMissingDirectory) {
  auto e = Load();
  EXPECT_EQ(e->RuleFileCount(), 0);
  EXPECT_TRUE(e->Evaluate(Req("/")) == D(false, false));
  Write("r.yaml", "rules:\n  - name: g\n    stage: {verdict: skip}\n");
  e->Reload();
  EXPECT_TRUE(e->Evaluate(Req("/")) == D(true, false));
  auto missing = NewEngine(dir_ + "/nope");
  missing->Reload();
  EXPECT_EQ(missing->RuleFileCount(), 0);
}

// Evaluations run while the set is replaced (meant for ThreadSanitizer builds too).
TEST_F(YamlRules, EvaluateDuringReload) {
  Write("r.yaml", "rules:\n  - name: g\n    stage: {verdict: skip}\n");
  auto e = Load();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) EXPECT_TRUE(e->Evaluate(Req("/")) == D(true, false));
  });
  for (int i = 0; i < 50; ++i) e->Reload();
  done = true;
  reader.join();
}

}  // namespace
}  // namespace vigil::yamlrules
