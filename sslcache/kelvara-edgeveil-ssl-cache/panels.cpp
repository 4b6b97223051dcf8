// cPanel, Plesk, DirectAdmin and the generic layout: detection and certificate discovery.

#include <nlohmann/json.hpp>

#include "pkg/base/lines.h"
#include "pkg/base/text.h"
#include "pkg/regex/regex.h"
#include "sslcache/kelvara-edgeveil-ssl-cache/panel.h"
#include "sslcache/level/level.h"
#include "sslcache/sslcache/gojson.h"

namespace sslcache::app {

using vigil::Error;
using vigil::Result;
using vigil::base::GoQuote;

namespace {

using namespace std::chrono_literals;

// The panel's own certificate is named by its common name, or by a name drawn anew on every
// call when it has none.
std::string PanelCertName(const PanelEnv& env, std::string_view prefix, const std::string& path) {
  // Never fails: a read or parse error is logged, and both that case and a certificate with an
  // empty common name end in the generated name.
  std::string name;
  if (auto cn = GetCertCommonName(*env.fs, path)) {
    name = *cn;
  } else {
    level::Errorf("failed to get panel's certificate common name: {}", cn.error());
  }
  if (name.empty()) {
    name = fmt::format("{}-{}", prefix, env.new_uuid());
    level::Infof("using {} as panel's common name", name);
  }
  return name;
}

// The records of every configuration file in order; a file that cannot be read or parsed is
// logged and passed over.
std::vector<CertPath> ParseFiles(const PanelEnv& env, const VhostPatterns& patterns,
                                 const std::vector<std::string>& files) {
  // Records keep the order of the files and, within a file, the order the parser gave them. If
  // every file fails the result is an empty vector, so callers can't tell that apart from having
  // no records except through the log.
  std::vector<CertPath> out;
  for (const auto& f : files) {
    auto text = env.fs->ReadFile(f);
    if (!text) {
      level::Errorf("failed to read file {}: {}", f, text.error());
      continue;
    }
    // A parse error drops all records of that file, including those from blocks that came before
    // the bad line.
    auto records = ParseUserConfig(patterns, *text);
    if (!records) {
      level::Errorf("failed to parse file {}: {}", f, records.error());
      continue;
    }
    for (auto& r : *records) out.push_back(std::move(r));
  }
  return out;
}

// Adds the panel's own certificate files to a list of paths whose modification times matter. If
// the panel certificate can't be found, the list comes back unchanged, so LastModified still works
// from the remaining paths. The lookup goes through PanelCertName, so it may also log and draw a
// name that is then discarded.
std::vector<std::string> WithPanelCert(std::vector<std::string> paths, const Panel& panel) {
  if (auto cert = panel.GetPanelCertPath()) {
    paths.insert(paths.end(), cert->paths.begin(), cert->paths.end());
  }
  return paths;
}

// ---- cPanel ----

constexpr const char* kCPanelBinary = "/usr/local/cpanel/cpanel";
constexpr const char* kCPanelCertDir = "/var/cpanel/ssl/cpanel";
// The first star stands for a directory per user, the second for a domain, as in
// userdata/bob/a.test_SSL.cache.
constexpr const char* kCPanelUserData = "/var/cpanel/userdata/*/*_SSL.cache";

// A cPanel user file's "ssl" member: a JSON number, or a string holding a decimal integer.
Result<int64_t> DecodeSslFlag(const gojson::Json& v) {
  if (v.is_number_integer()) {
    // A value above INT64_MAX, such as 9223372036854775808, is stored as unsigned and would turn
    // negative in the int64_t read below, so it is refused first.
    if (v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX) {
      return vigil::Failf("strconv.Atoi: parsing {}: value out of range", GoQuote(v.dump()));
    }
    return v.get<int64_t>();
  }
  // Anything that isn't an integer goes through its text: "1" in quotes gives 1, while true and
  // null become the words "true" and "null" and fail to parse.
  std::string text = v.is_string() ? v.get<std::string>() : v.dump();
  auto n = vigil::base::ParseInt(text, 10, 64);
  if (!n) return vigil::Failf("strconv.Atoi: parsing {}: invalid syntax", GoQuote(text));
  return *n;
}

// Probes the version once, in the constructor, and picks between two certificate layouts by it.
// The files are read afresh on each call, so changes on disk show up without building a new
// object.
class CPanel : public Panel {
 public:
  CPanel(const PanelEnv& env) : env_(env) {
    CommandOutput out = env.command(kCPanelBinary, {"-V"});
    // A command that fails is taken as cPanel being absent, so nothing is logged.
    if (out.error) return;
    // Takes the first run of digits and dots in the output: "110.0 (build 5)" gives "110.0". The
    // run may start with a dot, which the digit count below has to cope with.
    static const auto re = vigil::regex::Regex::MustCompile(R"((?m)(?P<version>[0-9.]+))");
    std::vector<std::optional<std::string_view>> groups;
    if (!re->FindSubmatch(out.out, groups) || !groups[1]) {
      level::Errorf("Unable to parse cPanel version from stdout {}.", GoQuote(out.out));
      return;
    }
    std::string_view match = *groups[1];
    // Just the major number counts. "110.0" stops at the dot after three digits and gives 110;
    // ".5" gives no digits, so ParseInt gets an empty text and fails.
    size_t digits = 0;
    while (digits < match.size() && match[digits] >= '0' && match[digits] <= '9') ++digits;
    auto n = vigil::base::ParseInt(match.substr(0, digits), 10, 64);
    if (!n) {
      std::string why = n.error().text();
      // The 16 characters replaced are exactly "strconv.ParseInt"; the rest of the message stays
      // as it was.
      if (why.starts_with("strconv.ParseInt")) why.replace(0, 16, "strconv.Atoi");
      Error err = Error::WrapText(
          fmt::format("unable to parse version from {}: {}", GoQuote(match), why), n.error());
      // The callback is optional, so it is tested before use. Output with no version at all,
      // handled above, is logged but not passed to it.
      if (env.capture_error) env.capture_error(err);
      level::Error(err.text());
      return;
    }
    // Both fields are set last, after all early returns, so installed_ being true means version_
    // holds a parsed number.
    version_ = *n;
    installed_ = true;
  }

