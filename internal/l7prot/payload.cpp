/*
 * Turns JSON request payloads into checked rule and defaults structures, stopping at the first
 * problem found. Each public Validate function that takes a payload decodes it to an object,
 * rejects keys outside its own list, then reads the fields through typed helpers that keep absent,
 * null and given values apart. That distinction drives the results: a create folds absent into
 * empty, an update leaves absent fields unset, and the defaults demand that their fields be
 * present. Limits, timeframes, actions and patterns are parsed only to check them, and the
 * original text is what gets stored.
 */
#include "internal/l7prot/manager.h"
#include "pkg/base/text.h"
#include "pkg/gojson/gojson.h"

namespace vigil::l7prot {

namespace {

using gojson::Json;

constexpr size_t kMaxLabelBytes = 128;

// The payload's members in document order; a repeated key keeps its first place and its last
// value. The text null is an empty object.
vigil::Result<Json> DecodeObject(std::string_view payload) {
  auto j = gojson::ParseWhole(payload);
  if (!j || !(j->is_object() || j->is_null())) return Fail("payload must be a JSON object");
  if (j->is_null()) return Json::object();
  return std::move(*j);
}

Status RejectReadOnly(const Json& obj) {
  // Presence alone is enough to fail, so {"id": null} is rejected too.
  if (obj.contains("id")) {
    return Failf("field {} is read-only and cannot be set by the client", base::GoQuote("id"));
  }
  return {};
}

Status RejectUnknown(const Json& obj, std::span<const std::string_view> allowed) {
  // Keys are visited in document order, so with several unknown keys the first one in the payload
  // is reported.
  for (const auto& [key, value] : obj.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return Failf("unknown field {}", base::GoQuote(key));
    }
  }
  return {};
}

// Absent: not given. A string: its text. null: the empty text, given.
vigil::Result<std::optional<std::string>> StringField(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  // Absence is a success holding no value; callers must test the Result first and the optional
  // inside it second.
  if (it == obj.end()) return std::nullopt;
  if (it->is_null()) return std::string();
  if (!it->is_string()) return Failf("{} must be a string", key);
  return it->get<std::string>();
}

// Absent or null: no value.
vigil::Result<std::optional<bool>> BoolField(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) return Failf("{} must be a boolean", key);
  return it->get<bool>();
}

// Keeps three cases apart: an absent key is {false, null}, a JSON null is {true, null}, and [] is
// {true, empty list}.
struct ListValue {
  bool given = false;
  std::optional<std::vector<std::string>> list;  // null when absent or JSON null
};

vigil::Result<ListValue> ListField(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return ListValue{};
  if (it->is_null()) return ListValue{true, std::nullopt};
  if (!it->is_array()) return Failf("{} must be an array of strings", key);
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& v : *it) {
    if (v.is_null()) {
      // For example ["a", null] becomes "a" and "", and as a domain list it then fails in
      // ValidateDomains on the empty entry.
      out.emplace_back();  // as a decoder into a list of texts reads it
    } else if (v.is_string()) {
      out.push_back(v.get<std::string>());
    } else {
      return Failf("{} must be an array of strings", key);
    }
  }
  return ListValue{true, std::move(out)};
}

Status ValidateLabel(std::string_view label) {
  if (label.size() > kMaxLabelBytes)
    return Failf("label must be at most {} characters", kMaxLabelBytes);
  return {};
}

Status ValidateIPs(const std::optional<std::vector<std::string>>& ips) {
  if (!ips) return {};
  for (const auto& ip : *ips) {
    if (auto p = ParseIPOrCIDR(ip); !p) {
      return Fail(Error::WrapText(
          fmt::format("invalid IP pattern {}: {}", base::GoQuote(ip), p.error().text()),
          p.error()));
    }
  }
  return {};
}

