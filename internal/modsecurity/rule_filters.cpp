#include "internal/modsecurity/rule_filters.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/logging/logging.h"
#include "pkg/base/path.h"
#include "pkg/base/text.h"

namespace vigil::modsecurity {

using base::CleanPath;
using base::DirOf;

namespace {

// Parent directory as Go's filepath.Dir: all but the last element, cleaned.
Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": cannot read");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail("read " + path + ": cannot read");
  return ss.str();
}

// Member lookup as Go's JSON decoder does it: an exact name first, else one in any case.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name) {
  const nlohmann::json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == name) return &*it;
    if (!folded && base::AsciiLower(it.key()) == name) folded = &*it;
  }
  return folded;
}

std::string TypeText(const nlohmann::json& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

// Decodes the file's top level: an array of objects (null counts as empty).
Result<std::vector<const nlohmann::json*>> Entries(const nlohmann::json& doc,
                                                   std::string_view record) {
  std::vector<const nlohmann::json*> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) {
    return Failf("json: cannot unmarshal {} into Go value of type []{}", TypeText(doc), record);
  }
  for (const auto& e : doc) {
    if (e.is_null()) {
      out.push_back(nullptr);
      continue;
    }
    if (!e.is_object()) {
      return Failf("json: cannot unmarshal {} into Go value of type {}", TypeText(e), record);
    }
    out.push_back(&e);
  }
  return out;
}

Result<std::string> TextMember(const nlohmann::json* obj, std::string_view name,
                               std::string_view record) {
  if (!obj) return std::string();
  const auto* v = Member(*obj, name);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) {
    return Failf("json: cannot unmarshal {} into Go struct field {}.{} of type string",
                 TypeText(*v), record, name);
  }
  return v->get<std::string>();
}

struct AppEntry {
  std::string path;
  std::vector<std::string> tags;
};

