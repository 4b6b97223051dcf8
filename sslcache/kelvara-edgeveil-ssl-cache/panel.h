#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "sslcache/fsys/fsys.h"

// Hosting panels as the certificate cache builder sees them: how each is detected, where its
// own and its hosted domains' certificates are, and when those last changed.
namespace sslcache::app {

// The files whose contents, in this order, form one domain's cache value.
struct CertPath {
  std::string domain;
  std::vector<std::string> paths;
  friend bool operator==(const CertPath&, const CertPath&) = default;
};

// What a panel command printed and how it ended.
struct CommandOutput {
  std::string out;                    // standard output
  std::string err;                    // standard error
  bool exited = false;                // it ran and ended by itself
  int exit_code = 0;                  // its status when it exited
  std::optional<vigil::Error> error;  // set when it could not run or did not succeed
};
// Runs a program (an absolute path) with arguments and collects its output.
using CommandFactory =
    std::function<CommandOutput(const std::string& path, const std::vector<std::string>& args)>;
// The real runner: every inherited descriptor closed, standard input from /dev/null; with a
// root, the program is taken from below that directory.
CommandFactory RealCommands(std::string root = "");

// What panels use of the host, replaceable in tests.
struct PanelEnv {
  const fsys::FileSystem* fs = nullptr;
  CommandFactory command;
  std::function<std::string()> new_uuid = fsys::NewUuid;
  // Reports an error to the error-reporting service; empty in the command-line mode.
  std::function<void(const vigil::Error&)> capture_error;
};

class Panel {
 public:
  virtual ~Panel() = default;
  // How often the service checks the panel's files.
  virtual std::chrono::seconds GetInterval() const = 0;
  // The panel's own certificate, named by its common name (or a generated name).
  virtual vigil::Result<CertPath> GetPanelCertPath() const = 0;
  // The hosted domains' certificates.
  virtual vigil::Result<std::vector<CertPath>> GetUserCertsPath() const = 0;
  virtual bool IsInstalled() const = 0;
  // The latest modification time of the files whose change means a rebuild; zero when none
  // can be dated.
  virtual vigil::Result<fsys::Time> LastModified() const = 0;
  virtual std::string Name() const = 0;
};

std::unique_ptr<Panel> NewCPanel(const PanelEnv& env);
std::unique_ptr<Panel> NewPlesk(const PanelEnv& env, const std::string& os_id);
std::unique_ptr<Panel> NewDirectAdmin(const PanelEnv& env);
std::unique_ptr<Panel> NewGenericPanel(const PanelEnv& env);

// Probes every panel, each time in full, and returns the first installed one in the order
// cPanel, Plesk, DirectAdmin, generic layout; nullptr when there is none.
std::unique_ptr<Panel> GetPanel(const PanelEnv& env, const std::string& os_id);

// The operating system's identity from "/etc/os-release" ("/etc/system-release" as fallback).
std::map<std::string, std::string> ReadOsRelease(const fsys::FileSystem& fs);

// The value of `key=` on the first matching line of a "key=value" file (lines trimmed, the
// value not); an error when the file cannot be read or no line matches.
vigil::Result<std::string> ReadBuildOption(const fsys::FileSystem& fs, const std::string& path,
                                           const std::string& key);

// Modification times: of one path (following symbolic links), and the latest of several that
// can be read (the zero time when none can).
vigil::Result<fsys::Time> GetMTime(const fsys::FileSystem& fs, const std::string& path);
fsys::Time MaxModified(const fsys::FileSystem& fs, const std::vector<std::string>& paths);

// The subject common name of the first "CERTIFICATE" PEM block ("error: No PEM data found"
// when there is none); may be empty.
vigil::Result<std::string> CertCommonName(std::string_view pem);
vigil::Result<std::string> GetCertCommonName(const fsys::FileSystem& fs, const std::string& path);

// The line-oriented reader of web-server configuration files with virtual-host blocks.
struct VhostPatterns;
const VhostPatterns& PleskNginxPatterns();
const VhostPatterns& PleskApachePatterns();
const VhostPatterns& DirectAdminApachePatterns();
const VhostPatterns& OpenLiteSpeedPatterns();
// The complete records (domain and at least one path) of every block in the text; a line of
// 65536 bytes or more is an error and gives no records.
vigil::Result<std::vector<CertPath>> ParseUserConfig(const VhostPatterns& patterns,
                                                     std::string_view text);

}  // namespace sslcache::app
