/*
 * Turns command-line options into edits of the certificate files, or into a listing of the cache.
 * Main parses the options, reads JSON records through LoadCerts and passes them to Run, which
 * drops refused records before anything else. With a panel, edits go to UpdateManuallyAdded alone;
 * otherwise ProcessSSLCache and ProcessDestinations run one after the other, each reporting its
 * own error. Files are replaced by writing a temporary one, syncing it and renaming it, so a
 * failure before the rename leaves the old content in place.
 */
#include "sslcache/cli/cli.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "pkg/base/lines.h"
#include "pkg/base/text.h"
#include "pkg/ipaddr/ipaddr.h"
#include "sslcache/level/level.h"
#include "sslcache/options/options.h"
#include "sslcache/sslcache/gojson.h"

extern char** environ;

namespace sslcache::cli {

using vigil::Error;
using vigil::Result;
using vigil::Status;

namespace {

bool ValidIp(std::string_view ip) { return vigil::ipaddr::ParseIp(ip).has_value(); }

// Go's text for how a child program ended.
std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", fsys::SignalName(WTERMSIG(status)));
  return fmt::format("wait status {}", status);
}

// Writes and closes a descriptor; the first failure wins.
Status WriteAndClose(int fd, const std::string& name, const DataWriter& content, bool buffered) {
  fsys::FdWriter file(fd, name);
  Status st;
  if (buffered) {
    fsys::BufferedWriter buf(file, 65536);
    st = content.WriteData(buf);
    // The flush has to come before the sync below, or the last buffered bytes would not be in the
    // file yet.
    if (st) st = buf.Flush();
  } else {
    st = content.WriteData(file);
  }
  // The file may hold the only copy of an operator's edit: on disk before it replaces the old.
  if (st && ::fsync(fd) != 0) st = std::unexpected(Error::Path("sync", name, errno));
  // The close stands first in the condition so that the descriptor is released even after an
  // earlier failure; its own error counts only when nothing failed before.
  if (::close(fd) != 0 && st) st = std::unexpected(Error::Path("close", name, errno));
  return st;
}

Error RenameError(const std::string& from, const std::string& to, int err) {
  return Error(fmt::format("rename {} {}: {}", from, to, vigil::ErrnoText(err)),
               err == ENOENT ? vigil::ErrorKind::kNotExist : vigil::ErrorKind::kNone, err);
}

// Where the first JSON value of a growing stream ends, looking at each byte once. It also
// notices a byte that no JSON text can hold where it stands (a NUL, a control character in a
// string, a letter outside a literal), after which reading on cannot help: the parser then
// reports the syntax error on what was read.
class FirstValueScanner {
 public:
  enum class Seen { kMore, kComplete, kInvalid, kTooDeep };

  // `text` is what was read so far, the text of the previous call and more.
  Seen Scan(std::string_view text) {
    // A return leaves pos_ on the byte that decided, and running out of text leaves it at the end,
    // where the next call goes on.
    for (; pos_ < text.size(); ++pos_) {
      const auto c = static_cast<unsigned char>(text[pos_]);
      if (in_string_) {
        if (escape_) {
          escape_ = false;
        } else if (c == '\\') {
          escape_ = true;
        } else if (c == '"') {
          in_string_ = false;
          // A string inside an array or object only ends itself; at depth 0 it is the whole value.
          if (depth_ == 0) return Seen::kComplete;
        } else if (c < 0x20) {
          return Seen::kInvalid;
        }
        continue;
      }
      // A top-level number has no closing mark, so only the byte after it ends it: 12 alone gives
      // kMore, 12 and a newline gives kComplete. If the input stops there instead, LoadCerts
      // leaves its loop on the empty read.
      if (scalar_) {
        if (IsLiteralByte(c)) continue;
        return IsSpace(c) || IsPunctuation(c) ? Seen::kComplete : Seen::kInvalid;
      }
      if (IsSpace(c)) continue;
      switch (c) {
        case '"':
          in_string_ = true;
          break;
        case '[':
        case '{':
          // As deep as Go's decoder goes.
          if (++depth_ > 10000) return Seen::kTooDeep;
          break;
        case ']':
        case '}':
          if (depth_ == 0) return Seen::kInvalid;
          // Brackets are counted, not matched by kind: [} also ends here, and the parser is left
          // to judge the text.
          if (--depth_ == 0) return Seen::kComplete;
          break;
        case ',':
        case ':':
          if (depth_ == 0) return Seen::kInvalid;
          break;
        default:
          if (!IsLiteralByte(c)) return Seen::kInvalid;
          if (depth_ == 0) scalar_ = true;
      }
    }
    return Seen::kMore;
  }