Result<std::vector<AppEntry>> ParseAppSpecific(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  auto entries = Entries(doc, "AppSpecificEntry");
  if (!entries) return std::unexpected(entries.error());
  std::vector<AppEntry> out;
  for (const auto* e : *entries) {
    AppEntry entry;
    auto path = TextMember(e, "path", "AppSpecificEntry");
    if (!path) return std::unexpected(path.error());
    entry.path = std::move(*path);
    const nlohmann::json* tags = e ? Member(*e, "enabled_tags") : nullptr;
    if (tags && !tags->is_null()) {
      if (!tags->is_array()) {
        return Failf(
            "json: cannot unmarshal {} into Go struct field AppSpecificEntry.enabled_tags of "
            "type []string",
            TypeText(*tags));
      }
      for (const auto& t : *tags) {
        if (t.is_null()) {
          entry.tags.emplace_back();
        } else if (t.is_string()) {
          entry.tags.push_back(t.get<std::string>());
        } else {
          return Failf(
              "json: cannot unmarshal {} into Go struct field AppSpecificEntry.enabled_tags of "
              "type string",
              TypeText(t));
        }
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

struct DomainEntry {
  std::string domain;
  std::vector<int64_t> ids;
};

Result<std::vector<DomainEntry>> ParseDisabledIds(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  auto entries = Entries(doc, "DisabledIdsEntry");
  if (!entries) return std::unexpected(entries.error());
  std::vector<DomainEntry> out;
  for (const auto* e : *entries) {
    DomainEntry entry;
    auto domain = TextMember(e, "domain", "DisabledIdsEntry");
    if (!domain) return std::unexpected(domain.error());
    entry.domain = std::move(*domain);
    const nlohmann::json* ids = e ? Member(*e, "disabled_ids") : nullptr;
    if (ids && !ids->is_null()) {
      if (!ids->is_array()) {
        return Failf(
            "json: cannot unmarshal {} into Go struct field DisabledIdsEntry.disabled_ids of "
            "type []int",
            TypeText(*ids));
      }
      for (const auto& id : *ids) {
        if (id.is_null()) {
          entry.ids.push_back(0);
        } else if (id.is_number_integer() &&
                   !(id.is_number_unsigned() &&
                     id.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
          entry.ids.push_back(id.get<int64_t>());
        } else {
          return Failf(
              "json: cannot unmarshal {} {} into Go struct field DisabledIdsEntry.disabled_ids of "
              "type int",
              TypeText(id), id.dump());
        }
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

template <typename T>
std::string GoList(const std::vector<T>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace

bool EnabledTagsRuleFilter::ToBeIgnored(const tessark::RuleMetadata& rule) const {
  if (!rule.SecMark().empty()) return false;
  for (const auto& tag : rule.Tags()) {
    if (enabledTags_.contains(tag)) return false;
  }
  return true;
}

bool DisabledIdsRuleFilter::ToBeIgnored(const tessark::RuleMetadata& rule) const {
  if (!rule.SecMark().empty()) return false;
  return disabledIds_.contains(rule.ID());
}

std::shared_ptr<const RuleFilterProcessor> AlwaysApplyFilter::Instance() {
  static const auto instance = std::make_shared<const AlwaysApplyFilter>();
  return instance;
}

std::shared_ptr<const RuleFilterProcessor> AppSpecificEnabledRulesFilter::GetRuleFilter(
    const msgmodsec::RequestPhase& request) const {
  // The walk climbs as many directories as the URI has path parts, which ends it at the site's
  // document root.
  std::string cleaned = CleanPath(request.uri);
  std::string_view rest = cleaned;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  size_t depth = 0;
  if (!rest.empty()) depth = static_cast<size_t>(std::count(rest.begin(), rest.end(), '/')) + 1;

  std::string candidate = request.filename;
  for (size_t i = 0; i <= depth; ++i) {
    if (auto it = pathToRuleFilters_.find(candidate); it != pathToRuleFilters_.end()) {
      logging::LogTrace("App specific rule found for requested file {}. Matched path -> {}",
                        base::GoQuote(request.filename), base::GoQuote(candidate));
      return it->second;
    }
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
  std::string_view key = "/";
  for (const auto& h : request.headers) {
    if (h.key.size() == 4 && base::AsciiLower(h.key) == "host") {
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
  auto text = ReadWholeFile(path);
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
  for (auto& e : *entries) {
    logging::LogDebug("Adding path entry: {{Path:{} EnabledTags:{}}}", e.path, GoList(e.tags));
    TextSet tags;
    for (auto& t : e.tags) {
      if (!t.empty()) tags.insert(std::move(t));
    }
    table[e.path] = std::make_shared<const EnabledTagsRuleFilter>(std::move(tags));
  }
  return std::make_shared<AppSpecificEnabledRulesFilter>(std::move(table));
}

std::shared_ptr<const TessarkRuleFilter> LoadDisabledIdsRuleFilter(const std::string& path) {
  logging::LogDebug("Loading DisabledPerDomainIds config file on path {}", base::GoQuote(path));
  auto text = ReadWholeFile(path);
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
  for (auto& e : *entries) {
    logging::LogDebug("Adding domain entry: {{Domain:{} DisabledIds:{}}}", e.domain, GoList(e.ids));
    table[e.domain] = std::make_shared<const DisabledIdsRuleFilter>(
        std::unordered_set<int64_t>(e.ids.begin(), e.ids.end()));
  }
  return std::make_shared<PerDomainDisabledRulesFilter>(std::move(table));
}

bool AppRuleFilter::ShouldIgnore(const tessark::RuleMetadata& rule) const {
  for (const auto& m : members_) {
    if (m->ToBeIgnored(rule)) return true;
  }
  return false;
}

AppRuleFilterConfig::AppRuleFilterConfig() : snapshot_(std::make_shared<const Snapshot>()) {}

void AppRuleFilterConfig::Set(const std::string& path,
                              std::shared_ptr<const TessarkRuleFilter> filter) {
  std::lock_guard lock(mx_);
  data_[path] = std::move(filter);
  auto snap = std::make_shared<Snapshot>();
  snap->reserve(data_.size());
  for (const auto& [_, f] : data_) snap->push_back(f);
  snapshot_ = std::move(snap);
}

std::shared_ptr<const AppRuleFilter> AppRuleFilterConfig::Fill(
    const msgmodsec::RequestPhase& request) const {
  std::shared_ptr<const Snapshot> snap;
  {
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
