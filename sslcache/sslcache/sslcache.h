#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "sslcache/fsys/fsys.h"

// The certificate cache that the fronting proxy reads ("domain;;value" lines), the file of
// certificates an operator added by hand, and the domain check that guards every entry.
namespace sslcache {

inline constexpr const char* kCachePath = "/var/cache/kelvara-edgeveil/ssl.cache";
inline constexpr const char* kManuallyAddedPath =
    "/var/lib/kelvara-edgeveil-ssl-cache/manually_added";

// The most one PEM text may hold: a key, a certificate, a chain, or one certificate file of a
// panel. A 16384-bit RSA key is about 13 KB and a certificate with a hundred names about 8 KB.
inline constexpr size_t kMaxPemTextBytes = 256 << 10;
// Cache lines of this many bytes or more (line feed not counted) are neither written nor read: a
// domain and the escaped texts of a key, a certificate and a long chain stay far below it.
inline constexpr size_t kMaxCacheLineBytes = 1 << 20;
// Bounds on whole files, which hold one entry per domain.
inline constexpr size_t kMaxCacheFileBytes = size_t{1} << 30;
inline constexpr size_t kMaxManuallyAddedBytes = 256 << 20;

// Whether a name may be a cache entry: 1 to 253 bytes, no CR, LF, NUL or ";;", an optional
// leading "*." and no other "*", no empty label and no label "xn--", and a valid UTS #46 lookup
// conversion (STD3 rules, hyphen, CONTEXTJ and bidi checks, no DNS length check). Letter case
// is kept by the callers; the conversion serves only this test.
bool ValidDomain(std::string_view name);

// Appends the escaped form of a text, without quotes: Go's strconv.Quote rules, with every
// non-ASCII character escaped when `ascii_only` (hand-added certificates and command-line
// records) or kept when printable (files read from a panel).
void AppendEscaped(std::string& out, std::string_view text, bool ascii_only);
// The separator between the escaped texts of one value: a backslash and the letter n.
inline constexpr std::string_view kValueSeparator = "\\n";

// One record given to the command line (a member of the JSON array of "-a").
struct CertData {
  std::string domain{};
  std::string key{};
  std::string certificate{};
  std::string chain{};
  std::string ip{};
};

// The cache value of a record: its escaped key, certificate and (when not empty) chain. Refused,
// with the reason, when the domain is invalid ("invalid domain \"x\""), key or certificate is
// missing, a text is not PEM of its kind (a private key; certificates), or the line would be one
// that the cache reader cannot read back (";;" in a text, too long).
vigil::Result<std::string> RecordValue(const CertData& r);

// Content that can be saved as a whole file.
class DataWriter {
 public:
  virtual ~DataWriter() = default;
  virtual vigil::Status WriteData(fsys::Writer& w) const = 0;
};

struct ManuallyAddedCertData {
  std::string key;
  std::string certificate;
  std::string chain;
};

// The certificates an operator added by hand, by domain.
class ManuallyAddedCerts {
 public:
  // Records with a valid domain and both a key and a certificate replace or add entries; the
  // others are logged and skipped.
  void Add(const std::vector<CertData>& records);
  void Remove(std::string_view domain) { certs_.erase(std::string(domain)); }
  // One JSON object on one line, member names sorted, then a line feed.
  std::string Serialize() const;
  vigil::Status WriteTo(fsys::Writer& w) const { return w.Write(Serialize()); }

  bool empty() const { return certs_.empty(); }
  const std::map<std::string, ManuallyAddedCertData>& certs() const { return certs_; }
  std::map<std::string, ManuallyAddedCertData>& certs() { return certs_; }

 private:
  std::map<std::string, ManuallyAddedCertData> certs_;
};

// Decodes the hand-added file's JSON object; a failure is
// "error while decoding manually added file: <reason>".
vigil::Result<ManuallyAddedCerts> DecodeManuallyAdded(std::string_view text);
// Reads the hand-added file: a missing file is an empty set; an unreadable or undecodable one is
// an error, never an empty set, so that no edit can overwrite what it could not read.
vigil::Result<ManuallyAddedCerts> ReadManuallyAdded(const std::string& path);

// The cache: domain to escaped value.
class SSLCache : public DataWriter {
 public:
  SSLCache() = default;
  // Entries as read back from a cache file, taken as they are.
  explicit SSLCache(std::map<std::string, std::string> entries) : entries_(std::move(entries)) {}

  // Inserts or replaces the entry when the domain is valid and the line can be read back (no
  // ";;" in the value, shorter than kMaxCacheLineBytes); logs and skips it otherwise.
  void Add(std::string domain, std::string value);
  // Command-line records: valid and complete ones become entries, the others are logged.
  void AddCerts(const std::vector<CertData>& records);
  void Remove(std::string_view domain) { entries_.erase(std::string(domain)); }
  // Lays the hand-added certificates over the entries; incomplete ones are logged and skipped.
  void ApplyManuallyAdded(const ManuallyAddedCerts& set);
  // ReadManuallyAdded then ApplyManuallyAdded; a file that cannot be read or decoded is reported
  // on `report` and leaves the entries as they are.
  void LoadManuallyAdded(const std::string& path, fsys::Writer& report);

  // One "domain;;value\n" line per entry, one write per line; the first failure is returned.
  vigil::Status WriteData(fsys::Writer& w) const override;
  // The domains sorted by bytes: one per line, or one JSON array and a line feed.
  void WriteDomains(fsys::Writer& w, bool as_json) const;

  size_t size() const { return entries_.size(); }
  const std::map<std::string, std::string>& entries() const { return entries_; }
  // A line that ParseCache passed over for the wrong number of fields. An edit that rewrote the
  // file would lose it, unless it is blank.
  struct SkippedLine {
    size_t number;
    bool blank;
    friend bool operator==(const SkippedLine&, const SkippedLine&) = default;
  };
  const std::vector<SkippedLine>& skipped_lines() const { return skipped_lines_; }

 private:
  std::map<std::string, std::string> entries_;
  std::vector<SkippedLine> skipped_lines_;

  friend vigil::Result<SSLCache> ParseCache(std::string_view text);
};

// Reads cache lines; lines with the wrong number of fields are passed over and noted in
// skipped_lines(). A line of kMaxCacheLineBytes or more ends the reading with an error.
vigil::Result<SSLCache> ParseCache(std::string_view text);
// A missing file is an empty cache; anything but a regular file is an error.
vigil::Result<SSLCache> Load(const std::string& path);

}  // namespace sslcache
