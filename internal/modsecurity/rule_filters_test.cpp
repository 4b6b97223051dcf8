/*
 * Runs the filters on real files in a temporary directory and checks which fake rules they skip. A
 * test writes JSON, loads it, asks the resulting filter for a request's processor and puts
 * FakeRule objects to it. The first two tests cover the lookup by path and by host, the third
 * which file contents make a loader fall back, and the last how both filters combine and what a
 * reload changes.
 */
#include "internal/modsecurity/rule_filters.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/modsecurity/testing/fake_rule.h"

namespace vigil::modsecurity {
namespace {

using testing::FakeRule;

// Owns a directory for one test and deletes it with its contents at the end of the scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/rulefilters-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the path is returned. Writing to an existing name replaces its content, which the reload
    // test relies on.
    std::ofstream(p) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

msgmodsec::RequestPhase Request(std::string uri, std::string filename,
                                std::vector<msgmodsec::Header> headers = {}) {
  msgmodsec::RequestPhase r;
  r.uri = std::move(uri);
  r.filename = std::move(filename);
  r.headers = std::move(headers);
  return r;
}

// The blog entry also lists an empty tag, to show that it does not enable the rule whose own tag
// is empty. The second entry sits higher up, to show how far the walk climbs.
TEST(AppSpecificFilter, EnabledTagsUnderDirectoryAndWalkDepth) {
  TempDir dir;
  auto path = dir.Write("app.json", R"([
    {"path": "/home/u/public_html/blog", "enabled_tags": ["wordpress", ""]},
    {"path": "/home/u", "enabled_tags": ["other"]}
  ])");
  auto filter = LoadEnabledTagsRuleFilter(path);
  const FakeRule tagged(1, {"attack", "wordpress"});
  const FakeRule other(2, {"attack"});
  const FakeRule untagged(3, {});
  const FakeRule marker(0, {}, "END");
  const FakeRule empty_tag(4, {""});

