/*
 * Builds the daemon's settings from an INI file, a YAML agent configuration and a key file, and
 * copies them into the structs its services take. LoadConfig drives this: it parses the INI text,
 * reads settings through Section, then uses paths just read to open the other two files. A missing
 * INI file, or a missing or empty YAML file, leaves defaults in place, whereas a malformed one
 * fails the load. Section notes each key it is asked for, so unknown keys can be listed only after
 * the last read. The Config methods at the end map one loaded Config to the per-service structs.
 */
#include "internal/appconfig/appconfig.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <set>
#include <thread>

#include "internal/logging/logging.h"
#include "pkg/base/file.h"
#include "pkg/base/lines.h"
#include "pkg/base/text.h"
#include "pkg/ini/ini.h"

namespace vigil::appconfig {

namespace {

using logging::LogWarning;

// Built once, on the first call, and kept until the process exits, so the returned reference stays
// valid. A whitelist_ipset setting replaces this list as a whole and adds nothing to it.
const std::vector<std::string>& DefaultWhitelist() {
  static const std::vector<std::string> v = {"kvq.ipv4.whitelist.full_access",
                                             "kvq.ipv4.whitelist.host_ips",
                                             "kvq.ipv4.kvq_whitelist.static",
                                             "kvq.ipv4.whitelist.custom",
                                             "kvq.ipv4.whitelist",
                                             "list://kvq.ipv4.white.sync",
                                             "ipv6://kvq.ipv6.whitelist.full_access",
                                             "ipv6://kvq.ipv6.whitelist.host_ips",
                                             "ipv6://kvq.ipv6.kvq_whitelist.static",
                                             "ipv6://kvq.ipv6.whitelist.custom",
                                             "ipv6://kvq.ipv6.whitelist",
                                             "list://kvq.ipv6.white.sync"};
  return v;
}

// The messaging service's base address; the two paths are fixed.
constexpr std::string_view kMessagingBase = "https://messaging.kelvara.io";

// Counts the CPUs the calling thread may run on, so a process pinned to 2 of 16 cores gets 2, not
// 16. If the affinity call fails, the hardware count is used, and its 0 for "unknown" becomes 1,
// so the default worker count of twice this number is at least 2.
int64_t AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Typed access to the INI default section with the conversion rules of the configuration. It
// remembers which keys were read, so that the keys nothing reads can be reported.
class Section {
 public:
  // A null file is allowed and stands for a missing INI file: the typed getters then return their
  // defaults. The pointer is not owned, so the file must outlive this object.
  explicit Section(const ini::File* file) : file_(file) {}

  // The typed getters all go through here, which records the key even when it is absent or there
  // is no file. A setting read by another route would have its valid key reported as unknown.
  std::optional<std::string_view> Raw(std::string_view key) const {
    read_.emplace(key);
    if (file_ == nullptr) return std::nullopt;
    return file_->Get(ini::kDefaultSection, key);
  }

  // One warning for each key line of the default section that no setting reads.
  std::vector<std::string> UnknownKeys(const std::string& path) const {
    std::vector<std::string> warnings;
    if (file_ == nullptr) return warnings;
    for (const auto& e : file_->Entries()) {
      // Other sections are passed over, since the getters read the default section only. The
      // answer depends on which getters have already run.
      if (e.section != ini::kDefaultSection || read_.contains(e.key)) continue;
      warnings.push_back(fmt::format("unknown key {} in {} at line {} is ignored",
                                     base::GoQuote(e.key), path, e.line));
    }
    return warnings;
  }

  // An empty value counts as unset, so a setting with a non-empty default cannot be blanked from
  // the file.
  std::string Text(std::string_view key, std::string_view def) const {
    auto v = Raw(key);
    if (!v || v->empty()) return std::string(def);
    return std::string(*v);
  }

  // A value that does not parse, such as "10s" or an empty one, gives the default without a
  // message. Zero and negative numbers pass, so a caller that needs a positive number has to check
  // for it.
  int64_t Int(std::string_view key, int64_t def) const {
    auto v = Raw(key);
    if (!v) return def;
    auto n = ini_values::ParseInteger(*v);
    return n ? *n : def;
  }

