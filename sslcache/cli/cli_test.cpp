#include "sslcache/cli/cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "pkg/base/json.h"
#include "sslcache/kelvara-edgeveil-ssl-cache/testing/fixtures.h"

namespace sslcache::cli {
namespace {

using testing::CapturedLog;
using testing::TempRoot;

TEST(Destinations, ParseSortAndLowerCase) {
  CapturedLog log;
  auto d = ParseDestinations(
      "192.0.2.9 Shop.TEST\n\n192.0.2.10  a.test  \n1.2.3.4 a b\n"
      "192.0.2.9 later.test\r\n::1\tsix.test");
  ASSERT_TRUE(d);
  fsys::StringWriter w;
  ASSERT_TRUE(d->WriteData(w));
  EXPECT_EQ(w.text, "192.0.2.10 a.test\n192.0.2.9 later.test\n::1 six.test\n");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"line 2: wrong number of fields, skipped",
                                                   "line 4: wrong number of fields, skipped"}));

  log.Clear();
  DestMap m;
  const std::string nul_ip("10.0.0.2\0x", 10);  // an address followed by more is no address
  m.SetDestinations({
      {.domain = "A.test", .ip = "::1"},
      {.domain = "b.test", .ip = "0:0::1"},
      {.domain = "c.test", .ip = "300.1.1.1"},
      {.domain = "d.test", .ip = "01.2.3.4"},
      {.domain = "", .ip = "10.0.0.1"},
      {.domain = "e.test", .ip = ""},
      {.domain = "f.test", .ip = "10.0.0.1"},
      {.domain = "g.test", .ip = nul_ip},
  });
  const std::map<std::string, std::string> want = {
      {"::1", "a.test"}, {"0:0::1", "b.test"}, {"10.0.0.1", "f.test"}};
  EXPECT_EQ(m.pairs(), want);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"record 2: bad ip address 300.1.1.1",
                                                   "record 3: bad ip address 01.2.3.4",
                                                   "record 7: bad ip address " + nul_ip}));
  m.Remove({"F.test", "b.test"});  // exact names
  EXPECT_EQ(m.pairs().size(), 2u);
  EXPECT_TRUE(m.pairs().contains("10.0.0.1"));
}

TEST(LoadCerts, ReadsOneArray) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string input =
      R"([{"Domain":"a.test","KEY":"k","certificate":"c","extra":1},null,{"domain":"b.test"}] trailing)";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  auto records = LoadCerts(fds[0]);
  ::close(fds[0]);
  ASSERT_TRUE(records) << records.error().text();
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].domain, "a.test");
  EXPECT_EQ((*records)[0].key, "k");
  EXPECT_EQ((*records)[2].domain, "b.test");
}

// Input that can never become a JSON array ends the reading at once, as Go's decoder does: a
// stream of NUL bytes (-a /dev/zero) or a broken string is not read to its end.
TEST(LoadCerts, StopsAtTheFirstByteThatCannotBeJson) {
  const std::string inputs[] = {std::string(4096, '\0'), "[{\"domain\":\"a.test\x01",
                                "[{\"domain\":nulx"};
  for (const auto& input : inputs) {
    SCOPED_TRACE(vigil::base::JsonString(input.substr(0, 16)));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // The writer stays open: the reader must not wait for more.
    auto read = std::async(std::launch::async, [&] { return LoadCerts(fds[0]); });
    if (read.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
      ADD_FAILURE() << "the reader waited for the end of the input";
    }
    ::close(fds[1]);
    auto records = read.get();
    ::close(fds[0]);
    EXPECT_FALSE(records);
  }
}

TEST(Restart, SystemctlOrService) {
  TempRoot root;
  std::vector<std::string> calls;
  auto run = [&](const std::string& p, const std::vector<std::string>& args) -> vigil::Status {
    std::string call = p;
    for (const auto& a : args) call += " " + a;
    calls.push_back(call);
    return {};
  };
  ASSERT_TRUE(RestartSSLCache(root.Real("/bin/systemctl"), run));
  root.Write("/bin/systemctl", "");
  ASSERT_TRUE(RestartSSLCache(root.Real("/bin/systemctl"), run));
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "service kelvara-edgeveil-ssl-cache restart",
                       root.Real("/bin/systemctl") + " restart kelvara-edgeveil-ssl-cache"}));
  EXPECT_EQ(RunCommand("/bin/false", {}).error().text(), "exit status 1");
  EXPECT_TRUE(RunCommand("true", {}));
}

