#include "pkg/sqlite/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "pkg/base/file.h"

namespace vigil::sqlite {

namespace detail {

// One open database handle with its cache of prepared statements.
struct Connection {
  sqlite3* db = nullptr;
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Cached, Hash, std::equal_to<>> cache;

  ~Connection() {
    for (auto& [sql, c] : cache) sqlite3_finalize(c.stmt);
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

struct Pool {
  std::string path;
  Options options;
  std::mutex mu;
  std::vector<std::unique_ptr<Connection>> idle;  // guarded by mu
  bool closed = false;                            // guarded by mu
};

}  // namespace detail

namespace {

// SQLite's message, with the operating system's reason when SQLite has one ("unable to open
// database file: no such file or directory").
Error DbError(sqlite3* db, int rc) {
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int sys = db != nullptr ? sqlite3_system_errno(db) : 0;
  if ((rc & 0xff) == SQLITE_CANTOPEN && sys != 0) {
    text += ": " + ErrnoText(sys);
    return Error(std::move(text), sys == ENOENT ? ErrorKind::kNotExist : ErrorKind::kNone, sys);
  }
  return Error(std::move(text));
}

Result<std::unique_ptr<detail::Connection>> Connect(const detail::Pool& pool) {
  auto c = std::make_unique<detail::Connection>();
  const int rc =
      sqlite3_open_v2(pool.path.c_str(), &c->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) return Fail(DbError(c->db, rc));
  sqlite3_extended_result_codes(c->db, 1);
  sqlite3_busy_timeout(c->db, static_cast<int>(pool.options.busy_timeout.count()));
  std::string pragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
  if (pool.options.foreign_keys) pragmas += " PRAGMA foreign_keys=ON;";
  if (sqlite3_exec(c->db, pragmas.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(DbError(c->db, sqlite3_errcode(c->db)));
  }
  return c;
}

const Error kClosed("sql: database is closed");

}  // namespace

// --- Stmt -----------------------------------------------------------------------------------

Stmt::Stmt(detail::Connection* conn, sqlite3_stmt* stmt, bool* in_use)
    : conn_(conn), stmt_(stmt), in_use_(in_use) {}

Stmt::Stmt(Stmt&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_), in_use_(o.in_use_) {
  o.stmt_ = nullptr;
}

Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  if (in_use_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  *in_use_ = false;
}

Error Stmt::LastError(int rc) const { return DbError(conn_->db, rc); }

Status Stmt::Bind(int index, int64_t v) {
  const int rc = sqlite3_bind_int64(stmt_, index, v);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  return {};
}

Status Stmt::Bind(int index, double v) {
  const int rc = sqlite3_bind_double(stmt_, index, v);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  return {};
}

Status Stmt::Bind(int index, std::string_view v) {
  // An empty view may have no storage; SQLite reads a NULL pointer as SQL NULL, so give it "".
  const char* data = v.data() != nullptr ? v.data() : "";
  const int rc = sqlite3_bind_text64(stmt_, index, data, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  return {};
}

Status Stmt::Bind(int index, std::nullptr_t) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  return {};
}

Result<bool> Stmt::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = LastError(rc);
  // Reset now so that the connection is usable at once (an open read would pin the WAL).
  sqlite3_reset(stmt_);
  return Fail(std::move(e));
}

Status Stmt::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return Fail(r.error());
    if (!*r) return {};
  }
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(stmt_, col); }
std::string_view Stmt::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}
bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Stmt::Changes() const { return sqlite3_changes64(conn_->db); }

// --- Conn -----------------------------------------------------------------------------------

