/*
 * Turns the JSON bodies of API requests into typed values, or into an HTTP error that tells the
 * client what is wrong. DecodeObject comes first and guarantees an object; one of the four public
 * validators then checks the keys before the values and copies them out. Checking stops at the
 * first problem, so the order of the checks decides which message a client sees. Absent and null
 * members are told apart where the two mean different things.
 */
#include "internal/uam/validate.h"

#include <array>
#include <chrono>

#include "internal/uam/match.h"
#include "pkg/base/text.h"
#include "pkg/regex/regex.h"

namespace vigil::uam {

namespace {

using namespace std::chrono_literals;

// The error messages below spell these limits out as text, so a changed limit needs its message
// changed too. Lengths are counted in bytes: a label of two-byte UTF-8 letters is full at 64.
constexpr size_t kMaxLabelBytes = 128;
constexpr size_t kMaxMatchers = 32;
constexpr size_t kMaxMatcherValueBytes = 1024;

// Compared exactly, so "Prefix" is refused.
constexpr std::array<std::string_view, 6> kConditions = {
    "equals", "prefix", "suffix", "contains", "query_contains", "query_regex"};

// Returns the bare unexpected value, which converts to an ApiResult of whatever type the caller
// returns.
std::unexpected<HttpError> MakeError(int status, std::string_view code, std::string message) {
  return std::unexpected(HttpError{status, std::string(code), std::move(message)});
}

// Null means the key is absent; a member that is JSON null still gives a pointer. The pointer
// refers into `object` and is valid only as long as that lives unchanged.
const Json* Find(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Must run before RejectUnknown, which would otherwise report "id" and "owner" as unknown fields.
// The key alone is refused, whatever its value.
ApiResult<void> RejectReadOnly(const Json& object) {
  for (std::string_view key : {"id", "owner"}) {
    if (Find(object, key) != nullptr) {
      return ValidationError(
          fmt::format("field {} is read-only and cannot be set by the client", base::GoQuote(key)));
    }
  }
  return {};
}

// Looks only at the keys of this one object, not at nested ones. The suffix names the place when
// the object is itself a member, as in "unknown field ... in paths".
template <size_t N>
ApiResult<void> RejectUnknown(const Json& object, const std::array<std::string_view, N>& allowed,
                              std::string_view suffix = "") {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (std::string_view a : allowed) known = known || key == a;
    if (!known) {
      return ValidationError(fmt::format("unknown field {}{}", base::GoQuote(key), suffix));
    }
  }
  return {};
}

ApiResult<void> ValidateDomain(std::string_view domain) {
  // Trimming serves only this test; the domain is kept as it was sent.
  if (base::TrimSpace(domain).empty()) {
    return ValidationError("domain must be a non-empty hostname");
  }
  if (domain.size() > kMaxDomainBytes) {
    return ValidationError("domain must be at most 253 characters");
  }
  return {};
}

ApiResult<void> ValidateCookieTtl(std::string_view ttl) {
  auto d = base::ParseDuration(ttl);
  if (!d) return ValidationError("cookie_ttl must be a valid duration string (e.g. \"60m\")");
  // Both bounds are allowed values: "10s" and "72h" pass, "9s" and "73h" do not.
  if (*d < 10s) return ValidationError("cookie_ttl must be at least 10 seconds");
  if (*d > 72h) return ValidationError("cookie_ttl must be at most 3 days");
  return {};
}

// A text member where null reads as the empty text.
ApiResult<std::string> TextOrNull(const Json& v, std::string_view name) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return ValidationError(fmt::format("{} must be a string", name));
  return v.get<std::string>();
}

ApiResult<std::string> ValidateLabel(const Json& v) {
  auto label = TextOrNull(v, "label");
  if (!label) return label;
  if (label->size() > kMaxLabelBytes) {
    return ValidationError("label must be at most 128 characters");
  }
  return label;
}

// Checks the shape first, then the mode, the number of matchers and each matcher in turn. Messages
// about a matcher carry its index, counted from 0.
ApiResult<std::shared_ptr<const PathMatchers>> ValidatePathMatchers(const Json& v) {
  // Has to come first, as the key check below expects an object.
  if (!v.is_object()) return ValidationError("paths must be an object");
  constexpr std::array<std::string_view, 2> kPathKeys = {"mode", "matchers"};
  if (auto st = RejectUnknown(v, kPathKeys, " in paths"); !st) return std::unexpected(st.error());
  auto decoded = DecodePathMatchers(v);
  if (!decoded) return ValidationError("paths is malformed");
  auto paths = std::make_shared<PathMatchers>(std::move(*decoded));
  // Separate from the next check, so that a forgotten mode gets its own message.
  if (paths->Mode.empty()) return ValidationError("paths.mode is required when paths is set");
  if (paths->Mode != "include" && paths->Mode != "exclude") {
    return ValidationError("paths.mode must be one of: include, exclude");
  }
  if (paths->Matchers.empty()) {
    return ValidationError("paths.matchers must contain at least one entry");
  }
  if (paths->Matchers.size() > kMaxMatchers) {
    return ValidationError("paths.matchers must contain at most 32 entries");
  }
  for (size_t i = 0; i < paths->Matchers.size(); ++i) {
    const PathMatcher& m = paths->Matchers[i];
    if (m.Value.empty()) {
      return ValidationError(fmt::format("paths.matchers[{}].value must not be empty", i));
    }
    if (m.Value.size() > kMaxMatcherValueBytes) {
      return ValidationError(
          fmt::format("paths.matchers[{}].value must be at most 1024 characters", i));
    }
    bool known = false;
    for (std::string_view c : kConditions) known = known || m.Condition == c;
    if (!known) return ValidationError(fmt::format("paths.matchers[{}].condition: invalid", i));
    if (m.Condition == "query_regex") {
      // Compiled here so that a bad pattern is refused in the request and not discovered while
      // matching. The result is handed on under its text instead of being thrown away. This
      // happens entry by entry, so a pattern is handed on even if a later matcher fails.
      auto re = regex::Regex::Compile(m.Value);
      if (!re)
        return ValidationError(fmt::format("paths.matchers[{}].value must be a valid regex", i));
      StoreQueryRegex(m.Value, std::move(*re));
    }
  }
  // Filled in as a mutable object, then given out as const, since rules share it read-only from
  // here on.
  return std::shared_ptr<const PathMatchers>(std::move(paths));
}

// The one boolean member of the settings and visibility bodies.
ApiResult<bool> ValidateFlag(const Json& object, std::string_view key) {
  const std::array<std::string_view, 1> allowed = {key};
  if (auto st = RejectUnknown(object, allowed); !st) return std::unexpected(st.error());
  const Json* v = Find(object, key);
  // A wrong type is reported before a missing value: "yes" gives "must be a boolean", while {} and
  // null give "is required".
  if (v != nullptr && !v->is_null() && !v->is_boolean()) {
    return ValidationError(fmt::format("{} must be a boolean", key));
  }
  if (v == nullptr || v->is_null()) {
    return ValidationError(fmt::format("{} is required (value is missing in request)", key));
  }
  return v->get<bool>();
}

}  // namespace