// The command line on a fixture root: the cache, the destinations list and the hand-added file
// below a temporary directory, the user lookup and the service restart replaced.
class CommandLine : public ::testing::Test {
 protected:
  int Main(std::vector<std::string> args, bool panel_managed = false, std::string stdin_text = "") {
    out_.text.clear();
    Options o;
    o.cache_path = root_.Real("/cache/ssl.cache");
    o.destinations_path = root_.Real("/etc/dest.dat");
    o.manually_added_path = root_.Real("/lib/manually_added");
    o.out = &out_;
    o.panel_managed = panel_managed;
    o.get_user = [](const std::string& name) -> vigil::Result<UserIds> {
      if (name != "kelvara-edgeveil") return vigil::Fail("unexpected user");
      return UserIds{::getuid(), ::getgid()};
    };
    o.restart = [this]() -> vigil::Status {
      ++restarts_;
      return vigil::Fail("exit status 5");  // ignored
    };
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], stdin_text.data(), stdin_text.size()),
              static_cast<ssize_t>(stdin_text.size()));
    ::close(fds[1]);
    o.in_fd = fds[0];
    int status = cli::Main(args, std::move(o));
    ::close(fds[0]);
    return status;
  }
  void SetUp() override {
    root_.MkDir("/cache");
    root_.MkDir("/etc");
    root_.MkDir("/lib");
  }
  // The certificate of the records below, made once.
  static const testing::Cert& TestCert() {
    static const testing::Cert c = testing::MakeCert("test");
    return c;
  }
  // One JSON record, by default with the test key and certificate.
  static std::string Record(const std::string& domain, const std::string& ip = "",
                            const std::string& key = TestCert().key,
                            const std::string& cert = TestCert().cert) {
    using vigil::base::JsonString;
    return fmt::format(R"({{"domain":{},"key":{},"certificate":{},"ip":{}}})", JsonString(domain),
                       JsonString(key), JsonString(cert), JsonString(ip));
  }
  // A PEM text with each line feed written as backslash and n, as the cache and JSON hold it.
  static std::string Nl(std::string pem) {
    for (size_t at; (at = pem.find('\n')) != std::string::npos;) pem.replace(at, 1, "\\n");
    return pem;
  }

  TempRoot root_;
  fsys::StringWriter out_;
  CapturedLog log_;
  int restarts_ = 0;
};

