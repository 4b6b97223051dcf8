/*
 * Checks the values a request view derives: the host and its fallbacks, the challenge cookie,
 * header lookup, the legacy flag and the URL. Req builds a request with fixed defaults, and New
 * wraps it. The derived values are set when the view is made, so a test that changes the request
 * makes a new view before checking again.
 */
#include "internal/wraps/wrapped_request.h"

#include <gtest/gtest.h>

namespace vigil::wraps {
namespace {

msgmodsec::RequestPhase Req(std::vector<msgmodsec::Header> headers, std::string request_host = "",
                            std::string unparsed_uri = "/a?b=1") {
  msgmodsec::RequestPhase r;
  r.client_address = "192.0.2.1";
  r.scheme = "https";
  r.unparsed_uri = std::move(unparsed_uri);
  r.request_host = std::move(request_host);
  r.headers = std::move(headers);
  r.body = "";
  return r;
}

TEST(WrappedRequest, Hosts) {
  struct Case {
    std::string request_host;
    std::vector<msgmodsec::Header> headers;
    std::string want;
  };
  // The first row shows that the last Host header wins, and the last row that the request's own
  // host goes before the header.
  const Case cases[] = {
      {"", {{"Host", "first.example"}, {"host", "second.example"}}, "second.example"},
      {"MiXed.Example:8443", {}, "MiXed.Example"},
      {"[2001:db8::1]:443", {}, "2001:db8::1"},
      {"[::1]:80", {}, "::1"},
      {"", {{"Host", "name.example:8080"}}, "name.example"},
      {"user@h.example:", {}, "h.example"},
      {"h.example:http", {}, "h.example:http"},  // port not numeric: kept whole
      {"bad host", {}, "bad host"},              // a blank does not parse
      {"h%zz.example", {}, "h%zz.example"},      // bad escape
      {"h.example/path?q", {}, "h.example"},
      {"req.example", {{"Host", "hdr.example"}}, "req.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_host);
    // The request needs a name of its own, because the view refers to it. The view itself may be a
    // temporary, since it lives until the comparison is done.
    const auto req = Req(c.headers, c.request_host);
    EXPECT_EQ(New(req).GetHost(), c.want);
  }
}

TEST(WrappedRequest, ChallengeCookie) {
  struct Case {
    std::vector<msgmodsec::Header> headers;
    std::string want;
  };
  // In the first row the earlier of two pieces wins and its blanks are trimmed. In the third, the
  // second Cookie header hides the first, so no value is found.
  const Case cases[] = {
      {{{"Cookie", "a=1; qxsplashchk = first ;qxsplashchk=second"}}, "first"},
      {{{"Cookie", "qxsplashchk"}}, ""},
      {{{"Cookie", "qxsplashchk=v1"}, {"cookie", "other=2"}}, ""},
      {{{"Cookie", "x; qxsplashchk=a=b"}}, "a=b"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    const auto req = Req(c.headers);
    EXPECT_EQ(New(req).GetUid(), c.want);
  }
}

TEST(WrappedRequest, FieldsHeadersLegacyAndUrl) {
  // Legacy mode needs "-" both as the unparsed URI and as the user agent; this request has both.
  auto req = Req({{"Accept-Language", "de"}, {"User-Agent", "-"}}, "example.com", "-");
  {
    const auto w = New(req);
    EXPECT_EQ(w.GetHeaderValue("ACCEPT-LANGUAGE"), "de");
    EXPECT_EQ(w.GetHeaderValue("accept_language"), "de");
    EXPECT_EQ(w.GetHeaderValue("missing"), "");
    EXPECT_EQ(w.GetRealIp(), "192.0.2.1");
    EXPECT_EQ(w.GetIp(), "192.0.2.1");
    EXPECT_TRUE(w.IsLegacyMode());
    EXPECT_EQ(w.GetUa(), "-");
  }
  // Index 1 is the User-Agent header. Changing it alone must end legacy mode, although the URI is
  // still "-".
  req.headers[1].value = "curl";
  // Once real_ip is set it replaces the client address in GetRealIp, while GetIp stays as it was.
  req.real_ip = "203.0.113.5";
  {
    const auto w = New(req);
    EXPECT_FALSE(w.IsLegacyMode());
    EXPECT_EQ(w.GetRealIp(), "203.0.113.5");
    EXPECT_EQ(w.GetIp(), "192.0.2.1");
  }
  req.unparsed_uri = "/";
  EXPECT_EQ(New(req).GetUrl(), "https://example.com");
  req.unparsed_uri = "/x?y=1";
  EXPECT_EQ(New(req).GetUrl(), "https://example.com/x?y=1");
}

}  // namespace
}  // namespace vigil::wraps