std::unexpected<HttpError> ValidationError(std::string message) {
  return MakeError(400, "validation_failed", std::move(message));
}
std::unexpected<HttpError> ForbiddenError(std::string message) {
  return MakeError(403, "forbidden", std::move(message));
}
std::unexpected<HttpError> NotFoundError(std::string message) {
  return MakeError(404, "not_found", std::move(message));
}
std::unexpected<HttpError> InternalError(std::string message) {
  return MakeError(500, "internal", std::move(message));
}
std::unexpected<HttpError> ServiceDisabledError(std::string message) {
  return MakeError(503, "service_disabled", std::move(message));
}

// A failed read wins over whatever part of the body arrived.
ApiResult<Json> DecodeObject(std::string_view body, bool read_failed) {
  if (read_failed) return ValidationError("failed to read request body");
  auto doc = ParseJson(body);
  if (!doc || !(doc->is_object() || doc->is_null())) {
    return ValidationError("request body must be a JSON object");
  }
  // A body of just null counts as an empty object, so the validators answer with the field they
  // miss; arrays, numbers and strings are refused above.
  if (doc->is_null()) return Json::object();
  return std::move(*doc);
}

// Domain and lifetime are required, label and paths optional. "active" is not accepted on creation
// and is refused as an unknown field.
ApiResult<RuleCreate> ValidateRuleCreate(const Json& object) {
  constexpr std::array<std::string_view, 4> kAllowed = {"domain", "cookie_ttl", "label", "paths"};
  if (auto st = RejectReadOnly(object); !st) return std::unexpected(st.error());
  if (auto st = RejectUnknown(object, kAllowed); !st) return std::unexpected(st.error());
  RuleCreate out;

  const Json* domain = Find(object, "domain");
  if (domain == nullptr) return ValidationError("domain must be a non-empty hostname");
  // A null domain becomes the empty text here and is then refused as empty, with the same message
  // as a missing one.
  auto domain_text = TextOrNull(*domain, "domain");
  if (!domain_text) return std::unexpected(domain_text.error());
  if (auto st = ValidateDomain(*domain_text); !st) return std::unexpected(st.error());
  out.Domain = std::move(*domain_text);

  const Json* ttl = Find(object, "cookie_ttl");
  if (ttl == nullptr) {
    return ValidationError("cookie_ttl must be a valid duration string (e.g. \"60m\")");
  }
  auto ttl_text = TextOrNull(*ttl, "cookie_ttl");
  if (!ttl_text) return std::unexpected(ttl_text.error());
  if (auto st = ValidateCookieTtl(*ttl_text); !st) return std::unexpected(st.error());
  out.CookieTtl = std::move(*ttl_text);

  if (const Json* label = Find(object, "label"); label != nullptr) {
    auto text = ValidateLabel(*label);
    if (!text) return std::unexpected(text.error());
    out.Label = std::move(*text);
  }
  // Null paths mean the same as none: the rule covers the whole domain.
  if (const Json* paths = Find(object, "paths"); paths != nullptr && !paths->is_null()) {
    auto p = ValidatePathMatchers(*paths);
    if (!p) return std::unexpected(p.error());
    out.Paths = std::move(*p);
  }
  return out;
}

