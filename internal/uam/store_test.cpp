/*
 * Exercises the SQLite-backed store through its interface and, where that is not enough, through a
 * second connection to the same database. A common fixture gives each test an empty directory and
 * a clock that the test moves by hand, so minute buckets and pruning are checked without waiting.
 * The tests cover opening (an old schema, a missing directory, a damaged file), rules and flags,
 * hit counts and parallel use. Within a test, later expectations build on the ids and rows left by
 * earlier statements, so their order matters.
 */
#include "internal/uam/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/uam/testing/log_env.h"
#include "pkg/sqlite/sqlite.h"

namespace vigil::uam {
namespace {

using namespace std::chrono_literals;

// The store's clock captures the fixture, so a store must be gone before the fixture is; the tests
// keep it in a local variable.
class UamStore : public ::testing::Test {
 protected:
  // TempDir names the directory after the running test, so it is called here and not in a
  // constructor or a static.
  void SetUp() override { dir_ = testing::TempDir("data"); }

  // May be called again after Close to reopen the same file, as the migration test does.
  std::unique_ptr<Store> Open() {
    StoreOptions o;
    o.now = [this] {
      // Reads `now_` at every call, so moving it takes effect on a store that is already open.
      return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load()));
    };
    auto s = OpenStore(dir_, o);
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void;
    // callers assert on the returned pointer instead.
    EXPECT_TRUE(s) << s.error().text();
    return s ? std::move(*s) : nullptr;
  }

  // Direct access to the file, for what the store's interface cannot show.
  std::unique_ptr<sqlite::Db> Raw() {
    auto db = sqlite::Db::Open(dir_ + "/uam.db");
    EXPECT_TRUE(db);
    return std::move(*db);
  }

  // Returns the first column of the first row, so the query must yield at least one row, as
  // count(*) does. The locals are destroyed in reverse order: the statement first, then the
  // connection, then the database.
  int64_t Count(std::string_view sql) {
    auto db = Raw();
    auto c = db->Acquire();
    auto st = c->Prepare(sql);
    EXPECT_TRUE(st);
    auto row = st->Step();
    EXPECT_TRUE(row && *row);
    return st->Int(0);
  }

  // An active rule without paths, which therefore covers the whole domain. ID stays 0, since
  // CreateRule ignores it and returns the one it assigns.
  static Rule MakeRule(std::string owner, std::string domain, std::string label = "") {
    Rule r;
    r.Owner = std::move(owner);
    r.Active = true;
    r.Domain = std::move(domain);
    r.CookieTtl = "1h";
    r.Label = std::move(label);
    return r;
  }

  // Keeps the order of the list, so one comparison checks both the selection and the sorting.
  static std::vector<int64_t> Ids(const std::vector<Rule>& rules) {
    std::vector<int64_t> out;
    for (const auto& r : rules) out.push_back(r.ID);
    return out;
  }

  std::string dir_;
  // A whole minute (28493910 * 60), so adding 20 seconds stays in the same bucket and adding 60
  // moves to the next one.
  std::atomic<int64_t> now_{1709634600};  // 2024-03-05 10:30:00 UTC
};

