/*
 * Exercises the rule store against real SQLite files in a directory made anew for each test. Most
 * tests open the store through the fixture and check values through its methods, going to the
 * database directly where the stored text matters or where a row has to be corrupted. Others
 * reopen the file to check what persists, or spoil it before opening to check recovery.
 */
#include "internal/l7prot/store.h"

#include <gtest/gtest.h>

#include "internal/l7prot/test_util.h"

namespace vigil::l7prot {
namespace {

namespace fs = std::filesystem;

class StoreTest : public testing::TempDirTest {
 protected:
  // Every call uses the same path, so a second call in one test reopens the first store's file.
  // The directory must already exist, and the base fixture creates it.
  std::unique_ptr<SqliteStore> OpenStore() {
    auto s = SqliteStore::Open((dir_ / "data").string());
    // The streamed text is evaluated only when the check fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return s ? std::move(*s) : nullptr;
  }
  // Limit, timeframe and action are left unset; the store accepts that, as their meaning is worked
  // out only when a rule is compiled.
  Rule MakeRule(std::optional<std::vector<std::string>> ips,
                std::optional<std::vector<std::string>> domains = std::nullopt) {
    Rule r;
    r.Active = true;
    r.Label = "l";
    r.IPs = std::move(ips);
    r.Domains = std::move(domains);
    return r;
  }
};

TEST_F(StoreTest, FreshStoreIsOffWithSeededDefaults) {
  auto s = OpenStore();
  EXPECT_EQ(s->ServiceEnabled().value(), false);
  auto d = s->Defaults().value();
  EXPECT_EQ(d.Limit, "300");
  EXPECT_EQ(d.Timeframe, "1m");
  EXPECT_EQ(d.Action, "splash");
  EXPECT_TRUE(d.LogEvents);
  // Compares the raw text, which the decoded fields above would not show to differ in member order
  // or spacing.
  EXPECT_EQ(s->GetSetting("defaults").value(), kSeededDefaultsJson);
  EXPECT_TRUE(s->ListRules().value().empty());
  EXPECT_EQ(s->GetSetting("nope").error().text(),
            R"(l7prot: read setting "nope": sql: no rows in result set)");
}

TEST_F(StoreTest, ReopenKeepsSettingsAndIdsAreNeverReused) {
  {
    auto s = OpenStore();
    ASSERT_TRUE(s->SetServiceEnabled(true).has_value());
    EXPECT_EQ(s->CreateRule(MakeRule({{"10.0.0.0/8"}})).value(), 1);
    EXPECT_EQ(s->CreateRule(MakeRule({{"10.0.0.1"}})).value(), 2);
    EXPECT_EQ(s->CreateRule(MakeRule({{"10.0.0.2"}})).value(), 3);
    // Deletes the highest id on purpose: a plain SQLite integer key would hand out 3 again, while
    // AUTOINCREMENT must go on to 4 even after a reopen.
    ASSERT_TRUE(s->DeleteRule(3).has_value());
    ASSERT_TRUE(s->DeleteRule(99).has_value()) << "a missing id is no error";
    ASSERT_TRUE(s->Close().has_value());
  }
  auto s = OpenStore();
  EXPECT_EQ(s->ServiceEnabled().value(), true) << "the seed never overwrites";
  EXPECT_EQ(s->CreateRule(MakeRule({{"10.0.0.3"}})).value(), 4);
  auto rules = s->ListRules().value();
  // Ids 1, 2 and 4 remain, so the last element of the sorted list has id 4.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].ID, 1);
  EXPECT_EQ(rules[2].ID, 4);
}

TEST_F(StoreTest, ServerSwitchIsOnOnlyForExactlyOne) {
  auto s = OpenStore();
  // Near misses of "1" that a trimming or number-parsing reader would take as on.
  for (const char* v : {" 1", "true", "1 ", "01", "0"}) {
    ASSERT_TRUE(s->SetSetting("server", v).has_value());
    EXPECT_EQ(s->ServiceEnabled().value(), false) << v;
  }
  ASSERT_TRUE(s->SetSetting("server", "1").has_value());
  EXPECT_EQ(s->ServiceEnabled().value(), true);
}

TEST_F(StoreTest, ListsAndFieldsRoundTrip) {
  auto s = OpenStore();
  // An empty list, a leading blank and characters that JSON output may escape, to show that
  // patterns are kept exactly as given.
  Rule r = MakeRule(std::vector<std::string>{}, std::vector<std::string>{" .Example.com", "<&>"});
  r.Limit = "10k";
  r.Timeframe = "30s";
  r.Action = "deny";
  r.Label = "api \"burst\"";
  const int64_t id = s->CreateRule(r).value();
  // Reads the columns directly, since GetRule cannot show whether an empty list was stored as NULL
  // or as []. The connection and its statement stay open until the test ends, so the later store
  // calls run beside them.
  auto c = s->db().Acquire();
  auto st = c->Prepare("SELECT ips, domains FROM rules WHERE id = ?");
  ASSERT_TRUE(st->Bind(1, id).has_value());
  ASSERT_TRUE(st->Step().value());
  EXPECT_TRUE(st->IsNull(0)) << "an empty list is stored as NULL";
  EXPECT_EQ(st->Text(1), R"([" .Example.com","\u003c\u0026\u003e"])");

  auto got = s->GetRule(id).value();
  ASSERT_TRUE(got.second);
  EXPECT_EQ(got.first.Label, "api \"burst\"");
  EXPECT_EQ(got.first.Limit, "10k");
  EXPECT_FALSE(got.first.IPs.has_value()) << "reads back as absent";
  EXPECT_EQ(got.first.Domains, (std::vector<std::string>{" .Example.com", "<&>"}));

  // The update finds its row by ID, which CreateRule did not write into r.
  r.ID = id;
  r.Active = false;
  r.IPs = std::vector<std::string>{"::1"};
  ASSERT_TRUE(s->UpdateRule(r).has_value());
  got = s->GetRule(id).value();
  EXPECT_FALSE(got.first.Active);
  EXPECT_EQ(got.first.IPs, std::vector<std::string>{"::1"});
  EXPECT_FALSE(s->GetRule(77).value().second);
}

TEST_F(StoreTest, StoredDefaultsDecoding) {
  auto s = OpenStore();
  ASSERT_TRUE(s->SetSetting("defaults", "not json").has_value());
  auto d = s->Defaults().value();
  EXPECT_EQ(d.Limit, "300");
  // Exactly one, because Defaults has run once on the bad text and logs on each such read.
  EXPECT_EQ(Count(ErrorLog(), "ERROR: l7prot: unmarshal stored defaults \"not json\": "), 1);
  EXPECT_NE(ErrorLog().find(", using the seeded document"), std::string::npos);

  // A decodable document is not topped up from the seed: members it lacks stay empty or false, and
  // unknown members are ignored.
  ASSERT_TRUE(s->SetSetting("defaults", R"({"limit":"50","other":1})").has_value());
  d = s->Defaults().value();
  EXPECT_EQ(d.Limit, "50");
  EXPECT_EQ(d.Timeframe, "");
  EXPECT_EQ(d.Action, "");
  EXPECT_FALSE(d.LogEvents);

  // One mistyped member drops the whole document, so the limit is 300 and not 50.
  ASSERT_TRUE(s->SetSetting("defaults", R"({"limit":50})").has_value());
  EXPECT_EQ(s->Defaults().value().Limit, "300") << "a mistyped member is not such an object";
  ASSERT_TRUE(s->SetSetting("defaults", R"([1])").has_value());
  EXPECT_EQ(s->Defaults().value().Limit, "300");

  ASSERT_TRUE(s->SetDefaults({"1k", "10s", "Deny", false}).has_value());
  EXPECT_EQ(s->GetSetting("defaults").value(),
            R"({"limit":"1k","timeframe":"10s","action":"Deny","log_events":false})");
  EXPECT_EQ(s->Defaults().value().Action, "Deny") << "stored as given";
}

TEST_F(StoreTest, RowWithBadPatternListIsStillListedAndDeletable) {
  auto s = OpenStore();
  ASSERT_TRUE(s->CreateRule(MakeRule({{"10.0.0.1"}})).has_value());
  ASSERT_TRUE(s->CreateRule(MakeRule({{"10.0.0.2"}})).has_value());
  // Valid JSON of the wrong element type, written past the store because CreateRule could not
  // produce it.
  ASSERT_TRUE(s->db().Exec("UPDATE rules SET ips = '[1]' WHERE id = 1").has_value());
  auto list = s->ListRules();
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  // rfind at position 0 tests for a prefix, leaving the decoder's own wording open.
  EXPECT_EQ((*list)[0].LoadError.rfind("l7prot: unmarshal pattern list: ", 0), 0u)
      << (*list)[0].LoadError;
  EXPECT_FALSE((*list)[0].IPs.has_value());
  EXPECT_EQ((*list)[1].LoadError, "");
  auto one = s->GetRule(1);
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(one->second);
  EXPECT_FALSE(one->first.LoadError.empty());
  ASSERT_TRUE(s->DeleteRule(1).has_value());
  EXPECT_EQ(s->ListRules()->size(), 1u);
  // NULL, "" and null read as no list.
  ASSERT_TRUE(s->db().Exec("UPDATE rules SET ips = ''").has_value());
  ASSERT_TRUE(s->db().Exec("UPDATE rules SET domains = 'null'").has_value());
  auto r = s->GetRule(2).value().first;
  EXPECT_FALSE(r.IPs.has_value());
  EXPECT_FALSE(r.Domains.has_value());
  EXPECT_EQ(r.LoadError, "");
}

// Open creates the file but not its directory, and "missing" is never made. The failure carries
// the prefix of the first connection, not that of opening.
TEST_F(StoreTest, OpenFailures) {
  auto s = SqliteStore::Open((dir_ / "missing").string());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(),
            "l7prot: ping sqlite db: unable to open database file: no such file or directory");
}

TEST_F(StoreTest, DamagedFileIsSetAsideForAFreshOne) {
  const fs::path path = dir_ / "data" / "l7prot.db";
  // Covers both a file that is not a database and a non-empty directory standing in the file's
  // place.
  for (const bool directory : {false, true}) {
    SCOPED_TRACE(directory ? "a directory" : "no database");
    // Clears the healthy store left by the previous round; the copy set aside has another name and
    // stays.
    fs::remove_all(path);
    if (directory) {
      fs::create_directories(path / "x");
    } else {
      // The temporary stream closes at the end of the statement, so the bytes are on disk before
      // the store opens.
      std::ofstream(path) << std::string(4096, 'x');
    }
    // The log grows over both rounds, so the check below compares with this earlier count.
    const size_t errors = Count(ErrorLog(), "ERROR: l7prot: store ");
    auto store = OpenStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->ServiceEnabled().value(), false);  // a fresh store: rate limiting is off
    EXPECT_TRUE(store->ListRules().value().empty());
    ASSERT_TRUE(store->Close().has_value());
    EXPECT_EQ(Count(ErrorLog(), "ERROR: l7prot: store \"" + path.string() + "\" is damaged ("),
              errors + 1)
        << ErrorLog();
    size_t kept = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "data")) {
      kept += e.path().filename().string().starts_with("l7prot.db.damaged-");
    }
    // One after the first round and two after the second, which also shows that the second copy
    // does not replace the first.
    EXPECT_EQ(kept, directory ? 2u : 1u);  // never deleted
  }
}

}  // namespace
}  // namespace vigil::l7prot
