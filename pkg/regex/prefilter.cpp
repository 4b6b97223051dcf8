#include "pkg/regex/prefilter.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <hs/hs.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "pkg/base/file.h"
#include "pkg/base/text.h"

namespace vigil::regex {
namespace {

// A cache file larger than this is not a database of ours.
constexpr off_t kMaxCacheFile = off_t{1} << 30;
// Unused cache files are removed after this long, so that rule-set updates do not pile up.
constexpr auto kCacheKeep = std::chrono::hours(24 * 7);
constexpr std::string_view kCacheSuffix = ".hsdb";
constexpr std::string_view kCacheMagic = "KVHSDB2\n";
// Atoms are found in any case, each reported once per scan.
constexpr unsigned kLiteralFlags = HS_FLAG_CASELESS | HS_FLAG_SINGLEMATCH;

// Bytes of line feeds after every scanned text. The library's wide-vector literal matching can
// miss a literal in the last partial block of a buffer; with the padding, no byte of the text is
// in it. Literals found across the padding only widen the answer.
constexpr size_t kScanPadding = 64;

// --- Scratch space ---------------------------------------------------------------------------
//
// Every database ever built grows one prototype scratch; each thread scans with a clone of it,
// taken again whenever a database was built since its last clone.

struct ScratchRegistry {
  std::mutex mu;
  hs_scratch_t* prototype = nullptr;
  std::atomic<uint64_t> epoch{0};
};

ScratchRegistry& Registry() {
  static auto* r = new ScratchRegistry();
  return *r;
}

bool Register(hs_database_t* db) {
  ScratchRegistry& r = Registry();
  std::lock_guard lock(r.mu);
  if (hs_alloc_scratch(db, &r.prototype) != HS_SUCCESS) return false;
  r.epoch.fetch_add(1, std::memory_order_release);
  return true;
}

struct ThreadScratch {
  hs_scratch_t* scratch = nullptr;
  uint64_t epoch = 0;
  ~ThreadScratch() {
    if (scratch != nullptr) hs_free_scratch(scratch);
  }
};

hs_scratch_t* ScratchForThread() {
  thread_local ThreadScratch mine;
  ScratchRegistry& r = Registry();
  const uint64_t now = r.epoch.load(std::memory_order_acquire);
  if (mine.scratch != nullptr && mine.epoch == now) return mine.scratch;
  std::lock_guard lock(r.mu);
  if (r.prototype == nullptr) return nullptr;
  if (mine.scratch != nullptr) {
    hs_free_scratch(mine.scratch);
    mine.scratch = nullptr;
  }
  if (hs_clone_scratch(r.prototype, &mine.scratch) != HS_SUCCESS) {
    mine.scratch = nullptr;
    return nullptr;
  }
  mine.epoch = r.epoch.load(std::memory_order_relaxed);
  return mine.scratch;
}

// What a scan's match callback writes into. The library is C: an exception (an allocation
// failure) may not unwind through it, so the callback keeps it and stops the scan.
struct AtomSink {
  std::vector<uint32_t>& found;
  std::exception_ptr failure;
};

int OnAtom(unsigned id, unsigned long long, unsigned long long, unsigned, void* ctx) noexcept {
  auto* sink = static_cast<AtomSink*>(ctx);
  try {
    sink->found.push_back(id);
    return 0;
  } catch (...) {
    sink->failure = std::current_exception();
    return 1;
  }
}

// --- Cache files -----------------------------------------------------------------------------

using Digest = std::array<unsigned char, 32>;

Digest Sha256(std::string_view data) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

std::string Hex(const Digest& d, size_t bytes) {
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// What identifies compiled literals: the library and the machine it targets, then every atom.
Digest KeyOf(const std::vector<std::string>& atoms) {
  std::string k = "tessark-prefilter/2\n";
  k += hs_version();
  hs_platform_info_t platform{};
  if (hs_populate_platform(&platform) == HS_SUCCESS) {
    k += fmt::format("\n{} {} {}\n", platform.tune, platform.cpu_features, platform.reserved1);
  }
  PutU32(k, kLiteralFlags);
  for (const auto& a : atoms) {
    PutU32(k, static_cast<uint32_t>(a.size()));
    k += a;
  }
  return Sha256(k);
}

// Creates the directory (0700; missing parents 0755) and checks that only this user can write
// into it: a database file is code for the scanner, so nobody else may place one there.
Status PrepareCacheDir(const std::string& dir) {
  struct stat st {};
  // Something other than a directory at `dir` itself is told in the words of the check below.
  if (auto made = base::MkdirAll(dir, 0700, 0755);
      !made && (made.error().sys_errno() != ENOTDIR || ::stat(dir.c_str(), &st) != 0)) {
    return made;
  }
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(Error::Path("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Failf("{} is not a directory", dir);
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return Failf("{} is writable by other users than its owner, or owned by another user", dir);
  }
  return {};
}

std::string CachePath(const std::string& dir, const Digest& key) {
  return dir + "/" + Hex(key, 16) + std::string(kCacheSuffix);
}

// The file's bytes, when it is a regular file of this user that nobody else can write.
std::optional<std::string> ReadCacheFile(const std::string& path, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) *why = Error::Path("open", path, errno).text();
    return std::nullopt;
  }
  struct stat st {};
  std::string data;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 022) == 0 && st.st_size <= kMaxCacheFile;
  if (!ok) {
    *why = fmt::format("{}: not a private regular file of this user", path);
  } else {
    data.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != data.size()) {
      ok = false;
      *why = fmt::format("{}: short read", path);
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  // Used: keeps it from being pruned.
  ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  return data;
}

Status WriteCacheFile(const std::string& path, std::string_view data) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string tmp = fmt::format("{}.tmp{}.{:x}", path, ::getpid(), rng());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error::Path("open", tmp, errno));
  size_t done = 0;
  int err = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(Error::Path("write", tmp, err));
  }
  return {};
}

