/*
 * Keeps the rules, the on/off switch and the defaults in one SQLite file. Open moves a damaged
 * file away, creates the tables and seeds the settings before it hands out a store, so the other
 * methods can count on both setting rows. Each operation takes its own connection from the shared
 * database object and puts its name in front of any error. Pattern lists travel as JSON text in
 * nullable columns, while the switch and the defaults are text values read and written through
 * GetSetting and SetSetting.
 */
#include "internal/l7prot/store.h"

#include "internal/logging/logging.h"
#include "pkg/base/json.h"
#include "pkg/base/text.h"
#include "pkg/gojson/gojson.h"

namespace vigil::l7prot {

namespace {

// Runs at every open, hence IF NOT EXISTS. AUTOINCREMENT keeps the id of a deleted rule from being
// given to a new one.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS rules ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, active INTEGER NOT NULL, label TEXT NOT NULL, "
    "rate_limit TEXT NOT NULL, timeframe TEXT NOT NULL, action TEXT NOT NULL, ips TEXT, "
    "domains TEXT);"
    "CREATE TABLE IF NOT EXISTS settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);";
// OR IGNORE leaves existing rows alone, so reopening a store does not reset the switch or the
// defaults. The three parameters are the switch's name, then the name and value of the defaults.
constexpr const char* kSeed = "INSERT OR IGNORE INTO settings(name, value) VALUES (?, '0'), (?, ?)";
constexpr const char* kInsertRule =
    "INSERT INTO rules (active, label, rate_limit, timeframe, action, ips, domains) "
    "VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id";
// ScanRule reads these columns by number, so this list, the one in kListRules and the indexes
// there must change together.
constexpr const char* kGetRule =
    "SELECT id, active, label, rate_limit, timeframe, action, ips, domains FROM rules WHERE id = ?";
constexpr const char* kUpdateRule =
    "UPDATE rules SET active = ?, label = ?, rate_limit = ?, timeframe = ?, action = ?, ips = ?, "
    "domains = ? WHERE id = ?";
constexpr const char* kDeleteRule = "DELETE FROM rules WHERE id = ?";
constexpr const char* kListRules =
    "SELECT id, active, label, rate_limit, timeframe, action, ips, domains FROM rules ORDER BY id "
    "ASC";
constexpr const char* kGetSetting = "SELECT value FROM settings WHERE name = ?";
constexpr const char* kSetSetting =
    "INSERT INTO settings(name, value) VALUES (?, ?) ON CONFLICT(name) DO UPDATE SET value = "
    "excluded.value";

// An empty list is stored as NULL.
std::optional<std::string> MarshalList(const std::optional<std::vector<std::string>>& list) {
  // Absent and empty lists both become NULL, so the difference between them is lost on reading
  // back.
  if (!list || list->empty()) return std::nullopt;
  std::string out = "[";
  for (size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out += ',';
    base::AppendJsonString(out, (*list)[i]);
  }
  out += ']';
  return out;
}

// NULL, "" and a JSON null read back as an absent list.
vigil::Result<std::optional<std::vector<std::string>>> UnmarshalList(const sqlite::Stmt& st,
                                                                     int col) {
  // Tested before parsing, because an empty text is not a JSON document and would otherwise be
  // reported as an error.
  if (st.IsNull(col) || st.Text(col).empty()) return std::nullopt;
  auto j = gojson::ParseWhole(st.Text(col));
  if (!j) return Fail(Error::Wrap("l7prot: unmarshal pattern list", j.error()));
  if (j->is_null()) return std::nullopt;
  auto list = gojson::StringList(*j);
  if (!list) return Fail(Error::Wrap("l7prot: unmarshal pattern list", list.error()));
  return std::optional<std::vector<std::string>>(std::move(*list));
}

// A row whose pattern lists do not decode is still handed out, marked with why, so that it can
// be listed and deleted; the snapshot leaves it out.
Rule ScanRule(const sqlite::Stmt& st) {
  Rule r;
  r.ID = st.Int(0);
  r.Active = st.Int(1) != 0;
  r.Label = st.Text(2);
  r.Limit = st.Text(3);
  r.Timeframe = st.Text(4);
  r.Action = st.Text(5);
  // Both columns are tried even if the first fails, so a broken address list does not hide a
  // readable domain list.
  for (auto [col, list] : {std::pair{6, &r.IPs}, std::pair{7, &r.Domains}}) {
    auto decoded = UnmarshalList(st, col);
    if (decoded) {
      *list = std::move(*decoded);
    } else if (r.LoadError.empty()) {
      // Only the first failure is kept; the list that failed is left as it was in the new Rule.
      r.LoadError = decoded.error().text();
    }
  }
  return r;
}

Error Wrapped(std::string_view context, const Error& cause) { return Error::Wrap(context, cause); }

// Reads the stored defaults document as Go's decoder reads a record.
vigil::Result<DefaultsSettings> DecodeDefaults(std::string_view text) {
  auto j = gojson::ParseWhole(text);
  if (!j) return Fail(j.error());
  // Valid JSON that is not an object, such as [1], is refused here with an error naming the type
  // found.
  if (!j->is_object()) {
    return Failf("json: cannot unmarshal {} into Go value of type l7prot.DefaultsSettings",
                 gojson::TypeName(*j));
  }
  DefaultsSettings d;
  constexpr std::string_view kRecord = "DefaultsSettings";
  // Each read runs only if the one before succeeded, so the first mistyped member decides the
  // error. A member missing from the document is no error: {"limit":"50"} gives an empty timeframe
  // and action.
  Status st = gojson::ReadString(*j, kRecord, "limit", d.Limit);
  if (st) st = gojson::ReadString(*j, kRecord, "timeframe", d.Timeframe);
  if (st) st = gojson::ReadString(*j, kRecord, "action", d.Action);
  if (st) st = gojson::ReadBool(*j, kRecord, "log_events", d.LogEvents);
  if (!st) return Fail(st.error());
  return d;
}

}  // namespace

// Must say the same as kSeededDefaultsJson, which is what a new store receives. CompileDefaults
// also needs these three texts to parse.
DefaultsSettings SeededDefaults() { return {"300", "1m", "splash", true}; }

// The fixed member order makes the output for SeededDefaults identical, byte for byte, to
// kSeededDefaultsJson.
std::string DefaultsJson(const DefaultsSettings& d) {
  std::string out = "{\"limit\":";
  base::AppendJsonString(out, d.Limit);
  out += ",\"timeframe\":";
  base::AppendJsonString(out, d.Timeframe);
  out += ",\"action\":";
  base::AppendJsonString(out, d.Action);
  out += d.LogEvents ? ",\"log_events\":true}" : ",\"log_events\":false}";
  return out;
}

vigil::Result<std::unique_ptr<SqliteStore>> SqliteStore::Open(const std::string& dir) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += kStoreFileName;
  // A damaged file must not keep the daemon from starting: it is kept under another name and
  // rate limiting starts afresh (switched off, seeded defaults) on a new file.
  auto aside = sqlite::SetAsideIfDamaged(path);
  if (!aside) {
    return Fail(
        Error::Wrap(fmt::format("l7prot: open sqlite db {}", base::GoQuote(path)), aside.error()));
  }
  // An empty result means that nothing was moved and the existing file is used.
  if (*aside) {
    logging::LogError(
        "l7prot: store {} is damaged ({}), set aside as {}; rate limiting starts afresh on a new "
        "store, switched off",
        base::GoQuote(path), (*aside)->cause, base::GoQuote((*aside)->moved_to));
  }
  auto db = sqlite::Db::Open(path);
  if (!db) {
    return Fail(Error::WrapText(
        fmt::format("l7prot: open sqlite db {}: {}", base::GoQuote(path), db.error().text()),
        db.error()));
  }
  // The constructor is private, so std::make_unique cannot reach it.
  auto store = std::unique_ptr<SqliteStore>(new SqliteStore(std::move(*db)));
  // Gathers the setup steps so that any failure leaves through one exit that closes the store. The
  // connection is local to the lambda and is therefore gone before Close runs.
  auto init = [&]() -> Status {
    auto conn = store->db_->Acquire();
    // A missing directory shows up here, at the first use of a connection, and not in the open
    // call above.
    if (!conn) return Fail(Wrapped("l7prot: ping sqlite db", conn.error()));
    if (auto st = conn->ExecScript(kSchema); !st) {
      return Fail(Wrapped("l7prot: create schema", st.error()));
    }
    if (auto st = conn->Exec(kSeed, "server", "defaults", kSeededDefaultsJson); !st) {
      return Fail(Wrapped("l7prot: seed settings", st.error()));
    }
    return {};
  };
  if (auto st = init(); !st) {
    (void)store->Close();
    return Fail(st.error());
  }
  return store;
}

