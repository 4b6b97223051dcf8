/*
 * Drives the API through `Api::Handle` with a fake store, a fake matcher and a fixed clock, so
 * routing, rights, validation and encoding are tested together without a server. Most checks
 * compare the whole body, including JSON escapes and the final newline, which fixes the reply
 * format as well as the status. The fixture builds new fakes for each test, and a test changes
 * their public fields to switch the service off, inject failures or look at what the API passed
 * on. Within one test the steps share the store, so later steps rely on rules added earlier.
 */
#include "internal/uam/api.h"

#include <gtest/gtest.h>

#include "internal/uam/testing/fake_store.h"
#include "internal/uam/testing/log_env.h"

namespace vigil::uam {
namespace {

using namespace std::chrono_literals;
using testing::FakeStore;

// Records each host and target list it is asked about and returns whatever `result` holds. Tests
// can thus see both what the API passed on and that bad input never reached the matcher.
struct FakeMatcher : Matcher {
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  MatchResult result;
  MatchResult MatchRequest(std::string_view host, const std::vector<std::string>& t) override {
    calls.emplace_back(std::string(host), t);
    return result;
  }
};

// Leaves the id unset because the store assigns it when the rule is added. `CookieTtl` has a valid
// value so that edits to other fields are not affected by it.
Rule MakeRule(std::string owner, std::string domain) {
  Rule r;
  r.Owner = std::move(owner);
  r.Active = true;
  r.Domain = std::move(domain);
  r.CookieTtl = "1h";
  return r;
}

class UamApi : public ::testing::Test {
 protected:
  // 2024-03-05 10:30:00 UTC; the test binary runs in UTC.
  static std::chrono::system_clock::time_point Now() {
    return std::chrono::system_clock::from_time_t(1709634600);
  }

  // The defaults are an administrator with the ownership flag set, so tests about other matters
  // pass the rights checks, except for ownership of a rule. An empty caller leaves that header
  // out, and "-" leaves out the ownership header; an empty `owned` would send it with an empty
  // value.
  ApiResponse Do(std::string method, std::string target, std::string caller = "admin",
                 std::string owned = "yes", std::string body = "") {
    ApiRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    // The two names are sent in other letter cases than the API's own spelling, so each request
    // also tests the case-blind lookup.
    if (!caller.empty()) req.headers.emplace_back("x-kelvar-caller", caller);
    if (owned != "-") req.headers.emplace_back("X-KELVAR-DOMAIN-OWNED", owned);
    req.body = std::move(body);
    return api_.Handle(req);
  }

  static std::string Header(const ApiResponse& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    // A marker that is not empty lets a test tell a missing header from one with no value.
    return "<none>";
  }

