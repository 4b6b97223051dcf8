#pragma once

#include <map>
#include <string>
#include <vector>

#include "sslcache/fsys/fsys.h"
#include "sslcache/kelvara-edgeveil-ssl-cache/panel.h"

// Test fixtures for the certificate cache builder: a temporary directory that stands for the
// host's root, certificates made on the spot, fake panel commands and a captured process log.
namespace sslcache::testing {

// A fresh directory below the system's temporary directory, removed with everything in it.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  // The real path of a host path ("/etc/x" below the root).
  std::string Real(const std::string& host_path) const { return path_ + host_path; }
  // Writes a file (parents created); with `mtime_sec` the modification time is set.
  void Write(const std::string& host_path, const std::string& content, int64_t mtime_sec = 0,
             int64_t mtime_nsec = 0) const;
  void Touch(const std::string& host_path, int64_t mtime_sec, int64_t mtime_nsec = 0) const;
  void MkDir(const std::string& host_path) const;
  bool Exists(const std::string& host_path) const;
  std::string Read(const std::string& host_path) const;
  // Names in a host directory, sorted.
  std::vector<std::string> List(const std::string& host_path) const;

 private:
  std::string path_;
};

// A self-signed certificate made for a test.
struct Cert {
  std::string key;   // PEM private key
  std::string cert;  // PEM certificate
};
// With an empty common name the subject has none.
Cert MakeCert(const std::string& common_name);

// Panel commands answered from a table by path; unknown commands fail to start.
class FakeCommands {
 public:
  void Set(const std::string& path, app::CommandOutput out) { outputs_[path] = std::move(out); }
  app::CommandFactory Factory();
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  std::map<std::string, app::CommandOutput> outputs_;
  std::vector<std::string> calls_;
};
app::CommandOutput Succeeds(std::string out);
app::CommandOutput Exits(int code, std::string err);

// Collects the process log (no prefix) while alive; restores standard error afterwards.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  std::string text() const { return w_.text; }
  std::vector<std::string> Lines() const;
  void Clear() { w_.text.clear(); }

 private:
  fsys::StringWriter w_;
};

}  // namespace sslcache::testing