// Builds a file whose rules lack the owner and cookie_ttl columns and which has no counters table,
// then opens it twice. The second round shows that migrating an already migrated file changes
// nothing.
TEST_F(UamStore, MigratesAnOldFile) {
  {
    // The block closes this connection before the store opens the file.
    auto db = Raw();
    auto st = db->Acquire()->ExecScript(R"sql(
      CREATE TABLE rules (id INTEGER PRIMARY KEY AUTOINCREMENT, active INTEGER NOT NULL,
                          label TEXT NOT NULL DEFAULT '', domain TEXT NOT NULL, paths TEXT);
      CREATE TABLE flags (key TEXT PRIMARY KEY, value INTEGER NOT NULL);
      INSERT INTO rules(active, label, domain, paths) VALUES (1, 'old', 'a.test', NULL);
      INSERT INTO rules(active, label, domain, paths)
        VALUES (0, '', 'b.test', '{"mode":"include","matchers":[{"value":"/x","condition":"prefix"}]}');
      INSERT INTO flags(key, value) VALUES ('enabled', 1);
    )sql");
    ASSERT_TRUE(st) << st.error().text();
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto store = Open();
    ASSERT_TRUE(store);
    auto rules = store->ListRules({});
    ASSERT_TRUE(rules) << rules.error().text();
    // Round 0 sees the two old rows; round 1 also sees the one created at the end of round 0.
    ASSERT_EQ(rules->size(), 2u + round);
    // Old rows have no owner or lifetime of their own, so the migration has to fill in "admin" and
    // "1h".
    EXPECT_EQ((*rules)[0].Owner, "admin");
    EXPECT_EQ((*rules)[0].CookieTtl, "1h");
    EXPECT_EQ((*rules)[0].Label, "old");
    EXPECT_FALSE((*rules)[1].Active);
    ASSERT_TRUE((*rules)[1].Paths);
    EXPECT_EQ((*rules)[1].Paths->Matchers[0].Value, "/x");
    EXPECT_EQ(store->Settings()->Enabled, true);
    // The old file holds no row for this flag, so a missing row has to read as false.
    EXPECT_EQ(store->Visibility()->AllowedForUsers, false);
    // A rule added after the migration reads back the same way.
    if (round == 0) {
      ASSERT_TRUE(store->CreateRule(MakeRule("bob", "a.test")));
    } else {
      // Bob's rule is last on both counts: its owner is not "admin" and its id is the highest.
      EXPECT_EQ((*rules)[2].Owner, "bob");
      EXPECT_EQ((*rules)[2].CookieTtl, "1h");
    }
    ASSERT_TRUE(store->Close());
  }
  // Exactly one index and exactly two filled rows after two openings; bob's "1h" rule is left out
  // by its owner.
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE name = 'idx_rules_owner'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM rules WHERE owner = 'admin' AND cookie_ttl = '1h'"), 2);
}

// The store creates its file but not the directory around it, so a missing directory is an error
// and not a fresh start.
TEST_F(UamStore, OpenFailures) {
  auto s = OpenStore(dir_ + "/missing");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("uam: ping sqlite db: ")) << s.error().text();
}

