/*
 * Each With operation changes a copy of the configuration, and NewWAF turns the result into an
 * engine instance. It runs the rule sources in order, lays the configured limits over what the
 * directives set, validates the outcome and then builds the rule index and prefilter. The instance
 * hands out transactions from a pool guarded by a mutex; TransactionDeleter closes them and sends
 * them back through Release. A transaction holds a shared reference to its instance while in use
 * and gives it up before it enters the pool.
 */
#include "tessark/waf.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "pkg/base/text.h"
#include "tessark/collections.h"
#include "tessark/seclang.h"
#include "tessark/transaction.h"

namespace tessark {

// Configuration

Config Config::WithDirectives(std::string text) const {
  // The receiver stays unchanged, so one base can be extended in several ways. Text, files and
  // rules share one list because NewWAF must read them in the order they were added.
  Config c = *this;
  c.sources_.push_back({Source::kText, std::move(text), nullptr});
  return c;
}
Config Config::WithDirectivesFromFile(std::string path) const {
  Config c = *this;
  c.sources_.push_back({Source::kFile, std::move(path), nullptr});
  return c;
}
Config Config::WithRules(std::vector<std::unique_ptr<Rule>> rules) const {
  Config c = *this;
  for (auto& r : rules) {
    // A Rule has a single owner but a Config is copied freely, so the rule sits in a shared
    // holder. All copies see the same `taken` flag, and the first build to take the rule is
    // visible to the others.
    auto pending = std::make_shared<PendingRule>();
    // The id is read before the move, since a later build needs it for its error message after the
    // rule itself has gone.
    pending->id = r ? r->ID() : 0;
    pending->rule = std::move(r);
    c.sources_.push_back({Source::kRule, {}, std::move(pending)});
  }
  return c;
}
Config Config::WithDebugLogger(debuglog::Logger logger) const {
  Config c = *this;
  c.debug_logger_ = std::move(logger);
  return c;
}
Config Config::WithErrorCallback(ErrorCallback cb) const {
  Config c = *this;
  c.error_callback_ = std::move(cb);
  return c;
}
Config Config::WithRequestBodyAccess() const {
  Config c = *this;
  c.request_body_access_ = true;
  return c;
}
Config Config::WithRequestBodyInMemoryLimit(int64_t bytes) const {
  Config c = *this;
  c.request_body_in_memory_limit_ = bytes;
  return c;
}
Config Config::WithRequestBodyLimit(int64_t bytes) const {
  Config c = *this;
  c.request_body_limit_ = bytes;
  return c;
}
Config Config::WithTransactionMemoryLimit(int64_t bytes) const {
  Config c = *this;
  c.transaction_memory_limit_ = bytes;
  return c;
}
Config Config::WithResponseBodyAccess() const {
  Config c = *this;
  c.response_body_access_ = true;
  return c;
}
Config Config::WithResponseBodyLimit(int64_t bytes) const {
  Config c = *this;
  c.response_body_limit_ = bytes;
  return c;
}
Config Config::WithResponseBodyMimeTypes(std::vector<std::string> types) const {
  Config c = *this;
  c.response_body_mime_types_ = std::move(types);
  return c;
}
Config Config::WithRootFS(std::shared_ptr<const FileSystem> fs) const {
  Config c = *this;
  c.fs_ = std::move(fs);
  return c;
}
Config Config::WithPersistenceEngineProvider(PersistenceEngineProvider provider) const {
  Config c = *this;
  c.persistence_provider_ = std::move(provider);
  return c;
}
Config Config::WithRegistry(Registry* registry) const {
  Config c = *this;
  c.registry_ = registry;
  return c;
}
Config Config::WithPatternCacheDir(std::string dir) const {
  Config c = *this;
  c.pattern_cache_dir_ = std::move(dir);
  return c;
}
Config Config::WithPrefilter(bool on) const {
  Config c = *this;
  c.prefilter_ = on;
  return c;
}

// Helpers

std::string RandomString(size_t n) {
  // 52 letters, indexed by six-bit values: 0 gives 'a', 26 gives 'A' and 51 gives 'Z'.
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static std::mutex mu;
  // Seeded once, on first use, from the kernel, or from the clock when getrandom does not fill the
  // whole seed.
  static std::mt19937_64 rng = [] {
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    }
    return std::mt19937_64(seed);
  }();
  std::string out;
  out.reserve(n);
  std::lock_guard lock(mu);
  uint64_t bits = 0;
  int remaining = 0;
  while (out.size() < n) {
    if (remaining == 0) {
      // One draw serves ten letters: 63 bits hold ten groups of six, and the three left over are
      // dropped.
      bits = rng() >> 1;  // 63 random bits
      remaining = 10;
    }
    unsigned idx = static_cast<unsigned>(bits & 63);
    bits >>= 6;
    --remaining;
    // Values 52 to 63 are thrown away instead of being wrapped with a modulo, which would make the
    // first twelve letters twice as likely as the rest. The loop therefore may take more than n
    // groups to collect n letters.
    if (idx < 52) out.push_back(kLetters[idx]);
  }
  return out;
}