  FakeStore store_;
  FakeMatcher matcher_;
  // Must stay below the store and the matcher: members are built in order of declaration and
  // destroyed in reverse, and this one keeps references to both.
  Api api_{store_, matcher_, &UamApi::Now};
};

// Separates a known path with a wrong method, which is a 405 with an Allow list, from an unknown
// path, which is a 404. Extra slashes are not tidied up: "//uam/v1/health" has an empty first
// segment, and "/uam/v1/health/" an empty last one, so neither fits the three-part pattern.
// "%68ealth" does match, because segments are decoded before they are compared.
TEST_F(UamApi, Routing) {
  struct Case {
    std::string method, target;
    int status;
    std::string body, allow;
  };
  const Case cases[] = {
      {"GET", "/uam/v1/health", 200, "{\"ok\":true}\n", "<none>"},
      {"HEAD", "/uam/v1/health", 200, "{\"ok\":true}\n", "<none>"},
      {"POST", "/uam/v1/health", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"PUT", "/uam/v1/rules", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"GET", "/uam/v1/rules/5", 405, "Method Not Allowed\n", "DELETE, PATCH"},
      {"DELETE", "/uam/v1/service/settings", 405, "Method Not Allowed\n", "GET, HEAD, PUT"},
      {"GET", "/uam/v1/nothing", 404, "404 page not found\n", "<none>"},
      {"GET", "//uam/v1/health", 404, "404 page not found\n", "<none>"},
      {"GET", "/uam/v1/health/", 404, "404 page not found\n", "<none>"},
      {"PATCH", "/uam/v1/rules/", 404, "404 page not found\n", "<none>"},
      {"PATCH", "/uam/v1/rules/1/x", 404, "404 page not found\n", "<none>"},
      {"GET", "/uam/v1/%68ealth", 200, "{\"ok\":true}\n", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const ApiResponse r = Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(Header(r, "Allow"), c.allow);
    if (c.status >= 400) {
      EXPECT_EQ(Header(r, "Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_EQ(Header(r, "Content-Type"), "application/json");
    }
  }
}

TEST_F(UamApi, SwitchedOff) {
  // Set straight in the fake, so the test does not depend on the settings route.
  store_.enabled = false;
  for (const auto& [m, t] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/uam/v1/rules"},
                                                        {"GET", "/uam/v1/rules"},
                                                        {"PATCH", "/uam/v1/rules/1"},
                                                        {"DELETE", "/uam/v1/rules/1"},
                                                        {"GET", "/uam/v1/counters"},
                                                        {"GET", "/uam/v1/test?url=a.test"}}) {
    SCOPED_TRACE(m + " " + t);
    // Refused before the headers are looked at.
    const ApiResponse r = Do(m, t, "", "-");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body,
              "{\"code\":\"service_disabled\",\"message\":\"UAM is disabled on this server "
              "(Settings.enabled=false)\"}\n");
  }
  // The log must show the same code, status and message as the reply.
  EXPECT_NE(testing::ReadLog().find("WARNING: uam: error response service_disabled (503): UAM is "
                                    "disabled on this server (Settings.enabled=false)"),
            std::string::npos);
  // The two read routes for the switches answer while the service is off and ask for neither
  // header. Otherwise a client could not find out why the rule routes refuse it.
  EXPECT_EQ(Do("GET", "/uam/v1/service/settings", "", "-").body, "{\"enabled\":false}\n");
  EXPECT_EQ(Do("GET", "/uam/v1/service/visibility", "", "-").body,
            "{\"allowed_for_users\":false}\n");

  // The switch is still off here, yet the reply is a 500: a state that cannot be read is reported
  // as a failure and not taken as off.
  store_.fail_settings = Error("uam: read flag \"enabled\": disk I/O error");
  const ApiResponse r = Do("GET", "/uam/v1/rules");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            "{\"code\":\"internal\",\"message\":\"failed to read settings: uam: read flag "
            "\\\"enabled\\\": disk I/O error\"}\n");
}

// The caller limit is tested on both sides, 65 bytes refused and 64 accepted. The ownership value
// is compared exactly, so "Yes" fails like a missing header. The accepted caller has no domain
// right and still gets 200, because it asks for no domain. The messages contain backslashes
// because they are compared with the encoded JSON body.
TEST_F(UamApi, Principal) {
  struct Case {
    std::string caller, owned;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"", "yes", 400, "missing X-Kelvar-Caller header"},
      {std::string(65, 'c'), "yes", 400, "X-Kelvar-Caller must be at most 64 characters"},
      {"admin", "-", 400, "X-Kelvar-Domain-Owned header must be \\\"yes\\\" or \\\"no\\\""},
      {"admin", "Yes", 400, "X-Kelvar-Domain-Owned header must be \\\"yes\\\" or \\\"no\\\""},
      {std::string(64, 'c'), "no", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller + "/" + c.owned);
    const ApiResponse r = Do("GET", "/uam/v1/rules", c.caller, c.owned);
    EXPECT_EQ(r.status, c.status);
    if (!c.message.empty()) {
      EXPECT_EQ(r.body, "{\"code\":\"validation_failed\",\"message\":\"" + c.message + "\"}\n");
    }
  }
}

// One store is carried through create, edit and delete, with bob's rule as 1 and the
// administrator's as 2. The ids in later steps depend on this order, and the refused requests at
// the start must store nothing or the numbers would shift.
TEST_F(UamApi, RuleLifecycleAndRights) {
  // A user without the domain: refused, naming the payload's domain.
  ApiResponse r =
      Do("POST", "/uam/v1/rules", "bob", "no", R"({"domain":"<b>.test","cookie_ttl":"1h"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body,
            "{\"code\":\"forbidden\",\"message\":\"caller is not authorized for domain "
            "\\u003cb\\u003e.test\"}\n");
  // A non-text domain counts as "" for the write right, before validation.
  r = Do("POST", "/uam/v1/rules", "bob", "no", R"({"domain":5})");
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("caller is not authorized for domain \""), std::string::npos);
  // Both refusals came before any write.
  EXPECT_EQ(store_.Size(), 0u);

