// The virtual-host reader of Plesk's and DirectAdmin's web-server configuration files: a block
// opens on a line matching the open pattern and its lines are read with a nesting depth until
// the depth falls back to zero.

#include "pkg/base/lines.h"
#include "pkg/regex/regex.h"
#include "sslcache/kelvara-edgeveil-ssl-cache/panel.h"

namespace sslcache::app {

using vigil::regex::Regex;
using vigil::regex::RegexPtr;

struct VhostPatterns {
  RegexPtr vhost;
  RegexPtr other;  // a nested block opening; may be null
  RegexPtr name;
  RegexPtr key;  // may be null (Plesk files combine key and certificate)
  RegexPtr cert;
  RegexPtr end;
  // Plesk values may stand in double quotes; DirectAdmin's are taken as matched.
  bool unquote = false;
};

namespace {

RegexPtr Re(const char* pattern) { return pattern ? Regex::MustCompile(pattern) : nullptr; }

std::optional<std::string_view> FirstGroup(const RegexPtr& re, std::string_view line) {
  thread_local std::vector<std::optional<std::string_view>> groups;
  if (!re->FindSubmatch(line, groups, 1) || groups.size() < 2 || !groups[1]) return std::nullopt;
  return groups[1];
}

std::string Unquote(std::string_view v) {
  if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// Reads one block's lines from `i` on; the opening line was consumed by the caller.
CertPath ParseVhost(const VhostPatterns& p, const std::vector<std::string_view>& lines, size_t& i) {
  CertPath out;
  int depth = 1;
  while (depth > 0 && i < lines.size()) {
    std::string_view line = lines[i++];
    if (p.other && p.other->Match(line)) {
      // Nothing else on a nested block's opening line counts, even when it closes again.
      ++depth;
      continue;
    }
    if (auto name = FirstGroup(p.name, line))
      out.domain = p.unquote ? Unquote(*name) : std::string(*name);
    if (p.key) {
      if (auto key = FirstGroup(p.key, line)) out.paths.emplace_back(*key);
    }
    if (auto cert = FirstGroup(p.cert, line)) {
      out.paths.push_back(p.unquote ? Unquote(*cert) : std::string(*cert));
    }
    if (p.end->Match(line)) --depth;
  }
  return out;
}

}  // namespace

const VhostPatterns& PleskNginxPatterns() {
  static const VhostPatterns p{Re(R"(server\s*\{)"),
                               Re(R"(.*\{)"),
                               Re(R"(server_name\s+(?:(?:www|ipv4|ipv6)\.)?([^\s;]+);)"),
                               nullptr,
                               Re(R"(ssl_certificate\s+(.+?);)"),
                               Re(R"(\})"),
                               true};
  return p;
}

const VhostPatterns& PleskApachePatterns() {
  static const VhostPatterns p{Re(R"(<VirtualHost.*>)"),
                               nullptr,
                               Re(R"((?im)ServerName\s+(\S+)\s*$)"),
                               nullptr,
                               Re(R"((?im)SSLCertificateFile\s+(\S.*\S)\s*$)"),
                               Re(R"(</VirtualHost>)"),
                               true};
  return p;
}

const VhostPatterns& DirectAdminApachePatterns() {
  static const VhostPatterns p{Re(R"(<VirtualHost.*>)"),
                               nullptr,
                               Re(R"(Server(?:Name|Alias)\s+(?:www\.)?(\S+))"),
                               Re(R"(SSLCertificateKeyFile\s+?(?P<path>\S+))"),
                               Re(R"(SSLCertificateFile\s+?(?P<path>\S+))"),
                               Re(R"(</VirtualHost>)"),
                               false};
  return p;
}

const VhostPatterns& OpenLiteSpeedPatterns() {
  static const VhostPatterns p{Re(R"(virtualHost.*\{)"),
                               Re(R"(.*\{)"),
                               Re(R"(vhDomain\s+(?P<dom>\S+))"),
                               Re(R"(keyFile\s+(?P<key>\S+))"),
                               Re(R"(certFile\s+(?P<crt>\S+))"),
                               Re(R"(\})"),
                               false};
  return p;
}

vigil::Result<std::vector<CertPath>> ParseUserConfig(const VhostPatterns& patterns,
                                                     std::string_view text) {
  std::vector<std::string_view> lines;
  auto st = vigil::base::ScanLines(text, [&](std::string_view l) {
    lines.push_back(l);
    return true;
  });
  if (!st) return std::unexpected(st.error());
  std::vector<CertPath> out;
  size_t i = 0;
  while (i < lines.size()) {
    if (!patterns.vhost->Match(lines[i++])) continue;
    CertPath c = ParseVhost(patterns, lines, i);
    if (!c.domain.empty() && !c.paths.empty()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace sslcache::app
