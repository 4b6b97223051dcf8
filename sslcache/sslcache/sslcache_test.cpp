#include "sslcache/sslcache/sslcache.h"

#include <gtest/gtest.h>

#include "sslcache/kelvara-edgeveil-ssl-cache/testing/fixtures.h"

namespace sslcache {
namespace {

using testing::CapturedLog;

TEST(ValidDomain, Table) {
  const std::string label63(63, 'a');
  // 4 labels of 63 and a dot each, less 3: 253 bytes.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"shop.test", true},
      {"*.shop.test", true},
      {"Shop.TEST", true},
      {"xn--bcher-kva.test", true},
      {"bücher.test", true},
      {"localhost", true},
      {name253, true},
      {name253 + "c", false},
      {"", false},
      {"*.", false},
      {"*", false},
      {"*shop.test", false},
      {"a.*.shop.test", false},
      {"**.shop.test", false},
      {"*.*.shop.test", false},
      {"a..test", false},
      {".a.test", false},
      {"a.test.", false},
      {"xn--.test", false},
      {"xn--zz-.test", false},
      {"_dmarc.test", false},
      {"a b.test", false},
      {"-a.test", false},
      {"a-.test", false},
      {"a;;b.test", false},
      {"a;b.test", false},
      {"a\r.test", false},
      {"a\n.test", false},
      {std::string("a\0.test", 7), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidDomain(c.name), c.valid) << c.name;
  }
}

TEST(Escape, BothVariants) {
  struct Case {
    std::string in;
    std::string ascii;
    std::string keep;
  };
  const Case cases[] = {
      {"-----BEGIN X-----\nAB\n", "-----BEGIN X-----\\nAB\\n", "-----BEGIN X-----\\nAB\\n"},
      {"q\"b\\", "q\\\"b\\\\", "q\\\"b\\\\"},
      {"\r\t\a\b\f\v", "\\r\\t\\a\\b\\f\\v", "\\r\\t\\a\\b\\f\\v"},
      {std::string("\x01\x7f\0", 3), "\\x01\\x7f\\x00", "\\x01\\x7f\\x00"},
      {"\xff", "\\xff", "\\xff"},
      {"é€😀", "\\u00e9\\u20ac\\U0001f600", "é€😀"},
      {"\u200b", "\\u200b", "\\u200b"},  // a format character is not printable
  };
  for (const auto& c : cases) {
    std::string ascii, keep;
    AppendEscaped(ascii, c.in, true);
    AppendEscaped(keep, c.in, false);
    EXPECT_EQ(ascii, c.ascii);
    EXPECT_EQ(keep, c.keep);
  }
}

TEST(Cache, ParseEdgeLines) {
  CapturedLog log;
  auto cache = ParseCache(
      "a.test;;VALUE\n"
      "empty.test;;\r\n"
      ";;orphan\n"
      "two.test;;x;;y\n"
      "nofields\n"
      "a.test;;LATER\n"
      "odd.test;;;v\n"
      "last.test;;no line feed");
  ASSERT_TRUE(cache) << cache.error().text();
  const std::map<std::string, std::string> want = {
      {"a.test", "LATER"}, {"empty.test", ""}, {"odd.test", ";v"}, {"last.test", "no line feed"}};
  EXPECT_EQ(cache->entries(), want);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"line 4: wrong number of fields, skipped",
                                                   "line 5: wrong number of fields, skipped"}));

  auto too_long = ParseCache("a.test;;" + std::string(65536, 'x') + "\n");
  EXPECT_FALSE(too_long);
  EXPECT_TRUE(ParseCache("a.test;;" + std::string(65527, 'x') + "\n"));
}

TEST(Cache, LoadMissingFileAndRoundTrip) {
  testing::TempRoot root;
  auto missing = Load(root.Real("/none"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->size(), 0u);

  SSLCache cache;
  cache.Add("b.test", "B");
  cache.Add("*.a.test", "");
  fsys::StringWriter w;
  ASSERT_TRUE(cache.WriteData(w));
  root.Write("/ssl.cache", w.text);
  auto back = Load(root.Real("/ssl.cache"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries(), cache.entries());
}

TEST(Cache, AddCertsValues) {
  CapturedLog log;
  SSLCache cache;
  cache.AddCerts({
      {.domain = "two.test", .key = "K\n", .certificate = "C\n"},
      {.domain = "three.test", .key = "K\n", .certificate = "C\n", .chain = "H\n"},
      {.domain = "bad_name.test", .key = "K", .certificate = "C"},
      {.domain = "nokey.test", .certificate = "C"},
      {.domain = "nocert.test", .key = "K"},
      {.domain = "two.test", .key = "K2\n", .certificate = "C2\n"},
  });
  const std::map<std::string, std::string> want = {{"two.test", "K2\\n\\nC2\\n"},
                                                   {"three.test", "K\\n\\nC\\n\\nH\\n"}};
  EXPECT_EQ(cache.entries(), want);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "record 2: invalid domain \"bad_name.test\", skipped",
                             "record 3: both \"key\" and \"certificate\" must be present, skipped",
                             "record 4: both \"key\" and \"certificate\" must be present, skipped",
                         }));

  log.Clear();
  cache.Add("a..test", "x");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"invalid domain \"a..test\", skipped"}));
  cache.Remove("TWO.test");  // exact names only
  EXPECT_EQ(cache.size(), 2u);
  cache.Remove("two.test");
  EXPECT_EQ(cache.size(), 1u);
}

