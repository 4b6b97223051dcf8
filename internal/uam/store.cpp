/*
 * Keeps rules, on/off flags and per-minute hit counters in one SQLite file and serves them through
 * the Store interface. OpenStore moves a damaged file out of the way, opens the database and runs
 * Init, which creates the tables, adds missing columns and seeds the flags, so the store is handed
 * out only once that has succeeded. Rule paths are stored as JSON text: they are encoded on insert
 * and update, and decoded again in ScanRule. Hits are added to minute buckets, summed over a time
 * window and pruned by age, with one clock behind all three. Failures come back as errors wrapped
 * with the step that failed.
 */
#include "internal/uam/store.h"

#include <array>

#include "internal/logging/logging.h"
#include "internal/uam/codec.h"
#include "pkg/base/text.h"
#include "pkg/sqlite/sqlite.h"

namespace vigil::uam {

namespace {

// The schema script must not name `owner`: a file from before rule owners lacks that column
// until the migration adds it.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS rules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner TEXT NOT NULL,
  active INTEGER NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  domain TEXT NOT NULL,
  cookie_ttl TEXT NOT NULL,
  paths TEXT
);
CREATE INDEX IF NOT EXISTS idx_rules_domain ON rules(domain);
CREATE TABLE IF NOT EXISTS flags (
  key TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS counters (
  rule_id INTEGER NOT NULL,
  bucket_ts INTEGER NOT NULL,
  cnt INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (rule_id, bucket_ts),
  FOREIGN KEY (rule_id) REFERENCES rules(id) ON DELETE CASCADE
) WITHOUT ROWID;
)sql";

// ScanRule reads these columns by position, so the order here and the indexes there must change
// together.
constexpr std::string_view kRuleColumns =
    "SELECT id, owner, active, label, domain, cookie_ttl, paths FROM rules";
// Serves both as the owner given to rows that predate the owner column and as the owner whose
// rules ListRules puts first.
constexpr std::string_view kAdmin = "admin";
constexpr std::string_view kFlagEnabled = "enabled";
constexpr std::string_view kFlagAllowedForUsers = "allowed_for_users";
// 10080 minutes, in the same unit as counters.bucket_ts.
constexpr int64_t kPruneMinutes = 7 * 24 * 60;

Error Wrap(std::string_view context, const Error& cause) { return Error::Wrap(context, cause); }

// The filter's conditions in their fixed order: "owner = ?", "domain = ?", "id = ?", each only
// when set. The texts of all eight combinations are built once, for the rule listing (a WHERE
// clause) and for the counters query (appended with AND to its own condition).
const std::string& FilterSql(const RuleFilter& f, bool counters) {
  // A function-local static is initialised once, even with concurrent first callers. With owner
  // and id set the mask is 5: the listing text is " WHERE owner = ? AND id = ?", the counters text
  // " AND r.owner = ? AND r.id = ?". The r. prefix ties the names to the rules table in the join.
  static const auto table = [] {
    std::array<std::array<std::string, 8>, 2> t;
    for (int which = 0; which < 2; ++which) {
      const std::string prefix = which == 1 ? "r." : "";
      for (int mask = 0; mask < 8; ++mask) {
        std::string sql;
        bool first = which == 0;
        for (int bit = 0; bit < 3; ++bit) {
          if ((mask & (1 << bit)) == 0) continue;
          sql += first ? " WHERE " : " AND ";
          first = false;
          sql += prefix + (bit == 0 ? "owner" : bit == 1 ? "domain" : "id") + " = ?";
        }
        t[which][mask] = std::move(sql);
      }
    }
    return t;
  }();
  // An empty string or a zero id means "no condition". The bits are 1 for owner, 2 for domain and
  // 4 for id; ListRules computes the same mask for its own table and must stay in step.
  const int mask = (f.Owner.empty() ? 0 : 1) | (f.Domain.empty() ? 0 : 2) | (f.RuleID == 0 ? 0 : 4);
  return table[counters ? 1 : 0][mask];
}

// Binds the filter's values from parameter `first` on; returns the next free index.
Result<int> BindFilter(sqlite::Stmt& st, const RuleFilter& f, int first) {
  // The order has to match the bit order in FilterSql, because the placeholders carry no names.
  // With first = 2 and only owner and id set, they go to 2 and 3 and the result is 4. After a
  // failed bind the remaining ones are skipped and that error is returned.
  int i = first;
  Status b;
  if (!f.Owner.empty()) b = st.Bind(i++, f.Owner);
  if (b && !f.Domain.empty()) b = st.Bind(i++, f.Domain);
  if (b && f.RuleID != 0) b = st.Bind(i++, f.RuleID);
  if (!b) return std::unexpected(b.error());
  return i;
}

// A stored JSON null yields a null pointer, the same as a rule without paths, and is not an error.
Result<std::shared_ptr<const PathMatchers>> DecodeStoredPaths(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return std::unexpected(doc.error());
  if (doc->is_null()) return nullptr;
  auto p = DecodePathMatchers(*doc);
  if (!p) return std::unexpected(p.error());
  return std::make_shared<const PathMatchers>(std::move(*p));
}

Rule ScanRule(const sqlite::Stmt& st) {
  Rule r;
  r.ID = st.Int(0);
  r.Owner = st.Text(1);
  r.Active = st.Int(2) != 0;
  r.Label = st.Text(3);
  r.Domain = st.Text(4);
  r.CookieTtl = st.Text(5);
  // NULL and empty text both leave Paths null with no LoadError, so only text that is present but
  // does not decode marks the rule.
  if (!st.IsNull(6) && !st.Text(6).empty()) {
    // A row whose paths do not decode is still handed out, marked, so that it can be listed
    // and deleted; matching passes it over.
    auto paths = DecodeStoredPaths(st.Text(6));
    if (paths) {
      r.Paths = std::move(*paths);
    } else {
      r.LoadError = Wrap("uam: unmarshal paths", paths.error()).text();
    }
  }
  return r;
}

// Pairs the database handle with a replaceable clock. Methods either acquire a connection for the
// length of one call or go through the handle directly, and Init has to succeed before the others
// are used, since they rely on its tables and flag rows.
class SqliteStore final : public Store {
 public:
  SqliteStore(std::unique_ptr<sqlite::Db> db, StoreOptions options)
      : db_(std::move(db)), now_(std::move(options.now)) {
    // An unset clock falls back to the system clock, so NowMinute can call now_ without checking
    // it.
    if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  }