 private:
  static bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool IsPunctuation(unsigned char c) {
    return c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == ':' || c == '"';
  }
  // What numbers and the literals true, false and null are made of.
  static bool IsLiteralByte(unsigned char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E' ||
           c == 't' || c == 'r' || c == 'u' || c == 'f' || c == 'a' || c == 'l' || c == 's' ||
           c == 'n';
  }

  // Bytes before pos_ are already reflected in the fields below, so they must stay the same
  // between calls.
  size_t pos_ = 0;
  int depth_ = 0;
  bool scalar_ = false;  // a number or literal at the top level
  bool in_string_ = false;
  bool escape_ = false;
};

// "lines 2, 4" for the first few numbers of a list.
std::string LineList(const std::vector<size_t>& numbers) {
  // The numbers 1 to 12 give the first ten, then ", ... (12 in all)".
  constexpr size_t kShown = 10;
  std::string out = numbers.size() == 1 ? "line " : "lines ";
  for (size_t i = 0; i < numbers.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(numbers[i]);
  }
  if (numbers.size() > kShown) out += fmt::format(", ... ({} in all)", numbers.size());
  return out;
}

class JsonText : public DataWriter {
 public:
  explicit JsonText(std::string text) : text_(std::move(text)) {}
  Status WriteData(fsys::Writer& w) const override { return w.Write(text_); }

 private:
  std::string text_;
};

}  // namespace

void DestMap::SetDestinations(const std::vector<CertData>& records) {
  for (size_t i = 0; i < records.size(); ++i) {
    const CertData& r = records[i];
    // Not an error: a record without an address simply has no place in this list. CheckRecords
    // relies on this when it empties a bad address.
    if (r.domain.empty() || r.ip.empty()) continue;
    if (!ValidIp(r.ip)) {
      level::Printf("record {}: bad ip address {}", i, r.ip);
      continue;
    }
    // The address is the key, so the last record for an address wins.
    pairs_.insert_or_assign(r.ip, vigil::base::ToLower(r.domain));
  }
}

void DestMap::Remove(const std::vector<std::string>& domains) {
  std::erase_if(pairs_, [&](const auto& kv) {
    for (const auto& d : domains) {
      if (kv.second == d) return true;
    }
    return false;
  });
}

Status DestMap::WriteData(fsys::Writer& w) const {
  for (const auto& [ip, domain] : pairs_) {
    if (auto st = w.Write(fmt::format("{} {}\n", ip, domain)); !st) return st;
  }
  return {};
}

