// Small readers shared by the panels: modification times, certificate names, build options and
// the operating system's identity.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "pkg/base/lines.h"
#include "pkg/base/text.h"
#include "pkg/regex/regex.h"
#include "sslcache/kelvara-edgeveil-ssl-cache/panel.h"
#include "sslcache/sslcache/sslcache.h"

namespace sslcache::app {

using vigil::Error;
using vigil::Result;

Result<fsys::Time> GetMTime(const fsys::FileSystem& fs, const std::string& path) {
  auto info = fs.Stat(path);
  if (!info) return std::unexpected(info.error());
  return info->mtime;
}

// Paths that cannot be dated are skipped without a report: a missing file beside files dated 100
// and 250 still gives 250.
fsys::Time MaxModified(const fsys::FileSystem& fs, const std::vector<std::string>& paths) {
  fsys::Time best;
  for (const auto& p : paths) {
    auto t = GetMTime(fs, p);
    if (t && *t > best) best = *t;
  }
  return best;
}

// Walks the PEM blocks in order and passes over other types, so a private key placed before the
// certificate costs one extra round of the loop.
Result<std::string> CertCommonName(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return vigil::Fail("error: No PEM data found");
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    // End of input and a damaged block both end the scan here. The error queue is cleared so that
    // a later ERR_get_error does not pick up this entry.
    if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
      ERR_clear_error();
      return vigil::Fail("error: No PEM data found");
    }
    bool is_cert = std::string_view(name) == "CERTIFICATE";
    // Holds the result until the three buffers below are freed, for the success and the failure
    // case alike.
    std::optional<Result<std::string>> out;
    if (is_cert) {
      // d2i_X509 advances the pointer it is given, so it gets a copy and der keeps the address
      // that must be freed.
      const unsigned char* p = der;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert == nullptr) {
        unsigned long code = ERR_get_error();
        ERR_clear_error();
        out = vigil::Failf("x509: {}",
                           code != 0 ? ERR_reason_error_string(code) : "malformed certificate");
      } else {
        // The last common name counts, as Go's certificate parser fills it.
        std::string cn;
        X509_NAME* subject = X509_get_subject_name(cert);
        // The search starts after index -1 and resumes after each hit until it returns a negative
        // index. A subject with CN=a and then CN=b yields "b"; one without a common name yields an
        // empty string, which still counts as success.
        for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
          ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
          unsigned char* utf8 = nullptr;
          int n = ASN1_STRING_to_UTF8(&utf8, s);
          // A negative length means the conversion failed; the name found earlier is then kept.
          if (n >= 0) cn.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
          OPENSSL_free(utf8);
        }
        X509_free(cert);
        out = cn;
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    if (out) return *out;
  }
}

Result<std::string> GetCertCommonName(const fsys::FileSystem& fs, const std::string& path) {
  auto data = fs.ReadFile(path, kMaxPemTextBytes);
  if (!data) return std::unexpected(data.error());
  return CertCommonName(*data);
}

Result<std::string> ReadBuildOption(const fsys::FileSystem& fs, const std::string& path,
                                    const std::string& key) {
  auto text = fs.ReadFile(path);
  if (!text) return std::unexpected(text.error());
  std::optional<std::string> value;
  std::string prefix = key + "=";
  auto st = vigil::base::ScanLines(*text, [&](std::string_view line) {
    line = vigil::base::TrimSpace(line);
    if (!line.starts_with(prefix)) return true;
    // Cuts at the first equals sign, so for key "opts" the line "opts=a=b" gives "a=b". A line
    // "opts = a" does not match, since the prefix needs the sign right after the key.
    value = std::string(line.substr(line.find('=') + 1));
    return false;
  });
  // Checked before the scan status, so a value that was found wins over a scan error.
  if (value) return *value;
  if (!st) return std::unexpected(st.error());
  return vigil::Failf("option {} not found in {}", key, path);
}

std::map<std::string, std::string> ReadOsRelease(const fsys::FileSystem& fs) {
  std::map<std::string, std::string> out;
  auto text = fs.ReadFile("/etc/os-release");
  if (text) {
    (void)vigil::base::ScanLines(*text, [&](std::string_view line) {
      line = vigil::base::TrimSpace(line);
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) return true;
      std::string_view value = line.substr(eq + 1);
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      // A repeated key keeps its last value; ID="debian" is stored as debian under ID.
      out[std::string(line.substr(0, eq))] = std::string(value);
      return true;
    });
    return out;
  }
  // Reached only when os-release could not be read; a readable file without an ID does not lead
  // here.
  auto release = fs.ReadFile("/etc/system-release");
  if (!release) return out;
  static const auto re = vigil::regex::Regex::MustCompile(R"(^\s*(\S+).*\srelease)");
  std::vector<std::optional<std::string_view>> groups;
  // Group 1 is the first word of a line that has "release" after white space: "CentOS Linux
  // release 7.9" gives the ID "centos".
  if (re->FindSubmatch(*release, groups) && groups[1]) {
    out["ID"] = vigil::base::ToLower(*groups[1]);
  }
  return out;
}

}  // namespace sslcache::app
