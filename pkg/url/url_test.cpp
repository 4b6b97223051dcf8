/*
 * Tables of literal inputs pin down how URLs, HTTP request targets and query strings are taken
 * apart and put back together. Each table row is parsed once, then the printed form, the decoded
 * fields or the exact error text is compared with the expected columns. Two query readers are held
 * to different rules: one drops malformed pairs and sorts by key when encoding, the other keeps
 * them in order of appearance.
 */
#include "pkg/url/url.h"

#include <gtest/gtest.h>

namespace vigil::url {
namespace {

TEST(Url, ParseAndPrint) {
  struct Case {
    std::string_view in;
    std::string_view string, escaped_path, request_uri, hostname, port, path;
  };
  // The scheme is lower-cased on printing while the host keeps its case. An escaped slash survives
  // only in the escaped form: a%2Fb prints unchanged but decodes to the path /a/b. The fragment is
  // left out of the request URI, a bare ? is kept, and mailto:x@y has no path, so its request URI
  // is x@y.
  const Case cases[] = {
      {"http://example.com", "http://example.com", "", "/", "example.com", "", ""},
      {"https://Ex.com:8443/a/b?x=1&y=%20#frag", "https://Ex.com:8443/a/b?x=1&y=%20#frag", "/a/b",
       "/a/b?x=1&y=%20", "Ex.com", "8443", "/a/b"},
      {"HTTP://h/a%2Fb", "http://h/a%2Fb", "/a%2Fb", "/a%2Fb", "h", "", "/a/b"},
      {"http://h/a b", "http://h/a%20b", "/a%20b", "/a%20b", "h", "", "/a b"},
      {"http://h/p?", "http://h/p?", "/p", "/p?", "h", "", "/p"},
      {"http://[2001:db8::1]:80/", "http://[2001:db8::1]:80/", "/", "/", "2001:db8::1", "80", "/"},
      {"http://u:p@h/", "http://u:p@h/", "/", "/", "h", "", "/"},
      {"/just/a/path?q", "/just/a/path?q", "/just/a/path", "/just/a/path?q", "", "",
       "/just/a/path"},
      {"mailto:x@y", "mailto:x@y", "", "x@y", "", "", ""},
      {"http://h//check//", "http://h//check//", "//check//", "//check//", "h", "", "//check//"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = Parse(c.in);
    // Fatal, since the lines after it dereference the result; a failure ends the whole test, not
    // just the row.
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->String(), c.string);
    EXPECT_EQ(u->EscapedPath(), c.escaped_path);
    EXPECT_EQ(u->RequestURI(), c.request_uri);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->path, c.path);
  }
}

TEST(Url, ParseErrors) {
  // The expected texts are raw strings: the input ending in \x01 holds one control byte, while the
  // message shows it as four printable characters. The escape %41 is well formed yet refused in a
  // host name.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://h:abc/", R"(parse "http://h:abc/": invalid port ":abc" after host)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1x:y", R"(parse "1x:y": first path segment in URL cannot contain colon)"},
      {"http://h/\x01", R"(parse "http://h/\x01": net/url: invalid control character in URL)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
      {"http://h%41/", R"(parse "http://h%41/": invalid URL escape "%41")"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto u = Parse(in);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().text(), want);
  }
}

TEST(Url, QueryParseEncodeEscape) {
  const Values v = ParseQuery("b=2&a=1&a=3&bad=%zz&c;d=1&=x&e&sp=a+b%26");
  EXPECT_EQ(v.at("a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(First(v, "b"), "2");
  EXPECT_EQ(First(v, "e"), "");
  EXPECT_EQ(First(v, ""), "x");
  EXPECT_EQ(First(v, "sp"), "a b&");
  EXPECT_EQ(v.count("bad"), 0u);
  EXPECT_EQ(v.count("c;d"), 0u);
  // Keys come out sorted, the empty one first, while the values of one key keep their order. A key
  // without a value gains an equals sign: e becomes e=.
  EXPECT_EQ(Encode(v), "=x&a=1&a=3&b=2&e=&sp=a+b%26");

  // A space becomes + here but %20 in PathEscape, and escaping works on UTF-8 bytes, so é gives
  // two escapes.
  EXPECT_EQ(QueryEscape("a b/é~-_.!"), "a+b%2F%C3%A9~-_.%21");
  EXPECT_EQ(*QueryUnescape("a+b%2f"), "a b/");
  EXPECT_EQ(QueryUnescape("%G1").error().text(), R"(invalid URL escape "%G1")");
  EXPECT_EQ(QueryUnescape("ab%").error().text(), R"(invalid URL escape "%")");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
}

// Request targets as the rule engine reads them: the target in normal form, or the parse error
// (the engine then falls back to the raw text).
TEST(Url, RequestTargets) {
  struct Case {
    std::string_view in;
    std::string_view target, path, query, error;
  };
  const Case cases[] = {
      {"/a/b.php?x=1&y", "/a/b.php?x=1&y", "/a/b.php", "x=1&y", ""},
      {"/p%20q?", "/p%20q?", "/p q", "", ""},
      {"/p q", "/p%20q", "/p q", "", ""},
      {"/a%2fb", "/a%2fb", "/a/b", "", ""},
      {"*", "*", "*", "", ""},
      {"http://Host.example/x?a=b", "http://Host.example/x?a=b", "/x", "a=b", ""},
      {"http://u:p@[::1]:8080/x", "http://[::1]:8080/x", "/x", "", ""},
      {"http:/x", "http:///x", "/x", "", ""},
      {"//x/y", "//x/y", "//x/y", "", ""},
      {"", "", "", "", R"(parse "": empty url)"},
      {"relative/x", "", "", "", R"(parse "relative/x": invalid URI for request)"},
      {"http:x", "", "", "", R"(parse "http:x": invalid URI for request)"},
      {"/bad%zz", "", "", "", R"(parse "/bad%zz": invalid URL escape "%zz")"},
      {"http://h:abc/", "", "", "", R"(parse "http://h:abc/": invalid port ":abc" after host)"},
      {"http://[::1/", "", "", "", R"(parse "http://[::1/": missing ']' in host)"},
      {"/x\x01", "", "", "", R"(parse "/x\x01": net/url: invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseRequestTarget(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->TargetString(), c.target);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.query);
  }
}

// The engine's query reading never fails and keeps the order of first appearance.
TEST(Url, QueryInOrder) {
  // The empty piece between two ampersands yields nothing, and the second b joins the first one's
  // entry. In %41%2 the whole escape becomes A and the cut one stays as text, giving A%2.
  const Pairs got = ParseQueryInOrder("b=2&&a=%41%2&b=3&c&=x&a+b=c+d&s;t=1");
  const Pairs want = {{"b", {"2", "3"}}, {"a", {"A%2"}},   {"c", {""}},
                      {"", {"x"}},       {"a b", {"c d"}}, {"s;t", {"1"}}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(LenientQueryUnescape("%zz%4"), "%zz%4");
}

}  // namespace
}  // namespace vigil::url
