/*
 * Builds, checks, reads and writes the certificate cache and the set of hand-added certificates. A
 * record passes through ValidDomain and EntryValue, which checks each PEM text, escapes and joins
 * them, and tests that the line can be read back; SSLCache::Add then stores it. ParseCache goes
 * round those checks and stores lines as they stand. ManuallyAddedCerts keeps the plain texts,
 * which are escaped only when ApplyManuallyAdded lays them over the cache. Since later entries
 * replace earlier ones, that step must come after AddCerts for the hand-added certificates to win.
 */
#include "sslcache/sslcache/sslcache.h"

#include <unicode/uidna.h>

#include <cerrno>
#include <optional>

#include "pkg/base/json.h"
#include "pkg/base/lines.h"
#include "pkg/base/text.h"
#include "sslcache/fsys/fsys.h"
#include "sslcache/level/level.h"
#include "sslcache/sslcache/gojson.h"
#include "sslcache/sslcache/pem.h"

namespace sslcache {

using vigil::Error;
using vigil::Result;
using vigil::Status;
using vigil::base::GoQuote;

namespace {

constexpr std::string_view kIncomplete = R"(both "key" and "certificate" must be present)";

// UTS #46 for lookup. The object is immutable once opened and safe to share between threads.
const UIDNA* Uts46() {
  // Opened once, on first use, and never closed. A failed open is remembered as nullptr for the
  // life of the process.
  static const UIDNA* idna = [] {
    UErrorCode ec = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                   UIDNA_NONTRANSITIONAL_TO_ASCII,
                               &ec);
    return U_FAILURE(ec) ? nullptr : p;
  }();
  return idna;
}

bool ConvertsForLookup(std::string_view name) {
  const UIDNA* idna = Uts46();
  // Without the converter no name can be checked, so all are refused.
  if (idna == nullptr) return false;
  // Empty labels were refused before; lengths are not checked (no DNS length limit).
  constexpr uint32_t kIgnored =
      UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // The converted name is thrown away; only the error bits in info decide.
  char out[1024];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode ec = U_ZERO_ERROR;
  uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out, sizeof(out),
                         &info, &ec);
  if (ec == U_BUFFER_OVERFLOW_ERROR) {
    // Only mapping could grow a 253-byte name this much; ask again with room enough.
    std::string big(name.size() * 16 + 64, '\0');
    info = UIDNA_INFO_INITIALIZER;
    // ICU calls return at once when handed a failed error code, so it must be cleared before the
    // second try. For a 253-byte name the new buffer has 253 * 16 + 64 = 4112 bytes.
    ec = U_ZERO_ERROR;
    uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), big.data(),
                           static_cast<int32_t>(big.size()), &info, &ec);
  }
  if (U_FAILURE(ec)) return false;
  return (info.errors & ~kIgnored) == 0;
}

// A line feed inside a PEM text is escaped to the same backslash and n that separate the texts, so
// once unescaped the value reads as one PEM text: key, certificate, then chain. An empty chain
// adds no separator either.
std::string JoinValue(std::string_view key, std::string_view certificate, std::string_view chain) {
  std::string value;
  value.reserve(key.size() + certificate.size() + chain.size() + 64);
  AppendEscaped(value, key, true);
  value.append(kValueSeparator);
  AppendEscaped(value, certificate, true);
  if (!chain.empty()) {
    value.append(kValueSeparator);
    AppendEscaped(value, chain, true);
  }
  return value;
}

// Why a cache line could not be read back, or nullopt.
std::optional<std::string> LineProblem(std::string_view domain, std::string_view value) {
  // Escaping leaves ";" alone, so a ";;" in a text would split the line into three fields.
  if (value.find(";;") != std::string_view::npos) return R"(the value holds ";;")";
  // The 2 is the ";;" between domain and value; the line feed is not counted. For the 11 bytes of
  // "example.com" the longest value that passes is 1048562 bytes, giving a line of 1048575.
  if (domain.size() + 2 + value.size() >= kMaxCacheLineBytes) {
    return fmt::format("the cache line would be {} bytes or more", kMaxCacheLineBytes);
  }
  return std::nullopt;
}