  r = Do("POST", "/uam/v1/rules", "bob", "yes",
         R"({"domain":"b.test","cookie_ttl":"1h","label":"BF"})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body,
            "{\"id\":1,\"owner\":\"bob\",\"active\":true,\"label\":\"BF\",\"domain\":\"b.test\","
            "\"cookie_ttl\":\"1h\",\"paths\":null}\n");
  // The administrator sends "no" for the ownership header and may still create a rule, as its name
  // alone gives the write right.
  r = Do(
      "POST", "/uam/v1/rules", "admin", "no",
      R"({"domain":"b.test","cookie_ttl":"2h","paths":{"mode":"include","matchers":[{"value":"/wp-login.php","condition":"prefix"}]}})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body,
            "{\"id\":2,\"owner\":\"admin\",\"active\":true,\"label\":\"\",\"domain\":\"b.test\","
            "\"cookie_ttl\":\"2h\",\"paths\":{\"mode\":\"include\",\"matchers\":[{\"value\":"
            "\"/wp-login.php\",\"condition\":\"prefix\"}]}}\n");

  // The administrator cannot change a user's rule, nor the other way round.
  r = Do("PATCH", "/uam/v1/rules/1", "admin", "yes", R"({"active":false})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"code\":\"forbidden\",\"message\":\"caller does not own this rule\"}\n");
  // Bob passes the write check with "yes", so this 403 comes from the ownership check on the
  // stored rule.
  EXPECT_EQ(Do("DELETE", "/uam/v1/rules/2", "bob", "yes").status, 403);
  // Without the domain a user cannot write even its own rule.
  EXPECT_EQ(Do("PATCH", "/uam/v1/rules/1", "bob", "no", R"({"active":false})").status, 403);

  // The label is not in the payload and must come back unchanged, while the two given fields are
  // replaced.
  r = Do("PATCH", "/uam/v1/rules/1", "bob", "yes", R"({"active":false,"cookie_ttl":"2h"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"id\":1,\"owner\":\"bob\",\"active\":false,\"label\":\"BF\",\"domain\":\"b.test\","
            "\"cookie_ttl\":\"2h\",\"paths\":null}\n");
  // The sign in "+2" is accepted by the number parser. A plus in a path is literal; only in a
  // query would it mean a blank. The explicit null removes the paths that rule 2 was created with.
  r = Do("PATCH", "/uam/v1/rules/+2", "admin", "yes", R"({"paths":null})");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"paths\":null"), std::string::npos);

  // Bad or missing ids.
  r = Do("PATCH", "/uam/v1/rules/abc", "admin", "yes", R"({"active":true})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"code\":\"not_found\",\"message\":\"rule \\\"abc\\\" not found\"}\n");
  // A well-formed id is shown as a number without quotes, unlike "abc" above.
  r = Do("PATCH", "/uam/v1/rules/7", "admin", "yes", R"({"active":true})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"code\":\"not_found\",\"message\":\"rule 7 not found\"}\n");
  // The id is parsed before the payload is validated.
  r = Do("PATCH", "/uam/v1/rules/0", "admin", "yes", "{}");
  EXPECT_EQ(r.status, 404);
  // An empty payload is refused before the store is asked, so the missing rule 7 gives 400 here,
  // although it gave 404 with a valid payload.
  r = Do("PATCH", "/uam/v1/rules/7", "admin", "yes", "{}");
  EXPECT_EQ(r.status, 400);
  // Text that is no id, an unused id and a negative id get the same empty 204.
  for (const char* t : {"/uam/v1/rules/abc", "/uam/v1/rules/7", "/uam/v1/rules/-1"}) {
    r = Do("DELETE", t);
    EXPECT_EQ(r.status, 204) << t;
    EXPECT_EQ(r.body, "");
  }
  // Delete checks the write right on the domain parameter.
  EXPECT_EQ(Do("DELETE", "/uam/v1/rules/1?domain=b.test", "bob", "no").status, 403);
  EXPECT_EQ(Do("DELETE", "/uam/v1/rules/1?domain=b.test", "bob", "yes").status, 204);
  // Rule 2 is left, so the refused deletes removed nothing.
  EXPECT_EQ(store_.Size(), 1u);

  // The store's own text must reach the client behind the handler's prefix.
  store_.fail_write = Error("uam: insert rule: database is locked");
  r = Do("POST", "/uam/v1/rules", "admin", "yes", R"({"domain":"c.test","cookie_ttl":"1h"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            "{\"code\":\"internal\",\"message\":\"failed to create rule: uam: insert rule: "
            "database is locked\"}\n");
}

