/*
 * Turns two JSON files into a per-request answer on which rules to skip. A loader reads one file,
 * parses it into entries and builds a table keyed by path or host name. For a request, Fill asks
 * each stored filter for the processor that matches, and ShouldIgnore later puts a rule to those
 * processors. Parse errors stop at the loader, which logs them and returns a filter that ignores
 * nothing. Tables are complete before Set publishes them and stay unchanged afterwards, so the
 * lock guards just the map and the snapshot pointer.
 */
#include "internal/modsecurity/rule_filters.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>

#include "internal/logging/logging.h"
#include "pkg/base/file.h"
#include "pkg/base/path.h"
#include "pkg/base/text.h"
#include "pkg/gojson/gojson.h"

namespace vigil::modsecurity {

using base::CleanPath;
using base::DirOf;

namespace {

using gojson::Json;

// The file's top level: an array of records (null counts as empty, a null element as an empty
// record).
Result<std::vector<const Json*>> Entries(const Json& doc, std::string_view record) {
  // The pointers lead into `doc`, so the caller must keep the parsed document alive while it walks
  // them. A null element stays in the list as nullptr and still yields an entry.
  std::vector<const Json*> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) {
    return Failf("json: cannot unmarshal {} into Go value of type []{}", gojson::TypeName(doc),
                 record);
  }
  for (const auto& e : doc) {
    if (e.is_null()) {
      out.push_back(nullptr);
      continue;
    }
    if (!e.is_object()) {
      return Failf("json: cannot unmarshal {} into Go value of type {}", gojson::TypeName(e),
                   record);
    }
    out.push_back(&e);
  }
  return out;
}

// A record's list member: absent or null leaves it empty; each element goes through `add`.
Status ReadList(const Json* record, std::string_view record_name, std::string_view field,
                std::string_view go_type, const std::function<Status(const Json&)>& add) {
  // A null record has no members, so it takes the same way out as an absent list and `add` is not
  // called.
  const Json* list = record ? gojson::MemberFold(*record, field) : nullptr;
  if (list == nullptr || list->is_null()) return {};
  if (!list->is_array()) {
    return Fail(gojson::TypeError(*list, record_name, field, fmt::format("[]{}", go_type)));
  }
  for (const auto& e : *list) {
    // The first bad element ends the list; both parsers then drop the whole file rather than keep
    // a partly filled entry.
    if (auto st = add(e); !st) return st;
  }
  return {};
}

struct AppEntry {
  std::string path;
  std::vector<std::string> tags;
};

// One malformed entry fails the whole text. An entry without members is no error: "[null]" gives
// one AppEntry with an empty path and no tags.
Result<std::vector<AppEntry>> ParseAppSpecific(const std::string& text) {
  constexpr std::string_view kRecord = "AppSpecificEntry";
  auto doc = gojson::ParseWhole(text);
  if (!doc) return Fail(doc.error());
  auto entries = Entries(*doc, kRecord);
  if (!entries) return Fail(entries.error());
  std::vector<AppEntry> out;
  for (const Json* e : *entries) {
    AppEntry entry;
    if (e) {
      if (auto st = gojson::ReadString(*e, kRecord, "path", entry.path); !st) {
        return Fail(st.error());
      }
    }
    // A null tag becomes an empty string here; LoadEnabledTagsRuleFilter drops empty tags when it
    // builds the set.
    auto st = ReadList(e, kRecord, "enabled_tags", "string", [&](const Json& t) -> Status {
      if (t.is_null()) {
        entry.tags.emplace_back();
      } else if (t.is_string()) {
        entry.tags.push_back(t.get<std::string>());
      } else {
        return Fail(gojson::TypeError(t, kRecord, "enabled_tags", "string"));
      }
      return {};
    });
    if (!st) return Fail(st.error());
    out.push_back(std::move(entry));
  }
  return out;
}

struct DomainEntry {
  std::string domain;
  std::vector<int64_t> ids;
};

Result<std::vector<DomainEntry>> ParseDisabledIds(const std::string& text) {
  constexpr std::string_view kRecord = "DisabledIdsEntry";
  auto doc = gojson::ParseWhole(text);
  if (!doc) return Fail(doc.error());
  auto entries = Entries(*doc, kRecord);
  if (!entries) return Fail(entries.error());
  std::vector<DomainEntry> out;
  for (const Json* e : *entries) {
    DomainEntry entry;
    if (e) {
      if (auto st = gojson::ReadString(*e, kRecord, "domain", entry.domain); !st) {
        return Fail(st.error());
      }
    }
    // A null id counts as 0. Positive numbers are parsed as unsigned, so the upper bound is
    // checked before the conversion: 9223372036854775807 is accepted, while 9223372036854775808 is
    // refused instead of wrapping to a negative id.
    auto st = ReadList(e, kRecord, "disabled_ids", "int", [&](const Json& id) -> Status {
      if (id.is_null()) {
        entry.ids.push_back(0);
      } else if (id.is_number_integer() &&
                 !(id.is_number_unsigned() &&
                   id.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
        entry.ids.push_back(id.get<int64_t>());
      } else {
        // Go names a number that does not fit by its text ("number 1.5").
        return Failf("json: cannot unmarshal {} into Go struct field {}.disabled_ids of type int",
                     id.is_number() ? "number " + id.dump() : std::string(gojson::TypeName(id)),
                     kRecord);
      }
      return {};
    });
    if (!st) return Fail(st.error());
    out.push_back(std::move(entry));
  }
  return out;
}

// Log format: the ids 100 and 200 print as "[100 200]", an empty list as "[]".
template <typename T>
std::string GoList(const std::vector<T>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace

// One shared tag is enough to keep a rule. A rule without tags is skipped, and an empty tag set
// skips everything but markers.
bool EnabledTagsRuleFilter::ToBeIgnored(const tessark::RuleMetadata& rule) const {
  if (!rule.SecMark().empty()) return false;
  for (const auto& tag : rule.Tags()) {
    if (enabledTags_.contains(tag)) return false;
  }
  return true;
}

// The marker test must come first: a marker can carry id 0, and 0 can stand in the list, also by
// way of a null id.
bool DisabledIdsRuleFilter::ToBeIgnored(const tessark::RuleMetadata& rule) const {
  if (!rule.SecMark().empty()) return false;
  return disabledIds_.contains(rule.ID());
}

// Callers may compare against this pointer to see that no entry matched. Initialising a
// function-local static is thread-safe, so concurrent first calls get the same object.
std::shared_ptr<const RuleFilterProcessor> AlwaysApplyFilter::Instance() {
  static const auto instance = std::make_shared<const AlwaysApplyFilter>();
  return instance;
}

std::shared_ptr<const RuleFilterProcessor> AppSpecificEnabledRulesFilter::GetRuleFilter(
    const msgmodsec::RequestPhase& request) const {
  // The walk climbs as many directories as the URI has path parts, which ends it at the site's
  // document root.
  std::string cleaned = CleanPath(request.uri);
  // A view into `cleaned`. Outer slashes are trimmed because each remaining slash must separate
  // two parts; a leading one would add a level to the walk.
  std::string_view rest = cleaned;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // For "/blog/wp-admin/index.php" two slashes remain, so depth is 3. For "/" nothing remains and
  // depth stays 0.
  size_t depth = 0;
  if (!rest.empty()) depth = static_cast<size_t>(std::count(rest.begin(), rest.end(), '/')) + 1;

  std::string candidate = request.filename;
  // The bound is inclusive because round 0 tests the file itself and each later round one parent.
  // The nearest entry wins: with depth 3 and an entry for the directory two levels above the file,
  // round 2 returns it and higher entries are not consulted.
  for (size_t i = 0; i <= depth; ++i) {
    if (auto it = pathToRuleFilters_.find(candidate); it != pathToRuleFilters_.end()) {
      logging::LogTrace("App specific rule found for requested file {}. Matched path -> {}",
                        base::GoQuote(request.filename), base::GoQuote(candidate));
      return it->second;
    }
    // Depth already bounds the loop; this leaves early when a path is its own parent or a relative
    // name has run out of directories.
    std::string parent = DirOf(candidate);
    if (parent == candidate || parent == ".") break;
    candidate = std::move(parent);
  }
  logging::LogTrace("No app specific rules matched for path -> {}",
                    base::GoQuote(request.filename));
  return AlwaysApplyFilter::Instance();
}

std::shared_ptr<const RuleFilterProcessor> PerDomainDisabledRulesFilter::GetRuleFilter(
    const msgmodsec::RequestPhase& request) const {
  // The slash is the key for a request without a Host header. A Host header that is present but
  // empty looks up the empty key instead.
  std::string_view key = "/";
  for (const auto& h : request.headers) {
    if (h.key.size() == 4 && base::AsciiLower(h.key) == "host") {
      // The first Host header decides. The value keeps its case and loses what follows the first
      // colon: "Example.COM:8443" looks up "Example.COM", which an entry for "example.com" does
      // not match.
      key = h.value;
      if (auto colon = key.find(':'); colon != std::string_view::npos) key = key.substr(0, colon);
      break;
    }
  }
  if (auto it = idsListRuleFilters_.find(std::string(key)); it != idsListRuleFilters_.end()) {
    logging::LogTrace("disabled Id rule found. Matched domain -> {}", base::GoQuote(key));
    return it->second;
  }
  logging::LogTrace("disabled Id rule NOT found. Matched domain -> {}", base::GoQuote(key));
  return AlwaysApplyFilter::Instance();
}

std::shared_ptr<const TessarkRuleFilter> LoadEnabledTagsRuleFilter(const std::string& path) {
  logging::LogDebug("Loading AppSpecific config file on path {}", base::GoQuote(path));
  auto text = base::ReadFile(path);
  if (!text) {
    logging::LogInfo("AppSpecific file does not exist on path {}", path);
    return std::make_shared<DefaultAppSpecificRuleFilter>();
  }
  auto entries = ParseAppSpecific(*text);
  if (!entries) {
    logging::LogError("Unable to parse AppSpecific json file {}: {}", path, entries.error());
    return std::make_shared<DefaultAppSpecificRuleFilter>();
  }
  AppSpecificEnabledRulesFilter::Table table;
  // Entries are logged before their tags are moved out. Keys are stored as written, and a repeated
  // path replaces the earlier tag set instead of merging with it.
  for (auto& e : *entries) {
    logging::LogDebug("Adding path entry: {{Path:{} EnabledTags:{}}}", e.path, GoList(e.tags));
    TextSet tags;
    for (auto& t : e.tags) {
      // An empty tag in the set would enable rules that carry an empty tag.
      if (!t.empty()) tags.insert(std::move(t));
    }
    table[e.path] = std::make_shared<const EnabledTagsRuleFilter>(std::move(tags));
  }
  return std::make_shared<AppSpecificEnabledRulesFilter>(std::move(table));
}

std::shared_ptr<const TessarkRuleFilter> LoadDisabledIdsRuleFilter(const std::string& path) {
  logging::LogDebug("Loading DisabledPerDomainIds config file on path {}", base::GoQuote(path));
  auto text = base::ReadFile(path);
  if (!text) {
    logging::LogInfo("DisabledPerDomainIds file does not exist on path {}", path);
    return std::make_shared<DefaultAppSpecificRuleFilter>();
  }
  auto entries = ParseDisabledIds(*text);
  if (!entries) {
    logging::LogError("Unable to parse DisabledPerDomainIds json file - {}", path);
    return std::make_shared<DefaultAppSpecificRuleFilter>();
  }
  PerDomainDisabledRulesFilter::Table table;
  // A repeated domain replaces the earlier list, and repeated ids collapse in the set. A domain
  // with no ids still gets an entry, which Fill leaves out because it ignores nothing.
  for (auto& e : *entries) {
    logging::LogDebug("Adding domain entry: {{Domain:{} DisabledIds:{}}}", e.domain, GoList(e.ids));
    table[e.domain] = std::make_shared<const DisabledIdsRuleFilter>(
        std::unordered_set<int64_t>(e.ids.begin(), e.ids.end()));
  }
  return std::make_shared<PerDomainDisabledRulesFilter>(std::move(table));
}

// Members can only add to what is skipped: a rule that one member ignores is not brought back by
// another.
bool AppRuleFilter::ShouldIgnore(const tessark::RuleMetadata& rule) const {
  for (const auto& m : members_) {
    if (m->ToBeIgnored(rule)) return true;
  }
  return false;
}

// Starting with an empty snapshot lets Fill run before the first Set without a null check.
AppRuleFilterConfig::AppRuleFilterConfig() : snapshot_(std::make_shared<const Snapshot>()) {}

void AppRuleFilterConfig::Set(const std::string& path,
                              std::shared_ptr<const TessarkRuleFilter> filter) {
  std::lock_guard lock(mx_);
  data_[path] = std::move(filter);
  // A fresh vector is built because Fill walks the old one without the lock; changing that in
  // place would race with requests. Its order follows the map, by file path.
  auto snap = std::make_shared<Snapshot>();
  snap->reserve(data_.size());
  for (const auto& [_, f] : data_) snap->push_back(f);
  snapshot_ = std::move(snap);
}

std::shared_ptr<const AppRuleFilter> AppRuleFilterConfig::Fill(
    const msgmodsec::RequestPhase& request) const {
  std::shared_ptr<const Snapshot> snap;
  {
    // The lock is released before the lookups, so a slow path walk does not hold up Set or other
    // requests.
    std::lock_guard lock(mx_);
    snap = snapshot_;
  }
  std::vector<std::shared_ptr<const RuleFilterProcessor>> members;
  for (const auto& f : *snap) {
    auto m = f->GetRuleFilter(request);
    if (!m->IgnoresNothing()) members.push_back(std::move(m));
  }
  if (members.empty()) return nullptr;
  return std::make_shared<const AppRuleFilter>(std::move(members));
}

}  // namespace vigil::modsecurity