TEST_F(CommandLine, WithoutPanelEditsTheCacheAndDestinations) {
  // Listing an empty or missing cache.
  EXPECT_EQ(Main({}), 0);
  EXPECT_EQ(out_.text, "");
  EXPECT_EQ(Main({"-j"}), 0);
  EXPECT_EQ(out_.text, "[]\n");

  std::string input = "[" + Record("b.test", "192.0.2.9") + "," + Record("A.test", "192.0.2.10") +
                      "," + Record("nokey.test", "", "") + "]";
  EXPECT_EQ(Main({"-a", "-"}, false, input), 1);  // the incomplete record is refused
  auto cache = Load(root_.Real("/cache/ssl.cache"));
  ASSERT_TRUE(cache);
  const std::string value = Nl(TestCert().key) + "\\n" + Nl(TestCert().cert);
  const std::map<std::string, std::string> want = {{"A.test", value}, {"b.test", value}};
  EXPECT_EQ(cache->entries(), want);
  EXPECT_EQ(root_.Read("/etc/dest.dat"), "192.0.2.10 a.test\n192.0.2.9 b.test\n");
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "record 2: both \"key\" and \"certificate\" must be present, skipped",
                              "1 of 3 records refused"}));
  struct stat st {};
  ASSERT_EQ(::stat(root_.Real("/cache/ssl.cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(restarts_, 0);

  EXPECT_EQ(Main({}), 0);
  EXPECT_EQ(out_.text, "A.test\nb.test\n");
  EXPECT_EQ(Main({"--json"}), 0);
  EXPECT_EQ(out_.text, "[\"A.test\",\"b.test\"]\n");

  // A later -R replaces the earlier list; the destinations compare names exactly.
  root_.Write("/in.json", "[" + Record("c.test") + "]");
  EXPECT_EQ(Main({"-R", "A.test", "-R", "b.test", "B.TEST", "-a", root_.Real("/in.json")}), 0);
  EXPECT_EQ(Main({}), 0);
  EXPECT_EQ(out_.text, "A.test\nc.test\n");
  EXPECT_EQ(root_.Read("/etc/dest.dat"), "192.0.2.10 a.test\n");
  EXPECT_EQ(root_.List("/cache"), std::vector<std::string>{"ssl.cache"});
  EXPECT_EQ(root_.List("/etc"), std::vector<std::string>{"dest.dat"});
}

TEST_F(CommandLine, LoadFailuresWriteNothing) {
  EXPECT_EQ(Main({"-a", root_.Real("/missing.json")}), 1);
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"failed to load certificate data: open " +
                                     root_.Real("/missing.json") + ": no such file or directory"});
  log_.Clear();
  EXPECT_EQ(Main({"-a", "-"}, false, "{\"domain\":\"a.test\"}"), 1);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{
                              "failed to load certificate data: json: cannot unmarshal object "
                              "into Go value of type []sslcache.CertData"});
  EXPECT_TRUE(root_.List("/cache").empty());
  EXPECT_TRUE(root_.List("/etc").empty());

  // A cache that cannot be read stops the cache edit, not the destinations edit.
  log_.Clear();
  root_.MkDir("/cache/ssl.cache");
  EXPECT_EQ(Main({"-a", "-"}, false, "[" + Record("a.test", "10.0.0.1") + "]"), 1);
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("failed to load SSL cache: ")) << lines[0];
  EXPECT_EQ(root_.Read("/etc/dest.dat"), "10.0.0.1 a.test\n");
}

TEST_F(CommandLine, PanelManagedEditsTheHandAddedFile) {
  EXPECT_EQ(
      Main({"-a", "-"}, true, "[" + Record("a.test", "10.0.0.1") + "," + Record("b.test") + "]"),
      0);
  const std::string entry = fmt::format(R"({{"key":"{}","certificate":"{}","chain":""}})",
                                        Nl(TestCert().key), Nl(TestCert().cert));
  const std::string want = R"({"a.test":)" + entry + R"(,"b.test":)" + entry + "}\n";
  EXPECT_EQ(root_.Read("/lib/manually_added"), want);
  EXPECT_EQ(out_.text, want);
  EXPECT_EQ(restarts_, 1);
  EXPECT_TRUE(root_.List("/etc").empty());    // the ip is not used
  EXPECT_TRUE(root_.List("/cache").empty());  // the service rebuilds the cache
  EXPECT_EQ(root_.List("/lib"), std::vector<std::string>{"manually_added"});

  // Listing still reads the cache.
  EXPECT_EQ(Main({"-j"}, true), 0);
  EXPECT_EQ(out_.text, "[]\n");
  EXPECT_EQ(restarts_, 1);

  // An incomplete record is refused here too: it would hide a working panel certificate.
  EXPECT_EQ(Main({"-a", "-"}, true, "[" + Record("a.test", "", "") + "]"), 1);
  EXPECT_EQ(root_.Read("/lib/manually_added"), want);
  EXPECT_EQ(restarts_, 1);

  EXPECT_EQ(Main({"-R", "a.test"}, true), 0);
  EXPECT_EQ(Main({"-R", "b.test"}, true), 0);
  EXPECT_FALSE(root_.Exists("/lib/manually_added"));
  EXPECT_EQ(out_.text, "");
  EXPECT_EQ(restarts_, 3);
}

// A hand-added file that cannot be decoded holds an operator's certificates: an edit is refused
// instead of replacing it with the edit alone.
TEST_F(CommandLine, UndecodableHandAddedFileRefusesTheEdit) {
  root_.Write("/lib/manually_added", "{\"a.test\":{\"key\":\"K\"");
  EXPECT_EQ(Main({"-a", "-"}, true, "[" + Record("b.test") + "]"), 1);
  EXPECT_EQ(Main({"-R", "a.test"}, true), 1);
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("error while decoding manually added file: ")) << lines[0];
  EXPECT_EQ(root_.Read("/lib/manually_added"), "{\"a.test\":{\"key\":\"K\"");
  EXPECT_EQ(root_.List("/lib"), std::vector<std::string>{"manually_added"});
  EXPECT_EQ(restarts_, 0);
}