Status ValidateDomains(const std::optional<std::vector<std::string>>& domains) {
  if (!domains) return {};
  for (const auto& d : *domains) {
    if (base::TrimSpace(d).empty()) return Fail("domain pattern must not be empty");
    // A fresh matcher per pattern is used only for the verdict of Add and then dropped, so
    // patterns are checked one by one and never against each other.
    DomainMatcher m;
    if (auto st = m.Add(d); !st) {
      return Fail(Error::WrapText(
          fmt::format("invalid domain pattern {}: {}", base::GoQuote(d), st.error().text()),
          st.error()));
    }
  }
  return {};
}

// A non-empty limit, timeframe or action text must parse; the parser's error is answered as is.
Status CheckText(std::string_view key, const std::string& text) {
  // Empty text skips the parsers, which lets a create omit these fields and an update set them to
  // empty.
  if (text.empty()) return {};
  if (key == "limit") {
    if (auto v = ParseLimit(text); !v) return Fail(v.error());
  } else if (key == "timeframe") {
    // Any key other than limit and timeframe ends up in the action branch, so a new field needs
    // its own branch before it.
    if (auto v = ParseRateWindow(text); !v) return Fail(v.error());
  } else if (auto v = ParseAction(text); !v) {
    return Fail(v.error());
  }
  return {};
}

constexpr std::string_view kCreateKeys[] = {"label",  "limit", "timeframe",
                                            "action", "ips",   "domains"};
// Differs from the create list only by "active", which a create therefore rejects as unknown.
constexpr std::string_view kUpdateKeys[] = {"active", "label", "limit",  "timeframe",
                                            "action", "ips",   "domains"};
constexpr std::string_view kDefaultsKeys[] = {"limit", "timeframe", "action", "log_events"};

}  // namespace

Status ValidateRuleScope(const std::optional<std::vector<std::string>>& ips,
                         const std::optional<std::vector<std::string>>& domains) {
  // A missing list and an empty one count the same. ValidateRuleUpdate does not apply this check,
  // so {"ips": []} passes there.
  if ((!ips || ips->empty()) && (!domains || domains->empty())) {
    return Fail("rule must have at least one of ips or domains");
  }
  return {};
}

vigil::Result<RuleCreate> ValidateRuleCreate(std::string_view payload) {
  auto obj = DecodeObject(payload);
  if (!obj) return Fail(obj.error());
  // Runs before RejectUnknown because "id" is in no allowed list and would otherwise get the
  // generic unknown field message.
  if (auto st = RejectReadOnly(*obj); !st) return Fail(st.error());
  if (auto st = RejectUnknown(*obj, kCreateKeys); !st) return Fail(st.error());
  RuleCreate c;
  auto label = StringField(*obj, "label");
  if (!label) return Fail(label.error());
  c.Label = label->value_or("");
  if (auto st = ValidateLabel(c.Label); !st) return Fail(st.error());
  // Each key is paired with a pointer to its destination, so one loop body fills three members.
  for (auto [key, out] : {std::pair{"limit", &c.Limit}, std::pair{"timeframe", &c.Timeframe},
                          std::pair{"action", &c.Action}}) {
    auto v = StringField(*obj, key);
    if (!v) return Fail(v.error());
    *out = v->value_or("");
    if (auto st = CheckText(key, *out); !st) return Fail(st.error());
  }
  auto ips = ListField(*obj, "ips");
  if (!ips) return Fail(ips.error());
  if (auto st = ValidateIPs(ips->list); !st) return Fail(st.error());
  c.IPs = std::move(ips->list);
  auto domains = ListField(*obj, "domains");
  if (!domains) return Fail(domains.error());
  if (auto st = ValidateDomains(domains->list); !st) return Fail(st.error());
  c.Domains = std::move(domains->list);
  // Comes last, so a malformed pattern is reported before a missing scope.
  if (auto st = ValidateRuleScope(c.IPs, c.Domains); !st) return Fail(st.error());
  return c;
}