Result<DestMap> ParseDestinations(std::string_view text) {
  DestMap m;
  size_t number = 0;
  Status st = vigil::base::ScanLines(text, [&](std::string_view line) {
    ++number;
    auto fields = vigil::base::Fields(line);
    if (fields.size() != 2) {
      level::Printf("line {}: wrong number of fields, skipped", number);
      return true;
    }
    m.pairs().insert_or_assign(std::string(fields[0]), vigil::base::ToLower(fields[1]));
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return m;
}

Result<DestMap> InitDestinations(const std::string& path) {
  auto text = fsys::ReadRegularFile(path, kMaxDestinationsBytes, path);
  if (!text) {
    if (text.error().Errno() == ENOENT) return DestMap{};
    // Stops the caller before it saves, so a list that could not be read is not overwritten.
    return std::unexpected(text.error());
  }
  return ParseDestinations(*text);
}

Result<std::vector<CertData>> LoadCerts(int fd, size_t max_bytes) {
  // Reads until the first JSON value is complete, so that a pipe or terminal kept open after
  // the array does not hold the command up.
  constexpr size_t kChunk = 65536;
  std::string text;
  FirstValueScanner scanner;
  for (;;) {
    size_t old = text.size();
    text.resize(old + kChunk);
    ssize_t n = ::read(fd, text.data() + old, kChunk);
    // Cuts the text back to the bytes that arrived. A failed read gives -1, which would turn into
    // a huge size if it were cast without the max; with 0 the text is as long as before the call,
    // ready for a retry after EINTR.
    text.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::Op("read", errno));
    }
    if (n == 0) break;
    if (text.size() > max_bytes) {
      return vigil::Failf("read: more than {} bytes of certificate data", max_bytes);
    }
    auto seen = scanner.Scan(text);
    if (seen == FirstValueScanner::Seen::kTooDeep) return vigil::Fail("exceeded max depth");
    // Invalid text leaves the loop as well, so that the parser words the error.
    if (seen != FirstValueScanner::Seen::kMore) break;
  }
  auto doc = gojson::ParseFirst(text);
  if (!doc) return std::unexpected(doc.error());
  std::vector<CertData> records;
  if (doc->is_null()) return records;
  if (!doc->is_array()) {
    return vigil::Failf("json: cannot unmarshal {} into Go value of type []sslcache.CertData",
                        gojson::TypeName(*doc));
  }
  for (const auto& item : *doc) {
    CertData r;
    // A null element becomes a record with every field empty, left for CheckRecords to judge.
    if (!item.is_null()) {
      if (!item.is_object()) {
        return vigil::Failf("json: cannot unmarshal {} into Go value of type sslcache.CertData",
                            gojson::TypeName(item));
      }
      auto st = gojson::DecodeStrings(item, "CertData",
                                      {{"domain", &r.domain},
                                       {"key", &r.key},
                                       {"certificate", &r.certificate},
                                       {"chain", &r.chain},
                                       {"ip", &r.ip}});
      if (!st) return std::unexpected(st.error());
    }
    records.push_back(std::move(r));
  }
  return records;
}

Result<UserIds> GetUser(const std::string& name, const std::string& passwd_file) {
  if (!passwd_file.empty()) {
    FILE* f = std::fopen(passwd_file.c_str(), "re");
    if (f == nullptr) return std::unexpected(Error::Path("open", passwd_file, errno));
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    std::optional<UserIds> ids;
    while (fgetpwent_r(f, &pw, buf, sizeof(buf), &found) == 0) {
      if (name == pw.pw_name) {
        ids = UserIds{pw.pw_uid, pw.pw_gid};
        break;
      }
    }
    std::fclose(f);
    if (ids) return *ids;
    return vigil::Failf("user: unknown user {}", name);
  }
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc;
  // The function returns its error code rather than relying on errno. ERANGE means the entry did
  // not fit, so the buffer doubles from 16384 to 32768 and on until it does.
  while ((rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) {
    // No entry together with 0, ENOENT or ESRCH means the user does not exist; other codes mean
    // the lookup itself failed.
    if (rc != 0 && rc != ENOENT && rc != ESRCH) {
      return vigil::Failf("user: lookup username {}: {}", name, vigil::ErrnoText(rc));
    }
    return vigil::Failf("user: unknown user {}", name);
  }
  return UserIds{pw.pw_uid, pw.pw_gid};
}

Status SaveContent(const DataWriter& content, const std::string& path, uid_t uid, gid_t gid) {
  // Beside the target, so the rename stays within one file system and readers see either the old
  // file or the new one whole.
  std::string tmp = path + fsys::NewUuid();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error::Path("open", tmp, errno));
  // Ownership is set before any content is written, so the renamed file already belongs to the
  // wanted user.
  if (::fchown(fd, uid, gid) != 0) {
    // Saved because close and unlink may change errno.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(Error::Path("chown", tmp, e));
  }
  if (auto st = WriteAndClose(fd, tmp, content, true); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(RenameError(tmp, path, e));
  }
  return {};
}