// Listing shows a damaged rule with its error and does not fail as a whole, so one bad row cannot
// hide the others. The rest of the test covers the two ways out: sending new paths or deleting the
// rule.
TEST_F(UamApi, RuleThatCannotBeReadWhole) {
  Rule bad = MakeRule("admin", "a.test");
  bad.LoadError = "uam: unmarshal paths: syntax error";
  const int64_t id = store_.Add(bad);
  ApiResponse r = Do("GET", "/uam/v1/rules");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      "[{\"id\":1,\"owner\":\"admin\",\"active\":true,\"label\":\"\",\"domain\":\"a.test\","
      "\"cookie_ttl\":\"1h\",\"paths\":null,\"error\":\"uam: unmarshal paths: syntax error\"}]\n");
  // Its paths cannot be kept through an edit that leaves them out; given anew, they mend it.
  r = Do("PATCH", "/uam/v1/rules/1", "admin", "yes", R"({"active":false})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            "{\"code\":\"internal\",\"message\":\"failed to load rule: uam: unmarshal paths: "
            "syntax error\"}\n");
  r = Do("PATCH", "/uam/v1/rules/1", "admin", "yes",
         R"({"paths":{"mode":"include","matchers":[{"value":"/a","condition":"prefix"}]}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("error"), std::string::npos) << r.body;
  // The stored copy is checked too, because a clean reply alone would not prove that the error was
  // cleared before the write.
  EXPECT_EQ((*store_.GetRule(id))->LoadError, "");
  // And it can always be deleted.
  bad.ID = id;
  store_.Put(bad);
  EXPECT_EQ(Do("DELETE", "/uam/v1/rules/1").status, 204);
  EXPECT_EQ(store_.Size(), 0u);
}

TEST_F(UamApi, Listing) {
  store_.Add(MakeRule("bob", "b.test"));
  store_.Add(MakeRule("other", "o.test"));
  store_.Add(MakeRule("admin", "b.test"));

  // Collects the ids in reply order as one string. It takes the single character after the five of
  // `"id":`, so it works only for ids up to 9.
  auto ids = [](const ApiResponse& r) {
    std::string out;
    for (size_t p = r.body.find("\"id\":"); p != std::string::npos;
         p = r.body.find("\"id\":", p + 1)) {
      out += r.body.substr(p + 5, 1);
    }
    return out;
  };
  // The order 3, 1, 2 comes from the store; the handler passes the rules on as it gets them.
  EXPECT_EQ(ids(Do("GET", "/uam/v1/rules")), "312");
  // A user reads only its own rules, whatever it says about domains.
  EXPECT_EQ(ids(Do("GET", "/uam/v1/rules", "bob", "no")), "1");
  EXPECT_EQ(ids(Do("GET", "/uam/v1/rules", "bob", "yes")), "1");
  // Naming another owner is refused outright and not narrowed to an empty list, while naming
  // oneself is allowed.
  EXPECT_EQ(Do("GET", "/uam/v1/rules?owner=other", "bob", "yes").status, 403);
  EXPECT_EQ(Do("GET", "/uam/v1/rules?owner=bob", "bob", "yes").status, 200);
  EXPECT_EQ(Do("GET", "/uam/v1/rules?domain=b.test", "bob", "no").status, 403);
  EXPECT_EQ(ids(Do("GET", "/uam/v1/rules?owner=other")), "2");
  // When a parameter is repeated the first value counts; o.test would have given rule 2.
  EXPECT_EQ(ids(Do("GET", "/uam/v1/rules?domain=b.test&domain=o.test")), "31");
  // The plus must be sent as %2B, since a bare one in a query is read as a blank.
  EXPECT_EQ(ids(Do("GET", "/uam/v1/rules?rule_id=%2B3")), "3");
  EXPECT_EQ(Do("GET", "/uam/v1/rules?rule_id=none").body,
            "{\"code\":\"validation_failed\",\"message\":\"rule_id must be a positive "
            "integer\"}\n");
  // Zero means "no filter" inside the API, so a client must not be able to send it as an id.
  EXPECT_EQ(Do("GET", "/uam/v1/rules?rule_id=0").status, 400);
  EXPECT_EQ(Do("GET", "/uam/v1/rules?owner=" + std::string(65, 'o')).body,
            "{\"code\":\"validation_failed\",\"message\":\"owner must be at most 64 "
            "characters\"}\n");
  // One byte over the limit of 253.
  EXPECT_EQ(Do("GET", "/uam/v1/rules?domain=" + std::string(254, 'd')).status, 400);
  // No match encodes as an empty array and not as null, so clients can always iterate.
  EXPECT_EQ(Do("GET", "/uam/v1/rules?domain=none.test").body, "[]\n");
}

// The fake returns fixed counters and records each window and filter it receives. The windows and
// filters are therefore checked as the store sees them, not through the reply.
TEST_F(UamApi, Counters) {
  store_.counters = {{4, true, "a.test", 12, "x<y"}};
  ApiResponse r = Do("GET", "/uam/v1/counters");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "[{\"id\":4,\"active\":true,\"domain\":\"a.test\",\"hits\":12,\"label\":"
            "\"x\\u003cy\"}]\n");
  ASSERT_EQ(store_.counter_windows.size(), 1u);
  // The fixed clock stands at 10:30 UTC, so the default window is ten and a half hours; "today"
  // must give the same.
  EXPECT_EQ(store_.counter_windows[0], 10h + 30min);  // since local midnight
  EXPECT_EQ(Do("GET", "/uam/v1/counters?since=today").status, 200);
  EXPECT_EQ(store_.counter_windows.back(), 10h + 30min);

  const std::pair<std::string, std::chrono::nanoseconds> windows[] = {
      {"1h", 1h}, {"4h", 4h}, {"24h", 24h}, {"4d", 96h}, {"7d", 168h}};
  for (const auto& [since, want] : windows) {
    EXPECT_EQ(Do("GET", "/uam/v1/counters?since=" + since).status, 200);
    EXPECT_EQ(store_.counter_windows.back(), want) << since;
  }
  // A plausible length that is not in the list is refused, not rounded.
  r = Do("GET", "/uam/v1/counters?since=2h");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            "{\"code\":\"validation_failed\",\"message\":\"since must be one of: today, 1h, 4h, "
            "24h, 4d, 7d\"}\n");
  // A user is restricted to its own rules; the filter carries the rest.
  EXPECT_EQ(Do("GET", "/uam/v1/counters?domain=a.test&rule_id=4", "bob", "yes").status, 200);
  // No owner was sent, so the name in the filter must have come from the caller header.
  const RuleFilter& f = store_.counter_filters.back();
  EXPECT_EQ(f.Owner, "bob");
  EXPECT_EQ(f.Domain, "a.test");
  EXPECT_EQ(f.RuleID, 4);
}