Status SqliteStore::Close() { return db_->Close(); }

// The id comes from the database; r.ID is not looked at.
vigil::Result<int64_t> SqliteStore::CreateRule(const Rule& r) {
  auto fail = [](const Error& e) { return Fail(Wrapped("l7prot: insert rule", e)); };
  auto conn = db_->Acquire();
  if (!conn) return fail(conn.error());
  auto st = conn->Prepare(kInsertRule);
  if (!st) return fail(st.error());
  if (auto b = st->BindAll(r.Active, r.Label, r.Limit, r.Timeframe, r.Action, MarshalList(r.IPs),
                           MarshalList(r.Domains));
      !b) {
    return fail(b.error());
  }
  auto row = st->Step();
  if (!row) return fail(row.error());
  if (!*row) return fail(Error("no id returned"));
  // Read while the statement still stands on the returned row, before the run to the end moves
  // past it.
  const int64_t id = st->Int(0);
  // Step to the end: the insert is committed only when the statement completes.
  if (auto done = st->Run(); !done) return fail(done.error());
  return id;
}

// A missing id is not an error: it gives an empty Rule and false. Errors are left for a failing
// database.
vigil::Result<std::pair<Rule, bool>> SqliteStore::GetRule(int64_t id) {
  auto fail = [](const Error& e) { return Fail(Wrapped("l7prot: get rule", e)); };
  auto conn = db_->Acquire();
  if (!conn) return fail(conn.error());
  auto st = conn->Prepare(kGetRule);
  if (!st) return fail(st.error());
  if (auto b = st->Bind(1, id); !b) return fail(b.error());
  auto row = st->Step();
  if (!row) return fail(row.error());
  if (!*row) return std::pair<Rule, bool>{Rule{}, false};
  return std::pair<Rule, bool>{ScanRule(*st), true};
}