Status RunCommand(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The first three descriptors lead to /dev/null, and everything from 3 up is closed so that the
  // child holds none of this process's files.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  bool bare = program.find('/') == std::string::npos;
  int rc = bare ? posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ)
                : posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    if (bare && rc == ENOENT) {
      return vigil::Failf("exec: {}: executable file not found in $PATH",
                          vigil::base::GoQuote(program));
    }
    return std::unexpected(Error::Path("fork/exec", program, rc));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(Error::Op("wait", errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return vigil::Fail(WaitStatusText(status));
}

Status RestartSSLCache(
    const std::string& systemctl,
    const std::function<Status(const std::string&, const std::vector<std::string>&)>& run) {
  struct stat st {};
  // The two tools take their words in opposite order: systemctl wants the verb first, service
  // wants the unit first.
  if (::stat(systemctl.c_str(), &st) == 0) return run(systemctl, {"restart", kServiceUnit});
  return run("service", {kServiceUnit, "restart"});
}

Status ProcessSSLCache(const Options& opts) {
  auto cache = Load(opts.cache_path);
  if (!cache) return std::unexpected(Error::Wrap("failed to load SSL cache", cache.error()));
  // Neither additions nor removals means a listing: unreadable lines are only logged, since
  // nothing will be rewritten.
  if (opts.records.empty() && opts.remove.empty()) {
    for (const auto& line : cache->skipped_lines()) {
      level::Printf("line {}: wrong number of fields, skipped", line.number);
    }
    cache->WriteDomains(*opts.out, opts.json);
    return {};
  }
  // Without a panel this file is the only copy of the operator's certificates: rewriting it
  // without the lines it could not read would lose them.
  std::vector<size_t> lost;
  for (const auto& line : cache->skipped_lines()) {
    // Blank lines hold nothing to lose, so they do not block the edit.
    if (!line.blank) lost.push_back(line.number);
  }
  if (!lost.empty()) {
    return vigil::Failf(
        "failed to load SSL cache: {}: {}: wrong number of fields; nothing is written until "
        "they are mended or removed",
        opts.cache_path, LineList(lost));
  }
  // Removal comes first, so a domain both removed and added ends up in the cache with its new
  // record.
  for (const auto& d : opts.remove) cache->Remove(d);
  cache->AddCerts(opts.records);
  // The owner is looked up before saving, so an unknown user leaves the cache file untouched.
  auto ids = opts.get_user(opts.proxy_user);
  if (!ids) {
    return std::unexpected(Error::WrapText(
        fmt::format("failed to detect uid and gid for {}: {}", opts.proxy_user, ids.error()),
        ids.error()));
  }
  if (auto st = SaveContent(*cache, opts.cache_path, ids->uid, ids->gid); !st) {
    return std::unexpected(Error::Wrap("failed to save SSL cache", st.error()));
  }
  return {};
}

Status ProcessDestinations(const Options& opts) {
  auto dest = InitDestinations(opts.destinations_path);
  if (!dest) {
    return std::unexpected(Error::Wrap("failed to load default destinations", dest.error()));
  }
  if (!opts.remove.empty()) dest->Remove(opts.remove);
  if (!opts.records.empty()) dest->SetDestinations(opts.records);
  // A listing run still loads the list, so a read failure is reported, but it returns here before
  // any write.
  if (opts.records.empty() && opts.remove.empty()) return {};
  if (auto st = SaveContent(*dest, opts.destinations_path, ::getuid(), ::getgid()); !st) {
    return std::unexpected(Error::Wrap("failed to save default destinations", st.error()));
  }
  return {};
}

std::vector<Error> UpdateManuallyAdded(const Options& opts) {
  // Unlike a missing file, one that cannot be read or decoded holds an operator's certificates
  // that an edit would silently drop: refuse the edit instead.
  auto set = ReadManuallyAdded(opts.manually_added_path);
  if (!set) return {set.error()};
  // Additions come first here, so a domain given both ways ends up absent.
  set->Add(opts.records);
  for (const auto& d : opts.remove) set->Remove(d);

  // With nothing left the file is deleted instead of being written empty, and the service is
  // restarted here too.
  if (set->empty()) {
    ::unlink(opts.manually_added_path.c_str());
    (void)opts.restart();
    return {};
  }
  std::string text = set->Serialize();
  std::string tmp = opts.manually_added_path + ".tmp";
  // The name is fixed, so a leftover from an interrupted run is possible; O_TRUNC empties it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {Error::Path("open", tmp, errno)};
  if (auto st = WriteAndClose(fd, tmp, JsonText(text), false); !st) {
    ::unlink(tmp.c_str());
    return {st.error()};
  }
  // The text is echoed and the service restarted only after this rename, so both reflect the file
  // in place. The result of the restart is discarded and does not fail the edit.
  if (::rename(tmp.c_str(), opts.manually_added_path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return {RenameError(tmp, opts.manually_added_path, e)};
  }
  (void)opts.out->Write(text);
  (void)opts.restart();
  return {};
}

size_t CheckRecords(std::vector<CertData>& records, bool with_ip) {
  // Kept records are packed to the front in place, with kept never above i. Of three records with
  // the second refused, the third moves to slot 1, kept ends at 2 and 1 is returned.
  size_t kept = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    CertData& r = records[i];
    if (auto value = RecordValue(r); !value) {
      level::Printf("record {}: {}, skipped", i, value.error());
      continue;
    }
    if (with_ip && !r.ip.empty() && !ValidIp(r.ip)) {
      level::Printf("record {}: bad ip address {}", i, r.ip);
      // Emptied, so SetDestinations passes over the record without logging it a second time.
      r.ip.clear();
    }
    // The test avoids moving a record onto itself, which could empty its strings.
    if (kept != i) records[kept] = std::move(r);
    ++kept;
  }
  size_t refused = records.size() - kept;
  records.resize(kept);
  return refused;
}

std::vector<Error> Run(Options opts) {
  // Checked before anything is written, so that no file gets a record another refuses.
  const size_t given = opts.records.size();
  // With a panel, edits do not touch the destinations list, so addresses go unchecked.
  const size_t refused = CheckRecords(opts.records, !opts.panel_managed);
  std::vector<Error> errors;
  if (refused > 0) {
    errors.push_back(Error(fmt::format("{} of {} records refused", refused, given)));
    // Nothing left to do; without this the run would list the cache instead.
    if (opts.records.empty() && opts.remove.empty()) return errors;
  }
  if (opts.panel_managed && (!opts.records.empty() || !opts.remove.empty())) {
    for (auto& e : UpdateManuallyAdded(opts)) errors.push_back(std::move(e));
    return errors;
  }
  // A failure here does not stop the destinations step; both errors are returned.
  if (auto st = ProcessSSLCache(opts); !st) errors.push_back(st.error());
  if (auto st = ProcessDestinations(opts); !st) errors.push_back(st.error());
  return errors;
}

int Main(const std::vector<std::string>& args, Options opts) {
  options::Parser parser("kvz-ssl-cache");
  std::string add;
  parser.Value('a', "add", &add, "Append certificate to cache");
  parser.List('R', "remove", &opts.remove, "Remove specified domains from cache");
  parser.Switch('j', "json", &opts.json, "Output in JSON format");
  auto outcome = parser.Parse(args);
  // A status of 0 or more means the run is over, for example after help or a wrong option.
  if (int status = parser.Conclude(outcome); status >= 0) return status;

  if (!add.empty()) {
    int fd = opts.in_fd;
    // A dash reads opts.in_fd, which belongs to the caller and is therefore left open.
    bool own = add != "-";
    if (own) fd = ::open(add.c_str(), O_RDONLY | O_CLOEXEC);
    Result<std::vector<CertData>> records = std::unexpected(Error());
    if (fd < 0) {
      records = std::unexpected(Error::Path("open", add, errno));
    } else {
      records = LoadCerts(fd);
      if (own) ::close(fd);
    }
    if (!records) {
      level::Error(fmt::format("failed to load certificate data: {}", records.error()));
      // Nothing has been written yet, so bad input changes no file.
      return 1;
    }
    opts.records = std::move(*records);
  }
  // The parser was given pointers into opts, so it must not be used after this move.
  auto errors = Run(std::move(opts));
  for (const auto& e : errors) level::Error(e.text());
  return errors.empty() ? 0 : 1;
}

}  // namespace sslcache::cli