// One text of a record: not too large, and PEM holding a private key (`key`) or certificates.
vigil::Status CheckText(std::string_view member, std::string_view text, bool key) {
  // Tested before ReadPem, so that an oversized text is never decoded.
  if (text.size() > kMaxPemTextBytes) {
    return vigil::Failf("\"{}\" is larger than {} bytes", member, kMaxPemTextBytes);
  }
  auto pem = ReadPem(text);
  if (!pem) return vigil::Failf("\"{}\": {}", member, pem.error());
  // One block of the wanted kind is enough; blocks of the other kind neither count nor cause a
  // refusal.
  if (key ? pem->keys == 0 : pem->certificates == 0) {
    return vigil::Failf("\"{}\" holds no PEM {}", member, key ? "private key" : "certificate");
  }
  return {};
}

// The value of a hand-added or command-line entry (the domain is checked by the caller).
Result<std::string> EntryValue(std::string_view domain, std::string_view key,
                               std::string_view certificate, std::string_view chain) {
  if (key.empty() || certificate.empty()) return vigil::Fail(std::string(kIncomplete));
  if (auto st = CheckText("key", key, true); !st) return std::unexpected(st.error());
  if (auto st = CheckText("certificate", certificate, false); !st) {
    return std::unexpected(st.error());
  }
  // The chain is optional, but one that is given must hold a certificate, or the whole entry is
  // refused.
  if (!chain.empty()) {
    if (auto st = CheckText("chain", chain, false); !st) return std::unexpected(st.error());
  }
  std::string value = JoinValue(key, certificate, chain);
  // The line is measured after escaping, because escaping makes texts longer: each line feed grows
  // from one byte to two.
  if (auto problem = LineProblem(domain, value)) return vigil::Fail(*problem);
  return value;
}

}  // namespace

bool ValidDomain(std::string_view name) {
  // The limit covers the whole name, including a leading "*.".
  if (name.empty() || name.size() > 253) return false;
  // The explicit length 3 is needed because the literal holds a NUL, at which a plain C string
  // would end.
  if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  if (name.find(";;") != std::string_view::npos) return false;
  std::string_view rest = name;
  // The wildcard prefix is taken off before the remaining checks, since the conversion would
  // refuse "*". "*.example.com" is judged as "example.com", while "*" and "a.*.com" fail the next
  // test.
  if (rest.size() >= 2 && rest.starts_with("*.")) {
    rest.remove_prefix(2);
    if (rest.empty()) return false;
  }
  if (rest.find('*') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = rest.find('.', start);
    std::string_view label = rest.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // An empty label means a leading, doubled or trailing dot: "a.com." ends in an empty third
    // label and is refused. This must be caught here, because ConvertsForLookup ignores the
    // empty-label error.
    if (label.empty() || label == "xn--") return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return ConvertsForLookup(rest);
}

void AppendEscaped(std::string& out, std::string_view text, bool ascii_only) {
  vigil::base::AppendGoQuoted(out, text, ascii_only, false);
}

Result<std::string> RecordValue(const CertData& r) {
  // EntryValue leaves the domain to its callers, so it is checked first.
  if (!ValidDomain(r.domain)) return vigil::Failf("invalid domain {}", GoQuote(r.domain));
  return EntryValue(r.domain, r.key, r.certificate, r.chain);
}

void ManuallyAddedCerts::Add(const std::vector<CertData>& records) {
  for (size_t i = 0; i < records.size(); ++i) {
    const CertData& r = records[i];
    if (!ValidDomain(r.domain)) {
      level::Printf("invalid domain {}, skipped", GoQuote(r.domain));
      continue;
    }
    // An entry that the service would not cache would hide a working panel certificate.
    if (auto value = EntryValue(r.domain, r.key, r.certificate, r.chain); !value) {
      level::Printf("record {}: {}, skipped", i, value.error());
      continue;
    }
    // When a domain comes more than once, the last acceptable record wins.
    certs_[r.domain] = ManuallyAddedCertData{r.key, r.certificate, r.chain};
  }
}

// The map's order makes the output the same for equal sets. "chain" is written even when empty, as
// in {"a.com":{"key":"K","certificate":"C","chain":""}}, and an empty set gives {}.
// DecodeManuallyAdded reads the same three member names back.
std::string ManuallyAddedCerts::Serialize() const {
  using vigil::base::AppendJsonString;
  std::string out = "{";
  bool first = true;
  for (const auto& [domain, c] : certs_) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, domain);
    out += ":{\"key\":";
    AppendJsonString(out, c.key);
    out += ",\"certificate\":";
    AppendJsonString(out, c.certificate);
    out += ",\"chain\":";
    AppendJsonString(out, c.chain);
    out.push_back('}');
  }
  out += "}\n";
  return out;
}