  std::chrono::seconds GetInterval() const override { return 30s; }
  bool IsInstalled() const override { return installed_; }
  std::string Name() const override { return "cPanel"; }
  // 66 still counts as old and 67 is the first new version. This decides both where user
  // certificates are looked for and which index LastModified watches.
  bool IsOld() const { return version_ <= 66; }
  int64_t version() const { return version_; }

  // Picks the most recently modified file in the panel's certificate directory and reports it as
  // the single path.
  Result<CertPath> GetPanelCertPath() const override {
    auto names = env_.fs->ReadDir(kCPanelCertDir);
    if (!names) return std::unexpected(names.error());
    std::optional<std::string> best;
    fsys::Time best_time;
    for (const auto& n : *names) {
      // The test is on the last three letters without a dot, so "xpem" qualifies and
      // "cpanel.pem.bak" does not.
      if (!n.ends_with("pem")) continue;
      std::string path = fmt::format("{}/{}", kCPanelCertDir, n);
      auto t = GetMTime(*env_.fs, path);
      if (!t) continue;
      // Strictly newer, so on equal times the file listed first is kept.
      if (!best || *t > best_time) {
        best = path;
        best_time = *t;
      }
    }
    if (!best) return vigil::Fail("no panel's certificates were found");
    return CertPath{PanelCertName(env_, "cpanel", *best), {*best}};
  }

  Result<std::vector<CertPath>> GetUserCertsPath() const override {
    auto files = env_.fs->Glob(kCPanelUserData);
    if (!files) return std::unexpected(files.error());
    std::vector<CertPath> out;
    for (const auto& f : *files) {
      auto text = env_.fs->ReadFile(f);
      if (!text) {
        level::Errorf("failed to read file {}: {}", f, text.error());
        continue;
      }
      auto user = DecodeUserFile(*text);
      if (!user) {
        level::Errorf("failed to unmarshal file {}: {}", f, user.error());
        continue;
      }
      // Switched-off or nameless entries are skipped silently; an absent "ssl" member leaves 0 and
      // ends here too.
      if (user->ssl != 1 || user->servername.empty()) continue;
      if (!IsOld()) {
        // Newer versions have one combined file per domain, so the path is built from the server
        // name. The key and certificate members of the user file are not consulted, and the path
        // isn't checked on disk.
        out.push_back(
            CertPath{user->servername,
                     {fmt::format("/var/cpanel/ssl/apache_tls/{}/combined", user->servername)}});
        continue;
      }
      // Older versions name the files themselves. Key and certificate are both required; the CA
      // file is optional and goes last, so the order is key, certificate, CA.
      if (user->key_file.empty() || user->cert_file.empty()) continue;
      CertPath c{user->servername, {user->key_file, user->cert_file}};
      if (!user->ca_file.empty()) c.paths.push_back(user->ca_file);
      out.push_back(std::move(c));
    }
    return out;
  }

