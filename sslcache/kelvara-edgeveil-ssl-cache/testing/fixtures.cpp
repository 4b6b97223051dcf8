#include "sslcache/kelvara-edgeveil-ssl-cache/testing/fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sslcache/level/level.h"

namespace sslcache::testing {

namespace fs = std::filesystem;

TempRoot::TempRoot() {
  // mkdtemp replaces the six X characters in place, so it needs this writable string, which then
  // holds the real path.
  std::string tmpl = (fs::temp_directory_path() / "sslcache-XXXXXX").string();
  char* dir = ::mkdtemp(tmpl.data());
  if (dir == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = tmpl;
}

TempRoot::~TempRoot() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void TempRoot::Write(const std::string& host_path, const std::string& content, int64_t mtime_sec,
                     int64_t mtime_nsec) const {
  fs::path p = Real(host_path);
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the content is on file before
  // Touch; a later flush would move the modification time again.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  // Zero seconds keeps the time of the write, and the nanoseconds are then ignored.
  if (mtime_sec != 0) Touch(host_path, mtime_sec, mtime_nsec);
}

void TempRoot::Touch(const std::string& host_path, int64_t mtime_sec, int64_t mtime_nsec) const {
  timespec times[2] = {{mtime_sec, mtime_nsec}, {mtime_sec, mtime_nsec}};
  if (::utimensat(AT_FDCWD, Real(host_path).c_str(), times, 0) != 0) {
    ADD_FAILURE() << "utimensat " << host_path;
  }
}

void TempRoot::MkDir(const std::string& host_path) const {
  fs::create_directories(Real(host_path));
}

bool TempRoot::Exists(const std::string& host_path) const {
  // Links are not followed, so a dangling symbolic link still exists here.
  return fs::exists(fs::symlink_status(Real(host_path)));
}

std::string TempRoot::Read(const std::string& host_path) const {
  std::ifstream in(Real(host_path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> TempRoot::List(const std::string& host_path) const {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a missing directory yields an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator(Real(host_path), ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

Cert MakeCert(const std::string& common_name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
  if (!common_name.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
  }
  // Issuer equals subject, which makes the certificate self-signed. The name is copied, so its
  // entries must be complete by now, and signing comes last because the signature covers all of
  // these fields.
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());

  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The data pointer belongs to the BIO, so the bytes are copied before it is freed.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  Cert c;
  c.key =
      pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  c.cert = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

app::CommandFactory FakeCommands::Factory() {
  // The callable keeps a pointer to this object, which must outlive it. Calls are recorded before
  // the lookup, so unknown commands appear too: path "/bin/x" with "a" and "b" becomes "/bin/x a
  // b".
  return [this](const std::string& path, const std::vector<std::string>& args) {
    std::string call = path;
    for (const auto& a : args) call += " " + a;
    calls_.push_back(call);
    auto it = outputs_.find(path);
    if (it != outputs_.end()) return it->second;
    app::CommandOutput out;
    out.error = vigil::Error::Path("fork/exec", path, ENOENT);
    return out;
  };
}

app::CommandOutput Succeeds(std::string out) {
  app::CommandOutput r;
  r.out = std::move(out);
  r.exited = true;
  return r;
}

app::CommandOutput Exits(int code, std::string err) {
  app::CommandOutput r;
  r.err = std::move(err);
  r.exited = true;
  r.exit_code = code;
  r.error = vigil::Error(fmt::format("exit status {}", code));
  return r;
}

CapturedLog::CapturedLog() {
  level::SetOutput(&w_);
  level::SetPrefix(false);
}

CapturedLog::~CapturedLog() {
  // The log holds a pointer to w_, which must be dropped before that member is destroyed.
  level::SetOutput(nullptr);
  level::SetPrefix(true);
  level::SetLevel(level::kInfo);
}

std::vector<std::string> CapturedLog::Lines() const {
  std::vector<std::string> out;
  std::string_view t = w_.text;
  // "a\n\nb\n" gives "a", "" and "b": a final line feed adds no empty line, and an unfinished last
  // line is kept.
  while (!t.empty()) {
    size_t nl = t.find('\n');
    out.emplace_back(t.substr(0, nl));
    if (nl == std::string_view::npos) break;
    t.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace sslcache::testing