// Checks only the JSON shape. Domains and PEM texts are not looked at until ApplyManuallyAdded, so
// a set may hold entries that never reach the cache. One member of the wrong type fails the whole
// decoding.
Result<ManuallyAddedCerts> DecodeManuallyAdded(std::string_view text) {
  auto fail = [](const std::string& why) {
    return vigil::Fail(fmt::format("error while decoding manually added file: {}", why));
  };
  auto doc = gojson::ParseFirst(text);
  if (!doc) return fail(doc.error().text());
  ManuallyAddedCerts set;
  if (doc->is_null()) return set;
  if (!doc->is_object()) {
    return fail(fmt::format(
        "json: cannot unmarshal {} into Go value of type map[string]sslcache.manuallyAddedCertData",
        gojson::TypeName(*doc)));
  }
  for (const auto& [domain, value] : doc->items()) {
    ManuallyAddedCertData data;
    // A null value still makes an entry, with all texts empty; ApplyManuallyAdded later skips it
    // as incomplete.
    if (!value.is_null()) {
      if (!value.is_object()) {
        return fail(fmt::format(
            "json: cannot unmarshal {} into Go value of type sslcache.manuallyAddedCertData",
            gojson::TypeName(value)));
      }
      auto st = gojson::DecodeStrings(
          value, "manuallyAddedCertData",
          {{"key", &data.key}, {"certificate", &data.certificate}, {"chain", &data.chain}});
      if (!st) return fail(st.error().text());
    }
    set.certs()[domain] = std::move(data);
  }
  return set;
}

Result<ManuallyAddedCerts> ReadManuallyAdded(const std::string& path) {
  auto text = fsys::ReadRegularFile(path, kMaxManuallyAddedBytes, path);
  if (!text) {
    if (text.error().Errno() == ENOENT) return ManuallyAddedCerts{};
    return std::unexpected(text.error());
  }
  return DecodeManuallyAdded(*text);
}

// AddCerts and ApplyManuallyAdded both store through here, so the domain and line rules hold for
// whatever they add. Only ParseCache and the constructor that takes a map fill entries_ without
// them.
void SSLCache::Add(std::string domain, std::string value) {
  if (!ValidDomain(domain)) {
    level::Printf("invalid domain {}, skipped", GoQuote(domain));
    return;
  }
  // Every line written must read back as this entry, or the next edit drops it.
  if (auto problem = LineProblem(domain, value)) {
    level::Printf("domain {}: {}, skipped", GoQuote(domain), *problem);
    return;
  }
  entries_.insert_or_assign(std::move(domain), std::move(value));
}

