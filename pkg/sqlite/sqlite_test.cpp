#include "pkg/sqlite/sqlite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

namespace vigil::sqlite {
namespace {

namespace fs = std::filesystem;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vigil-sqlite-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Db> OpenDb(Options o = {}) {
    auto db = Db::Open((dir_ / "t.db").string(), o);
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }

  fs::path dir_;
};

TEST_F(SqliteTest, MissingDirectoryFailsOnFirstConnection) {
  auto db = Db::Open((dir_ / "missing" / "t.db").string());
  ASSERT_TRUE(db.has_value()) << "opening makes no connection";
  auto st = (*db)->Ping();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "unable to open database file: no such file or directory");
  EXPECT_TRUE(st.error().Is(ErrorKind::kNotExist));
  EXPECT_FALSE(Db::Open(std::string("a\0b", 3)).has_value());
}

TEST_F(SqliteTest, ConnectionSettings) {
  auto db = OpenDb({.foreign_keys = true});
  ASSERT_TRUE(db->Ping().has_value());
  EXPECT_TRUE(fs::exists(dir_ / "t.db"));
  auto c = db->Acquire();
  ASSERT_TRUE(c.has_value());
  auto pragma = [&](const char* sql) -> std::string {
    auto st = c->Prepare(sql);
    EXPECT_TRUE(st.has_value());
    EXPECT_EQ(st->Step().value_or(false), true);
    return std::string(st->Text(0));
  };
  EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma("PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(pragma("PRAGMA busy_timeout"), "1000");
  EXPECT_EQ(pragma("PRAGMA foreign_keys"), "1");
}

TEST_F(SqliteTest, BindsAndReadsValues) {
  auto db = OpenDb();
  ASSERT_TRUE(db->Exec("CREATE TABLE t (a INTEGER, b TEXT, c TEXT, d REAL)").has_value());
  const std::string injected = "x'); DROP TABLE t; --";
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (?, ?, ?, ?)", int64_t{-7}, injected, nullptr, 1.5)
                  .has_value());
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (?, ?, ?, ?)", 8, std::string_view(),
                       std::optional<std::string>("z"), 0.0)
                  .has_value());
  auto c = db->Acquire();
  ASSERT_TRUE(c.has_value());
  auto st = c->Prepare("SELECT a, b, c, d FROM t ORDER BY a");
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(st->Step().value_or(false), true);
  EXPECT_EQ(st->Int(0), -7);
  EXPECT_EQ(st->Text(1), injected);
  EXPECT_TRUE(st->IsNull(2));
  EXPECT_EQ(st->Double(3), 1.5);
  ASSERT_EQ(st->Step().value_or(false), true);
  EXPECT_FALSE(st->IsNull(1)) << "an empty text is stored as text, not NULL";
  EXPECT_EQ(st->Text(1), "");
  EXPECT_EQ(st->Text(2), "z");
  EXPECT_EQ(st->Step().value_or(true), false);
}

TEST_F(SqliteTest, StatementsAreCachedAndResetPerUse) {
  auto db = OpenDb();
  ASSERT_TRUE(db->Exec("CREATE TABLE t (a INTEGER)").has_value());
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1), (2)").has_value());
  auto c = db->Acquire();
  ASSERT_TRUE(c.has_value());
  const char* sql = "SELECT a FROM t WHERE a >= ? ORDER BY a";
  {
    auto st = c->Prepare(sql);
    ASSERT_TRUE(st->Bind(1, 1).has_value());
    ASSERT_EQ(st->Step().value_or(false), true);
    // The same text while the first is still active: a separate statement.
    auto again = c->Prepare(sql);
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(again->Bind(1, 2).has_value());
    ASSERT_EQ(again->Step().value_or(false), true);
    EXPECT_EQ(again->Int(0), 2);
    EXPECT_EQ(st->Int(0), 1);
  }
  {
    auto st = c->Prepare(sql);
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->Bind(1, 0).has_value());
    ASSERT_EQ(st->Step().value_or(false), true);
    EXPECT_EQ(st->Int(0), 1) << "starts over after reuse";
  }
  auto bad = c->Prepare("SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text().find("syntax error"), std::string::npos);
}

TEST_F(SqliteTest, TransactionsCommitOrRollBack) {
  auto db = OpenDb();
  ASSERT_TRUE(db->Exec("CREATE TABLE t (a INTEGER PRIMARY KEY)").has_value());
  {
    auto tx = db->Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)").has_value());
  }  // dropped: rolled back
  {
    auto tx = db->Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (2)").has_value());
    ASSERT_FALSE(tx->Exec("INSERT INTO t VALUES (2)").has_value()) << "constraint";
    ASSERT_TRUE(tx->Commit().has_value()) << "one failed statement does not spoil the rest";
  }
  auto c = db->Acquire();
  auto st = c->Prepare("SELECT group_concat(a) FROM t");
  ASSERT_EQ(st->Step().value_or(false), true);
  EXPECT_EQ(st->Text(0), "2");
}