// Each address is decoded twice, first as a query value and then as a URL. "%2520" thus becomes
// "%20" and stays escaped in the target handed to the matcher. The port, the IPv6 brackets and the
// fragment are dropped, and a bare "?" at the end is kept. "+++" decodes to three blanks, which
// are trimmed away, so it counts as missing.
TEST_F(UamApi, TestRoute) {
  struct Case {
    std::string url;  // query-escaped as a client sends it
    int status;
    std::string host, uri, message;
  };
  const Case cases[] = {
      {"a.test/login%3Fx%3D1", 200, "a.test", "/login?x=1", ""},
      {"https%3A%2F%2Fa.test%3A8443%2Fp%2520q%3Fk%23frag", 200, "a.test", "/p%20q?k", ""},
      {"a.test", 200, "a.test", "/", ""},
      {"a.test%2Fx%3F", 200, "a.test", "/x?", ""},
      {"+%5B%3A%3A1%5D%3A80%2Fv6+", 200, "::1", "/v6", ""},
      {"", 400, "", "", "url query parameter is required"},
      {"+++", 400, "", "", "url query parameter is required"},
      {"%2Fonly%2Fpath", 400, "", "", "url must include a host"},
      {"http%3A%2F%2Fa+b%2F", 400, "", "",
       "url is not a valid URL: parse \\\"http://a b/\\\": invalid character \\\" \\\" in host "
       "name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Cleared for each case so that the count below belongs to this request alone.
    matcher_.calls.clear();
    matcher_.result = {true, 12, 60};
    // The test route reads neither header.
    const ApiResponse r = Do("GET", "/uam/v1/test?url=" + c.url, "", "-");
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, "{\"rule_id\":12}\n");
      ASSERT_EQ(matcher_.calls.size(), 1u);
      EXPECT_EQ(matcher_.calls[0].first, c.host);
      EXPECT_EQ(matcher_.calls[0].second, std::vector<std::string>{c.uri});
    } else {
      EXPECT_EQ(r.body, "{\"code\":\"validation_failed\",\"message\":\"" + c.message + "\"}\n");
      EXPECT_TRUE(matcher_.calls.empty());
    }
  }
  // A default result is not a match, and the reply must then give 0 as the rule id.
  matcher_.result = {};
  EXPECT_EQ(Do("GET", "/uam/v1/test?url=a.test").body, "{\"rule_id\":0}\n");
}