  // The order matters: Migrate inspects and alters the rules table that the schema script
  // guarantees, and seeding needs the flags table. On an up-to-date file each step leaves the
  // existing data alone, so this can run at every start.
  Status Init() {
    if (auto st = db_->Ping(); !st) return std::unexpected(Wrap("uam: ping sqlite db", st.error()));
    auto conn = db_->Acquire();
    if (!conn) return std::unexpected(Wrap("uam: ping sqlite db", conn.error()));
    if (auto st = conn->ExecScript(kSchema); !st) {
      return std::unexpected(Wrap("uam: create schema", st.error()));
    }
    if (auto st = Migrate(*conn); !st) return st;
    // OR IGNORE keeps the values of an existing file; only missing flags start as 0. GetFlag
    // treats an absent row as an error and so depends on this.
    if (auto st = conn->Exec("INSERT OR IGNORE INTO flags(key, value) VALUES (?, ?), (?, ?)",
                             kFlagEnabled, int64_t{0}, kFlagAllowedForUsers, int64_t{0});
        !st) {
      return std::unexpected(Wrap("uam: seed flags", st.error()));
    }
    return {};
  }

  Status Close() override { return db_->Close(); }

  // Sums the hits per rule over the window, highest first. The inner join and HAVING leave out
  // rules without hits in that time, so a missing rule means zero hits, not an unknown id.
  Result<std::vector<Counter>> CountersRules(const RuleFilter& filter,
                                             std::chrono::nanoseconds window) override {
    // Rounds up to whole minutes. A window of 90 s becomes 2, and with the strict comparison below
    // at minute 100 the buckets 99 and 100 count; the current, still filling minute is one of
    // them.
    const int64_t minutes = (window.count() + 60'000'000'000 - 1) / 60'000'000'000;
    const std::string sql =
        "SELECT r.id, r.active, r.domain, SUM(c.cnt) AS hits, r.label FROM rules r JOIN counters c "
        "ON c.rule_id = r.id WHERE c.bucket_ts > ?" +
        FilterSql(filter, true) + " GROUP BY r.id HAVING hits > 0 ORDER BY hits DESC";
    auto conn = db_->Acquire();
    if (!conn) return std::unexpected(Wrap("uam: query counters", conn.error()));
    auto st = conn->Prepare(sql);
    if (!st) return std::unexpected(Wrap("uam: query counters", st.error()));
    if (auto b = st->Bind(1, NowMinute() - minutes); !b) {
      return std::unexpected(Wrap("uam: query counters", b.error()));
    }
    // Parameter 1 is the time limit, so the filter's values begin at 2.
    if (auto b = BindFilter(*st, filter, 2); !b) {
      return std::unexpected(Wrap("uam: query counters", b.error()));
    }
    std::vector<Counter> out;
    for (;;) {
      auto row = st->Step();
      if (!row) return std::unexpected(Wrap("uam: iterate counters", row.error()));
      if (!*row) break;
      Counter k;
      k.ID = st->Int(0);
      k.Active = st->Int(1) != 0;
      k.Domain = st->Text(2);
      k.Hits = static_cast<uint64_t>(st->Int(3));
      k.Label = st->Text(4);
      out.push_back(std::move(k));
    }
    return out;
  }

  // The id in the passed rule is ignored; the database assigns one and it is returned.
  // AUTOINCREMENT keeps the id of a deleted rule from being given out again.
  Result<int64_t> CreateRule(const Rule& rule) override {
    std::optional<std::string> paths;
    // Without matchers the optional stays empty, which is distinct from encoding an empty set of
    // matchers.
    if (rule.Paths) paths = gojson::Encode(PathsToJson(rule.Paths.get()));
    auto conn = db_->Acquire();
    if (!conn) return std::unexpected(Wrap("uam: insert rule", conn.error()));
    auto st = conn->Prepare(
        "INSERT INTO rules(owner, active, label, domain, cookie_ttl, paths) "
        "VALUES (?, ?, ?, ?, ?, ?) RETURNING id");
    if (!st) return std::unexpected(Wrap("uam: insert rule", st.error()));
    if (auto b = st->BindAll(rule.Owner, int64_t{rule.Active ? 1 : 0}, rule.Label, rule.Domain,
                             rule.CookieTtl, paths);
        !b) {
      return std::unexpected(Wrap("uam: insert rule", b.error()));
    }
    auto row = st->Step();
    if (!row) return std::unexpected(Wrap("uam: insert rule", row.error()));
    if (!*row) return std::unexpected(Wrap("uam: insert rule", Error("no id returned")));
    const int64_t id = st->Int(0);
    // Step to the end so that the insert is complete before the statement is reset.
    if (auto done = st->Run(); !done)
      return std::unexpected(Wrap("uam: insert rule", done.error()));
    return id;
  }

  // The rule's counters go with it through ON DELETE CASCADE. An id that does not exist deletes
  // nothing and still counts as success.
  Status DeleteRule(int64_t id) override {
    if (auto st = db_->Exec("DELETE FROM rules WHERE id = ?", id); !st) {
      return std::unexpected(Wrap("uam: delete rule", st.error()));
    }
    return {};
  }

  // Adds a batch of hits in one transaction. The upsert adds to an existing bucket: flushing 3 and
  // then 4 for a rule within the same minute leaves 7. Success means the commit went through, not
  // that each rule's count was stored, because a failing row is logged and passed over.
  Status FlushCounters(const HitCounts& counts) override {
    if (counts.empty()) return {};
    // Read once, so that the whole batch lands in the same bucket even if the minute turns during
    // the loop.
    const int64_t minute = NowMinute();
    constexpr std::string_view kUpsert =
        "INSERT INTO counters(rule_id, bucket_ts, cnt) VALUES (?, ?, ?) "
        "ON CONFLICT(rule_id, bucket_ts) DO UPDATE SET cnt = cnt + excluded.cnt";
    auto tx = db_->Begin();
    if (!tx) return std::unexpected(Wrap("uam: flush counters: begin", tx.error()));
    // Tried once up front, so that a statement that cannot be prepared ends the flush before any
    // row is attempted.
    if (auto st = tx->Prepare(kUpsert); !st) {
      return std::unexpected(Wrap("uam: flush counters: prepare", st.error()));
    }
    for (const auto& [id, count] : counts) {
      // A hit of a rule deleted since then fails its own statement only (the foreign key is
      // immediate), so the other counts still land.
      auto st = tx->Prepare(kUpsert);
      if (!st) return std::unexpected(Wrap("uam: flush counters: prepare", st.error()));
      Status r = st->BindAll(id, minute, static_cast<int64_t>(count));
      if (r) r = st->Run();
      if (!r) logging::LogDebug("uam: flush counter for rule {} skipped: {}", id, r.error());
    }
    if (auto st = tx->Commit(); !st) {
      return std::unexpected(Wrap("uam: flush counters: commit", st.error()));
    }
    return {};
  }

  // Tells three outcomes apart: an error, an empty optional when no such rule exists, and the
  // rule. A rule whose paths do not decode is returned with LoadError set, not as an error.
  Result<std::optional<Rule>> GetRule(int64_t id) override {
    auto conn = db_->Acquire();
    if (!conn) return std::unexpected(Wrap("uam: get rule", conn.error()));
    auto st = conn->Prepare(std::string(kRuleColumns) + " WHERE id = ?");
    if (!st) return std::unexpected(Wrap("uam: get rule", st.error()));
    if (auto b = st->Bind(1, id); !b) return std::unexpected(Wrap("uam: get rule", b.error()));
    auto row = st->Step();
    if (!row) return std::unexpected(Wrap("uam: get rule", row.error()));
    if (!*row) return std::optional<Rule>();
    return std::optional<Rule>(ScanRule(*st));
  }

  Result<std::vector<Rule>> ListRules(const RuleFilter& filter) override {
    // One full statement per filter combination, built on first use. The placeholder values "o",
    // "d" and 1 only make FilterSql see a field as set; they never reach the query. The comparison
    // in ORDER BY yields 1 for the bound owner and 0 for others, so if rule 1 belongs to a user
    // and rules 2 and 3 to admin, the order is 2, 3, 1.
    static const auto sql = [] {
      std::array<std::string, 8> t;
      for (int mask = 0; mask < 8; ++mask) {
        const RuleFilter f{mask & 1 ? "o" : "", mask & 2 ? "d" : "", mask & 4 ? 1 : 0};
        t[mask] =
            std::string(kRuleColumns) + FilterSql(f, false) + " ORDER BY (owner = ?) DESC, id ASC";
      }
      return t;
    }();
    const int mask =
        (filter.Owner.empty() ? 0 : 1) | (filter.Domain.empty() ? 0 : 2) | (filter.RuleID ? 4 : 0);
    auto conn = db_->Acquire();
    if (!conn) return std::unexpected(Wrap("uam: query rules", conn.error()));
    auto st = conn->Prepare(sql[mask]);
    if (!st) return std::unexpected(Wrap("uam: query rules", st.error()));
    auto next = BindFilter(*st, filter, 1);
    if (!next) return std::unexpected(Wrap("uam: query rules", next.error()));
    // The ORDER BY placeholder comes after those of the filter, so its index varies: 1 without a
    // filter, 3 with owner and domain set.
    if (auto b = st->Bind(*next, kAdmin); !b) {
      return std::unexpected(Wrap("uam: query rules", b.error()));
    }
    std::vector<Rule> out;
    for (;;) {
      auto row = st->Step();
      if (!row) return std::unexpected(Wrap("uam: iterate rules", row.error()));
      if (!*row) break;
      out.push_back(ScanRule(*st));
    }
    return out;
  }

  // The comparison is strict, so a bucket exactly 10080 minutes old is kept. CountersRules can
  // therefore only count on complete data for windows up to seven days.
  Status PruneCounters() override {
    if (auto st =
            db_->Exec("DELETE FROM counters WHERE bucket_ts < ?", NowMinute() - kPruneMinutes);
        !st) {
      return std::unexpected(Wrap("uam: prune counters", st.error()));
    }
    return {};
  }

  // An unset Enabled is stored as off; it does not leave the flag as it was. The uam:: qualifier
  // is needed because the Settings method hides the type's name inside the class.
  Status SetSettings(const uam::Settings& s) override {
    return SetFlag(kFlagEnabled, s.Enabled.value_or(false));
  }

  // As with SetSettings, an unset value is written as false.
  Status SetVisibility(const uam::Visibility& v) override {
    return SetFlag(kFlagAllowedForUsers, v.AllowedForUsers.value_or(false));
  }

  Result<uam::Settings> Settings() override {
    auto v = GetFlag(kFlagEnabled);
    if (!v) return std::unexpected(v.error());
    return uam::Settings{*v};
  }

  // Owner and domain are not written, so changes to them in the passed rule have no effect. Paths
  // are replaced as a whole, and a rule without matchers clears the stored ones. An unknown id
  // changes no row and is still a success.
  Status UpdateRule(const Rule& rule) override {
    std::optional<std::string> paths;
    if (rule.Paths) paths = gojson::Encode(PathsToJson(rule.Paths.get()));
    if (auto st = db_->Exec(
            "UPDATE rules SET active = ?, label = ?, cookie_ttl = ?, paths = ? WHERE id = ?",
            int64_t{rule.Active ? 1 : 0}, rule.Label, rule.CookieTtl, paths, rule.ID);
        !st) {
      return std::unexpected(Wrap("uam: update rule", st.error()));
    }
    return {};
  }

  Result<uam::Visibility> Visibility() override {
    auto v = GetFlag(kFlagAllowedForUsers);
    if (!v) return std::unexpected(v.error());
    return uam::Visibility{*v};
  }

 private:
  // Whole minutes since the epoch, rounded down: 125 s gives 2. Flushing, querying and pruning all
  // use it, which keeps their bucket numbers comparable.
  int64_t NowMinute() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count() / 60;
  }