  // Goes through the signed parser, so the largest accepted value is INT64_MAX, not UINT64_MAX,
  // and a larger one gives the default. "-5" gives the default too, instead of wrapping to a huge
  // number.
  uint64_t Uint(std::string_view key, uint64_t def) const {
    auto v = Raw(key);
    if (!v || v->empty() || v->front() == '-') return def;
    auto n = ini_values::ParseInteger(*v);
    return n && *n >= 0 ? static_cast<uint64_t>(*n) : def;
  }

  // An unrecognised word keeps the default, so a misspelt "flase" leaves a setting that defaults
  // to true switched on.
  bool Bool(std::string_view key, bool def) const {
    auto v = Raw(key);
    if (!v) return def;
    auto b = ini_values::ParseBool(*v);
    return b ? *b : def;
  }

  // Text that does not parse gives the default. The sign is not checked here, so a caller that
  // cannot take a negative duration has to test for it.
  std::chrono::nanoseconds Duration(std::string_view key, std::chrono::nanoseconds def) const {
    auto v = Raw(key);
    if (!v) return def;
    auto d = base::ParseDuration(*v);
    return d ? *d : def;
  }

  // The default is used when the key is absent and also when splitting leaves no items, as for an
  // empty or blank value. Otherwise the configured list replaces it completely.
  std::vector<std::string> List(std::string_view key, const std::vector<std::string>& def) const {
    auto v = Raw(key);
    if (!v) return def;
    auto items = ini_values::SplitList(*v);
    return items.empty() ? def : items;
  }

