#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

// A small layer over SQLite for the daemon's rule stores: a pool of connections that all open
// the file the same way (read-write, create, serialized, busy timeout, WAL, synchronous NORMAL,
// optionally foreign keys), prepared statements cached per connection, and values only ever
// bound as parameters.
namespace vigil::sqlite {

struct Options {
  // Turns on foreign-key enforcement; the pragma is per connection, so every pooled connection
  // gets it when it is opened.
  bool foreign_keys = false;
  // Connections kept open between uses. More may be open while many callers work at once; a
  // lease never waits for another caller.
  int max_idle = 8;
  std::chrono::milliseconds busy_timeout{1000};
};

namespace detail {
struct Connection;
struct Pool;
}  // namespace detail

// One prepared statement on a leased connection, reset and unbound when the handle goes. It must
// not outlive the Conn or Tx it came from.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1, as in SQL.
  Status Bind(int index, int64_t v);
  Status Bind(int index, int v) { return Bind(index, static_cast<int64_t>(v)); }
  Status Bind(int index, bool v) { return Bind(index, static_cast<int64_t>(v ? 1 : 0)); }
  Status Bind(int index, double v);
  Status Bind(int index, std::string_view v);
  Status Bind(int index, const std::string& v) { return Bind(index, std::string_view(v)); }
  Status Bind(int index, const char* v) { return Bind(index, std::string_view(v)); }
  Status Bind(int index, std::nullptr_t);
  template <class T>
  Status Bind(int index, const std::optional<T>& v) {
    if (!v) return Bind(index, nullptr);
    return Bind(index, *v);
  }
  // Binds the arguments to parameters 1, 2, ... in order.
  template <class... A>
  Status BindAll(const A&... args) {
    Status st;
    int i = 0;
    ((st = st ? Bind(++i, args) : st), ...);
    return st;
  }

  // Advances: true when a row is ready, false when the statement is done.
  Result<bool> Step();
  // Steps to the end, ignoring rows.
  Status Run();

  // Columns of the current row, numbered from 0. Text stays valid until the next Step.
  int64_t Int(int col) const;
  double Double(int col) const;
  std::string_view Text(int col) const;
  bool IsNull(int col) const;

  // Rows changed by the last completed INSERT, UPDATE or DELETE on this connection.
  int64_t Changes() const;

 private:
  friend class Conn;
  // `in_use` is the cache entry's flag for a cached statement, null for a one-off that this
  // handle finalizes.
  Stmt(detail::Connection* conn, sqlite3_stmt* stmt, bool* in_use);
  Error LastError(int rc) const;

  detail::Connection* conn_;
  sqlite3_stmt* stmt_;
  bool* in_use_;
};

// A connection leased from the pool; it goes back when the lease is destroyed.
class Conn {
 public:
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  Conn(const Conn&) = delete;
  ~Conn();

  // A prepared statement for `sql`, from the connection's cache.
  Result<Stmt> Prepare(std::string_view sql);
  // Runs a batch of statements without parameters.
  Status ExecScript(std::string_view sql);
  // Prepares, binds the arguments in order and steps to the end.
  template <class... A>
  Status Exec(std::string_view sql, const A&... args) {
    auto st = Prepare(sql);
    if (!st) return Fail(st.error());
    if (auto b = st->BindAll(args...); !b) return b;
    return st->Run();
  }

  sqlite3* raw() const;

 private:
  friend class Db;
  friend class Tx;
  Conn(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::Connection> conn);
  void Release();

  std::shared_ptr<detail::Pool> pool_;
  std::unique_ptr<detail::Connection> conn_;
};

// A write transaction on one leased connection ("BEGIN IMMEDIATE", so that the write lock is
// taken at the start and a busy database is waited for there). Rolled back on destruction
// unless committed.
class Tx {
 public:
  Tx(Tx&&) noexcept = default;
  Tx(const Tx&) = delete;
  ~Tx();

  Result<Stmt> Prepare(std::string_view sql) { return conn_.Prepare(sql); }
  template <class... A>
  Status Exec(std::string_view sql, const A&... args) {
    return conn_.Exec(sql, args...);
  }
  Status Commit();
  Conn& conn() { return conn_; }

 private:
  friend class Db;
  explicit Tx(Conn conn) : conn_(std::move(conn)) {}

  Conn conn_;
  bool done_ = false;
};

// A database file and its pool of connections. Opening makes no connection yet: Ping (or the
// first statement) does, so a missing directory shows up there.
class Db {
 public:
  // Fails only for a path SQLite cannot take at all (one holding a NUL byte).
  static Result<std::unique_ptr<Db>> Open(std::string path, Options options = {});
  ~Db();

  // Makes sure one connection can be made (creating the file).
  Status Ping();
  Result<Conn> Acquire();
  Result<Tx> Begin();
  // Runs one statement with bound arguments on a pooled connection.
  template <class... A>
  Status Exec(std::string_view sql, const A&... args) {
    auto c = Acquire();
    if (!c) return Fail(c.error());
    return c->Exec(sql, args...);
  }
  // Closes the idle connections; later leases fail. Connections still leased close when they
  // come back.
  Status Close();

  const std::string& path() const;

 private:
  explicit Db(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<detail::Pool> pool_;
};

// A store's database file that was found damaged when the store opened it, and moved aside.
struct SetAsideFile {
  std::string path;      // where the store keeps its file
  std::string moved_to;  // the damaged file's new name; its -wal and -shm were moved with it
  std::string cause;     // what was wrong with it
};

// Looks at a store's file before the store opens it. A file that is no database or fails the
// integrity check, or a directory in its place, is moved aside (base::SetAside, never deleted)
// together with its -wal, -shm and -journal, so that the store starts on a fresh file; the move
// is also remembered for SetAsideFiles. A missing or sound file is left alone, as is one that
// cannot be looked at for another reason (no access, locked): opening it reports that. Fails
// when the file is damaged but could not be moved.
Result<std::optional<SetAsideFile>> SetAsideIfDamaged(const std::string& path);

// Every file this process moved aside, in order.
std::vector<SetAsideFile> SetAsideFiles();

}  // namespace vigil::sqlite
