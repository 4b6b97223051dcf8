/*
 * Turns attack-mode records into JSON member by member and decodes a "paths" object back into
 * matchers. RuleToJson nests what PathsToJson returns, while DecodePathMatchers goes the other way
 * and stops at the first member of the wrong shape, so its caller gets a complete set or an error.
 * Neither direction checks that a mode or condition is one the matching code knows.
 */
#include "internal/uam/codec.h"

#include "pkg/base/text.h"

namespace vigil::uam {

Json PathsToJson(const PathMatchers* paths) {
  // Null keeps a rule without path limits apart from one with an empty list: the first blocks
  // every target, the second goes by its mode.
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

Result<PathMatchers> DecodePathMatchers(const Json& value) {
  if (!value.is_object()) {
    return Fail(gojson::TypeError(value, "Rule", "paths", "uam.PathMatchers"));
  }
  PathMatchers out;
  if (auto st = gojson::ReadString(value, "PathMatchers", "mode", out.Mode); !st) {
    return Fail(st.error());
  }
  const Json* matchers = MemberFold(value, "matchers");
  // The mode read above is kept, so {"mode":"include"} decodes to a set that blocks nothing.
  if (matchers == nullptr || matchers->is_null()) return out;
  if (!matchers->is_array()) {
    return Fail(gojson::TypeError(*matchers, "PathMatchers", "matchers", "[]uam.PathMatcher"));
  }
  out.Matchers.reserve(matchers->size());
  for (const Json& e : *matchers) {
    PathMatcher m;
    if (!e.is_null() && !e.is_object()) {
      return Fail(gojson::TypeError(e, "PathMatchers", "matchers", "uam.PathMatcher"));
    }
    if (auto st = gojson::ReadString(e, "PathMatcher", "value", m.Value); !st) {
      return Fail(st.error());
    }
    if (auto st = gojson::ReadString(e, "PathMatcher", "condition", m.Condition); !st) {
      return Fail(st.error());
    }
    out.Matchers.push_back(std::move(m));
  }
  return out;
}

}  // namespace vigil::uam
