#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "sslcache/fsys/fsys.h"
#include "sslcache/sslcache/sslcache.h"

// The operators' command line for the certificate cache (program name "kvz-ssl-cache"): lists
// the cached domains, adds certificates given as JSON records and removes domains. On a server
// whose panel feeds the cache, edits go to the hand-added file and the cache service is
// restarted; otherwise they go straight into the cache and the default-destinations list.
namespace sslcache::cli {

inline constexpr const char* kDestinationsPath = "/etc/kelvara-edgeveil/default-destinations.dat";
inline constexpr const char* kProxyUser = "kelvara-edgeveil";
inline constexpr const char* kSystemctlPath = "/bin/systemctl";
inline constexpr const char* kServiceUnit = "kelvara-edgeveil-ssl-cache";

// The default-destinations list: IP address text (as written) to lower-cased domain, written
// sorted by the address text.
class DestMap : public DataWriter {
 public:
  // Records with a domain and a valid IPv4 or IPv6 address add or replace pairs.
  void SetDestinations(const std::vector<CertData>& records);
  // Removes every pair whose domain equals one of the names exactly.
  void Remove(const std::vector<std::string>& domains);
  vigil::Status WriteData(fsys::Writer& w) const override;

  std::map<std::string, std::string>& pairs() { return pairs_; }
  const std::map<std::string, std::string>& pairs() const { return pairs_; }

 private:
  std::map<std::string, std::string> pairs_;
};

// "ip domain" lines; other lines are logged and skipped.
vigil::Result<DestMap> ParseDestinations(std::string_view text);
// A missing file is an empty list.
vigil::Result<DestMap> InitDestinations(const std::string& path);

// The most "-a" reads: ten thousand records of a key and a long chain are some 100 MB.
inline constexpr size_t kMaxCertInputBytes = size_t{1} << 30;
// The most the default-destinations list may hold.
inline constexpr size_t kMaxDestinationsBytes = 64 << 20;

// Decodes the JSON array of "-a" from a descriptor, reading no further than its end, and no
// further than the first byte that no JSON text could hold there (a stream of NUL bytes is
// refused at once). More than `max_bytes` is an error.
vigil::Result<std::vector<CertData>> LoadCerts(int fd, size_t max_bytes = kMaxCertInputBytes);

// Reports and drops every record that no file may get: one that the cache refuses (RecordValue)
// is left out of the cache, the destinations list and the hand-added file alike. A bad ip, when
// `with_ip`, is reported and keeps only that record's pair out of the destinations list.
// Records are numbered from 0 in the order given. Returns how many were dropped.
size_t CheckRecords(std::vector<CertData>& records, bool with_ip);

struct UserIds {
  uid_t uid = 0;
  gid_t gid = 0;
};
// Looks a user up in the system's user database ("user: unknown user NAME" when missing); with
// a passwd file given, in that file instead.
vigil::Result<UserIds> GetUser(const std::string& name, const std::string& passwd_file = "");

// Writes the content to a new file beside `path` (the path plus a random UUID; exclusive,
// no symbolic link followed, mode 0600, owner uid:gid), flushes it to disk and renames it over
// `path`. The temporary file is removed on every failure.
vigil::Status SaveContent(const DataWriter& content, const std::string& path, uid_t uid, gid_t gid);

// Runs a program with its arguments, output discarded, and waits for it: "exit status N" when it
// fails. A name without "/" is looked up in PATH.
vigil::Status RunCommand(const std::string& program, const std::vector<std::string>& args);

// Restarts the cache service with systemctl (when `systemctl` exists) or with "service".
vigil::Status RestartSSLCache(
    const std::string& systemctl,
    const std::function<vigil::Status(const std::string&, const std::vector<std::string>&)>& run =
        RunCommand);

// The settings of one run.
struct Options {
  std::string cache_path = kCachePath;
  std::string proxy_user = kProxyUser;
  std::string destinations_path = kDestinationsPath;
  std::string manually_added_path = kManuallyAddedPath;
  int in_fd = 0;
  fsys::Writer* out = &fsys::Stdout();
  bool json = false;
  std::vector<CertData> records;
  std::vector<std::string> remove;
  bool panel_managed = false;

  std::function<vigil::Result<UserIds>(const std::string&)> get_user = [](const std::string& n) {
    return GetUser(n);
  };
  std::function<vigil::Status()> restart = [] { return RestartSSLCache(kSystemctlPath); };
};

// The whole command line after the program name: options, records, the work, and each error
// as one line on the process log. Returns the exit status: 0, 1 after errors, 255 for a wrong
// option (the usage and an "error: " line on standard error); "-h" prints the help.
int Main(const std::vector<std::string>& args, Options opts);

// The work of one run after the options: every error, in order. Refused records are reported
// first and make the run fail; the others are still written.
std::vector<vigil::Error> Run(Options opts);

vigil::Status ProcessSSLCache(const Options& opts);
vigil::Status ProcessDestinations(const Options& opts);
std::vector<vigil::Error> UpdateManuallyAdded(const Options& opts);

}  // namespace sslcache::cli