TEST(Cache, WriteDomains) {
  SSLCache cache;
  for (bool as_json : {false, true}) {
    fsys::StringWriter w;
    cache.WriteDomains(w, as_json);
    EXPECT_EQ(w.text, as_json ? "[]\n" : "");
  }
  cache.Add("b.test", "");
  cache.Add("A.test", "");
  cache.Add("a<b>.test", "");  // refused: not a host name
  fsys::StringWriter text, json;
  cache.WriteDomains(text, false);
  cache.WriteDomains(json, true);
  EXPECT_EQ(text.text, "A.test\nb.test\n");
  EXPECT_EQ(json.text, "[\"A.test\",\"b.test\"]\n");
}

TEST(ManuallyAdded, GoldenFileAndDecoding) {
  CapturedLog log;
  ManuallyAddedCerts set;
  set.Add({
      {.domain = "b.test", .key = "K<&>\n", .certificate = "C\n"},
      {.domain = "a.test", .key = "K", .certificate = "C", .chain = "H"},
      {.domain = "bad..test", .key = "K", .certificate = "C"},
  });
  const std::string golden =
      "{\"a.test\":{\"key\":\"K\",\"certificate\":\"C\",\"chain\":\"H\"},"
      "\"b.test\":{\"key\":\"K\\u003c\\u0026\\u003e\\n\",\"certificate\":\"C\\n\",\"chain\":\"\"}}"
      "\n";
  EXPECT_EQ(set.Serialize(), golden);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"invalid domain \"bad..test\", skipped"}));

  auto back = DecodeManuallyAdded(golden);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Serialize(), golden);

  // Member names in any case, unknown members ignored, missing ones empty.
  auto loose = DecodeManuallyAdded(R"({"c.test":{"KEY":"k","Certificate":"c","other":1}})");
  ASSERT_TRUE(loose) << loose.error().text();
  EXPECT_EQ(loose->certs().at("c.test").key, "k");
  EXPECT_EQ(loose->certs().at("c.test").certificate, "c");
  EXPECT_EQ(loose->certs().at("c.test").chain, "");

  for (std::string_view bad : {"{\"a.test\":", "[1]", "{\"a.test\":{\"key\":1}}", "garbage"}) {
    auto r = DecodeManuallyAdded(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with("error while decoding manually added file: "))
        << r.error().text();
  }
}

// An incomplete hand-added record would replace a working panel certificate with one the proxy
// cannot use: it is refused when added and skipped when an old file still holds one.
TEST(ManuallyAdded, IncompleteRecordsRefused) {
  CapturedLog log;
  ManuallyAddedCerts set;
  set.Add({{.domain = "a.test", .certificate = "C"}});
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "record 0: both \"key\" and \"certificate\" must be present, skipped"}));

  testing::TempRoot root;
  root.Write(
      "/manually_added",
      R"({"a.test":{"key":"","certificate":"C","chain":""},"b.test":{"key":"K","certificate":"C","chain":""}})"
      "\n");
  SSLCache cache;
  cache.Add("a.test", "PANEL");
  cache.Add("b.test", "PANEL");
  fsys::StringWriter report;
  cache.LoadManuallyAdded(root.Real("/manually_added"), report);
  EXPECT_EQ(report.text, "");
  const std::map<std::string, std::string> want = {{"a.test", "PANEL"}, {"b.test", "K\\nC"}};
  EXPECT_EQ(cache.entries(), want);
}

TEST(ManuallyAdded, UndecodableFileReportedNotApplied) {
  testing::TempRoot root;
  root.Write("/manually_added", "{not json");
  auto read = ReadManuallyAdded(root.Real("/manually_added"));
  ASSERT_FALSE(read);
  SSLCache cache;
  cache.Add("a.test", "PANEL");
  fsys::StringWriter report;
  cache.LoadManuallyAdded(root.Real("/manually_added"), report);
  EXPECT_TRUE(report.text.starts_with("error while decoding manually added file: ")) << report.text;
  EXPECT_EQ(cache.size(), 1u);
  auto missing = ReadManuallyAdded(root.Real("/none"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

}  // namespace
}  // namespace sslcache