// Tests by really creating a file, so that permissions, a missing directory and a read-only mount
// all show up as the error of open.
vigil::Status IsDirWritable(const std::string& dir) {
  uint64_t r = 0;
  (void)getrandom(&r, sizeof r, 0);
  // The modulo keeps the suffix to at most ten digits: 12345678901 becomes 2345678901.
  std::string path = dir + "/checkfsfile" + std::to_string(r % 10000000000ull);
  // O_EXCL makes an existing file of that name an error, so the probe can neither open nor later
  // unlink a file it did not create.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(
        vigil::Error::Wrap("create file", vigil::Error::Path("open", path, errno)));
  }
  ::close(fd);
  ::unlink(path.c_str());
  return {};
}

// Instance

WAF::WAF(Registry* registry) : registry_(registry) {
  // A missing "serial" writer is logged and not fatal; audit_log_writer then stays null, which
  // InitAuditLogWriter accepts. The message goes to the default logger, as NewWAF installs the
  // configured one only after construction.
  auto writer = registry_->GetWriter("serial");
  if (!writer) {
    logger.Error().Err(writer.error()).Msg("error creating serial log writer");
  } else {
    audit_log_writer = std::shared_ptr<AuditLogWriter>(std::move(*writer));
  }
  if (auto f = registry_->GetFormatter("native")) audit_log_writer_config.formatter = *f;
  // An empty TMPDIR counts as unset and falls back to /tmp.
  const char* t = std::getenv("TMPDIR");
  tmp_dir = (t != nullptr && *t != '\0') ? t : "/tmp";
  logger.Debug().Msg("A new WAF instance was created");
}

// Defined here, where Transaction is a complete type, because destroying the pool deletes its
// transactions.
WAF::~WAF() = default;

vigil::Status WAF::SetDebugLogPath(const std::string& path) {
  // The output is opened before anything is assigned, so a failure leaves the current logger and
  // output in place.
  auto out = debuglog::OpenOutput(path);
  if (!out) return std::unexpected(out.error());
  debug_output = *out;
  logger = logger.WithOutput(*out);
  return {};
}

vigil::Status WAF::SetDebugLogLevel(int level) {
  if (level < 0 || level > 9) return vigil::Fail("invalid log level");
  logger = logger.WithLevel(static_cast<debuglog::Level>(level));
  return {};
}

vigil::Status WAF::InitAuditLogWriter() {
  // A second call after a successful one is an error, while a failed Init leaves the flag unset
  // and can be tried again.
  if (audit_log_writer_initialized) return vigil::Fail("audit log writer already initialized");
  if (!audit_log_writer) return {};
  if (auto st = audit_log_writer->Init(audit_log_writer_config); !st) return st;
  audit_log_writer_initialized = true;
  return {};
}

AuditLogWriter* WAF::GetAuditLogWriter() {
  if (audit_log_writer && !audit_log_writer_initialized) {
    if (auto st = audit_log_writer->Init(audit_log_writer_config); !st) {
      logger.Error().Err(st.error()).Msg("Failed to initialize audit log");
    }
  }
  // The pointer is borrowed from the instance and is null when there is no writer.
  return audit_log_writer.get();
}

vigil::Status WAF::ClosePersistentEngine() {
  if (!persistence_engine) return {};
  return persistence_engine->Close();
}

vigil::Status ClosePersistentEngine(const std::shared_ptr<WAF>& waf) {
  if (!waf) return vigil::Fail("unsupported WAF type <nil>, cannot close engine");
  return waf->ClosePersistentEngine();
}