void SSLCache::AddCerts(const std::vector<CertData>& records) {
  for (size_t i = 0; i < records.size(); ++i) {
    auto value = RecordValue(records[i]);
    if (!value) {
      // The number logged is the record's place in the input, counted from 0 and including skipped
      // records.
      level::Printf("record {}: {}, skipped", i, value.error());
      continue;
    }
    Add(records[i].domain, std::move(*value));
  }
}

void SSLCache::ApplyManuallyAdded(const ManuallyAddedCerts& set) {
  for (const auto& [domain, c] : set.certs()) {
    auto value = EntryValue(domain, c.key, c.certificate, c.chain);
    // A refused hand-added entry leaves in place whatever the cache already holds for that domain.
    if (!value) {
      level::Printf("manually added domain {}: {}, skipped", GoQuote(domain), value.error());
      continue;
    }
    // EntryValue did not check the domain, and the decoder did not either; Add does.
    Add(domain, std::move(*value));
  }
}

void SSLCache::LoadManuallyAdded(const std::string& path, fsys::Writer& report) {
  auto set = ReadManuallyAdded(path);
  if (!set) {
    (void)report.Write(set.error().text());
    return;
  }
  // Reached only when the whole file was decoded, so a bad file never changes part of the entries.
  // The caller learns of a failure only through the report.
  ApplyManuallyAdded(*set);
}

Status SSLCache::WriteData(fsys::Writer& w) const {
  std::string line;
  for (const auto& [domain, value] : entries_) {
    level::Tracef("writing data for domain {}", domain);
    line.clear();
    // The 3 is for ";;" and the line feed. The buffer is reused from line to line.
    line.reserve(domain.size() + value.size() + 3);
    line.append(domain).append(";;").append(value).push_back('\n');
    // Lines written before a failure stay written, so the output may then be incomplete.
    if (auto st = w.Write(line); !st) return st;
  }
  return {};
}

// The whole list is built first and goes out in a single write, whose result is ignored. An empty
// cache gives [] as JSON and no text otherwise.
void SSLCache::WriteDomains(fsys::Writer& w, bool as_json) const {
  std::string out;
  if (as_json) {
    out.push_back('[');
    bool first = true;
    for (const auto& [domain, _] : entries_) {
      if (!first) out.push_back(',');
      first = false;
      vigil::base::AppendJsonString(out, domain);
    }
    out += "]\n";
  } else {
    for (const auto& [domain, _] : entries_) out.append(domain).push_back('\n');
  }
  (void)w.Write(out);
}

Result<SSLCache> ParseCache(std::string_view text) {
  // Lines as Go's line scanner splits them, with room for a long certificate chain.
  SSLCache cache;
  size_t number = 0;
  auto st = vigil::base::ScanLines(
      text,
      [&](std::string_view line) {
        ++number;
        size_t sep = line.find(";;");
        // A line needs exactly one separator: "a;;b" is an entry, "a;;b;;c" and "a" are noted as
        // skipped, and so is a blank line.
        if (sep == std::string_view::npos || line.find(";;", sep + 2) != std::string_view::npos) {
          cache.skipped_lines_.push_back({number, line.empty()});
          return true;
        }
        if (sep == 0) return true;
        // Stored as read: the file is ours and was checked when it was written.
        cache.entries_.insert_or_assign(std::string(line.substr(0, sep)),
                                        std::string(line.substr(sep + 2)));
        return true;
      },
      kMaxCacheLineBytes);
  // The only failure is a line too long; it is the one after the last line handed over.
  if (!st) return vigil::Failf("line {}: {} bytes or more", number + 1, kMaxCacheLineBytes);
  return cache;
}

Result<SSLCache> Load(const std::string& path) {
  auto text = fsys::ReadRegularFile(path, kMaxCacheFileBytes, path);
  if (!text) {
    if (text.error().Errno() == ENOENT) return SSLCache{};
    return std::unexpected(text.error());
  }
  return ParseCache(*text);
}

}  // namespace sslcache