  struct Case {
    std::string name, uri, filename;
    bool restricted;  // the blog entry applies: only wordpress rules and markers run
  };
  // The URI sets the depth and the filename is what gets climbed. "/blog/./a/../index.php" cleans
  // to "/blog/index.php", depth 2, so the file and then the blog directory are looked up and the
  // second matches.
  const Case cases[] = {
      {"script inside the directory", "/blog/wp-admin/index.php",
       "/home/u/public_html/blog/wp-admin/index.php", true},
      {"the directory entry itself as file", "/blog", "/home/u/public_html/blog", true},
      {"script outside", "/index.php", "/home/u/public_html/index.php", false},
      // One URI part: the walk looks at the file and one directory, never up to /home/u.
      {"walk ends at the document root", "/x.php", "/home/u/public_html/x.php", false},
      {"a bare slash limits the walk to the file", "/", "/home/u/public_html/blog/index.php",
       false},
      {"dot segments in the URI are cleaned first", "/blog/./a/../index.php",
       "/home/u/public_html/blog/index.php", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proc = filter->GetRuleFilter(Request(c.uri, c.filename));
    // False in both kinds of case: the tag is enabled under the blog directory, and elsewhere no
    // rule is ignored.
    EXPECT_EQ(proc->ToBeIgnored(tagged), false);
    EXPECT_EQ(proc->ToBeIgnored(other), c.restricted);
    EXPECT_EQ(proc->ToBeIgnored(untagged), c.restricted);
    EXPECT_EQ(proc->ToBeIgnored(empty_tag), c.restricted) << "empty tags are not enabled";
    EXPECT_FALSE(proc->ToBeIgnored(marker));
  }

  // Enough URI parts reach the /home/u entry.
  auto deep = filter->GetRuleFilter(Request("/a/b/c", "/home/u/public_html/c"));
  // Depth 3 allows the file, public_html and then /home/u, which matches in round 2. That entry
  // enables just "other", so the wordpress rule is now skipped.
  EXPECT_TRUE(deep->ToBeIgnored(tagged));
  EXPECT_FALSE(deep->ToBeIgnored(FakeRule(5, {"other"})));
}

TEST(DisabledIdsFilter, HostKeyAndMarkers) {
  TempDir dir;
  // The entries set up near misses: domains that differ in case, member names in odd case, a
  // repeated domain, and one record that names its domain twice.
  auto path = dir.Write("ids.json", R"([
    {"domain": "Example.COM", "disabled_ids": [100, 0]},
    {"domain": "example.com", "disabled_ids": [200]},
    {"Domain": "/", "DISABLED_IDS": [300]},
    {"domain": "dup.test", "disabled_ids": [1]},
    {"domain": "dup.test", "disabled_ids": [2], "comment": "later entry wins"},
    {"domain": "first.test", "DOMAIN": "last.test", "disabled_ids": [3]}
  ])");
  auto filter = LoadDisabledIdsRuleFilter(path);
  struct Case {
    std::string name;
    std::vector<msgmodsec::Header> headers;
    int disabled, enabled;
  };
  // In most cases the id expected to stay enabled is listed by a competing entry, so a match on
  // the wrong entry fails the test.
  const Case cases[] = {
      {"capitals and port keep the capitals", {{"HOST", "Example.COM:8443"}}, 100, 200},
      {"lower-case entry for a lower-case host", {{"host", "example.com"}}, 200, 100},
      {"first Host header only", {{"Host", "example.com"}, {"Host", "Example.COM"}}, 200, 100},
      {"no Host header uses the slash entry", {{"Accept", "*/*"}}, 300, 100},
      {"later entry replaces the earlier", {{"Host", "dup.test"}}, 2, 1},
      {"the last member of a name in any case wins", {{"Host", "last.test"}}, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proc = filter->GetRuleFilter(Request("/", "/x", c.headers));
    EXPECT_TRUE(proc->ToBeIgnored(FakeRule(c.disabled, {})));
    EXPECT_FALSE(proc->ToBeIgnored(FakeRule(c.enabled, {})));
  }
  // A disabled 0 never skips a marker (its id is 0).
  auto proc = filter->GetRuleFilter(Request("/", "/x", {{"Host", "Example.COM"}}));
  EXPECT_FALSE(proc->ToBeIgnored(FakeRule(0, {}, "MARKER")));
  // Compared by pointer: a host without an entry gets the shared instance.
  auto unknown = filter->GetRuleFilter(Request("/", "/x", {{"Host", "nowhere.test"}}));
  EXPECT_EQ(unknown, AlwaysApplyFilter::Instance());
}

// A rejected file and an accepted empty one both let rules run for most requests, so the test
// looks at the type of filter returned.
TEST(FilterFiles, MissingOrBadFilesApplyEveryRule) {
  TempDir dir;
  struct Case {
    std::string name, content;
    bool is_default;  // DefaultAppSpecificRuleFilter: file ignored
  };
  // The entry with unknown keys has a path but no tag list; it still counts as a loaded table and
  // not as a fallback.
  const Case app_cases[] = {
      {"object instead of array", "{}", true},
      {"broken JSON", "[{", true},
      {"tags not a list", R"([{"path":"/x","enabled_tags":"a"}])", true},
      {"null is an empty list", "null", false},
      {"empty array", "[]", false},
      {"unknown keys ignored, missing list empty", R"([{"path":"/x","other":1}])", false},
      {"bytes that are not UTF-8 read as Go reads them", "[{\"path\":\"/caf\xe9\"}]", false},
      {"nesting deeper than Go reads", std::string(20000, '[') + std::string(20000, ']'), true},
  };
  for (const auto& c : app_cases) {
    SCOPED_TRACE(c.name);
    auto f = LoadEnabledTagsRuleFilter(dir.Write("app.json", c.content));
    EXPECT_EQ(dynamic_cast<const DefaultAppSpecificRuleFilter*>(f.get()) != nullptr, c.is_default);
  }
  // One value of the wrong type rejects the file: 1.5 is a number but no integer, and "1" is text.
  const Case id_cases[] = {
      {"non-integer id", R"([{"domain":"a","disabled_ids":[1.5]}])", true},
      {"id as text", R"([{"domain":"a","disabled_ids":["1"]}])", true},
      {"domain not text", R"([{"domain":1}])", true},
      {"plain entry", R"([{"domain":"a","disabled_ids":[1]}])", false},
  };
  for (const auto& c : id_cases) {
    SCOPED_TRACE(c.name);
    auto f = LoadDisabledIdsRuleFilter(dir.Write("ids.json", c.content));
    EXPECT_EQ(dynamic_cast<const DefaultAppSpecificRuleFilter*>(f.get()) != nullptr, c.is_default);
  }
  auto missing = LoadEnabledTagsRuleFilter(dir.path() + "/none.json");
  ASSERT_TRUE(dynamic_cast<const DefaultAppSpecificRuleFilter*>(missing.get()));
  EXPECT_EQ(missing->GetRuleFilter(Request("/", "/x")), AlwaysApplyFilter::Instance());
}

TEST(AppRuleFilterConfig, FillCombinesFilesAndKeepsRequestSnapshot) {
  TempDir dir;
  const std::string app = dir.Write("app.json", R"([{"path":"/site","enabled_tags":["t"]}])");
  const std::string ids = dir.Write("ids.json", R"([{"domain":"h","disabled_ids":[7]}])");
  AppRuleFilterConfig cfg;
  // Matches both files: "/a.php" has depth 1, which reaches /site from /site/a.php, and the host
  // is h.
  auto req = Request("/a.php", "/site/a.php", {{"Host", "h"}});
  // No file: no filter at all, so the engine asks nothing per rule.
  EXPECT_EQ(cfg.Fill(req), nullptr);

  cfg.Set(app, LoadEnabledTagsRuleFilter(app));
  cfg.Set(ids, LoadDisabledIdsRuleFilter(ids));
  auto before = cfg.Fill(req);
  ASSERT_EQ(before->members().size(), 2u);
  // Either member alone is enough: rule 7 has the enabled tag but a disabled id, and the first
  // rule 8 has a free id but the wrong tag.
  EXPECT_TRUE(before->ShouldIgnore(FakeRule(7, {"t"})));  // disabled for the host
  EXPECT_TRUE(before->ShouldIgnore(FakeRule(8, {"u"})));  // tag not enabled for the path
  EXPECT_FALSE(before->ShouldIgnore(FakeRule(8, {"t"})));
  // Files loaded but no entry for this host or path: no filter either.
  EXPECT_EQ(cfg.Fill(Request("/b.php", "/other/b.php", {{"Host", "x"}})), nullptr);

  // A reload replaces the file's entry; the request already in flight keeps its filters. The
  // host's empty entry filters nothing and drops out.
  dir.Write("ids.json", R"([{"domain":"h","disabled_ids":[]}])");
  // The same path is the key, so this replaces the earlier filter instead of adding a third.
  cfg.Set(ids, LoadDisabledIdsRuleFilter(ids));
  auto after = cfg.Fill(req);
  // The member left is the one for the path, so rule 7 with its enabled tag runs again. `before`
  // still owns the old processors and goes on skipping it.
  ASSERT_EQ(after->members().size(), 1u);
  EXPECT_FALSE(after->ShouldIgnore(FakeRule(7, {"t"})));
  EXPECT_TRUE(before->ShouldIgnore(FakeRule(7, {"t"})));
}

}  // namespace
}  // namespace vigil::modsecurity