// Checks the final settings, so NewWAF calls it after the directives and the configuration have
// both been applied. The bounds are inclusive: exactly 1 GiB passes, and so does a memory limit
// equal to the body limit, but a memory limit of 200 with a body limit of 100 fails.
vigil::Status WAF::Validate() const {
  constexpr int64_t kGiB = 1073741824;
  if (request_body_limit <= 0) return vigil::Fail("request body limit should be bigger than 0");
  if (request_body_limit > kGiB) return vigil::Fail("request body limit should be at most 1GB");
  if (request_body_in_memory_limit) {
    if (*request_body_in_memory_limit <= 0) {
      return vigil::Fail("request body memory limit should be bigger than 0");
    }
    if (*request_body_in_memory_limit > request_body_limit) {
      return vigil::Fail("request body limit should be at least the memory limit");
    }
  }
  if (response_body_limit <= 0) return vigil::Fail("response body limit should be bigger than 0");
  if (response_body_limit > kGiB) return vigil::Fail("response body limit should be at most 1GB");
  if (argument_limit <= 0) return vigil::Fail("argument limit should be bigger than 0");
  return {};
}

TransactionPtr WAF::NewTransaction() { return NewTransactionWithOptions(RandomString(19)); }

TransactionPtr WAF::NewTransactionWithID(std::string_view id) {
  // Surrounding white space is not part of the id: " abc " becomes "abc".
  std::string_view trimmed = vigil::base::TrimSpace(id);
  if (trimmed.empty()) {
    logger.Warn().Msg("Empty ID passed for new transaction");
    return NewTransactionWithOptions(RandomString(19));
  }
  return NewTransactionWithOptions(std::string(trimmed));
}

