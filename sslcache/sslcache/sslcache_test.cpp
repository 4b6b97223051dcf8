#include "sslcache/sslcache/sslcache.h"

#include <gtest/gtest.h>

#include "sslcache/kelvara-edgeveil-ssl-cache/testing/fixtures.h"
#include "sslcache/sslcache/pem.h"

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
  auto cache = ParseCache(
      "a.test;;VALUE\n"
      "empty.test;;\r\n"
      ";;orphan\n"
      "two.test;;x;;y\n"
      "nofields\n"
      "a.test;;LATER\n"
      "odd.test;;;v\n"
      "\r\n"
      "last.test;;no line feed");
  ASSERT_TRUE(cache) << cache.error().text();
  const std::map<std::string, std::string> want = {
      {"a.test", "LATER"}, {"empty.test", ""}, {"odd.test", ";v"}, {"last.test", "no line feed"}};
  EXPECT_EQ(cache->entries(), want);
  EXPECT_EQ(cache->skipped_lines(),
            (std::vector<SSLCache::SkippedLine>{{4, false}, {5, false}, {8, true}}));

  // A line holds a key and a long chain; beyond that it is not a cache line.
  auto too_long = ParseCache("a.test;;" + std::string(kMaxCacheLineBytes - 8, 'x') + "\n");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "line 1: 1048576 bytes or more");
  auto longest = ParseCache("a.test;;" + std::string(kMaxCacheLineBytes - 10, 'x') + "\r\n");
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->entries().at("a.test").size(), kMaxCacheLineBytes - 10);
}

TEST(Cache, TooLongLineNamesItsNumber) {
  const std::string big(kMaxCacheLineBytes, 'x');
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"a.test;;A\n\nnofields\n" + big + "\nb.test;;B\n", "line 4: 1048576 bytes or more"},
      {"a.test;;A\r\n" + big, "line 2: 1048576 bytes or more"},
      {"a.test;;A\n" + big.substr(1) + "\r\n", "line 2: 1048576 bytes or more"},
  };
  for (const auto& c : cases) {
    auto cache = ParseCache(c.text);
    ASSERT_FALSE(cache);
    EXPECT_EQ(cache.error().text(), c.error);
  }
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

