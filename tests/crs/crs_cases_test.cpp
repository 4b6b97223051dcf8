/*
 * Writes small case files into temporary directories, loads them through the public functions and
 * checks the resulting requests, expectations, wire bytes and errors. Each test has its own
 * directory, so none depends on another. The last one reads the shared rule set's suite and is
 * skipped where that is not present.
 */
#include "tests/crs/crs_cases.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/files.h"

namespace vigil::crs {
namespace {

// Covers both ways to give a request: the first case spells out its fields, the second carries one
// encoded string that has to be decoded, parsed and de-chunked.
TEST(CrsCases, ReadsStagesAndExpectations) {
  e2e::TempDir dir("crs-cases");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before LoadCases opens it.
  std::ofstream(dir / "900100.yaml") << R"(---
meta:
  author: "x"
rule_id: 900100
tests:
  - test_id: 1
    stages:
      - input:
          dest_addr: "10.0.0.1"
          port: 8080
          method: "POST"
          headers:
            Host: "localhost"
            Content-Type: "application/x-www-form-urlencoded"
          uri: "/post"
          data: "a=1"
        output:
          log:
            expect_ids: [900100]
            no_expect_ids: [900101, 900102]
  - test_id: 2
    stages:
      - input:
          encoded_request: "R0VUIC8gSFRUUC8xLjENCkhvc3Q6IGgNClRyYW5zZmVyLUVuY29kaW5nOiBjaHVua2VkDQoNCjMNCkhpIA0KMw0KQ1JTDQowDQoNCg=="
        output:
          status: 400
          log:
            match_regex: 'Total Score: \d+'
)";
  auto cases = LoadCases(dir.path());
  ASSERT_TRUE(cases) << cases.error().text();
  ASSERT_EQ(cases->size(), 2u);
  const Case& a = (*cases)[0];
  // With no test_title, the name is joined from rule_id and test_id.
  EXPECT_EQ(a.name, "900100-1");
  ASSERT_EQ(a.stages.size(), 1u);
  const Request& r = a.stages[0].request;
  EXPECT_EQ(r.dest_addr, "10.0.0.1");
  EXPECT_EQ(r.port, 8080);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.uri, "/post");
  EXPECT_EQ(r.body, "a=1");
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[1].first, "Content-Type");
  EXPECT_EQ(a.stages[0].expect.expect_ids, (std::vector<int>{900100}));
  EXPECT_EQ(a.stages[0].expect.no_expect_ids, (std::vector<int>{900101, 900102}));

  const Case& b = (*cases)[1];
  const Request& raw = b.stages[0].request;
  EXPECT_EQ(raw.method, "GET");
  EXPECT_EQ(raw.uri, "/");
  EXPECT_EQ(raw.body, "Hi CRS");  // de-chunked
  // The stage does not set this, so the value comes from ParseRawRequest.
  EXPECT_FALSE(raw.autocomplete_headers);
  // Comparing the optional with a plain value also fails when the optional is empty.
  EXPECT_EQ(b.stages[0].expect.status, 400);
  EXPECT_EQ(b.stages[0].expect.match_regex, "Total Score: \\d+");
}

// The suite's runner evaluates Go-template actions in a stage's data; the loaded request carries
// the result, so both runners send the same bytes.
TEST(CrsCases, DataTemplatesExpandAtLoad) {
  e2e::TempDir dir("crs-cases");
  std::ofstream(dir / "920000.yaml") << R"(---
rule_id: 920000
tests:
  - test_id: 1
    stages:
      - input:
          method: POST
          headers:
            Host: localhost
          data: 'a={{ "b" | repeat 3 }}&c={{repeat 2 "d"}}'
        output:
          log:
            expect_ids: [920000]
)";
  auto cases = LoadCaseFile((dir / "920000.yaml").string());
  ASSERT_TRUE(cases) << cases.error().text();
  ASSERT_EQ(cases->size(), 1u);
  const Request& r = (*cases)[0].stages[0].request;
  EXPECT_EQ(r.body, "a=bbb&c=dd");
  // The expanded body is 2 + 3 + 3 + 2 = 10 bytes long, so this also shows that the length is
  // counted after expansion. Content-Length follows the headers from the file because WireHeaders
  // appends it.
  EXPECT_EQ(WireBytes(r),
            "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\na=bbb&c=dd");

  std::ofstream(dir / "bad.yaml") << "rule_id: 1\ntests:\n  - test_id: 2\n    stages:\n"
                                     "      - input:\n          data: '{{ \"a\" | nope }}'\n";
  auto bad = LoadCaseFile((dir / "bad.yaml").string());
  ASSERT_FALSE(bad);
  // The message gathers context on its way up: ReadStage adds "data", then LoadCaseFile adds the
  // path and the case name. The path varies with the temporary directory, so the test searches for
  // the part after it.
  EXPECT_NE(bad.error().text().find("1-2: data: function \"nope\" not defined"), std::string::npos)
      << bad.error().text();
}

TEST(CrsCases, KnownFailuresAndBadInput) {
  e2e::TempDir dir("crs-cases");
  // The second entry starts with blanks and separates its reason with a tab, since spaces and tabs
  // count alike.
  std::ofstream(dir / "known.txt") << "# comment\n\n920100-1 reason one\n  942100-3\tother\n";
  // The unclosed brackets make the YAML parser throw, and LoadCaseFile must return that as an
  // error.
  std::ofstream(dir / "bad.yaml") << "tests: [ {";
  auto k = LoadKnownFailures((dir / "known.txt").string());
  auto bad = LoadCaseFile((dir / "bad.yaml").string());
  ASSERT_TRUE(k);
  EXPECT_EQ(
      *k, (std::map<std::string, std::string>{{"920100-1", "reason one"}, {"942100-3", "other"}}));
  EXPECT_FALSE(bad);
}

TEST(CrsCases, SharedSuiteReadsWhole) {
  const char* root = std::getenv("VIGIL_SOURCE_DIR");
  // Without the variable, the path is taken relative to the current directory.
  std::filesystem::path dir = std::filesystem::path(root ? root : ".") / "../shared/crs/tests";
  if (!std::filesystem::is_directory(dir)) {
    GTEST_SKIP() << "needs ../shared/crs beside the checkout: the public rule set (OWASP CRS v4) "
                    "with its rules and regression tests";
  }
  auto cases = LoadCases(dir.string());
  ASSERT_TRUE(cases) << cases.error().text();
  // LoadCases stops at the first file it cannot read, so success means that every stage parsed and
  // its data expanded. The count is a lower bound, which leaves room for the suite to grow.
  EXPECT_GE(cases->size(), 3000u);
}

}  // namespace
}  // namespace vigil::crs