TransactionPtr WAF::NewTransactionWithOptions(std::string id) {
  if (id.empty()) id = RandomString(19);
  std::unique_ptr<Transaction> tx;
  {
    // The lock covers only the pool access; constructing and starting a transaction happen outside
    // it, so other threads are not held up.
    std::lock_guard lock(pool_mu_);
    if (!pool_.empty()) {
      tx = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  try {
    if (!tx) tx = std::make_unique<Transaction>(*this);
    // shared_from_this requires that the instance is owned by a shared_ptr, as NewWAF arranges.
    // The reference passed here keeps the instance alive until the deleter takes it back.
    tx->Start(shared_from_this(), std::move(id));
  } catch (const std::bad_alloc&) {
    logger.Error().Msg("Out of memory creating a transaction");
    // Callers must expect null here. The half-started transaction is still in a plain unique_ptr,
    // so it is destroyed and does not return to the pool.
    return nullptr;
  }
  // Ownership passes to the pointer type whose deleter recycles the transaction.
  return TransactionPtr(tx.release());
}

void WAF::Release(Transaction* tx) {
  constexpr size_t kMaxIdle = 256;
  // An allocation failed inside this one: its storage may be half-updated, so it is not reused.
  // Nor is one that held much memory: the storage it keeps for reuse, sized for a large request,
  // would stay scattered among free pages that the process could otherwise give back.
  if (tx->poisoned_ || tx->PeakMemoryInUse() > kPooledMemoryLimit) {
    delete tx;
    return;
  }
  std::lock_guard lock(pool_mu_);
  if (pool_.size() < kMaxIdle) {
    pool_.emplace_back(tx);
  } else {
    delete tx;
  }
}

void TransactionDeleter::operator()(Transaction* tx) const {
  if (tx == nullptr) return;
  // Close runs while the transaction still holds its instance, and is skipped when the caller has
  // already closed it.
  if (!tx->closed_) (void)tx->Close();
  // The transaction held its instance; the instance may go away with this reference, taking the
  // pool (and this object) with it, so nothing touches tx afterwards.
  std::shared_ptr<const WAF> waf = std::move(tx->waf_ref_);
  // Moving the reference out first matters: a pooled transaction that still held it would form a
  // cycle and keep the instance alive for good. The local copy keeps the instance alive until
  // Release has returned and unlocked the pool.
  const_cast<WAF*>(waf.get())->Release(tx);
}

vigil::Result<std::shared_ptr<WAF>> NewWAF(const Config& config) { return NewWAF(config, nullptr); }

vigil::Result<std::shared_ptr<WAF>> NewWAF(const Config& config, BuildFailure* failed_at) {
  Registry* registry = config.registry_ ? config.registry_ : &GlobalRegistry();
  // Frozen before the first lookups, which the WAF constructor makes.
  registry->Freeze();
  auto waf = std::make_shared<WAF>(registry);
  if (auto st = IsDirWritable(waf->tmp_dir); !st) {
    return std::unexpected(vigil::Error::WrapText(
        fmt::format("filesystem access check: {}. Use 'no_fs_access' build tag, if not available",
                    st.error().text()),
        st.error()));
  }
  // Installed before parsing, so that a change of debug level or output made by a directive builds
  // on this logger and is not overwritten by it.
  if (config.debug_logger_) waf->logger = *config.debug_logger_;
  seclang::Parser parser(*waf, config.fs_ ? config.fs_ : HostFileSystem());
  // Used for parser failures only; when a compiled rule is refused, or a later step fails,
  // failed_at keeps what it held.
  const auto where = [&] {
    if (failed_at) *failed_at = {parser.failed_file(), parser.failed_line()};
  };
  for (const auto& src : config.sources_) {
    if (src.kind == Config::Source::kRule) {
      // The rule moves into this instance; it stays with the configuration when the group
      // refuses it, so that a corrected build can still use it.
      Config::PendingRule& pending = *src.rule;
      // Held through the check and the move, so two builds running at once cannot both take the
      // rule.
      std::lock_guard lock(pending.mu);
      vigil::Status st;
      // Tested before the null check, because a taken rule is null as well and would otherwise be
      // skipped silently.
      if (pending.taken) {
        st = vigil::Failf("rule {} already belongs to another engine instance", pending.id);
      } else if (!pending.rule) {
        // The caller passed a null rule.
        continue;
      } else if (pending.id != 0 && waf->rules.FindByID(pending.id) != nullptr) {
        // Checked before the move, so the rule is not marked as taken. Rules with id 0 are exempt
        // and may repeat.
        st = vigil::Failf("there is a another rule with id {}", pending.id);
      } else {
        pending.taken = true;
        st = waf->rules.Add(std::move(pending.rule));
      }
      if (!st)
        return std::unexpected(vigil::Error::Wrap("invalid WAF config from rule", st.error()));
      continue;
    }
    if (src.value.empty()) continue;
    if (src.kind == Config::Source::kText) {
      if (auto st = parser.FromString(src.value); !st) {
        where();
        return std::unexpected(vigil::Error::Wrap("invalid WAF config from string", st.error()));
      }
    } else {
      if (auto st = parser.FromFile(src.value); !st) {
        where();
        return std::unexpected(vigil::Error::Wrap("invalid WAF config from file", st.error()));
      }
    }
  }
  if (config.persistence_provider_) {
    auto engine = config.persistence_provider_();
    if (!engine) {
      return std::unexpected(
          vigil::Error::Wrap("failed to create persistence engine", engine.error()));
    }
    waf->persistence_engine = *engine;
  } else {
    waf->persistence_engine = collections::NoopEngine();
  }
  // Waits until the sources have run, since directives can change the writer and its
  // configuration.
  if (auto st = waf->InitAuditLogWriter(); !st) {
    return std::unexpected(vigil::Error::Wrap("invalid WAF config from audit log", st.error()));
  }
  // The configuration can only switch body access on; when it is not set, the choice made by the
  // directives stands. Limits that are set replace the directives' values.
  if (config.request_body_access_) waf->request_body_access = true;
  if (config.request_body_limit_) waf->request_body_limit = *config.request_body_limit_;
  if (config.request_body_in_memory_limit_) {
    waf->request_body_in_memory_limit = *config.request_body_in_memory_limit_;
  }
  if (config.transaction_memory_limit_) {
    waf->transaction_memory_limit = *config.transaction_memory_limit_;
  }
  if (config.response_body_access_) waf->response_body_access = true;
  if (config.response_body_limit_) waf->response_body_limit = *config.response_body_limit_;
  if (config.response_body_mime_types_) {
    waf->response_body_mime_types = *config.response_body_mime_types_;
  }
  if (config.error_callback_) waf->error_log_cb = config.error_callback_;
  if (auto st = waf->Validate(); !st) return std::unexpected(st.error());
  // Comes after the last rule has been added, and before the prefilter, which is built from the
  // same group.
  waf->rules.BuildIndex();
  if (config.prefilter_) {
    waf->prefilter = Prefilter::Build(waf->rules, {config.pattern_cache_dir_, 0});
    // Notes from the prefilter build are warnings and do not fail the instance.
    for (const auto& note : waf->prefilter->Notes()) waf->logger.Warn().Msg(note);
  }
  return waf;
}

}  // namespace tessark