Conn::Conn(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Conn::Conn(Conn&&) noexcept = default;

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Conn::~Conn() { Release(); }

void Conn::Release() {
  if (!conn_) return;
  // A transaction left open by a failed caller must not reach the next user of the connection.
  if (sqlite3_get_autocommit(conn_->db) == 0) {
    sqlite3_exec(conn_->db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  std::lock_guard lock(pool_->mu);
  if (!pool_->closed && static_cast<int>(pool_->idle.size()) < pool_->options.max_idle) {
    pool_->idle.push_back(std::move(conn_));
  }
  conn_.reset();
}

sqlite3* Conn::raw() const { return conn_->db; }

Result<Stmt> Conn::Prepare(std::string_view sql) {
  auto it = conn_->cache.find(sql);
  if (it != conn_->cache.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Stmt(conn_.get(), it->second.stmt, &it->second.in_use);
  }
  sqlite3_stmt* stmt = nullptr;
  const bool cache = it == conn_->cache.end();
  const int rc = sqlite3_prepare_v3(conn_->db, sql.data(), static_cast<int>(sql.size()),
                                    cache ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Fail(DbError(conn_->db, rc));
  }
  if (!cache) return Stmt(conn_.get(), stmt, nullptr);  // the cached one is busy: a one-off
  auto [pos, _] = conn_->cache.emplace(std::string(sql), detail::Connection::Cached{stmt, true});
  return Stmt(conn_.get(), stmt, &pos->second.in_use);
}

Status Conn::ExecScript(std::string_view sql) {
  const std::string text(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(conn_->db, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error e(msg != nullptr ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return Fail(std::move(e));
  }
  return {};
}

// --- Tx -------------------------------------------------------------------------------------

Tx::~Tx() {
  if (!done_ && conn_.conn_) sqlite3_exec(conn_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

Status Tx::Commit() {
  done_ = true;
  return conn_.ExecScript("COMMIT");
}

// --- Db -------------------------------------------------------------------------------------

Result<std::unique_ptr<Db>> Db::Open(std::string path, Options options) {
  if (path.find('\0') != std::string::npos) return Fail("invalid database path: NUL byte");
  // SQLite's allocation statistics take one process-wide mutex on every allocation, which
  // serialises all request threads reading a store; nothing here reads those statistics. The
  // setting only takes before the library initialises, that is before the first connection.
  static std::once_flag no_memstatus;
  std::call_once(no_memstatus, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  auto pool = std::make_shared<detail::Pool>();
  pool->path = std::move(path);
  pool->options = options;
  return std::unique_ptr<Db>(new Db(std::move(pool)));
}

Db::~Db() { (void)Close(); }

const std::string& Db::path() const { return pool_->path; }

Result<Conn> Db::Acquire() {
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->closed) return Fail(kClosed);
    if (!pool_->idle.empty()) {
      auto c = std::move(pool_->idle.back());
      pool_->idle.pop_back();
      return Conn(pool_, std::move(c));
    }
  }
  auto c = Connect(*pool_);
  if (!c) return Fail(c.error());
  return Conn(pool_, std::move(*c));
}

Status Db::Ping() {
  auto c = Acquire();
  if (!c) return Fail(c.error());
  return {};
}

Result<Tx> Db::Begin() {
  auto c = Acquire();
  if (!c) return Fail(c.error());
  if (auto st = c->ExecScript("BEGIN IMMEDIATE"); !st) return Fail(st.error());
  return Tx(std::move(*c));
}

Status Db::Close() {
  std::vector<std::unique_ptr<detail::Connection>> idle;
  {
    std::lock_guard lock(pool_->mu);
    pool_->closed = true;
    idle.swap(pool_->idle);
  }
  for (auto& c : idle) {
    for (auto& [sql, s] : c->cache) sqlite3_finalize(s.stmt);
    c->cache.clear();
    const int rc = sqlite3_close(c->db);
    if (rc != SQLITE_OK) {
      Error e = DbError(c->db, rc);
      sqlite3_close_v2(c->db);
      c->db = nullptr;
      return Fail(std::move(e));
    }
    c->db = nullptr;
  }
  return {};
}

// --- damaged files -----------------------------------------------------------------------

namespace {

bool IsDamageCode(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || rc == SQLITE_IOERR_SHORT_READ;
}

// What is wrong with the file at `path`, or nothing when it is sound, missing, or cannot be
// looked at for a reason that is not the file's own.
std::optional<std::string> Damage(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return "a directory stands in its place";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  // Read-only, so that the file and its log reach the operator as they were found (only a
  // writer folds the log into the file or removes it), yet under SQLite's locks and with the
  // log read, so that the check sees what a store would.
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
  std::optional<std::string> damage;
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(db, 1);
    sqlite3_stmt* check = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &check, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(check);
      if (rc == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
        const std::string_view verdict = text != nullptr ? text : "";
        if (verdict != "ok") damage = "integrity check: " + std::string(verdict);
        rc = SQLITE_OK;
      }
    }
    if (!damage && IsDamageCode(rc)) damage = sqlite3_errmsg(db);
    sqlite3_finalize(check);
  } else if (IsDamageCode(rc)) {
    damage = sqlite3_errmsg(db);
  }
  sqlite3_close_v2(db);
  return damage;
}

std::mutex g_set_aside_mu;
std::vector<SetAsideFile> g_set_aside;  // guarded by g_set_aside_mu

}  // namespace

Result<std::optional<SetAsideFile>> SetAsideIfDamaged(const std::string& path) {
  auto damage = Damage(path);
  if (!damage) return std::optional<SetAsideFile>();
  auto moved = base::SetAside(path, {"-wal", "-shm", "-journal"});
  if (!moved) {
    return Fail(
        Error::Wrap(fmt::format("set aside damaged {} ({})", path, *damage), moved.error()));
  }
  SetAsideFile f{path, std::move(*moved), std::move(*damage)};
  std::lock_guard lock(g_set_aside_mu);
  g_set_aside.push_back(f);
  return std::optional<SetAsideFile>(std::move(f));
}

std::vector<SetAsideFile> SetAsideFiles() {
  std::lock_guard lock(g_set_aside_mu);
  return g_set_aside;
}

}  // namespace vigil::sqlite