  Result<bool> ColumnExists(sqlite::Conn& conn, std::string_view table, std::string_view column) {
    auto fail = [&](const Error& e) {
      return std::unexpected(Wrap(fmt::format("uam: inspect {}.{}", table, column), e));
    };
    auto st = conn.Prepare("SELECT count(*) FROM pragma_table_info(?) WHERE name = ?");
    if (!st) return fail(st.error());
    if (auto b = st->BindAll(table, column); !b) return fail(b.error());
    auto row = st->Step();
    if (!row) return fail(row.error());
    return *row && st->Int(0) > 0;
  }

  // Files from before rule owners and cookie lifetimes get the columns, backfilled.
  Status Migrate(sqlite::Conn& conn) {
    struct Step {
      std::string_view column, add, backfill, value, add_err, backfill_err;
    };
    // The added columns lack the NOT NULL of the schema script, because SQLite refuses to add such
    // a column without a non-null default. The backfill supplies the values instead.
    const Step steps[] = {
        {"cookie_ttl", "ALTER TABLE rules ADD COLUMN cookie_ttl TEXT",
         "UPDATE rules SET cookie_ttl = ?", "1h", "uam: add cookie_ttl column",
         "uam: backfill cookie_ttl"},
        {"owner", "ALTER TABLE rules ADD COLUMN owner TEXT", "UPDATE rules SET owner = ?", kAdmin,
         "uam: add owner column", "uam: backfill owner"},
    };
    for (const Step& s : steps) {
      auto exists = ColumnExists(conn, "rules", s.column);
      if (!exists) return std::unexpected(exists.error());
      // A new file has both columns from the schema script and skips both steps. This check also
      // keeps the backfill, which has no WHERE, from overwriting the values of an already migrated
      // file.
      if (*exists) continue;
      if (auto st = conn.ExecScript(s.add); !st)
        return std::unexpected(Wrap(s.add_err, st.error()));
      if (auto st = conn.Exec(s.backfill, s.value); !st) {
        return std::unexpected(Wrap(s.backfill_err, st.error()));
      }
    }
    // Has to follow the loop: in an older file the owner column exists only from that point on.
    if (auto st = conn.ExecScript("CREATE INDEX IF NOT EXISTS idx_rules_owner ON rules(owner)");
        !st) {
      return std::unexpected(Wrap("uam: create owner index", st.error()));
    }
    return {};
  }

