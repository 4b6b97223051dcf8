#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/l7prot/l7prot.h"
#include "pkg/sqlite/sqlite.h"

// The rule store: rules, the service switch and the defaults in "l7prot.db" (SQLite), owned by
// the daemon alone.
namespace vigil::l7prot {

inline constexpr std::string_view kStoreFileName = "l7prot.db";
inline constexpr std::string_view kSeededDefaultsJson =
    R"({"limit":"300","timeframe":"1m","action":"splash","log_events":true})";
DefaultsSettings SeededDefaults();
// The stored JSON document of the defaults (members in record order).
std::string DefaultsJson(const DefaultsSettings& d);

class SqliteStore {
 public:
  // Opens "<dir>/l7prot.db", creating the file, its tables and the seed rows; the directory
  // must exist.
  static vigil::Result<std::unique_ptr<SqliteStore>> Open(const std::string& dir);

  vigil::Result<int64_t> CreateRule(const Rule& r);
  // The rule and whether it exists.
  vigil::Result<std::pair<Rule, bool>> GetRule(int64_t id);
  Status UpdateRule(const Rule& r);
  Status DeleteRule(int64_t id);
  vigil::Result<std::vector<Rule>> ListRules();
  vigil::Result<bool> ServiceEnabled();
  Status SetServiceEnabled(bool enabled);
  vigil::Result<DefaultsSettings> Defaults();
  Status SetDefaults(const DefaultsSettings& d);
  vigil::Result<std::string> GetSetting(std::string_view name);
  Status SetSetting(std::string_view name, std::string_view value);
  Status Close();

  sqlite::Db& db() { return *db_; }

 private:
  explicit SqliteStore(std::unique_ptr<sqlite::Db> db) : db_(std::move(db)) {}
  std::unique_ptr<sqlite::Db> db_;
};

}  // namespace vigil::l7prot