  // Watches one index file for all users instead of the separate user files, plus the panel's own
  // certificate. The choice of index must stay in step with the layout used in GetUserCertsPath.
  Result<fsys::Time> LastModified() const override {
    std::string index = IsOld() ? "/var/cpanel/ssl/installed/ssl.db.cache"
                                : "/var/cpanel/ssl/apache_tls/.index.sqlite";
    return MaxModified(*env_.fs, WithPanelCert({index}, *this));
  }

 private:
  // The defaults matter: a member missing from the JSON leaves an empty string or 0, which
  // GetUserCertsPath then filters out.
  struct UserFile {
    std::string servername, key_file, cert_file, ca_file;
    int64_t ssl = 0;
  };

  static Result<UserFile> DecodeUserFile(std::string_view text) {
    auto doc = gojson::ParseWhole(text);
    if (!doc) return std::unexpected(doc.error());
    UserFile u;
    // A document that is just null decodes to the defaults, so it is skipped without an error in
    // the log.
    if (doc->is_null()) return u;
    if (!doc->is_object()) {
      return vigil::Failf("json: cannot unmarshal {} into Go value of type main.userData",
                          gojson::TypeName(*doc));
    }
    auto st =
        gojson::DecodeStrings(*doc, "userData",
                              {{"servername", &u.servername},
                               {"sslcertificatekeyfile", &u.key_file},
                               {"sslcertificatefile", &u.cert_file},
                               {"sslcacertificatefile", &u.ca_file}},
                              [&](std::string_view name, const gojson::Json& v) -> vigil::Status {
                                // The flag's name is matched without regard to case, and other
                                // members are accepted and ignored here. A bad flag fails the
                                // whole file.
                                if (!vigil::base::AsciiEqualFold(name, "ssl")) return {};
                                auto n = DecodeSslFlag(v);
                                if (!n) return std::unexpected(n.error());
                                u.ssl = *n;
                                return {};
                              });
    if (!st) return std::unexpected(st.error());
    return u;
  }

  // Held by reference and not owned, so the environment must outlive the panel.
  const PanelEnv& env_;
  int64_t version_ = 0;
  bool installed_ = false;
};

// ---- Plesk ----

struct PleskEnvDescription {
  // One configuration file, read after those found in the directories below.
  std::string server_conf;
  std::vector<std::string> vhosts_path;
  // Not owned, and set only once a layout has been chosen.
  const VhostPatterns* patterns;
};

// Asks Plesk whether nginx is in use and from that, or else from the operating system, settles on
// one configuration layout. env_name_ and desc_ are filled together, and an empty env_name_ means
// not installed, so check IsInstalled before asking for user certificates.
class Plesk : public Panel {
 public:
  Plesk(const PanelEnv& env, const std::string& os_id) : env_(env) {
    CommandOutput out = env.command("/usr/sbin/plesk", {"sbin", "nginxmng", "-s"});
    bool nginx_used = false;
    if (out.error) {
      // A failure still proves Plesk is there if the command ran, exited with a non-zero code and
      // wrote "not installed" to its error output; nginx is then taken as unused. The match is
      // case-sensitive, so "Not Installed" doesn't count.
      if (!out.exited || out.exit_code == 0 || out.err.find("not installed") == std::string::npos) {
        return;
      }
    } else {
      // Blanks and case are ignored: "  Enabled\n" becomes "enabled".
      nginx_used = vigil::base::ToLower(vigil::base::TrimSpace(out.out)) == "enabled";
    }
    std::string id = vigil::base::ToLower(os_id);
    // nginx takes precedence over the operating system, so os_id matters just for the Apache
    // layouts.
    if (nginx_used) {
      env_name_ = "nginx";
      desc_ = {"/etc/nginx/plesk.conf.d/server.conf",
               {"/etc/nginx/plesk.conf.d/vhosts", "/etc/nginx/plesk.conf.d/ip_default"},
               &PleskNginxPatterns()};
    } else if (id == "debian" || id == "ubuntu") {
      env_name_ = "apache_debian";
      desc_ = {"/etc/apache2/plesk.conf.d/server.conf",
               {"/etc/apache2/plesk.conf.d/vhosts", "/etc/apache2/plesk.conf.d/ip_default"},
               &PleskApachePatterns()};
    } else {
      // The fallback for any other id, including an empty one.
      env_name_ = "apache_centos";
      desc_ = {"/etc/httpd/conf/plesk.conf.d/server.conf",
               {"/etc/httpd/conf/plesk.conf.d/vhosts", "/etc/httpd/conf/plesk.conf.d/ip_default"},
               &PleskApachePatterns()};
    }
  }