  // Any non-zero value reads as true. A missing row is an error and not false, so a lost flag is
  // not mistaken for one that is switched off.
  Result<bool> GetFlag(std::string_view key) {
    auto fail = [&](const Error& e) {
      return std::unexpected(Wrap(fmt::format("uam: read flag {}", base::GoQuote(key)), e));
    };
    auto conn = db_->Acquire();
    if (!conn) return fail(conn.error());
    auto st = conn->Prepare("SELECT value FROM flags WHERE key = ?");
    if (!st) return fail(st.error());
    if (auto b = st->Bind(1, key); !b) return fail(b.error());
    auto row = st->Step();
    if (!row) return fail(row.error());
    if (!*row) return fail(Error("sql: no rows in result set"));
    return st->Int(0) != 0;
  }

  // The upsert works whether or not the flag's row exists already.
  Status SetFlag(std::string_view key, bool value) {
    if (auto st = db_->Exec("INSERT INTO flags(key, value) VALUES (?, ?) "
                            "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                            key, int64_t{value ? 1 : 0});
        !st) {
      return std::unexpected(Wrap(fmt::format("uam: set flag {}", base::GoQuote(key)), st.error()));
    }
    return {};
  }

  std::unique_ptr<sqlite::Db> db_;
  std::function<std::chrono::system_clock::time_point()> now_;
};

}  // namespace

Result<std::unique_ptr<Store>> OpenStore(const std::string& data_dir, StoreOptions options) {
  const std::string path = data_dir + "/uam.db";
  // A damaged file must not keep the daemon from starting: it is kept under another name and
  // attack mode starts afresh (switched off) on a new file.
  auto aside = sqlite::SetAsideIfDamaged(path);
  if (!aside) {
    return std::unexpected(
        Error::Wrap(fmt::format("uam: open sqlite db {}", base::GoQuote(path)), aside.error()));
  }
  if (*aside) {
    logging::LogError(
        "uam: store {} is damaged ({}), set aside as {}; attack mode starts afresh on a new "
        "store, switched off",
        base::GoQuote(path), (*aside)->cause, base::GoQuote((*aside)->moved_to));
  }
  sqlite::Options o;
  // SQLite leaves foreign keys unenforced by default. DeleteRule needs them to remove a rule's
  // counters, and FlushCounters needs them to reject hits of deleted rules.
  o.foreign_keys = true;
  auto db = sqlite::Db::Open(path, o);
  if (!db) {
    return std::unexpected(
        Error::Wrap(fmt::format("uam: open sqlite db {}", base::GoQuote(path)), db.error()));
  }
  auto store = std::make_unique<SqliteStore>(std::move(*db), std::move(options));
  // If Init fails, the store is closed and the caller gets Init's error; the result of closing is
  // dropped so that it cannot hide the cause.
  if (auto st = store->Init(); !st) {
    (void)store->Close();
    return std::unexpected(st.error());
  }
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace vigil::uam