// A record that the next edit could not read back, or whose domain the cache refuses, is refused
// before anything is written: no file gets it, and the exit status says so.
TEST_F(CommandLine, RecordsThatCannotBeReadBackAreRefused) {
  const auto c = testing::MakeCert("a.test");
  const std::string bad[] = {
      Record("a.test", "10.0.0.1", "friendlyName: a;;b\n" + c.key, c.cert),
      Record("../../etc/x", "10.0.0.2", c.key, c.cert),
      Record("a.test", "10.0.0.3", "K\n", "C\n"),
  };
  for (bool panel : {false, true}) {
    for (size_t i = 0; i < std::size(bad); ++i) {
      SCOPED_TRACE(fmt::format("panel {} record {}", panel, i));
      log_.Clear();
      EXPECT_EQ(Main({"-a", "-"}, panel, "[" + bad[i] + "]"), 1);
      auto lines = log_.Lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines[0].starts_with("record 0: ")) << lines[0];
      EXPECT_TRUE(root_.List("/cache").empty());
      EXPECT_TRUE(root_.List("/etc").empty());
      EXPECT_TRUE(root_.List("/lib").empty());
      EXPECT_EQ(out_.text, "");
    }
  }
  // The good records of a batch are written; the bad one nowhere.
  EXPECT_EQ(Main({"-a", "-"}, false, "[" + bad[1] + "," + Record("b.test", "10.0.0.9") + "]"), 1);
  EXPECT_EQ(root_.Read("/etc/dest.dat"), "10.0.0.9 b.test\n");
  EXPECT_EQ(Main({}), 0);
  EXPECT_EQ(out_.text, "b.test\n");
}

// Without a panel the cache file is the operator's only copy: a line the loader cannot read stops
// an edit instead of being dropped by it, and a long certificate chain is read whole.
TEST_F(CommandLine, CacheLinesAreNeverDroppedByAnEdit) {
  const std::string chain(100 << 10, 'x');
  const std::string original =
      "good.test;;G\nbroken;;a;;b\nlong.test;;" + chain + "\nno separator\n\n";
  root_.Write("/cache/ssl.cache", original);
  EXPECT_EQ(Main({}), 0);
  EXPECT_EQ(out_.text, "good.test\nlong.test\n");
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"line 2: wrong number of fields, skipped",
                                                    "line 4: wrong number of fields, skipped",
                                                    "line 5: wrong number of fields, skipped"}));
  log_.Clear();
  EXPECT_EQ(Main({"-R", "good.test"}), 1);
  auto lines = log_.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("lines 2, 4: wrong number of fields"), std::string::npos) << lines[0];
  EXPECT_TRUE(root_.Read("/cache/ssl.cache") == original);

  // Blank lines hold nothing to lose.
  root_.Write("/cache/ssl.cache", "good.test;;G\n\nlong.test;;" + chain + "\n\n");
  EXPECT_EQ(Main({"-R", "good.test"}), 0);
  EXPECT_TRUE(root_.Read("/cache/ssl.cache") == "long.test;;" + chain + "\n");

  // A line beyond any key and chain is refused by listing and editing alike.
  const std::string huge = "huge.test;;" + std::string(1 << 20, 'x') + "\n";
  root_.Write("/cache/ssl.cache", huge);
  EXPECT_EQ(Main({}), 1);
  EXPECT_EQ(Main({"-R", "huge.test"}), 1);
  EXPECT_TRUE(root_.Read("/cache/ssl.cache") == huge);
}

TEST_F(CommandLine, OptionErrorsAndHelp) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Main({"-x"}), 255);
  EXPECT_EQ(Main({"--add"}), 255);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error: unknown flag `x'\n"), std::string::npos) << err;
  EXPECT_NE(err.find("error: expected argument for flag `-a, --add'\n"), std::string::npos) << err;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Main({"-h"}), 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("  -R, --remove=  Remove specified domains from cache\n"), std::string::npos)
      << out;
  EXPECT_TRUE(root_.List("/cache").empty());
}

}  // namespace
}  // namespace sslcache::cli
