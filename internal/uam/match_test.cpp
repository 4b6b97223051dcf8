/*
 * Checks the path conditions, the cookie lifetimes, the shared expression table and the walk over
 * a snapshot's rules. The snapshot tests fill a FakeStore, build through Snap and then query the
 * result, so a rule added after the build would not be seen. The expression table and the
 * statistics belong to the whole process: patterns compiled in one test stay for the next, and
 * counts are compared with a value taken beforehand.
 */
#include "internal/uam/match.h"

#include <gtest/gtest.h>

#include "internal/uam/testing/fake_store.h"
#include "internal/uam/testing/log_env.h"

namespace vigil::uam {
namespace {

using testing::ClearLog;
using testing::FakeStore;
using testing::ReadLog;

std::shared_ptr<const PathMatchers> Paths(std::string mode, std::vector<PathMatcher> m) {
  return std::make_shared<const PathMatchers>(PathMatchers{std::move(mode), std::move(m)});
}

// The ID is left for later: Add returns the one a rule gets, while rules given to Put have theirs
// set by the test.
Rule MakeRule(std::string owner, std::string domain, std::shared_ptr<const PathMatchers> paths,
              std::string ttl = "1h", bool active = true) {
  Rule r;
  r.Owner = std::move(owner);
  r.Active = active;
  r.Domain = std::move(domain);
  r.CookieTtl = std::move(ttl);
  r.Paths = std::move(paths);
  return r;
}

TEST(UamMatch, Conditions) {
  struct Case {
    std::string mode;
    PathMatcher m;
    std::string uri;
    bool blocks;
  };
  // Each case is a rule with a single matcher. Under "include" the expected value is the
  // condition's own result, under "exclude" its opposite, and under an unknown mode false even
  // though the condition holds.
  const Case cases[] = {
      {"include", {"/login", "equals"}, "/login", true},
      {"include", {"/login", "equals"}, "/login?x=1", false},
      {"include", {"/login", "prefix"}, "/login?x=1", true},
      {"include", {".php", "suffix"}, "/a/b.php", true},
      {"include", {".php", "suffix"}, "/a/b.php?x", false},
      {"include", {"adm", "contains"}, "/x/admin/", true},
      {"include", {"ADM", "contains"}, "/x/admin/", false},  // byte for byte
      {"include", {"", "query_contains"}, "/a?", false},     // "/a?" has no query part
      {"include", {"x", "query_contains"}, "/a?b=x", true},
      {"include", {"x", "query_contains"}, "/x", false},
      {"include", {".", "query_regex"}, "/a?", false},
      {"include", {"^id=", "query_regex"}, "/p?id=5", true},
      {"include", {"^id=", "query_regex"}, "/p?x=1&id=5", false},
      {"include", {"id=", "query_regex"}, "/p?x=1&id=5", true},
      {"include", {"a%20b", "contains"}, "/a%20b", true},  // never decoded
      {"include", {"a b", "contains"}, "/a%20b", false},
      {"include", {"/x", "glob"}, "/x", false},  // unknown condition never holds
      {"exclude", {"/static/", "prefix"}, "/index.php", true},
      {"exclude", {"/static/", "prefix"}, "/static/a.css", false},
      {"other", {"/", "prefix"}, "/", false},  // unknown mode blocks nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.m.Condition + " " + c.m.Value + " on " + c.uri);
    Rule r = MakeRule("admin", "a.test", Paths(c.mode, {c.m}));
    EXPECT_EQ(Blocks(r, c.uri), c.blocks);
  }
  // Without matchers the target is not looked at.
  EXPECT_TRUE(Blocks(MakeRule("admin", "a.test", nullptr), "/anything?at=all"));
  // The first matcher that holds decides; later ones are not needed.
  EXPECT_TRUE(Blocks(
      MakeRule("admin", "a.test", Paths("include", {{"/a", "prefix"}, {"(", "query_regex"}})),
      "/a?q"));
}

TEST(UamMatch, RegexTable) {
  // A pattern that does not compile never holds and is not kept.
  EXPECT_EQ(CompiledQueryRegex("(unbalanced"), nullptr);
  // The query holds the pattern's own text, so falling back to a plain text search would make this
  // fail.
  EXPECT_FALSE(MatchCondition({"(unbalanced", "query_regex"}, "/a?(unbalanced"));
  auto first = CompiledQueryRegex("^k=[0-9]+$");
  ASSERT_NE(first, nullptr);
  // Comparing pointers shows that the second call returned the kept entry instead of compiling
  // again.
  EXPECT_EQ(CompiledQueryRegex("^k=[0-9]+$"), first);
  // The payload checks replace an entry with the expression they compiled.
  auto other = regex::Regex::Compile("^k=[0-9]+$", regex::Options{.latin1 = true});
  ASSERT_TRUE(other);
  StoreQueryRegex("^k=[0-9]+$", *other);
  // The table's key is the pattern text alone, so an expression compiled with other options now
  // answers for that text everywhere in the process.
  EXPECT_EQ(CompiledQueryRegex("^k=[0-9]+$"), *other);
}

TEST(UamMatch, CookieTTL) {
  struct Case {
    std::string ttl;
    int64_t seconds;
    bool valid;
  };
  // An empty text and "0s" both give 0 seconds; only `valid` tells them apart. "1h30m" is 90
  // minutes of 60 seconds, 5400.
  const Case cases[] = {{"2h", 7200, true}, {"10.5s", 10, true},  {"10.9s", 10, true},
                        {"", 0, true},      {"junk", 0, false},   {"0s", 0, false},
                        {"-1h", 0, false},  {"1h30m", 5400, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl);
    const CookieTTL got = CookieTTLSeconds(c.ttl);
    EXPECT_EQ(got.seconds, c.seconds);
    EXPECT_EQ(got.valid, c.valid);
  }
}

// The snapshot of a store, which must build.
std::shared_ptr<const Snapshot> Snap(Store& store) {
  auto snap = BuildSnapshot(store);
  // The message after << is evaluated only on failure, so error() is not called on a snapshot that
  // was built.
  EXPECT_TRUE(snap) << snap.error().text();
  // After a failed build the test goes on with an empty, switched-off snapshot instead of
  // dereferencing an error.
  return snap ? *snap : std::make_shared<const Snapshot>();
}

TEST(UamMatch, SwitchedOff) {
  FakeStore store;
  store.enabled = false;
  // This rule blocks every target of its host, so the misses below can come only from the switch.
  store.Add(MakeRule("admin", "a.test", nullptr));
  const auto snap = Snap(store);
  ClearLog();
  EXPECT_FALSE(Enabled(snap.get()));
  EXPECT_FALSE(Enabled(nullptr));
  EXPECT_FALSE(MatchRules(*snap, "a.test", {"/"}).Matched);
  EXPECT_NE(ReadLog().find("TRACE: uam: disabled in settings"), std::string::npos);
}

TEST(UamMatch, RuleOrderAndTargets) {
  FakeStore store;
  // The user's rule has the lower ID and is stored first, so only the owner can put the admin's
  // rule ahead of it.
  Rule user = MakeRule("bob", "a.test", nullptr, "2h");
  user.ID = 3;
  store.Put(user);
  Rule admin = MakeRule("admin", "a.test", nullptr, "10.5s");
  admin.ID = 9;
  store.Put(admin);
  auto snap = Snap(store);
  const int triggered = testing::Stats().triggered;
  MatchResult m = MatchRules(*snap, "a.test", {"/"});
  EXPECT_TRUE(m.Matched);
  EXPECT_EQ(m.RuleID, 9);
  EXPECT_EQ(testing::Stats().triggered, triggered + 1);  // every match is counted
  // "10.5s" is cut to 10; the user's rule would have given 7200.
  EXPECT_EQ(m.CookieTTL, 10);
  // Letter case of the host matters.
  EXPECT_FALSE(MatchRules(*snap, "A.test", {"/"}).Matched);
  // A miss leaves the count as it was.
  EXPECT_EQ(testing::Stats().triggered, triggered + 1);

  // An inactive rule is passed over; a rule blocking only the second target still matches.
  FakeStore s2;
  // Were it active, this rule would block every target and, being the admin's, answer before the
  // next one.
  s2.Add(MakeRule("admin", "b.test", nullptr, "1h", false));
  // The pattern "(" does not compile but keeps its place as a null expression, so the prefix
  // matcher behind it is still reached.
  const int64_t id = s2.Add(MakeRule(
      "bob", "b.test",
      Paths("include", {{"^page$", "query_regex"}, {"(", "query_regex"}, {"/from", "prefix"}})));
  snap = Snap(s2);
  ClearLog();
  // "/check?x" fails all three matchers: "x" is not "page", the broken pattern never holds and the
  // path does not start with "/from". The second target holds on its query "page".
  m = MatchRules(*snap, "b.test", {"/check?x", "/from?page"});
  EXPECT_TRUE(m.Matched);
  EXPECT_EQ(m.RuleID, id);
  EXPECT_EQ(m.CookieTTL, 3600);
  const std::string log = ReadLog();
  EXPECT_NE(log.find("uam: rule 1 is not active, skipping"), std::string::npos);
  EXPECT_NE(log.find("uam: rule 2 matches with domain \"b.test\" and URI \"/from?page\""),
            std::string::npos)
      << log;
  EXPECT_FALSE(MatchRules(*snap, "b.test", {"/other"}).Matched);
  EXPECT_NE(ReadLog().find("uam: rule 2 is not match, skipping"), std::string::npos);
  // The compiled expression answers as the condition does; one that does not compile never holds.
  EXPECT_TRUE(MatchRules(*snap, "b.test", {"/x?page"}).Matched);
  // The end anchor rejects "pages", and "/x" does not start with "/from", so no other matcher can
  // step in.
  EXPECT_FALSE(MatchRules(*snap, "b.test", {"/x?pages"}).Matched);
}

TEST(UamMatch, RequestsReadNothingFromTheStore) {
  FakeStore store;
  store.Add(MakeRule("admin", "a.test", nullptr));
  const auto snap = Snap(store);
  // Taken after the build, which itself reads the settings and lists the rules.
  const int reads = store.settings_reads, lists = store.list_calls;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Enabled(snap.get()));
    EXPECT_TRUE(MatchRules(*snap, "a.test", {"/"}).Matched);
  }
  EXPECT_EQ(store.settings_reads, reads);
  EXPECT_EQ(store.list_calls, lists);
}