vigil::Result<RuleUpdate> ValidateRuleUpdate(std::string_view payload) {
  auto obj = DecodeObject(payload);
  if (!obj) return Fail(obj.error());
  if (auto st = RejectReadOnly(*obj); !st) return Fail(st.error());
  // Both {} and the text null arrive here as an empty object and are refused.
  if (obj->empty()) return Fail("at least one field must be provided");
  if (auto st = RejectUnknown(*obj, kUpdateKeys); !st) return Fail(st.error());
  RuleUpdate u;
  if (auto it = obj->find("active"); it != obj->end()) {
    if (!it->is_null() && !it->is_boolean()) return Fail("active must be a boolean");
    // A null counts as given and sets Active to false; testing is_boolean first keeps get from
    // running on a null.
    u.Active = it->is_boolean() && it->get<bool>();
  }
  auto label = StringField(*obj, "label");
  if (!label) return Fail(label.error());
  if (*label) {
    if (auto st = ValidateLabel(**label); !st) return Fail(st.error());
    u.Label = std::move(*label);
  }
  for (auto [key, out] : {std::pair{"limit", &u.Limit}, std::pair{"timeframe", &u.Timeframe},
                          std::pair{"action", &u.Action}}) {
    auto v = StringField(*obj, key);
    if (!v) return Fail(v.error());
    // An absent key leaves the member unset, while {"limit": null} continues with empty text and
    // stores it.
    if (!*v) continue;
    if (auto st = CheckText(key, **v); !st) return Fail(st.error());
    *out = std::move(*v);
  }
  auto ips = ListField(*obj, "ips");
  if (!ips) return Fail(ips.error());
  // The Set flag is what tells "not mentioned" from "given as null", since IPs holds no list in
  // either case.
  if (ips->given) {
    if (auto st = ValidateIPs(ips->list); !st) return Fail(st.error());
    u.IPsSet = true;
    u.IPs = std::move(ips->list);
  }
  auto domains = ListField(*obj, "domains");
  if (!domains) return Fail(domains.error());
  if (domains->given) {
    if (auto st = ValidateDomains(domains->list); !st) return Fail(st.error());
    u.DomainsSet = true;
    u.Domains = std::move(domains->list);
  }
  return u;
}

vigil::Result<DefaultsSettings> ValidateDefaults(std::string_view payload) {
  auto obj = DecodeObject(payload);
  if (!obj) return Fail(obj.error());
  // RejectReadOnly is not called here, so "id" is answered as an unknown field.
  if (auto st = RejectUnknown(*obj, kDefaultsKeys); !st) return Fail(st.error());
  DefaultsSettings d;
  for (auto [key, out] : {std::pair{"limit", &d.Limit}, std::pair{"timeframe", &d.Timeframe},
                          std::pair{"action", &d.Action}}) {
    auto v = StringField(*obj, key);
    if (!v) return Fail(v.error());
    // Only absence is caught here. A null or "" goes on to the parser, unlike in CheckText, and
    // the parser decides whether empty text is acceptable.
    if (!*v) return Failf("{} is required (value is missing in payload)", key);
    Status st;
    // The key is a plain char pointer here, so without the string_view the == would compare
    // addresses instead of text.
    if (std::string_view(key) == "limit") {
      if (auto p = ParseLimit(**v); !p) st = Fail(p.error());
    } else if (std::string_view(key) == "timeframe") {
      if (auto p = ParseRateWindow(**v); !p) st = Fail(p.error());
    } else if (auto p = ParseAction(**v); !p) {
      st = Fail(p.error());
    }
    // The key is put in front of the parser's error, whereas create and update return that error
    // unchanged.
    if (!st) return Fail(Error::Wrap(key, st.error()));
    *out = std::move(**v);
  }
  auto log = BoolField(*obj, "log_events");
  if (!log) return Fail(log.error());
  // This tests whether a value is present, not what it is: {"log_events": false} passes, while
  // null and an absent key both fail.
  if (!*log) return Fail("log_events is required (value is missing in payload)");
  d.LogEvents = **log;
  return d;
}

}  // namespace vigil::l7prot