TEST(Pem, WhatCountsAsCertificatesAndKeys) {
  const auto c = testing::MakeCert("a.test");
  // A throw-away key in the older per-algorithm form, as "openssl ecparam -genkey" writes it.
  const std::string ec_key =
      "-----BEGIN EC PRIVATE KEY-----\n"
      "MHcCAQEEIFYihkASbEpfwMFTGLL85GMOTDeQowJfcMn6FFWp3MvPoAoGCCqGSM49\n"
      "AwEHoUQDQgAEhLgiO2w4AJNOtrX4FHwAmtPwQCAhC0IFNdzce61RP2e57Lswr7r7\n"
      "xx9wG6PMRD4hU3i6wqUiN7Pyk0o3jSNB3g==\n"
      "-----END EC PRIVATE KEY-----\n";
  const std::string ec_params =
      "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n";
  auto relabel = [](std::string pem, std::string_view from, std::string_view to) {
    for (size_t at = 0; (at = pem.find(from, at)) != std::string::npos; at += to.size()) {
      pem.replace(at, from.size(), to);
    }
    return pem;
  };
  struct Case {
    std::string name;
    std::string text;
    size_t keys, certificates;
    std::string error;
  };
  const Case cases[] = {
      {"key", c.key, 1, 0, ""},
      {"key and chain", "Bag Attributes\n" + c.key + "\n" + c.cert + c.cert, 1, 2, ""},
      {"older key form after parameters", ec_params + ec_key, 1, 0, ""},
      {"no blocks", "KEY-A\n", 0, 0, ""},
      {"empty", "", 0, 0, ""},
      {"key labelled certificate", relabel(c.key, "PRIVATE KEY", "CERTIFICATE"), 0, 0,
       "PEM block 1 (CERTIFICATE) is not a certificate"},
      {"certificate labelled key", c.key + relabel(c.cert, "CERTIFICATE", "PRIVATE KEY"), 0, 0,
       "PEM block 2 (PRIVATE KEY) is not a private key"},
      {"ssh key", relabel(c.key, "PRIVATE KEY", "OPENSSH PRIVATE KEY"), 0, 0,
       "PEM block 1 (OPENSSH PRIVATE KEY) is not a private key"},
      {"encrypted", relabel(c.key, "PRIVATE KEY", "ENCRYPTED PRIVATE KEY"), 0, 0,
       "PEM block 1 (ENCRYPTED PRIVATE KEY) is an encrypted private key"},
      {"encrypted, older form",
       relabel(ec_key, "KEY-----\n",
               "KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n"),
       0, 0, "PEM block 1 (EC PRIVATE KEY) is an encrypted private key"},
      {"end label differs", relabel(c.cert, "END CERTIFICATE", "END X509 CRL"), 0, 0,
       "PEM block 1 is damaged"},
      {"data after padding", relabel(c.key, "\n-----END", "\nAA==AAAA\n-----END"), 0, 0,
       "PEM block 1 is damaged"},
      {"damaged armour", c.cert.substr(0, 80) + "!!!!\n-----END CERTIFICATE-----\n", 0, 0,
       "PEM block 1 is damaged"},
      {"no end line", c.cert.substr(0, c.cert.size() - 26), 0, 0, "PEM block 1 is damaged"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto pem = ReadPem(k.text);
    if (!k.error.empty()) {
      ASSERT_FALSE(pem);
      EXPECT_EQ(pem.error().text(), k.error);
      continue;
    }
    ASSERT_TRUE(pem) << pem.error().text();
    EXPECT_EQ(pem->keys, k.keys);
    EXPECT_EQ(pem->certificates, k.certificates);
  }
}

// Only records that the cache can hold and read back become entries; each other one is reported
// with its number and reason.
TEST(Cache, AddCertsValues) {
  CapturedLog log;
  const auto c = testing::MakeCert("a.test");
  const auto c2 = testing::MakeCert("a.test");
  std::string two, three;
  for (auto [out, texts] : {std::pair{&two, std::vector{c2.key, c2.cert}},
                            std::pair{&three, std::vector{c.key, c.cert, c.cert}}}) {
    for (const auto& t : texts) {
      if (!out->empty()) *out += kValueSeparator;
      AppendEscaped(*out, t, true);
    }
  }
  SSLCache cache;
  cache.AddCerts({
      {.domain = "two.test", .key = c.key, .certificate = c.cert},
      {.domain = "three.test", .key = c.key, .certificate = c.cert, .chain = c.cert},
      {.domain = "bad_name.test", .key = c.key, .certificate = c.cert},
      {.domain = "nokey.test", .certificate = c.cert},
      {.domain = "nocert.test", .key = c.key},
      {.domain = "two.test", .key = c2.key, .certificate = c2.cert},
      {.domain = "swapped.test", .key = c.cert, .certificate = c.key},
      {.domain = "text.test", .key = "K\n", .certificate = c.cert},
      {.domain = "chain.test", .key = c.key, .certificate = c.cert, .chain = c.key},
      {.domain = "sep.test", .key = "name: a;;b\n" + c.key, .certificate = c.cert},
      {.domain = "big.test", .key = c.key, .certificate = c.cert + std::string(300 << 10, '\n')},
  });
  const std::map<std::string, std::string> want = {{"two.test", two}, {"three.test", three}};
  EXPECT_EQ(cache.entries(), want);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "record 2: invalid domain \"bad_name.test\", skipped",
                             "record 3: both \"key\" and \"certificate\" must be present, skipped",
                             "record 4: both \"key\" and \"certificate\" must be present, skipped",
                             "record 6: \"key\" holds no PEM private key, skipped",
                             "record 7: \"key\" holds no PEM private key, skipped",
                             "record 8: \"chain\" holds no PEM certificate, skipped",
                             "record 9: the value holds \";;\", skipped",
                             "record 10: \"certificate\" is larger than 262144 bytes, skipped",
                         }));

  log.Clear();
  cache.Add("a..test", "x");
  cache.Add("a.test", "x;;y");
  cache.Add("b.test", std::string(kMaxCacheLineBytes - 8, 'x'));
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "invalid domain \"a..test\", skipped",
                "domain \"a.test\": the value holds \";;\", skipped",
                "domain \"b.test\": the cache line would be 1048576 bytes or more, skipped"}));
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
  const auto c = testing::MakeCert("a.test");
  auto json = [](std::string pem) {
    for (size_t at; (at = pem.find('\n')) != std::string::npos;) pem.replace(at, 1, "\\n");
    return pem;
  };
  ManuallyAddedCerts set;
  set.Add({
      {.domain = "b.test", .key = "K<&>\n" + c.key, .certificate = c.cert},
      {.domain = "a.test", .key = c.key, .certificate = c.cert, .chain = c.cert},
      {.domain = "bad..test", .key = c.key, .certificate = c.cert},
  });
  const std::string golden = "{\"a.test\":{\"key\":\"" + json(c.key) + "\",\"certificate\":\"" +
                             json(c.cert) + "\",\"chain\":\"" + json(c.cert) +
                             "\"},\"b.test\":{\"key\":\"K\\u003c\\u0026\\u003e\\n" + json(c.key) +
                             "\",\"certificate\":\"" + json(c.cert) + "\",\"chain\":\"\"}}\n";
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

// A hand-added record the service would not cache would hide a working panel certificate: it is
// refused when added and skipped when an old or hand-edited file still holds one.
TEST(ManuallyAdded, IncompleteRecordsRefused) {
  CapturedLog log;
  const auto c = testing::MakeCert("a.test");
  ManuallyAddedCerts set;
  set.Add({{.domain = "a.test", .certificate = c.cert},
           {.domain = "b.test", .key = "K", .certificate = c.cert}});
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "record 0: both \"key\" and \"certificate\" must be present, skipped",
                             "record 1: \"key\" holds no PEM private key, skipped"}));

  log.Clear();
  ManuallyAddedCerts file;
  file.certs()["a.test"] = {"", c.cert, ""};
  file.certs()["b.test"] = {c.key, c.cert, ""};
  file.certs()["c.test"] = {"K", "C", ""};
  SSLCache cache;
  cache.Add("a.test", "PANEL");
  cache.Add("b.test", "PANEL");
  cache.Add("c.test", "PANEL");
  cache.ApplyManuallyAdded(file);
  EXPECT_EQ(cache.entries().at("a.test"), "PANEL");
  EXPECT_NE(cache.entries().at("b.test"), "PANEL");
  EXPECT_EQ(cache.entries().at("c.test"), "PANEL");
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "manually added domain \"a.test\": both \"key\" and \"certificate\" must be "
                "present, skipped",
                "manually added domain \"c.test\": \"key\" holds no PEM private key, skipped"}));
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