TEST(UamMatch, BadTtlUnreadableRulesAndStoreFailures) {
  FakeStore store;
  store.Add(MakeRule("admin", "a.test", nullptr, "junk"));
  Rule unreadable = MakeRule("admin", "a.test", nullptr);
  // The rule has no Paths, so it would block everything if the error text did not keep it out of
  // the snapshot.
  unreadable.LoadError = "uam: unmarshal paths: syntax error";
  store.Add(unreadable);
  ClearLog();
  const auto snap = Snap(store);
  // The unreadable rule is left out once, when the snapshot is built.
  EXPECT_NE(ReadLog().find("ERROR: uam: rule 2 skipped: uam: unmarshal paths: syntax error"),
            std::string::npos);
  ASSERT_EQ(snap->by_domain.at("a.test").size(), 1u);
  MatchResult m = MatchRules(*snap, "a.test", {"/"});
  EXPECT_TRUE(m.Matched);
  EXPECT_EQ(m.RuleID, 1);
  // A bad lifetime does not stop the rule from matching; the caller gets 0 seconds.
  EXPECT_EQ(m.CookieTTL, 0);
  EXPECT_NE(ReadLog().find("WARNING: uam: rule 1 invalid cookie_ttl \"junk\", using default"),
            std::string::npos);

  store.fail_list = Error("uam: query rules: disk I/O error");
  EXPECT_EQ(BuildSnapshot(store).error().text(), "uam: query rules: disk I/O error");
  // The listing is still set to fail, so getting this error shows that the settings are read
  // first.
  store.fail_settings = Error("uam: read flag \"enabled\": locked");
  EXPECT_EQ(BuildSnapshot(store).error().text(), "uam: read flag \"enabled\": locked");
}

}  // namespace
}  // namespace vigil::uam