// Replaces every column of the row. A rule read with a LoadError lacks the list that did not
// decode, so writing it back unchanged stores NULL in that column.
Status SqliteStore::UpdateRule(const Rule& r) {
  if (auto st = db_->Exec(kUpdateRule, r.Active, r.Label, r.Limit, r.Timeframe, r.Action,
                          MarshalList(r.IPs), MarshalList(r.Domains), r.ID);
      !st) {
    return Fail(Wrapped("l7prot: update rule", st.error()));
  }
  return {};
}

// Deleting an id that has no row succeeds, so callers cannot tell from the result whether the rule
// existed.
Status SqliteStore::DeleteRule(int64_t id) {
  if (auto st = db_->Exec(kDeleteRule, id); !st) {
    return Fail(Wrapped("l7prot: delete rule", st.error()));
  }
  return {};
}

// Rows come in ascending id order. A failing step discards the rows read so far, but a row with an
// undecodable list does not stop the listing.
vigil::Result<std::vector<Rule>> SqliteStore::ListRules() {
  auto query_fail = [](const Error& e) { return Fail(Wrapped("l7prot: query rules", e)); };
  auto conn = db_->Acquire();
  if (!conn) return query_fail(conn.error());
  auto st = conn->Prepare(kListRules);
  if (!st) return query_fail(st.error());
  std::vector<Rule> out;
  for (bool first = true;; first = false) {
    auto row = st->Step();
    if (!row) {
      // A failure on the first step is the query's; later ones are the cursor's.
      return Fail(Wrapped(first ? "l7prot: query rules" : "l7prot: iterate rules", row.error()));
    }
    if (!*row) break;
    out.push_back(ScanRule(*st));
  }
  return out;
}

// Unlike GetRule, an unknown name is an error, because Open has already seeded the settings the
// store itself reads.
vigil::Result<std::string> SqliteStore::GetSetting(std::string_view name) {
  auto fail = [&](const Error& e) {
    return Fail(Error::WrapText(
        fmt::format("l7prot: read setting {}: {}", base::GoQuote(name), e.text()), e));
  };
  auto conn = db_->Acquire();
  if (!conn) return fail(conn.error());
  auto st = conn->Prepare(kGetSetting);
  if (!st) return fail(st.error());
  if (auto b = st->Bind(1, name); !b) return fail(b.error());
  auto row = st->Step();
  if (!row) return fail(row.error());
  if (!*row) return fail(Error("sql: no rows in result set"));
  // Copied into an owned string, since the statement ends with this function.
  return std::string(st->Text(0));
}

Status SqliteStore::SetSetting(std::string_view name, std::string_view value) {
  if (auto st = db_->Exec(kSetSetting, name, value); !st) {
    return Fail(Error::WrapText(
        fmt::format("l7prot: set setting {}: {}", base::GoQuote(name), st.error().text()),
        st.error()));
  }
  return {};
}

vigil::Result<bool> SqliteStore::ServiceEnabled() {
  auto v = GetSetting("server");
  if (!v) return Fail(v.error());
  // Compared exactly: "true", "01" or " 1" all leave the service off.
  return *v == "1";
}

Status SqliteStore::SetServiceEnabled(bool enabled) {
  return SetSetting("server", enabled ? "1" : "0");
}

// A failed read is returned as an error, but a document that does not decode is logged and
// replaced as a whole. With {"limit":50} the number is the wrong type, so all four seeded values
// are used. Fields that decode but make no sense pass through here and are handled one by one in
// CompileDefaults.
vigil::Result<DefaultsSettings> SqliteStore::Defaults() {
  auto v = GetSetting("defaults");
  if (!v) return Fail(v.error());
  auto d = DecodeDefaults(*v);
  if (!d) {
    logging::LogError("l7prot: unmarshal stored defaults {}: {}, using the seeded document",
                      base::GoQuote(*v), d.error());
    return SeededDefaults();
  }
  return d;
}

// Stores the texts unchecked and unchanged, so "Deny" keeps its capital letter.
Status SqliteStore::SetDefaults(const DefaultsSettings& d) {
  return SetSetting("defaults", DefaultsJson(d));
}

}  // namespace vigil::l7prot
