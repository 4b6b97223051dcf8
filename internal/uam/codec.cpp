#include "internal/uam/codec.h"

#include "internal/clirpc/json_out.h"
#include "pkg/base/text.h"

namespace vigil::uam {

namespace {

// Go's decoder refuses documents nested deeper than this.
constexpr int kMaxDepth = 10000;

bool TooDeep(std::string_view s) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// A text member: null leaves the field unchanged, anything else but a string fails.
bool TakeString(const Json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

}  // namespace

Json PathsToJson(const PathMatchers* paths) {
  if (paths == nullptr) return nullptr;
  Json matchers = Json::array();
  for (const PathMatcher& m : paths->Matchers) {
    matchers.push_back(Json{{"value", m.Value}, {"condition", m.Condition}});
  }
  return Json{{"mode", paths->Mode}, {"matchers", std::move(matchers)}};
}

Json RuleToJson(const Rule& r) {
  Json j{{"id", r.ID},
         {"owner", r.Owner},
         {"active", r.Active},
         {"label", r.Label},
         {"domain", r.Domain},
         {"cookie_ttl", r.CookieTtl},
         {"paths", PathsToJson(r.Paths.get())}};
  // Only a stored row that could not be read whole says why: its "paths" are not what it holds.
  if (!r.LoadError.empty()) j["error"] = r.LoadError;
  return j;
}

Json CounterToJson(const Counter& c) {
  return Json{{"id", c.ID},
              {"active", c.Active},
              {"domain", c.Domain},
              {"hits", c.Hits},
              {"label", c.Label}};
}

const Json* MemberFold(const Json& object, std::string_view name) {
  const Json* found = nullptr;
  if (!object.is_object()) return nullptr;
  for (const auto& [key, value] : object.items()) {
    if (base::AsciiEqualFold(key, name)) found = &value;
  }
  return found;
}

Result<PathMatchers> DecodePathMatchers(const Json& value) {
  if (!value.is_object()) return Fail("paths: expected an object");
  PathMatchers out;
  for (const auto& [key, v] : value.items()) {
    if (base::AsciiEqualFold(key, "mode")) {
      if (!TakeString(v, out.Mode)) return Fail("paths.mode: expected a string");
    } else if (base::AsciiEqualFold(key, "matchers")) {
      if (v.is_null()) continue;
      if (!v.is_array()) return Fail("paths.matchers: expected an array");
      std::vector<PathMatcher> list;
      list.reserve(v.size());
      for (const Json& e : v) {
        PathMatcher m;
        if (!e.is_null()) {
          if (!e.is_object()) return Fail("paths.matchers: expected objects");
          for (const auto& [mk, mv] : e.items()) {
            bool ok = true;
            if (base::AsciiEqualFold(mk, "value")) {
              ok = TakeString(mv, m.Value);
            } else if (base::AsciiEqualFold(mk, "condition")) {
              ok = TakeString(mv, m.Condition);
            }
            if (!ok) return Fail("paths.matchers." + base::AsciiLower(mk) + ": expected a string");
          }
        }
        list.push_back(std::move(m));
      }
      out.Matchers = std::move(list);
    }
  }
  return out;
}

Result<Json> ParseJson(std::string_view text) {
  const std::string clean = clirpc::SanitizeUtf8(text);
  if (TooDeep(clean)) return Fail("exceeded max depth");
  try {
    return Json::parse(clean);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace vigil::uam
