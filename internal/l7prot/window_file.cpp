#include "internal/l7prot/window_file.h"

#include <fcntl.h>
#include <lmdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/logging/logging.h"
#include "pkg/base/file.h"
#include "pkg/base/text.h"

namespace vigil::l7prot {

namespace {

constexpr const char* kBucket = "windows";
// Sparse: the file grows with its contents; the address space must hold the default cap of ten
// million counters.
constexpr size_t kMapSize = size_t{4} << 30;
// Reading ten million records out takes seconds; a damaged file may loop.
constexpr std::chrono::milliseconds kReadLimit{60000};

Error MdbError(int rc) {
  if (rc > 0) return Error::FromErrno(rc);
  return Error(mdb_strerror(rc));
}

void PutLE(char* p, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((u >> (8 * i)) & 0xff);
}

int64_t GetLE(const char* p) {
  uint64_t u = 0;
  for (int i = 7; i >= 0; --i) u = u << 8 | static_cast<unsigned char>(p[i]);
  return static_cast<int64_t>(u);
}

// Child side: writes every record of the bucket as "<u32 key size><u32 value size><key><value>"
// (host byte order) to `out_fd`. Exits 0; 1 after writing LMDB's reason; 2 when the file holds
// other data than the bucket.
[[noreturn]] void StreamRecords(const char* path, int out_fd) {
  auto put = [&](const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      const ssize_t w = ::write(out_fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ::_exit(3);
      p += w;
      n -= static_cast<size_t>(w);
    }
  };
  auto fail = [&](int rc) {
    const char* text = mdb_strerror(rc);
    put(text, std::strlen(text));
    ::_exit(1);
  };
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc == 0) rc = mdb_env_set_maxdbs(env, 1);
  if (rc == 0) rc = mdb_env_set_mapsize(env, kMapSize);
  if (rc == 0) rc = mdb_env_open(env, path, MDB_NOSUBDIR | MDB_NOLOCK | MDB_RDONLY, 0600);
  MDB_txn* txn = nullptr;
  if (rc == 0) rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  MDB_dbi main_dbi = 0;
  if (rc == 0) rc = mdb_dbi_open(txn, nullptr, 0, &main_dbi);
  MDB_cursor* cur = nullptr;
  if (rc == 0) rc = mdb_cursor_open(txn, main_dbi, &cur);
  if (rc != 0) fail(rc);
  bool has_bucket = false;
  MDB_val k, v;
  for (rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    if (std::string_view(static_cast<const char*>(k.mv_data), k.mv_size) != kBucket) ::_exit(2);
    has_bucket = true;
  }
  if (rc != MDB_NOTFOUND) fail(rc);
  if (!has_bucket) ::_exit(0);
  MDB_dbi dbi = 0;
  if ((rc = mdb_dbi_open(txn, kBucket, 0, &dbi)) != 0) fail(rc);
  if ((rc = mdb_cursor_open(txn, dbi, &cur)) != 0) fail(rc);
  for (rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    const uint32_t sizes[2] = {static_cast<uint32_t>(k.mv_size), static_cast<uint32_t>(v.mv_size)};
    put(sizes, sizeof sizes);
    put(k.mv_data, k.mv_size);
    put(v.mv_data, v.mv_size);
  }
  if (rc != MDB_NOTFOUND) fail(rc);
  ::_exit(0);
}

// What reading the file out gave: its records, or why the file is damaged.
struct ReadOut {
  std::string records;
  std::string damage;  // empty when the file read whole
};

// LMDB trusts its file: a damaged page can make it read out of bounds, fault or loop, which
// would take the daemon down at every start. So the daemon never reads a file it did not write
// in this run: a child process reads the records out (where a fault or a hang only fails the
// read), and the file is then written afresh from them. Fails only when the child cannot run.
vigil::Result<ReadOut> ReadInChild(const std::string& path, std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(Error::FromErrno(err));
  }
  if (pid == 0) {
    ::close(fds[0]);
    // A fault report of the child is no business of the daemon's log.
    if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 2);
    StreamRecords(path.c_str(), fds[1]);
  }
  ::close(fds[1]);
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool eof = false;
  while (!eof) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000))) <= 0) continue;
    char buf[65536];
    const ssize_t r = ::read(fds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      eof = true;
    } else {
      data.append(buf, static_cast<size_t>(r));
    }
  }
  ::close(fds[0]);
  int status = 0;
  if (!eof) ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!eof) return ReadOut{{}, "reading it did not finish"};
  if (WIFSIGNALED(status)) {
    return ReadOut{{}, fmt::format("reading it failed with signal {}", WTERMSIG(status))};
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 0) return ReadOut{std::move(data), {}};
  if (code == 1) return ReadOut{{}, std::move(data)};  // LMDB's reason
  if (code == 2) return ReadOut{{}, "the file holds other data than window states"};
  return ReadOut{{}, "the file could not be read"};
}