// Removes cache files (and leftovers of interrupted writes) not used for a week.
void PruneCache(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const auto cutoff = std::chrono::system_clock::now() - kCacheKeep;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.find(kCacheSuffix) == std::string_view::npos) continue;
    const std::string path = dir + "/" + std::string(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (mtime < cutoff) ::unlink(path.c_str());
  }
  ::closedir(d);
}

}  // namespace

std::optional<std::string_view> PrepareScanText(std::string_view text, std::string& buffer) {
  buffer.clear();
  buffer.reserve(text.size() + kScanPadding);
  size_t i = 0;
  while (i < text.size()) {
    // Most values are ASCII: copy runs of ASCII eight bytes at a time.
    size_t run = i;
    for (; run + 8 <= text.size(); run += 8) {
      uint64_t w;
      std::memcpy(&w, text.data() + run, 8);
      if ((w & 0x8080808080808080ull) != 0) break;
    }
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
    buffer.append(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;
    size_t size = 0;
    const char32_t r = base::DecodeRune(text.substr(i), size);
    // Their case folds to "k" and "s": a case-insensitive pattern's ASCII letter matches them.
    if (r == 0x212A || r == 0x017F) return std::nullopt;
    buffer.push_back(static_cast<char>(0x80));
    i += size == 0 ? 1 : size;
  }
  buffer.append(kScanPadding, '\n');
  return std::string_view(buffer);
}

// --- Atoms and formulas ----------------------------------------------------------------------

uint32_t AtomTable::Add(const std::string& atom) {
  auto [it, added] = index_.try_emplace(atom, static_cast<uint32_t>(atoms_.size()));
  if (added) atoms_.push_back(atom);
  return it->second;
}

FormulaSet::FormulaSet(const std::vector<Formula>& formulas, const std::vector<unsigned>& ids,
                       AtomTable& atoms) {
  for (size_t i = 0; i < formulas.size(); ++i) {
    ids_.push_back(ids[i]);
    if (formulas[i].IsAll()) {
      always_.push_back(ids[i]);
      continue;
    }
    const uint32_t root = AddNode(formulas[i], atoms);
    nodes_[root].ids.push_back(ids[i]);
  }
}

uint32_t FormulaSet::AddNode(const Formula& f, AtomTable& atoms) {
  if (f.kind == Formula::Kind::kAtom) {
    const uint32_t a = atoms.Add(f.atom);
    if (a >= atom_node_.size()) atom_node_.resize(a + 1, -1);
    if (atom_node_[a] < 0) {
      atom_node_[a] = static_cast<int32_t>(nodes_.size());
      nodes_.emplace_back();
    }
    return static_cast<uint32_t>(atom_node_[a]);
  }
  const auto node = static_cast<uint32_t>(nodes_.size());
  nodes_.emplace_back();
  nodes_[node].need = f.kind == Formula::Kind::kAnd ? static_cast<uint32_t>(f.children.size()) : 0;
  for (const auto& c : f.children) {
    const uint32_t child = AddNode(c, atoms);
    // Twice for a child listed twice: an AND then counts it twice, as it needs.
    nodes_[child].parents.push_back(node);
  }
  return node;
}

void FormulaSet::All(uint64_t* bits) const {
  for (unsigned id : ids_) bits[id / 64] |= uint64_t{1} << (id % 64);
}

void FormulaSet::Evaluate(const std::vector<uint32_t>& found, uint64_t* bits) const {
  auto set = [&](unsigned id) { bits[id / 64] |= uint64_t{1} << (id % 64); };
  for (unsigned id : always_) set(id);
  // Per thread: the state of one walk from the atoms found up through the network.
  thread_local std::vector<uint32_t> queue, count, touched;
  thread_local std::vector<uint8_t> holds;
  queue.clear();
  for (uint32_t a : found) {
    if (a < atom_node_.size() && atom_node_[a] >= 0) {
      queue.push_back(static_cast<uint32_t>(atom_node_[a]));
    }
  }
  if (queue.empty()) return;
  if (holds.size() < nodes_.size()) {
    holds.resize(nodes_.size(), 0);
    count.resize(nodes_.size(), 0);
  }
  for (uint32_t n : queue) {
    holds[n] = 1;
    touched.push_back(n);
  }
  // An OR holds with one child, an AND with all.
  for (size_t q = 0; q < queue.size(); ++q) {
    const Node& n = nodes_[queue[q]];
    for (unsigned id : n.ids) set(id);
    for (uint32_t parent : n.parents) {
      if (holds[parent]) continue;
      const uint32_t need = nodes_[parent].need;
      if (need != 0) {
        if (count[parent]++ == 0) touched.push_back(parent);
        if (count[parent] < need) continue;
      } else {
        touched.push_back(parent);
      }
      holds[parent] = 1;
      queue.push_back(parent);
    }
  }
  for (uint32_t t : touched) {
    holds[t] = 0;
    count[t] = 0;
  }
  touched.clear();
}

// --- Literal matchers ------------------------------------------------------------------------

LiteralMatcher::~LiteralMatcher() {
  if (database_ != nullptr) hs_free_database(static_cast<hs_database_t*>(database_));
}

bool LiteralMatcher::Find(std::string_view prepared, std::vector<uint32_t>& found) const {
  // The padding holds no atom of one byte.
  const std::string_view text =
      prepared.substr(0, prepared.size() >= kScanPadding ? prepared.size() - kScanPadding : 0);
  if (has_single_) {
    std::bitset<256> seen;
    for (char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (single_[c] >= 0 && !seen.test(c)) {
        seen.set(c);
        found.push_back(static_cast<uint32_t>(single_[c]));
      }
    }
  }
  if (database_ == nullptr) return true;
  hs_scratch_t* scratch = ScratchForThread();
  if (scratch == nullptr) return false;
  AtomSink sink{found, nullptr};
  const hs_error_t rc = hs_scan(static_cast<const hs_database_t*>(database_), prepared.data(),
                                static_cast<unsigned>(prepared.size()), 0, scratch, OnAtom, &sink);
  // Back in our code: the failure goes on as if the callback's own caller had met it.
  if (sink.failure) std::rethrow_exception(sink.failure);
  return rc == HS_SUCCESS;
}

class DatabaseBuilder {
 public:
  // The byte table of the one-byte atoms, and whether there are longer ones to compile.
  static std::shared_ptr<LiteralMatcher> Prepare(const std::vector<std::string>& atoms,
                                                 bool& longer) {
    auto m = std::shared_ptr<LiteralMatcher>(new LiteralMatcher());
    m->single_.fill(-1);
    longer = false;
    for (size_t i = 0; i < atoms.size(); ++i) {
      if (atoms[i].size() != 1) {
        longer = true;
        continue;
      }
      const auto c = static_cast<unsigned char>(atoms[i][0]);
      // In any case, as the scanner compares.
      for (unsigned char v : {c, static_cast<unsigned char>(std::tolower(c)),
                              static_cast<unsigned char>(std::toupper(c))}) {
        if (m->single_[v] < 0) m->single_[v] = static_cast<int32_t>(i);
      }
      m->has_single_ = true;
    }
    return m;
  }

  static bool Compile(LiteralMatcher& m, const std::vector<std::string>& atoms,
                      std::vector<std::string>& notes) {
    std::vector<const char*> expressions;
    std::vector<size_t> lengths;
    std::vector<unsigned> flags, ids;
    for (size_t i = 0; i < atoms.size(); ++i) {
      if (atoms[i].size() < 2) continue;
      expressions.push_back(atoms[i].data());
      lengths.push_back(atoms[i].size());
      flags.push_back(kLiteralFlags);
      ids.push_back(static_cast<unsigned>(i));
    }
    hs_database_t* out = nullptr;
    hs_compile_error_t* err = nullptr;
    if (hs_compile_lit_multi(expressions.data(), flags.data(), ids.data(), lengths.data(),
                             static_cast<unsigned>(expressions.size()), HS_MODE_BLOCK, nullptr,
                             &out, &err) != HS_SUCCESS) {
      notes.push_back(fmt::format("literals not compiled ({}): their expressions always run",
                                  err != nullptr && err->message ? err->message : "unknown error"));
      hs_free_compile_error(err);
      return false;
    }
    Adopt(m, out);
    return true;
  }

  static std::string Serialize(const LiteralMatcher& m, const Digest& key) {
    char* bytes = nullptr;
    size_t length = 0;
    if (hs_serialize_database(static_cast<hs_database_t*>(m.database_), &bytes, &length) !=
        HS_SUCCESS) {
      return {};
    }
    std::string body(reinterpret_cast<const char*>(key.data()), key.size());
    body.append(bytes, length);
    std::free(bytes);
    const Digest digest = Sha256(body);
    std::string out(kCacheMagic);
    out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    out += body;
    return out;
  }

  static bool Deserialize(LiteralMatcher& m, std::string_view data, const Digest& key,
                          std::string* why) {
    if (!data.starts_with(kCacheMagic) || data.size() < kCacheMagic.size() + 64) {
      *why = "not a database file";
      return false;
    }
    data.remove_prefix(kCacheMagic.size());
    Digest digest{};
    std::memcpy(digest.data(), data.data(), digest.size());
    data.remove_prefix(digest.size());
    if (Sha256(data) != digest) {
      *why = "damaged (checksum)";
      return false;
    }
    if (std::memcmp(data.data(), key.data(), key.size()) != 0) {
      *why = "made for other literals";
      return false;
    }
    data.remove_prefix(key.size());
    hs_database_t* out = nullptr;
    if (hs_deserialize_database(data.data(), data.size(), &out) != HS_SUCCESS) {
      *why = "refused by the scanner library";
      return false;
    }
    Adopt(m, out);
    return true;
  }

  // Registered with the scratch space; false when no scratch can serve it.
  static bool Finish(const LiteralMatcher& m) {
    return m.database_ == nullptr || Register(static_cast<hs_database_t*>(m.database_));
  }

 private:
  static void Adopt(LiteralMatcher& m, hs_database_t* out) {
    m.database_ = out;
    size_t bytes = 0;
    hs_database_size(out, &bytes);
    m.bytes_ = bytes;
  }
};

std::vector<std::shared_ptr<const LiteralMatcher>> BuildLiteralMatchers(
    const std::vector<std::vector<std::string>>& atom_lists, const BuildOptions& options,
    BuildStats* stats) {
  BuildStats local;
  BuildStats& st = stats != nullptr ? *stats : local;
  std::vector<std::shared_ptr<const LiteralMatcher>> out(atom_lists.size());
  if (atom_lists.empty() || !ScannerAvailable()) return out;

  // Equal atom lists are compiled once.
  std::vector<Digest> keys(atom_lists.size());
  std::map<Digest, size_t> first;
  std::vector<size_t> jobs;
  for (size_t i = 0; i < atom_lists.size(); ++i) {
    keys[i] = KeyOf(atom_lists[i]);
    if (!atom_lists[i].empty() && first.try_emplace(keys[i], i).second) jobs.push_back(i);
  }
  if (jobs.empty()) return out;
  bool use_cache = !options.cache_dir.empty();
  if (use_cache) {
    if (auto ok = PrepareCacheDir(options.cache_dir); !ok) {
      st.notes.push_back("compiled pattern cache not used: " + ok.error().text());
      use_cache = false;
    }
  }
  // Largest first, so that the longest compile starts at once.
  auto weight = [&](size_t i) {
    size_t n = 0;
    for (const auto& a : atom_lists[i]) n += a.size();
    return n;
  };
  std::stable_sort(jobs.begin(), jobs.end(),
                   [&](size_t a, size_t b) { return weight(a) > weight(b); });

  std::mutex mu;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      const size_t j = next.fetch_add(1);
      if (j >= jobs.size()) return;
      const size_t i = jobs[j];
      std::vector<std::string> notes;
      bool longer = false;
      std::shared_ptr<LiteralMatcher> m = DatabaseBuilder::Prepare(atom_lists[i], longer);
      bool loaded = false, ok = true;
      const std::string path = use_cache ? CachePath(options.cache_dir, keys[i]) : std::string();
      if (longer && use_cache) {
        std::string why;
        if (auto data = ReadCacheFile(path, &why)) {
          loaded = DatabaseBuilder::Deserialize(*m, *data, keys[i], &why);
        }
        if (!why.empty()) notes.push_back(fmt::format("cache file {} ignored: {}", path, why));
      }
      if (longer && !loaded) {
        ok = DatabaseBuilder::Compile(*m, atom_lists[i], notes);
        if (ok && use_cache) {
          const std::string bytes = DatabaseBuilder::Serialize(*m, keys[i]);
          if (bytes.empty()) {
            notes.push_back("compiled literals could not be serialised");
          } else if (auto w = WriteCacheFile(path, bytes); !w) {
            notes.push_back("cache file not written: " + w.error().text());
          }
        }
      }
      if (!ok) m.reset();
      if (m && !DatabaseBuilder::Finish(*m)) {
        notes.push_back("no scratch space for compiled literals: their expressions always run");
        m.reset();
      }
      std::lock_guard lock(mu);
      out[i] = m;
      if (m) (loaded ? st.loaded : st.compiled) += 1;
      for (auto& n : notes) st.notes.push_back(std::move(n));
    }
  };
  unsigned threads = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
  threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(jobs.size())));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  // Compiling takes many times the heap the databases keep; hand the rest back rather than
  // leave it in the resident memory of a long-running process.
  if (st.compiled > 0) malloc_trim(0);

  for (size_t i = 0; i < atom_lists.size(); ++i) {
    if (!atom_lists[i].empty()) out[i] = out[first[keys[i]]];
  }
  if (use_cache) PruneCache(options.cache_dir);
  return out;
}

bool ScannerAvailable() {
  static const bool ok = hs_valid_platform() == HS_SUCCESS;
  return ok;
}

}  // namespace vigil::regex