  std::chrono::seconds GetInterval() const override { return 30s; }
  bool IsInstalled() const override { return !env_name_.empty(); }
  std::string Name() const override {
    if (env_name_.empty()) return "no Plesk";
    if (env_name_ == "nginx") return "Plesk (nginx)";
    if (env_name_ == "apache_debian") return "Plesk (apache on debian/ubuntu)";
    return "Plesk (apache on centos/zq)";
  }

  Result<CertPath> GetPanelCertPath() const override {
    const std::string path = "/usr/local/psa/admin/conf/httpsd.pem";
    // Checked first so that a missing file is an error. Without it PanelCertName would invent a
    // name for a path that doesn't exist.
    if (auto info = env_.fs->Stat(path); !info) return std::unexpected(info.error());
    return CertPath{PanelCertName(env_, "plesk", path), {path}};
  }

  Result<std::vector<CertPath>> GetUserCertsPath() const override {
    std::vector<std::string> files;
    for (const auto& dir : desc_.vhosts_path) {
      auto matches = env_.fs->Glob(dir + "/*.conf");
      // A failed listing fails the whole call, whereas a single unreadable file is passed over in
      // ParseFiles.
      if (!matches) return std::unexpected(matches.error());
      files.insert(files.end(), matches->begin(), matches->end());
    }
    // Comes last, so its records follow those of the virtual hosts. It is added without a check;
    // if it is missing, ParseFiles logs that.
    files.push_back(desc_.server_conf);
    return ParseFiles(env_, *desc_.patterns, files);
  }

  Result<fsys::Time> LastModified() const override {
    // Uses the times of the directories themselves, not of the files in them.
    return MaxModified(*env_.fs, WithPanelCert(desc_.vhosts_path, *this));
  }

 private:
  const PanelEnv& env_;
  std::string env_name_;
  PleskEnvDescription desc_;
};

// ---- DirectAdmin ----

class DirectAdmin : public Panel {
 public:
  explicit DirectAdmin(const PanelEnv& env) : env_(env) {
    auto value =
        ReadBuildOption(*env.fs, "/usr/local/directadmin/custombuild/options.conf", "webserver");
    if (!value) return;
    // Three server choices share the Apache-style httpd.conf. The comparison is exact, and a value
    // matching neither branch, such as "nginx", leaves env_name_ empty and the panel not
    // installed.
    if (*value == "apache" || *value == "litespeed" || *value == "nginx_apache") {
      env_name_ = "apache";
      user_conf_glob_ = "/usr/local/directadmin/data/users/*/httpd.conf";
      patterns_ = &DirectAdminApachePatterns();
    } else if (*value == "openlitespeed") {
      env_name_ = "openlitespeed";
      user_conf_glob_ = "/usr/local/directadmin/data/users/*/openlitespeed.conf";
      patterns_ = &OpenLiteSpeedPatterns();
    }
  }

  std::chrono::seconds GetInterval() const override { return 60s; }
  bool IsInstalled() const override { return !env_name_.empty(); }
  std::string Name() const override {
    return env_name_.empty() ? "no DirectAdmin" : fmt::format("DirectAdmin ({})", env_name_);
  }