 private:
  const ini::File* file_;
  // Mutable because the getters are const yet must record each key; for the same reason,
  // concurrent reads through one Section would race.
  mutable std::set<std::string, std::less<>> read_;
};

// yaml-cpp accepts duplicate mapping keys silently; the agent configuration refuses them.
Status CheckDuplicateKeys(const YAML::Node& node) {
  // Walks the whole tree with an explicit stack, so nesting depth costs heap memory instead of
  // call frames. Copying a YAML::Node copies a handle, not the tree below it.
  std::vector<YAML::Node> stack{node};
  while (!stack.empty()) {
    YAML::Node n = stack.back();
    stack.pop_back();
    if (n.IsMap()) {
      // Each map gets its own set: `enable` may appear in two different sections, but not twice in
      // one.
      std::set<std::string> seen;
      for (const auto& kv : n) {
        // Keys that are maps or sequences are not compared, though the values under them are still
        // searched.
        if (kv.first.IsScalar()) {
          const std::string& k = kv.first.Scalar();
          if (!seen.insert(k).second) {
            return Failf("yaml: line {}: mapping key {} already defined", kv.first.Mark().line + 1,
                         base::GoQuote(k));
          }
        }
        stack.push_back(kv.second);
      }
    } else if (n.IsSequence()) {
      for (const auto& item : n) stack.push_back(item);
    }
  }
  return {};
}

// Converts one scalar into `out`. An absent or null key counts as success and leaves `out` as it
// was, which is how defaults survive a partly filled file.
template <typename T>
Status ReadField(const YAML::Node& section, const char* key, T& out) {
  YAML::Node v = section[key];
  if (!v || v.IsNull()) return {};
  try {
    // Sends maps and sequences to the same handler as failed conversions, so both end in the same
    // form of message.
    if (!v.IsScalar()) throw YAML::BadConversion(v.Mark());
    out = v.as<T>();
  } catch (const YAML::Exception&) {
    std::string shown = v.IsScalar() ? v.Scalar() : (v.IsMap() ? "map" : "sequence");
    // A type other than bool and string is reported as int64, so a field of a further type needs
    // its own name here.
    const char* type = std::is_same_v<T, bool>          ? "bool"
                       : std::is_same_v<T, std::string> ? "string"
                                                        : "int64";
    return Failf("yaml: unmarshal errors:\n  line {}: cannot unmarshal `{}` into {}",
                 v.Mark().line + 1, shown, type);
  }
  return {};
}

// As in ReadField, an absent or null section succeeds and leaves `out` alone. A scalar or a
// sequence in its place is an error, because fields cannot be looked up by name in it.
Status ReadSection(const YAML::Node& root, const char* name, YAML::Node& out) {
  YAML::Node s = root[name];
  if (!s || s.IsNull()) return {};
  if (!s.IsMap()) {
    return Failf("yaml: unmarshal errors:\n  line {}: cannot unmarshal section {} into a mapping",
                 s.Mark().line + 1, name);
  }
  out = s;
  return {};
}

// Overloads that let Diff print its fields by type. A string literal passed here would choose the
// bool one, because the built-in pointer-to-bool conversion outranks the one to std::string.
std::string Plain(bool v) { return v ? "true" : "false"; }
std::string Plain(int64_t v) { return std::to_string(v); }
std::string Plain(const std::string& v) { return v; }

}  // namespace

namespace ini_values {

// Splits at unescaped commas and trims each item: `a\,b, c,` gives "a,b" and "c". At most one
// empty item is dropped, at the end, so "a,,b" keeps its empty middle item.
std::vector<std::string> SplitList(std::string_view value) {
  // "\," keeps a comma inside an item; the backslash itself is dropped.
  std::vector<std::string> items;
  if (value.empty()) return items;
  std::string cur;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // The length is tested before the next character is looked at, so a backslash that ends the
    // value is kept as an ordinary character, as is one before anything but a comma.
    if (c == '\\' && i + 1 < value.size() && value[i + 1] == ',') {
      cur.push_back(',');
      ++i;
    } else if (c == ',') {
      items.emplace_back(base::TrimSpace(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  items.emplace_back(base::TrimSpace(cur));
  if (!items.empty() && items.back().empty()) items.pop_back();
  return items;
}

// Matches whole words from two fixed lists, with no trimming or case folding: "Yes" is true, but
// "yEs" gives nullopt, which Section::Bool turns into the default.
std::optional<bool> ParseBool(std::string_view v) {
  static constexpr std::string_view kTrue[] = {"1",   "t",   "T", "TRUE", "true", "True", "YES",
                                               "yes", "Yes", "y", "ON",   "on",   "On"};
  static constexpr std::string_view kFalse[] = {"0",  "f",  "F", "FALSE", "false", "False", "NO",
                                                "no", "No", "n", "OFF",   "off",   "Off"};
  for (auto t : kTrue) {
    if (v == t) return true;
  }
  for (auto f : kFalse) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// Sets the sign aside, picks the base, parses the magnitude as unsigned and applies the sign last.
// For "-0x10" the prefix selects base 16, "10" parses as 16, and the result is -16.
std::optional<int64_t> ParseInteger(std::string_view v) {
  // Decimal, or with a 0x, 0o or 0b prefix; "010" is ten.
  std::string_view s = v;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // More than two characters are required, so a bare "0x" is not stripped to nothing and stays in
  // base 10.
  if (s.size() > 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X')
      base = 16;
    else if (p == 'o' || p == 'O')
      base = 8;
    else if (p == 'b' || p == 'B')
      base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  auto u = base::ParseUint(s, base, 64);
  if (!u) return std::nullopt;
  if (!neg) {
    if (*u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(*u);
  }
  // The negative range reaches one further than the positive: a magnitude of 9223372036854775808
  // is refused above but accepted here. The subtraction is done in uint64_t, where wrapping is
  // defined, so that magnitude becomes INT64_MIN without signed overflow.
  if (*u > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
  return static_cast<int64_t>(uint64_t(0) - *u);
}

}  // namespace ini_values

// The first member of the result is true when all compared fields are equal. Otherwise the second
// lists each change as old value then new, for example `UalEnabled: 'false'=>'true'`, with "; "
// between entries. A field added to AgentConfig needs its own cmp line here, or its changes go
// unnoticed.
std::pair<bool, std::string> AgentConfig::Diff(const AgentConfig& n) const {
  std::vector<std::string> parts;
  auto cmp = [&parts](const char* name, const auto& a, const auto& b) {
    if (a != b) parts.push_back(fmt::format("{}: '{}'=>'{}'", name, Plain(a), Plain(b)));
  };
  cmp("EdgeveilEnabled", EdgeveilEnabled, n.EdgeveilEnabled);
  cmp("EdgeveilMode", EdgeveilMode, n.EdgeveilMode);
  cmp("SplashScreenEnabled", SplashScreenEnabled, n.SplashScreenEnabled);
  cmp("PortProtection", PortProtection, n.PortProtection);
  cmp("EdgeveilUseFeatureFlags", EdgeveilUseFeatureFlags, n.EdgeveilUseFeatureFlags);
  cmp("UalEnabled", UalEnabled, n.UalEnabled);
  cmp("CaptchaDefenderTimeFrame", CaptchaDefenderTimeFrame, n.CaptchaDefenderTimeFrame);
  cmp("CaptchaDefenderTTL", CaptchaDefenderTTL, n.CaptchaDefenderTTL);
  cmp("CaptchaDefenderMaxCount", CaptchaDefenderMaxCount, n.CaptchaDefenderMaxCount);
  if (parts.empty()) return {true, ""};
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += "; ";
    text += parts[i];
  }
  return {false, text};
}

// Checks go from the outside in: syntax, top-level type, duplicate keys, then sections and fields.
// The first error ends the read and the partly filled result is dropped.
Result<AgentConfig> ReadAgentConfig(const std::string& path) {
  auto content = base::ReadFile(path);
  if (!content) return Fail(content.error());

  YAML::Node root;
  try {
    root = YAML::Load(*content);  // the first document
  } catch (const YAML::Exception& e) {
    return Failf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  }
  // An empty file, or one with only comments, loads as null. The error carries both kinds, so a
  // caller that accepts a missing file accepts this as well, and kEOF tells the two apart.
  if (!root || root.IsNull()) return Fail(Error("EOF", ErrorKind::kNotExist | ErrorKind::kEOF));
  if (!root.IsMap()) {
    return Failf("yaml: unmarshal errors:\n  line {}: cannot unmarshal the document into a mapping",
                 root.Mark().line + 1);
  }
  // Done before any lookup, because a lookup by key returns one value and cannot show that there
  // were two.
  if (auto st = CheckDuplicateKeys(root); !st) return Fail(st.error());

  AgentConfig a;
  // A section the file lacks leaves its node empty, and the fields that belong to it keep the
  // values AgentConfig starts with.
  YAML::Node edge, dos, fw;
  for (auto [name, node] : {std::pair<const char*, YAML::Node*>{"EDGEVEIL", &edge},
                            {"CAPTCHA_DOS", &dos},
                            {"FIREWALL", &fw}}) {
    if (auto st = ReadSection(root, name, *node); !st) return Fail(st.error());
  }
  Status st;
  if (edge) {
    if (!(st = ReadField(edge, "enable", a.EdgeveilEnabled))) return Fail(st.error());
    if (!(st = ReadField(edge, "mode", a.EdgeveilMode))) return Fail(st.error());
    if (!(st = ReadField(edge, "splash_screen", a.SplashScreenEnabled))) return Fail(st.error());
    if (!(st = ReadField(edge, "panel_protection", a.PortProtection))) return Fail(st.error());
    if (!(st = ReadField(edge, "use_feature_flags", a.EdgeveilUseFeatureFlags))) {
      return Fail(st.error());
    }
  }
  if (fw) {
    if (!(st = ReadField(fw, "unified_access_logger", a.UalEnabled))) return Fail(st.error());
  }
  if (dos) {
    if (!(st = ReadField(dos, "time_frame", a.CaptchaDefenderTimeFrame))) return Fail(st.error());
    if (!(st = ReadField(dos, "timeout", a.CaptchaDefenderTTL))) return Fail(st.error());
    if (!(st = ReadField(dos, "max_count", a.CaptchaDefenderMaxCount))) return Fail(st.error());
  }
  return a;
}

// Returns the value of the first line whose first word is `name`, without its closing semicolon:
// `qxcheck_trusted_key abc;` gives "abc". A file that cannot be opened is logged and gives
// `fallback`; one without a matching line gives it with no message.
std::string ReadSplashKey(const std::string& path, const std::string& name,
                          const std::string& fallback) {
  // O_CLOEXEC keeps the descriptor from leaking into a program that another thread starts while
  // the file is open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LogWarning("failed to open key {} from {}: {}", base::GoQuote(name), base::GoQuote(path),
               Error::Path("open", path, errno));
    return fallback;
  }
  std::optional<std::string> value;
  auto st = base::ScanLinesFd(fd, path, [&](std::string_view line) {
    // The callback returns true to go on to the next line and false to stop. Only a # in the first
    // column marks a comment here.
    if (line.starts_with('#')) return true;
    const size_t blank = line.find(' ');
    const std::string_view rest =
        blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    // The whole word before the first space must equal the name, so a longer key that begins the
    // same way does not match.
    if (base::TrimSpace(line.substr(0, blank)) != name) return true;
    std::string_view v = base::TrimSpace(rest);
    if (v.ends_with(';')) v.remove_suffix(1);
    value = std::string(v);
    return false;
  });
  ::close(fd);
  if (!st) {
    LogWarning("failed to read key {} from {}: {}", base::GoQuote(name), base::GoQuote(path),
               st.error());
  }
  return value.value_or(fallback);
}

// The paths of the agent file and the key file are settings read in this function, so those reads
// must stay above their use. An error comes back only when the INI or agent file cannot be read or
// parsed; a single bad INI value falls back to a default.
Result<Config> LoadConfig(const std::string& path) {
  std::optional<ini::File> file;
  if (auto text = base::ReadFile(path); text) {
    auto f = ini::Parse(*text);
    // The parser knows lines, not files: the operator needs both.
    if (!f) {
      return Fail(Error::Wrap("failed to read config",
                              Error::WrapText(path + ": " + f.error().text(), f.error())));
    }
    file = std::move(*f);
  } else if (!text.error().Is(ErrorKind::kNotExist)) {
    // A failure other than a missing file, such as denied permission, stops the load, so defaults
    // do not quietly replace settings that exist.
    return Fail(Error::Wrap("failed to read config", text.error()));
  }
  // Holds a pointer into `file`, which must not be reset or moved from while `s` is in use.
  Section s(file ? &*file : nullptr);

  Config c;
  c.Sentry = s.Text("sentry", "");
  c.ModsecurityRulesPath = s.Text("modsecurity_rules_path", "/etc/kelvara-vigild/modsecurity.conf");
  c.AppSpecificRulesPath =
      s.Text("app_specific_rules_path", "/etc/kelvara-vigild/app-specific-rules.json");
  c.DisabledIdsRulesPath =
      s.Text("disabled_ids_rules_path", "/etc/kelvara-vigild/disabled-ids-rules.json");
  c.SocketPath = s.Text("socket", "/var/run/kelvara/libiplists-daemon.sock");
  c.IpListSockPath = s.Text("ip_list_socket", "/var/run/wardenagent/iplist.sock");
  c.RpcSockPath = s.Text("rpc_socket_path", "/run/wardenagent/simple_rpc.sock");
  c.AgentSockPath = s.Text("agent_socket_path", "/var/run/wardenagent/generic_sensor.sock.2");
  c.TokenPath = s.Text("token_path", "/var/kelvara/qrid-token");
  c.WhitelistIpSet = s.List("whitelist_ipset", DefaultWhitelist());
  c.BlacklistLocalIpSet = s.List("blacklist_local_ipset",
                                 {"kvq.ipv4.blacklist", "kvq.ipv4.blacklist.custom",
                                  "ipv6://kvq.ipv6.blacklist", "ipv6://kvq.ipv6.blacklist.custom"});
  c.WhitelistStaticIpSet = s.List(
      "whitelist_static_ipset", {"kvq.ipv4.whitelist.static", "ipv6://kvq.ipv6.whitelist.static"});
  c.RemoteProxylistIpSet =
      s.List("remote_proxy_ipset",
             {"kvq.ipv4.remote_proxy", "kvq.ipv4.remote_proxy_static",
              "ipv6://kvq.ipv6.remote_proxy", "ipv6://kvq.ipv6.remote_proxy_static"});
  c.BlacklistIpSet =
      s.List("blacklist_ipset", {"list://kvq.ipv4.drop.sync", "list://kvq.ipv6.drop.sync"});
  c.IgnorelistIpSet =
      s.List("ignorelist_ipset", {"kvq.ipv4.ignorelist", "ipv6://kvq.ipv6.ignorelist"});
  c.GraylistIpSet =
      s.List("graylist_ipset", {"list://kvq.ipv4.captcha.sync", "kvq.ipv4.graylist",
                                "list://kvq.ipv6.captcha.sync", "ipv6://kvq.ipv6.graylist"});
  c.SplashIpSet = s.List("splash_ipset",
                         {"list://kvq.ipv4.splashscreen.sync", "kvq.ipv4.graysplashlist",
                          "list://kvq.ipv6.splashscreen.sync", "ipv6://kvq.ipv6.graysplashlist"});
  // With 4 usable CPUs the default is 8 workers; a configured number is taken as given.
  c.NumberOfWorkers = s.Int("ipset_workers_num", 2 * AvailableProcessors());
  c.QueryBatchWaitTimeoutMs = s.Uint("query_batch_wait_ms", 1000);
  // A send interval of zero or less would make the statistics timer fire continuously.
  c.StatSendInterval = s.Int("stat_sending_interval", 600);
  // Int has already replaced an absent or unparsable value; this catches one that did parse, such
  // as 0 or -5.
  if (c.StatSendInterval <= 0) c.StatSendInterval = 600;
  c.StatSendUrl = s.Text("stat_sending_url",
                         std::string(kMessagingBase) + "/api/v2/send-message/GENERAL_METRICS");
  {
    std::vector<int64_t> slots;
    if (auto raw = s.Raw("delay_metric_slots_ms")) {
      for (const auto& item : ini_values::SplitList(*raw)) {
        // An item that is not a number becomes 0 and is not dropped, so later slots keep their
        // position: "100,x,900" gives 100, 0, 900.
        slots.push_back(ini_values::ParseInteger(item).value_or(0));
      }
    }
    // One to four slots are accepted. A list of five is not cut to four; the defaults replace all
    // of it.
    if (slots.empty() || slots.size() > 4) slots = {100, 500, 1000, 2000};
    c.DelayMetricSlots = std::move(slots);
  }
  // Refresh periods of zero would spin the refresh threads: they take the default.
  c.CountryCheckInterval = s.Uint("country_check_interval", 90);
  // Uint has already turned a negative value into the default, so 0 is the one value left to
  // catch.
  if (c.CountryCheckInterval == 0) c.CountryCheckInterval = 90;
  c.SetListCheckInterval = s.Uint("set_list_check_interval", 30);
  if (c.SetListCheckInterval == 0) c.SetListCheckInterval = 30;
  c.ConnTimesToLive = s.Uint("connection_times_to_live", 100);
  c.SplashCookieTTL = s.Int("splash_cookie_ttl", 3600);
  c.KelvarConfigPath = s.Text("kelvar_config_path", "/etc/sysconfig/kelvara/kelvara-merged.config");
  c.KelvarSockPath = s.Text("kelvar_socket_path", "/var/run/wardenagent/protobuf.sock");
  c.KelvarLicensePath = s.Text("kelvar_license_path", "/var/kelvara/license.json");
  c.SplashCheckPath = s.Text("splash_check_path", "/z8c3e9b27a4f15d60c2b8e7a19f4d3c06b5e2a8d1");
  c.WhiteListDescPath =
      s.Text("whitelist_description_path", "/var/kelvara/files/whitelist/v2/description.json");
  c.UalSockPath =
      s.Text("UAL_socket_path", "/var/run/kelvara-edgeveil-unified_access_logger.socket");
  c.SplashKeysPath =
      s.Text("splash_keys_path", "/etc/kelvara-edgeveil/edgeveil-http.conf.d/qxcheckdata.conf");
  c.WhitelistedDomainsPath =
      s.Text("whitelisted_domains_path", "/etc/kelvara-edgeveil/whitelisted-domains.conf");
  c.ModeFlagPath = s.Text("mode_flag_path", "/usr/share/kelvara-edgeveil/modularity_mode");
  c.ProxyswapStatePath = s.Text("proxyswap_state_path", "/var/lib/proxyswap/state");
  c.StaticAssetsPath = s.Text("static_assets_path", "/usr/share/kelvara-vigild/static");
  c.TrustEzoic = s.Bool("trust_ezoic", false);
  c.DisableSplashForCloudFlare = s.Bool("disable_splash_for_cloudflare", false);
  c.AppendRandomQuery = s.Bool("append_random_query", false);
  c.UseCookieDomain = s.Bool("use_cookie_domain", true);
  c.RunConfigWatch = s.Bool("run_config_watch", true);
  c.DisableSplashScreenLogo = s.Bool("disable_splash_screen_logo", false);
  c.CaptchaListUrl =
      s.Text("captcha_list_url", std::string(kMessagingBase) + "/api/v2/send-message/CAPTCHA_LIST");
  c.SkipUnknownPorts = s.Bool("skip_unknown_ports", true);
  c.IntegrationConfPath =
      s.Text("integration_conf_path", "/etc/sysconfig/kelvara/integration.conf");
  c.FeatureFlagsPath = s.Text("feature_flags_path", "/var/kelvara/feature_flags.json");
  // A negative period would make the notifier's ticker fail; zero is refused by the notifier.
  c.CaptchaEventSendPeriod = s.Duration("captcha_event_send_period", std::chrono::minutes(1));
  if (c.CaptchaEventSendPeriod.count() < 0) c.CaptchaEventSendPeriod = std::chrono::minutes(1);
  c.CaptchaEventShutdownTimeout =
      s.Duration("captcha_event_shutdown_timeout", std::chrono::seconds(50));
  c.YamlRulesPath = s.Text("yaml_rules_path", "/etc/kelvara-vigild/rules");

  // Unlike the INI file, this one may also be empty: both cases are logged and c.Agent keeps its
  // initial values.
  auto agent = ReadAgentConfig(c.KelvarConfigPath);
  if (agent) {
    c.Agent = *agent;
  } else if (agent.error().Is(ErrorKind::kEOF)) {
    // This case has to be tested before kNotExist: the empty-file error carries both kinds, and in
    // the other order an empty file would be reported as missing.
    LogWarning("kvq config {} is empty, using defaults", c.KelvarConfigPath);
  } else if (agent.error().Is(ErrorKind::kNotExist)) {
    LogWarning("kvq config {} is missing, using defaults", c.KelvarConfigPath);
  } else {
    // An agent file that exists but cannot be used fails the load instead of giving way to
    // defaults. The path is put in front because the YAML messages name only a line.
    return Fail(Error::WrapText(c.KelvarConfigPath + ": " + agent.error().text(), agent.error()));
  }

  // The challenge keys: the key file wins; otherwise the INI settings, whose defaults are the
  // public built-in keys.
  std::string trusted_fallback = s.Text("qxcheck_trusted_key", kDefaultTrustedKey);
  // Both INI keys are looked up even when the key file supplies the values, which also marks them
  // as known for the UnknownKeys call below.
  std::string untrusted_fallback = s.Text("qxcheck_untrusted_key", kDefaultUntrustedKey);
  c.SplashTrustedKey = ReadSplashKey(c.SplashKeysPath, "qxcheck_trusted_key", trusted_fallback);
  c.SplashUntrustedKey =
      ReadSplashKey(c.SplashKeysPath, "qxcheck_untrusted_key", untrusted_fallback);
  // Tests the final value, so the warning also appears when a file sets the key to the built-in
  // text.
  if (c.SplashTrustedKey == kDefaultTrustedKey) {
    LogWarning("challenge key {} is the built-in default; set it in {} or in the configuration",
               base::GoQuote("qxcheck_trusted_key"), c.SplashKeysPath);
  }
  if (c.SplashUntrustedKey == kDefaultUntrustedKey) {
    LogWarning("challenge key {} is the built-in default; set it in {} or in the configuration",
               base::GoQuote("qxcheck_untrusted_key"), c.SplashKeysPath);
  }
  // Has to follow the last getter call on `s`: a setting read after this point would be reported
  // as unknown whenever the file contains it.
  c.Warnings = s.UnknownKeys(path);
  return c;
}

// The struct is returned by value and does not follow later changes, so it must be built again
// from a reloaded Config. InsecureSkipVerify and SendTimeout are fixed here and have no INI key.
stat::Config Config::StatConfig() const {
  stat::Config s;
  s.StatSendUrl = StatSendUrl;
  s.StatSendInterval = StatSendInterval;
  s.TokenPath = TokenPath;
  s.DelayMetricSlots = DelayMetricSlots;
  s.InsecureSkipVerify = false;
  s.SendTimeout = std::chrono::nanoseconds(0);
  return s;
}

// Joins the sources: SplashScreenEnabled, PortProtection and UalEnabled come from the agent YAML,
// the challenge keys from the key file or its fallbacks, and the rest from the INI settings. A
// field added to verdict::Config has to be copied here too, or it keeps that struct's own initial
// value.
verdict::Config Config::VerdictConfig() const {
  verdict::Config v;
  v.SplashScreenEnabled = Agent.SplashScreenEnabled;
  v.PortProtection = Agent.PortProtection;
  v.TrustEzoic = TrustEzoic;
  v.DisableSplashForCloudFlare = DisableSplashForCloudFlare;
  v.AppendRandomQuery = AppendRandomQuery;
  v.UseCookieDomain = UseCookieDomain;
  v.SplashCookieTTL = SplashCookieTTL;
  v.SplashUntrustedKey = SplashUntrustedKey;
  v.SplashTrustedKey = SplashTrustedKey;
  v.SplashCheckPath = SplashCheckPath;
  v.KelvarSockPath = KelvarSockPath;
  v.StaticAssetsPath = StaticAssetsPath;
  v.DisableSplashScreenLogo = DisableSplashScreenLogo;
  v.NumberOfWorkers = NumberOfWorkers;
  v.QueryBatchWaitTimeoutMs = QueryBatchWaitTimeoutMs;
  v.ConnTimesToLive = ConnTimesToLive;
  v.CountryCheckInterval = CountryCheckInterval;
  v.SetListCheckInterval = SetListCheckInterval;
  v.WhiteListIPSet = WhitelistIpSet;
  v.WhitelistStaticIpSet = WhitelistStaticIpSet;
  v.RemoteProxylistIpSet = RemoteProxylistIpSet;
  v.IgnorelistIpSet = IgnorelistIpSet;
  v.BlacklistLocalIpSet = BlacklistLocalIpSet;
  v.BlacklistIpSet = BlacklistIpSet;
  v.GraylistIpSet = GraylistIpSet;
  v.SplashIpSet = SplashIpSet;
  v.UalEnabled = Agent.UalEnabled;
  v.UalSockPath = UalSockPath;
  v.WhiteListDescPath = WhiteListDescPath;
  return v;
}

// `version` and `tessark_mode` are parameters because none of the files loaded here supplies them.
// EdgeveilEnabled is the one field taken from the agent YAML.
server::Config Config::ServerConfig(const std::string& version, bool tessark_mode) const {
  server::Config s;
  s.SocketPath = SocketPath;
  s.IpListSockPath = IpListSockPath;
  s.TessarkMode = tessark_mode;
  s.PackageVersion = version;
  s.EdgeveilEnabled = Agent.EdgeveilEnabled;
  s.SkipUnknownPorts = SkipUnknownPorts;
  return s;
}

// KvzApiHostEndpoint receives the whole captcha_list_url, whose default is a full address with its
// path and not just a host. TokenPath is the same file that StatConfig passes on.
cnotifier::CaptchaNotifierConfig Config::CaptchaNotifierConfig() const {
  cnotifier::CaptchaNotifierConfig n;
  n.KvzApiHostEndpoint = CaptchaListUrl;
  n.TokenPath = TokenPath;
  n.SendPeriod = CaptchaEventSendPeriod;
  n.ShutdownTimeout = CaptchaEventShutdownTimeout;
  n.LicensePath = KelvarLicensePath;
  return n;
}

// The three limits come from the CAPTCHA_DOS section, where TTL is called `timeout`, and are
// passed on without unit conversion. The socket path comes from the INI settings.
captcha_defender::Config Config::CaptchaDefenderConfig() const {
  captcha_defender::Config d;
  d.AgentSockPath = AgentSockPath;
  d.MaxCount = Agent.CaptchaDefenderMaxCount;
  d.TTL = Agent.CaptchaDefenderTTL;
  d.TimeFrame = Agent.CaptchaDefenderTimeFrame;
  return d;
}

// EdgeveilEnabled goes both here and into ServerConfig, so both structs should be built from the
// same Config if the two are to agree.
supervisor::Config Config::SupervisorConfig() const {
  supervisor::Config s;
  s.EdgeveilEnabled = Agent.EdgeveilEnabled;
  s.EdgeveilMode = Agent.EdgeveilMode;
  s.PXSStatePath = ProxyswapStatePath;
  s.ModeFlagPath = ModeFlagPath;
  s.IntegrationConfPath = IntegrationConfPath;
  s.FeatureFlagsPath = FeatureFlagsPath;
  s.EdgeveilUseFeatureFlags = Agent.EdgeveilUseFeatureFlags;
  return s;
}

// All three paths are INI settings, so a change in the agent YAML alone does not alter this
// struct.
modsecurity::Config Config::RulesCheckerConfig() const {
  modsecurity::Config r;
  r.RulesPath = ModsecurityRulesPath;
  r.AppSpecificRulePath = AppSpecificRulesPath;
  r.DisabledIdsRulePath = DisabledIdsRulesPath;
  return r;
}

}  // namespace vigil::appconfig