TEST_F(UamApi, ServiceSwitches) {
  // Starting from off shows that the service can be switched on through its own API.
  store_.enabled = false;
  ApiResponse r = Do("PUT", "/uam/v1/service/settings", "bob", "-", R"({"enabled":true})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body,
            "{\"code\":\"forbidden\",\"message\":\"only admin may access this endpoint\"}\n");
  // A missing caller is a 400, while a known but wrong one is a 403.
  EXPECT_EQ(Do("PUT", "/uam/v1/service/settings", "", "-", R"({"enabled":true})").status, 400);
  // A text in place of the boolean must be refused without touching the stored switch.
  r = Do("PUT", "/uam/v1/service/settings", "admin", "-", R"({"enabled":"yes"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(store_.enabled);
  // Compared as a difference, so reports made before this point do not matter; the refused
  // requests above are already behind it.
  const int reports = testing::Stats().enabled_reports;
  r = Do("PUT", "/uam/v1/service/settings", "admin", "-", R"({"enabled":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"enabled\":true}\n");
  EXPECT_TRUE(store_.enabled);
  EXPECT_EQ(testing::Stats().enabled_reports, reports + 1);  // the gauge follows the switch
  EXPECT_TRUE(testing::Stats().enabled);
  // Rule routes work from the next request on.
  EXPECT_EQ(Do("GET", "/uam/v1/rules").status, 200);

  r = Do("PUT", "/uam/v1/service/visibility", "admin", "-", R"({"allowed_for_users":true})");
  EXPECT_EQ(r.body, "{\"allowed_for_users\":true}\n");
  EXPECT_TRUE(store_.allowed_for_users);
  // The settings write above has succeeded by now, so the failure hits only the visibility write.
  store_.fail_write = Error("uam: set flag \"allowed_for_users\": readonly database");
  r = Do("PUT", "/uam/v1/service/visibility", "admin", "-", R"({"allowed_for_users":false})");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("failed to save visibility: uam: set flag"), std::string::npos);
}

// A pair with the bad escape "%zz", or with a ";" in it, is skipped and the next pair of that name
// is used. In "a=x;y&a=3" the semicolon does not split the pair, so neither "x" nor "x;y" is
// returned.
TEST(UamQuery, FirstValueAndDroppedPairs) {
  EXPECT_EQ(QueryValue("a=1&a=2", "a"), "1");
  EXPECT_EQ(QueryValue("a=%zz&a=2", "a"), "2");
  EXPECT_EQ(QueryValue("a=x;y&a=3", "a"), "3");
  EXPECT_EQ(QueryValue("a=b+c%21", "a"), "b c!");
  EXPECT_EQ(QueryValue("b=1", "a"), "");
}

}  // namespace
}  // namespace vigil::uam