  // Scans the main configuration line by line. Each line is tried against the patterns in turn and
  // feeds at most one value; a path given twice keeps its last value.
  Result<CertPath> GetPanelCertPath() const override {
    auto text = env_.fs->ReadFile("/usr/local/directadmin/conf/directadmin.conf");
    if (!text) return std::unexpected(text.error());
    static const auto ssl_re = vigil::regex::Regex::MustCompile(R"((?im)ssl\s*=\s*(?P<ssl>1|0))");
    static const auto cert_re =
        vigil::regex::Regex::MustCompile(R"((?im)cacert\s*=\s*(?P<path>\S+))");
    static const auto key_re =
        vigil::regex::Regex::MustCompile(R"((?im)cakey\s*=\s*(?P<path>\S+))");
    static const auto root_re =
        vigil::regex::Regex::MustCompile(R"((?im)carootcert\s*=\s*(?P<path>\S+))");
    bool ssl = false;
    std::string cert, key, root;
    std::vector<std::optional<std::string_view>> g;
    (void)vigil::base::ScanLines(*text, [&](std::string_view line) {
      if (line.starts_with("#")) return true;
      if (ssl_re->FindSubmatch(line, g, 1)) {
        // One line with 1 is enough: "ssl=1" followed by "ssl=0" still leaves ssl true.
        if (g[1] && *g[1] == "1") ssl = true;
      } else if (cert_re->FindSubmatch(line, g, 1)) {
        cert = *g[1];
      } else if (key_re->FindSubmatch(line, g, 1)) {
        key = *g[1];
      } else if (root_re->FindSubmatch(line, g, 1)) {
        root = *g[1];
      }
      return true;
    });
    if (!ssl || key.empty() || cert.empty()) return vigil::Fail("not enough data");
    // The order is key, certificate, root. The root is optional, and its place is kept as an empty
    // string when it isn't configured.
    return CertPath{PanelCertName(env_, "directadmin", cert), {key, cert, root}};
  }

  Result<std::vector<CertPath>> GetUserCertsPath() const override {
    auto files = env_.fs->Glob(user_conf_glob_);
    if (!files) {
      return vigil::Failf("failed to list {} files: {}", user_conf_glob_, files.error());
    }
    // patterns_ is null until a supported server is recognised, so this needs an installed panel.
    return ParseFiles(env_, *patterns_, *files);
  }

  Result<fsys::Time> LastModified() const override {
    auto files = env_.fs->Glob(user_conf_glob_);
    if (!files) return std::unexpected(files.error());
    // Here the configuration files themselves are watched, so an edit to one of them moves the
    // result.
    return MaxModified(*env_.fs, WithPanelCert(std::move(*files), *this));
  }

 private:
  const PanelEnv& env_;
  std::string env_name_;
  std::string user_conf_glob_;
  const VhostPatterns* patterns_ = nullptr;
};

// ---- generic layout ----

class GenericPanel : public Panel {
 public:
  explicit GenericPanel(const PanelEnv& env) {
    auto info = env.fs->Stat("/etc/sysconfig/kelvara/integration.conf");
    // A directory at this path does not count. The environment isn't kept, since nothing is looked
    // up later.
    installed_ = info && !info->is_dir;
  }
  std::chrono::seconds GetInterval() const override { return 30s; }
  bool IsInstalled() const override { return installed_; }
  std::string Name() const override { return "Generic"; }
  Result<CertPath> GetPanelCertPath() const override { return CertPath{}; }
  Result<std::vector<CertPath>> GetUserCertsPath() const override {
    return std::vector<CertPath>{};
  }
  // The zero time, which is also what the other panels give when none of their watched files
  // exist.
  Result<fsys::Time> LastModified() const override { return fsys::Time{}; }

 private:
  bool installed_ = false;
};

}  // namespace

// The factories return an object even when the panel is absent; callers must ask IsInstalled.
std::unique_ptr<Panel> NewCPanel(const PanelEnv& env) { return std::make_unique<CPanel>(env); }
std::unique_ptr<Panel> NewPlesk(const PanelEnv& env, const std::string& os_id) {
  return std::make_unique<Plesk>(env, os_id);
}
std::unique_ptr<Panel> NewDirectAdmin(const PanelEnv& env) {
  return std::make_unique<DirectAdmin>(env);
}
std::unique_ptr<Panel> NewGenericPanel(const PanelEnv& env) {
  return std::make_unique<GenericPanel>(env);
}

// Returns the first installed panel in array order, so cPanel wins over the generic layout when
// both are present, or null if there is none. The array is built before the loop, so all the
// constructors run their probes even if the first one succeeds.
std::unique_ptr<Panel> GetPanel(const PanelEnv& env, const std::string& os_id) {
  std::unique_ptr<Panel> panels[] = {NewCPanel(env), NewPlesk(env, os_id), NewDirectAdmin(env),
                                     NewGenericPanel(env)};
  for (auto& p : panels) {
    // p is a reference to an array element, so the move must be written out; a unique_ptr can't be
    // copied.
    if (p->IsInstalled()) return std::move(p);
  }
  return nullptr;
}

}  // namespace sslcache::app