TEST_F(SqliteTest, ReadersKeepWorkingWhileAWriteRuns) {
  auto db = OpenDb();
  ASSERT_TRUE(db->Exec("CREATE TABLE t (a INTEGER)").has_value());
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1)").has_value());
  auto tx = db->Begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (2)").has_value());
  // Another thread reads the committed state without waiting for the writer.
  auto count = std::async(std::launch::async, [&]() -> int64_t {
    auto st = db->Acquire();
    if (!st) return -1;
    auto q = st->Prepare("SELECT count(*) FROM t");
    if (!q || !q->Step().value_or(false)) return -1;
    return q->Int(0);
  });
  EXPECT_EQ(count.get(), 1);
  ASSERT_TRUE(tx->Commit().has_value());
}

TEST_F(SqliteTest, ClosedDatabaseRefusesLeases) {
  auto db = OpenDb();
  ASSERT_TRUE(db->Ping().has_value());
  ASSERT_TRUE(db->Close().has_value());
  auto c = db->Acquire();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "sql: database is closed");
}

}  // namespace
}  // namespace vigil::sqlite

namespace vigil::sqlite {
namespace {

// A database of several pages, written out to its main file.
void MakeDatabase(const std::string& path) {
  auto db = Db::Open(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (v TEXT)"));
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES (?)", std::string(300, 'a' + i % 26)));
  ASSERT_TRUE((*db)->Close());  // the last connection's close folds the WAL into the file
}

void Overwrite(const std::string& path, off_t at, size_t n) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string junk(n, '\xa5');
  ASSERT_EQ(::pwrite(fd, junk.data(), n, at), static_cast<ssize_t>(n));
  ::close(fd);
}

TEST_F(SqliteTest, DamagedFilesAreSetAsideAndSoundOnesKept) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    bool damaged;
  };
  const Case cases[] = {
      {"missing", [](const std::string&) {}, false},
      {"sound", [](const std::string& p) { MakeDatabase(p); }, false},
      // Killed before the log was folded into the file: the log holds committed rows.
      {"sound with its log",
       [](const std::string& p) {
         MakeDatabase(p);
         const pid_t child = fork();
         if (child == 0) {
           auto db = Db::Open(p);
           auto st = (*db)->Exec("INSERT INTO t VALUES ('after the crash')");
           _exit(st ? 0 : 1);  // no close, no checkpoint
         }
         int status = 0;
         waitpid(child, &status, 0);
         ASSERT_EQ(status, 0);
         ASSERT_TRUE(fs::exists(p + "-wal") && fs::file_size(p + "-wal") > 0);
       },
       false},
      {"empty", [](const std::string& p) { std::ofstream(p).flush(); }, false},
      {"random bytes",
       [](const std::string& p) {
         std::ofstream out(p, std::ios::binary);
         for (int i = 0; i < 8192; ++i) out.put(static_cast<char>((i * 7919) % 251));
       },
       true},
      {"truncated",
       [](const std::string& p) {
         MakeDatabase(p);
         ASSERT_EQ(::truncate(p.c_str(), 4096 * 3 + 100), 0);
       },
       true},
      {"overwritten pages",
       [](const std::string& p) {
         MakeDatabase(p);
         Overwrite(p, 4096 * 2, 4096 * 3);
       },
       true},
      {"directory", [](const std::string& p) { fs::create_directories(p + "/x"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir_ / (c.name + ".db")).string();
    c.make(path);
    if (c.damaged) std::ofstream(path + "-wal") << "old log";
    const size_t before = SetAsideFiles().size();
    auto r = SetAsideIfDamaged(path);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->has_value(), c.damaged);
    if (!c.damaged) {
      EXPECT_EQ(SetAsideFiles().size(), before);
      if (c.name == "sound with its log") {
        auto db = Db::Open(path);
        auto conn = (*db)->Acquire();
        auto st = conn->Prepare("SELECT count(*) FROM t WHERE v = 'after the crash'");
        ASSERT_TRUE(st && *st->Step());
        EXPECT_EQ(st->Int(0), 1);  // what the log held is there
      }
      continue;
    }
    const SetAsideFile& f = **r;
    EXPECT_EQ(f.path, path);
    EXPECT_TRUE(f.moved_to.starts_with(path + ".damaged-")) << f.moved_to;
    EXPECT_FALSE(f.cause.empty());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path + "-wal"));
    EXPECT_TRUE(fs::exists(f.moved_to));
    EXPECT_TRUE(fs::exists(f.moved_to + "-wal"));  // the log goes with its file
    ASSERT_EQ(SetAsideFiles().size(), before + 1);
    EXPECT_EQ(SetAsideFiles().back().moved_to, f.moved_to);
    // A fresh store works in its place; a second damaged file never overwrites the first.
    auto db = Db::Open(path);
    ASSERT_TRUE(db && (*db)->Exec("CREATE TABLE t (v TEXT)"));
    ASSERT_TRUE((*db)->Close());
    c.make(path + ".again");
    if (fs::exists(path + ".again")) {
      fs::remove_all(path);
      fs::rename(path + ".again", path);
      auto again = SetAsideIfDamaged(path);
      ASSERT_TRUE(again && *again);
      EXPECT_NE((*again)->moved_to, f.moved_to);
      EXPECT_TRUE(fs::exists(f.moved_to));
    }
  }
}

}  // namespace
}  // namespace vigil::sqlite