// Takes the file's lock, waiting at most until `deadline`.
Status Lock(int fd, std::chrono::steady_clock::time_point deadline) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return Fail(Error::FromErrno(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail("timeout waiting for the file lock held by another process");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// Writes the streamed records into the (new, empty) bucket.
int Restore(MDB_txn* txn, MDB_dbi dbi, std::string_view data) {
  size_t off = 0;
  while (off + 8 <= data.size()) {
    uint32_t sizes[2];
    std::memcpy(sizes, data.data() + off, sizeof sizes);
    off += 8;
    if (data.size() - off < static_cast<size_t>(sizes[0]) + sizes[1]) return MDB_CORRUPTED;
    MDB_val k{sizes[0], const_cast<char*>(data.data() + off)};
    MDB_val v{sizes[1], const_cast<char*>(data.data() + off + sizes[0])};
    off += static_cast<size_t>(sizes[0]) + sizes[1];
    // The records come in key order, so they can be appended; a file damaged in its order
    // falls back to an ordinary put.
    int rc = mdb_put(txn, dbi, &k, &v, MDB_APPEND);
    if (rc == MDB_KEYEXIST) rc = mdb_put(txn, dbi, &k, &v, 0);
    if (rc == MDB_BAD_VALSIZE) continue;  // a key LMDB cannot hold: left out
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

struct WindowFile::Env {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  int lock_fd = -1;
  size_t map_size = kMapSize;

  ~Env() {
    if (env != nullptr) mdb_env_close(env);
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

vigil::Result<WindowState> DecodeWindowState(std::string_view v) {
  if (v.size() != kWindowStateSize) return Failf("invalid window state size: {}", v.size());
  return WindowState{GetLE(v.data()), GetLE(v.data() + 8), GetLE(v.data() + 16),
                     GetLE(v.data() + 24)};
}

std::string EncodeWindowState(const WindowState& st) {
  std::string out(kWindowStateSize, '\0');
  PutLE(out.data(), st.PrevCount);
  PutLE(out.data() + 8, st.CurrCount);
  PutLE(out.data() + 16, st.CurrWindowStart);
  PutLE(out.data() + 24, st.LastHitMs);
  return out;
}

WindowFile::WindowFile(std::string path, std::unique_ptr<Env> env)
    : path_(std::move(path)), env_(std::move(env)) {}

WindowFile::~WindowFile() = default;
WindowFile::WindowFile(WindowFile&&) noexcept = default;
WindowFile& WindowFile::operator=(WindowFile&&) noexcept = default;

vigil::Result<std::unique_ptr<WindowFile>> WindowFile::Open(const std::string& dir,
                                                            std::chrono::milliseconds lock_wait) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += kWindowFileName;
  auto env = std::make_unique<Env>();
  auto fail = [&](const Error& cause) {
    return Fail(Error::WrapText(fmt::format("open {}: {}", path, cause.text()), cause));
  };

  // A damaged file is kept for a look and a fresh one takes its place: the counters start
  // afresh, but persistence goes on.
  auto set_aside = [&](const std::string& damage) -> Status {
    auto moved = base::SetAside(path);
    if (!moved) return Fail(Error::Wrap(damage, moved.error()));
    logging::LogError(
        "l7prot: window-state file {} is damaged ({}), set aside as {}; the counters start "
        "afresh",
        base::GoQuote(path), damage, base::GoQuote(*moved));
    return {};
  };
  // Something other than a file there (a directory) could never be opened as one.
  if (struct stat lst{};
      ::lstat(path.c_str(), &lst) == 0 && !S_ISREG(lst.st_mode) && !S_ISLNK(lst.st_mode)) {
    if (auto st = set_aside("not a regular file"); !st) return fail(st.error());
  }

  // The lock comes first, so that LMDB never reads a file another daemon is writing. flock
  // belongs to the open file, so a second open in this process is kept out as well.
  const auto deadline = std::chrono::steady_clock::now() + lock_wait;
  env->lock_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (env->lock_fd < 0) return fail(Error::FromErrno(errno));
  if (auto st = Lock(env->lock_fd, deadline); !st) return fail(st.error());

  struct stat st {};
  if (::fstat(env->lock_fd, &st) != 0) return fail(Error::FromErrno(errno));
  std::string records;
  if (st.st_size > 0) {
    auto read = ReadInChild(path, kReadLimit);
    if (!read) return fail(read.error());
    if (read->damage.empty()) {
      records = std::move(read->records);
      // Only now, with the records out, is the old file emptied for the fresh one.
      if (::ftruncate(env->lock_fd, 0) != 0) return fail(Error::FromErrno(errno));
    } else {
      // The lock moves to the new file.
      if (auto moved = set_aside(read->damage); !moved) return fail(moved.error());
      ::close(env->lock_fd);
      env->lock_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (env->lock_fd < 0) return fail(Error::FromErrno(errno));
      if (auto locked = Lock(env->lock_fd, deadline); !locked) return fail(locked.error());
    }
  }

  int rc = mdb_env_create(&env->env);
  if (rc == 0) rc = mdb_env_set_maxdbs(env->env, 1);
  if (rc == 0) rc = mdb_env_set_mapsize(env->env, env->map_size);
  // The flock above keeps other processes out and one thread at a time uses the file, so LMDB's
  // own lock file is not needed.
  if (rc == 0) rc = mdb_env_open(env->env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0600);
  if (rc != 0) return fail(MdbError(rc));

  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(env->env, nullptr, 0, &txn);
  if (rc == 0) {
    rc = mdb_dbi_open(txn, kBucket, MDB_CREATE, &env->dbi);
    if (rc == 0) rc = Restore(txn, env->dbi, records);
    rc = rc == 0 ? mdb_txn_commit(txn) : (mdb_txn_abort(txn), rc);
  }
  if (rc != 0) return Fail(Error::Wrap("create bucket", MdbError(rc)));
  return std::unique_ptr<WindowFile>(new WindowFile(std::move(path), std::move(env)));
}

vigil::Result<StateList> WindowFile::Load() {
  if (!env_) return Fail("window file is closed");
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_->env, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) return Fail(MdbError(rc));
  MDB_cursor* cur = nullptr;
  rc = mdb_cursor_open(txn, env_->dbi, &cur);
  if (rc != 0) {
    mdb_txn_abort(txn);
    return Fail(MdbError(rc));
  }
  StateList out;
  MDB_val k, v;
  for (rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    auto st = DecodeWindowState(std::string_view(static_cast<const char*>(v.mv_data), v.mv_size));
    if (!st) continue;  // a record of another size stays in the file
    out.emplace_back(std::string(static_cast<const char*>(k.mv_data), k.mv_size), *st);
  }
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);
  if (rc != MDB_NOTFOUND) return Fail(MdbError(rc));
  return out;
}

Status WindowFile::Write(const std::function<int(void* txn)>& body) {
  if (!env_) return Fail("window file is closed");
  for (int attempt = 0;; ++attempt) {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_->env, nullptr, 0, &txn);
    if (rc != 0) return Fail(MdbError(rc));
    rc = body(txn);
    if (rc == 0) {
      rc = mdb_txn_commit(txn);
    } else {
      mdb_txn_abort(txn);
    }
    if (rc == 0) return {};
    if (rc != MDB_MAP_FULL || attempt > 0) return Fail(MdbError(rc));
    // No transaction is open now, so the map may grow; then the batch is tried once more.
    env_->map_size *= 2;
    if (int grow = mdb_env_set_mapsize(env_->env, env_->map_size); grow != 0) {
      return Fail(MdbError(grow));
    }
  }
}

Status WindowFile::SaveBatch(const DirtyList& states) {
  if (states.empty()) return {};
  if (!env_) return Fail("window file is closed");
  const size_t max_key = static_cast<size_t>(mdb_env_get_maxkeysize(env_->env));
  return Write([&](void* t) {
    auto* txn = static_cast<MDB_txn*>(t);
    char buf[kWindowStateSize];
    for (const auto& [key_ptr, st] : states) {
      const std::string& key = *key_ptr;
      // A key LMDB cannot hold (an address with a very long zone) stays in memory only; it must
      // not fail the batch and with it every other counter.
      if (key.empty() || key.size() > max_key) continue;
      PutLE(buf, st.PrevCount);
      PutLE(buf + 8, st.CurrCount);
      PutLE(buf + 16, st.CurrWindowStart);
      PutLE(buf + 24, st.LastHitMs);
      MDB_val k{key.size(), const_cast<char*>(key.data())};
      MDB_val v{kWindowStateSize, buf};
      if (int rc = mdb_put(txn, env_->dbi, &k, &v, 0); rc != 0) return rc;
    }
    return 0;
  });
}

Status WindowFile::DeleteBatch(const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  if (!env_) return Fail("window file is closed");
  const size_t max_key = static_cast<size_t>(mdb_env_get_maxkeysize(env_->env));
  return Write([&](void* t) {
    auto* txn = static_cast<MDB_txn*>(t);
    for (const auto& key : keys) {
      if (key.empty() || key.size() > max_key) continue;  // never stored
      MDB_val k{key.size(), const_cast<char*>(key.data())};
      const int rc = mdb_del(txn, env_->dbi, &k, nullptr);
      if (rc != 0 && rc != MDB_NOTFOUND) return rc;
    }
    return 0;
  });
}

Status WindowFile::Close() {
  // Every write transaction was committed durably; closing only releases the map and the lock.
  env_.reset();
  return {};
}

}  // namespace vigil::l7prot