// Each member is optional, but at least one must be there. "domain" is not in the list, so a rule
// cannot be moved to another domain.
ApiResult<RuleUpdate> ValidateRuleUpdate(const Json& object) {
  constexpr std::array<std::string_view, 4> kAllowed = {"active", "cookie_ttl", "label", "paths"};
  if (auto st = RejectReadOnly(object); !st) return std::unexpected(st.error());
  // Comes after the read-only check, so {"id": 1} is told about the read-only field and {} about
  // the missing ones.
  if (object.empty()) return ValidationError("at least one field must be provided");
  if (auto st = RejectUnknown(object, kAllowed); !st) return std::unexpected(st.error());
  RuleUpdate out;
  if (const Json* active = Find(object, "active"); active != nullptr) {
    if (!active->is_null() && !active->is_boolean()) {
      return ValidationError("active must be a boolean");
    }
    // An explicit null reads as false, so {"active": null} asks for the rule to be switched off;
    // leaving the key out sets nothing.
    out.Active = active->is_boolean() && active->get<bool>();
  }
  if (const Json* ttl = Find(object, "cookie_ttl"); ttl != nullptr) {
    auto text = TextOrNull(*ttl, "cookie_ttl");
    if (!text) return std::unexpected(text.error());
    if (auto st = ValidateCookieTtl(*text); !st) return std::unexpected(st.error());
    out.CookieTtl = std::move(*text);
  }
  if (const Json* label = Find(object, "label"); label != nullptr) {
    // A null label arrives as the empty text and so asks for the label to be cleared.
    auto text = ValidateLabel(*label);
    if (!text) return std::unexpected(text.error());
    out.Label = std::move(*text);
  }
  if (const Json* paths = Find(object, "paths"); paths != nullptr) {
    // Tells "paths": null, which asks to remove the matchers, from an absent key; in both cases
    // `Paths` itself stays empty.
    out.PathsSet = true;
    if (!paths->is_null()) {
      auto p = ValidatePathMatchers(*paths);
      if (!p) return std::unexpected(p.error());
      out.Paths = std::move(*p);
    }
  }
  return out;
}

ApiResult<Settings> ValidateSettings(const Json& object) {
  auto v = ValidateFlag(object, "enabled");
  if (!v) return std::unexpected(v.error());
  // The optional is filled on success, which stores rely on when they read the flag without
  // checking.
  return Settings{*v};
}

ApiResult<Visibility> ValidateVisibility(const Json& object) {
  auto v = ValidateFlag(object, "allowed_for_users");
  if (!v) return std::unexpected(v.error());
  return Visibility{*v};
}

}  // namespace vigil::uam