TEST_F(UamStore, Rules) {
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Settings()->Enabled, false);  // a new store starts off
  auto empty = store->ListRules({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  EXPECT_EQ(*store->CreateRule(MakeRule("bob", "a.test")), 1);
  // Quotes and SQL text in the label must come back unchanged, which holds only if values are
  // bound and not pasted into the statement.
  Rule with_paths = MakeRule("bob", "a.test", "it's; DROP TABLE rules; --");
  with_paths.Paths = std::make_shared<const PathMatchers>(
      PathMatchers{"exclude", {{"/static/", "prefix"}, {"^id='1'", "query_regex"}}});
  EXPECT_EQ(*store->CreateRule(with_paths), 2);
  EXPECT_EQ(*store->CreateRule(MakeRule("admin", "a.test")), 3);
  EXPECT_EQ(*store->CreateRule(MakeRule("admin", "b.test")), 4);

  // Admin's rules 3 and 4 come before bob's 1 and 2, although they were created later; within each
  // group ids ascend.
  EXPECT_EQ(Ids(*store->ListRules({})), (std::vector<int64_t>{3, 4, 1, 2}));
  EXPECT_EQ(Ids(*store->ListRules({"", "a.test", 0})), (std::vector<int64_t>{3, 1, 2}));
  // Filter fields combine: rule 1 has the same owner and domain but is dropped by the id.
  EXPECT_EQ(Ids(*store->ListRules({"bob", "a.test", 2})), (std::vector<int64_t>{2}));
  // The filter text is compared as an owner name, which no rule has, so the list is empty and not
  // complete.
  EXPECT_EQ(Ids(*store->ListRules({"' OR 1=1 --", "", 0})), (std::vector<int64_t>{}));
  // Domains compare byte for byte, so a different case finds nothing.
  EXPECT_EQ(Ids(*store->ListRules({"", "A.test", 0})), (std::vector<int64_t>{}));

  auto got = store->GetRule(2);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Label, "it's; DROP TABLE rules; --");
  ASSERT_TRUE((*got)->Paths);
  EXPECT_EQ((*got)->Paths->Mode, "exclude");
  ASSERT_EQ((*got)->Paths->Matchers.size(), 2u);
  EXPECT_EQ((*got)->Paths->Matchers[1].Value, "^id='1'");
  // Pins the exact stored JSON, key order and lack of spaces included, because existing files hold
  // this form. The doubled quotes are SQL escapes for a single one.
  EXPECT_EQ(Count("SELECT count(*) FROM rules WHERE paths = "
                  "'{\"mode\":\"exclude\",\"matchers\":[{\"value\":\"/static/\",\"condition\":"
                  "\"prefix\"},{\"value\":\"^id=''1''\",\"condition\":\"query_regex\"}]}'"),
            1);

  // Copied before `got` is assigned again below, which would otherwise replace the rule being
  // edited.
  Rule changed = **got;
  changed.Active = false;
  changed.Label = "x";
  changed.CookieTtl = "2h";
  changed.Paths = nullptr;
  changed.Owner = "mallory";  // owner and domain never change
  changed.Domain = "c.test";
  ASSERT_TRUE(store->UpdateRule(changed));
  got = store->GetRule(2);
  EXPECT_FALSE((*got)->Active);
  EXPECT_EQ((*got)->CookieTtl, "2h");
  EXPECT_EQ((*got)->Paths, nullptr);
  EXPECT_EQ((*got)->Owner, "bob");
  EXPECT_EQ((*got)->Domain, "a.test");
  // Updating an id that does not exist succeeds without effect, just as deleting one does.
  changed.ID = 99;
  EXPECT_TRUE(store->UpdateRule(changed));

  ASSERT_TRUE(store->DeleteRule(4));
  ASSERT_TRUE(store->DeleteRule(4));  // a missing rule is no error
  got = store->GetRule(4);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(*store->CreateRule(MakeRule("admin", "b.test")), 5);  // ids are never reused

  ASSERT_TRUE(store->SetSettings(Settings{true}));
  ASSERT_TRUE(store->SetVisibility(Visibility{true}));
  EXPECT_EQ(store->Settings()->Enabled, true);
  EXPECT_EQ(store->Visibility()->AllowedForUsers, true);

  // A row whose paths are no JSON is still listed, read and deleted, marked with why it cannot
  // be read whole; the others read as before.
  {
    // Written past the store, since its interface only takes decoded matchers and could not
    // produce such rows.
    auto db = Raw();
    ASSERT_TRUE(db->Exec("UPDATE rules SET paths = ? WHERE id = 1", "{broken"));
    ASSERT_TRUE(db->Exec("UPDATE rules SET paths = '' WHERE id = 3"));
  }
  auto listed = store->ListRules({"", "a.test", 0});
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(Ids(*listed), (std::vector<int64_t>{3, 1, 2}));
  // The order is 3, 1, 2, so index 1 is the broken rule and index 0 the one with the empty text.
  EXPECT_TRUE((*listed)[1].LoadError.starts_with("uam: unmarshal paths: "))
      << (*listed)[1].LoadError;
  EXPECT_EQ((*listed)[1].Paths, nullptr);
  EXPECT_EQ((*listed)[0].LoadError, "");
  got = store->GetRule(1);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Owner, "bob");
  EXPECT_FALSE((*got)->LoadError.empty());
  got = store->GetRule(3);  // "" reads as no matchers
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Paths, nullptr);
  ASSERT_TRUE(store->DeleteRule(1));
  EXPECT_EQ(Ids(*store->ListRules({"", "a.test", 0})), (std::vector<int64_t>{3, 2}));
}

// Damage must not keep the daemon from starting: the store moves the old file away, reports it in
// the error log and begins empty.
TEST_F(UamStore, DamagedFileIsSetAsideForAFreshOne) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> damage;
  };
  const Case cases[] = {
      {"random bytes",
       [](const std::string& p) {
         // A fixed pattern that is the same on every run and does not start with the SQLite file
         // header.
         std::ofstream out(p, std::ios::binary);
         for (int i = 0; i < 8192; ++i) out.put(static_cast<char>((i * 7919) % 251));
       }},
      {"a directory", [](const std::string& p) { std::filesystem::create_directories(p + "/x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/uam.db";
    // The second case would otherwise find the working store that the first one left at this path.
    std::filesystem::remove_all(path);
    c.damage(path);
    testing::ClearLog();
    auto store = Open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Settings()->Enabled, false);  // a fresh store: attack mode is off
    EXPECT_TRUE(store->ListRules({})->empty());
    ASSERT_TRUE(store->CreateRule(MakeRule("admin", "a.test")));
    ASSERT_TRUE(store->Close());
    const std::string log = testing::ReadLog();
    const std::string line = "ERROR: uam: store \"" + path + "\" is damaged (";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    // Searches from the start of the matching report, then cuts out the text up to the closing
    // quote: the name the damaged file was moved to.
    const size_t as = log.find("set aside as \"", log.find(line));
    ASSERT_NE(as, std::string::npos) << log;
    const size_t from = as + std::string("set aside as \"").size();
    const std::string moved = log.substr(from, log.find('"', from) - from);
    EXPECT_TRUE(moved.starts_with(path + ".damaged-")) << moved;
    EXPECT_TRUE(std::filesystem::exists(moved));  // kept, never deleted
  }
}

TEST_F(UamStore, Counters) {
  auto store = Open();
  ASSERT_TRUE(store);
  // The ids are 1, 2 and 3 in this order; the log check further down relies on `b` being 2.
  const int64_t a = *store->CreateRule(MakeRule("admin", "a.test", "A"));
  const int64_t b = *store->CreateRule(MakeRule("bob", "b.test", "B"));
  const int64_t c = *store->CreateRule(MakeRule("bob", "c.test", "C"));

  auto none = store->CountersRules({}, 1h);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Two flushes within one minute add up in one row.
  ASSERT_TRUE(store->FlushCounters({{a, 3}, {b, 5}}));
  now_ += 20;
  ASSERT_TRUE(store->FlushCounters({{a, 4}}));
  // Two rows for three counts: a's 3 and 4 share the 10:30 bucket and sum to 7, b has its own.
  EXPECT_EQ(Count("SELECT count(*) FROM counters"), 2);
  auto rows = store->CountersRules({}, 1h);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].ID, a);
  EXPECT_EQ((*rows)[0].Hits, 7u);
  EXPECT_EQ((*rows)[0].Label, "A");
  EXPECT_EQ((*rows)[0].Domain, "a.test");
  EXPECT_TRUE((*rows)[0].Active);
  EXPECT_EQ((*rows)[1].Hits, 5u);
  // Bob owns two rules, but c has no hits yet, so only b is reported.
  EXPECT_EQ(store->CountersRules({"bob", "", 0}, 1h)->size(), 1u);
  EXPECT_EQ(store->CountersRules({"", "", b}, 1h)->size(), 1u);

  // A deleted rule takes its counts along; a later flush still carrying it writes the others.
  ASSERT_TRUE(store->DeleteRule(b));
  EXPECT_EQ(Count("SELECT count(*) FROM counters"), 1);
  testing::ClearLog();
  // b's count can no longer be stored, yet the flush succeeds and c's 2 are written.
  ASSERT_TRUE(store->FlushCounters({{b, 1}, {c, 2}}));
  EXPECT_NE(testing::ReadLog().find("DEBUG: uam: flush counter for rule 2 skipped: "),
            std::string::npos);
  EXPECT_EQ(store->CountersRules({"", "", c}, 1h)->at(0).Hits, 2u);

  // A window of one hour covers the current minute and the 59 before it.
  now_ += 59 * 60;
  ASSERT_TRUE(store->FlushCounters({{c, 1}}));
  EXPECT_EQ(store->CountersRules({}, 1h)->size(), 2u);
  // At 11:30:20 the window starts at 10:31, leaving c's 11:29 bucket. One extra second makes it 61
  // minutes, which brings 10:30 and with it rule a back.
  now_ += 60;
  EXPECT_EQ(store->CountersRules({}, 1h)->size(), 1u);       // the first minute fell out
  EXPECT_EQ(store->CountersRules({}, 1h + 1s)->size(), 2u);  // a fraction rounds up

  // Eight days later pruning drops everything older than seven days.
  now_ += 8 * 24 * 3600;
  // Four rows exist after this flush: a and c at 10:30, c at 11:29 and the new one. Only the new
  // one is younger than seven days.
  ASSERT_TRUE(store->FlushCounters({{c, 1}}));
  ASSERT_TRUE(store->PruneCounters());
  EXPECT_EQ(Count("SELECT count(*) FROM counters"), 1);
  EXPECT_EQ(store->CountersRules({}, 168h)->size(), 1u);
}

// Threads 0 and 2 create 50 rules each while 1 and 3 read, so 100 rules must exist at the end.
// Workers only count failures, which the test compares after joining them.
TEST_F(UamStore, ConcurrentReadersAndWriters) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SetSettings(Settings{true}));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (t % 2 == 0) {
          if (!store->CreateRule(MakeRule("admin", "a.test"))) ++failures;
        } else {
          if (!store->ListRules({"", "a.test", 0}) || !store->Settings()) ++failures;
        }
      }
    });
  }
  // The threads hold references to locals of this test, so they must end before those are read or
  // destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store->ListRules({})->size(), 100u);
}

}  // namespace
}  // namespace vigil::uam
