#include "sslcache/kelvara-edgeveil-ssl-cache/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "pkg/base/json.h"
#include "sslcache/kelvara-edgeveil-ssl-cache/testing/fixtures.h"
#include "sslcache/level/level.h"
#include "sslcache/sslcache/sslcache.h"

namespace sslcache::app {
namespace {

using testing::CapturedLog;
using testing::TempRoot;

constexpr const char* kCacheDir = "/var/cache/kelvara-edgeveil";

class FakePanel : public Panel {
 public:
  std::chrono::seconds GetInterval() const override { return std::chrono::seconds(30); }
  vigil::Result<CertPath> GetPanelCertPath() const override {
    if (own_error) return vigil::Fail(*own_error);
    return own;
  }
  vigil::Result<std::vector<CertPath>> GetUserCertsPath() const override { return users; }
  bool IsInstalled() const override { return true; }
  vigil::Result<fsys::Time> LastModified() const override {
    ++checks;
    return mtime;
  }
  std::string Name() const override { return "Fake"; }

  std::vector<CertPath> users;
  CertPath own;
  std::optional<std::string> own_error;
  fsys::Time mtime{1000, 0};
  mutable int checks = 0;
};

struct Fixture {
  TempRoot root;
  std::unique_ptr<fsys::FileSystem> fs = fsys::NewOsFileSystem(root.path());
  std::string cache_path = root.Real(std::string(kCacheDir) + "/ssl.cache");

  Fixture() { root.MkDir(kCacheDir); }

  ServiceEnv Env() {
    ServiceEnv env;
    env.fs = fs.get();
    env.panel_env.fs = fs.get();
    env.cache_path = cache_path;
    env.manually_added_path = root.Real(kManuallyAddedPath);
    env.user = {::getuid(), ::getgid()};
    return env;
  }
  std::vector<std::string> CacheDir() const { return root.List(kCacheDir); }
};

// A text as the cache holds it.
std::string Escaped(std::string_view text, bool ascii_only) {
  std::string out;
  AppendEscaped(out, text, ascii_only);
  return out;
}

TEST(MakeSSLCache, BuildsAndPlacesTheFile) {
  CapturedLog log;
  Fixture f;
  const auto a = testing::MakeCert("a.test"), host = testing::MakeCert("host.test"),
             hand = testing::MakeCert("hand.test");
  f.root.Write("/certs/a.key", a.key);
  f.root.Write("/certs/a.crt", a.cert);
  f.root.Write("/certs/u.pem", "Ü\x01\n" + a.cert);
  f.root.Write("/certs/panel.pem", host.key + host.cert);
  f.root.Write("/certs/hand.key", a.key);
  f.root.Write(kManuallyAddedPath,
               fmt::format(R"({{"hand.test":{{"key":{},"certificate":{}}}}})",
                           vigil::base::JsonString(hand.key), vigil::base::JsonString(hand.cert)));
  FakePanel panel;
  panel.users = {
      {"a.test", {"/certs/a.key", "", "/certs/missing", "/certs/a.crt"}},
      {"u.test", {"/certs/u.pem"}},
      {"gone.test", {"/certs/missing"}},
      {"bad..test", {"/certs/a.key"}},
      {"hand.test", {"/certs/hand.key"}},
      {"host.test", {"/certs/a.key"}},
  };
  panel.own = {"host.test", {"/certs/panel.pem"}};
  Service service(f.Env());
  auto n = service.MakeSSLCache(panel, fsys::Time{1234, 567}, f.cache_path);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 5u);

  auto cache = Load(f.cache_path);
  ASSERT_TRUE(cache);
  const std::string sep(kValueSeparator);
  const std::map<std::string, std::string> want = {
      {"a.test", Escaped(a.key, false) + sep + Escaped(a.cert, false)},
      // Printable non-ASCII is kept for panel files.
      {"u.test", "Ü\\x01\\n" + Escaped(a.cert, false)},
      {"gone.test", ""},
      // The hand-added value wins.
      {"hand.test", Escaped(hand.key, true) + sep + Escaped(hand.cert, true)},
      // The panel's own certificate comes last and wins.
      {"host.test", Escaped(host.key + host.cert, false)},
  };
  EXPECT_EQ(cache->entries(), want);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "empty path",
                             "open /certs/missing: no such file or directory",
                             "open /certs/missing: no such file or directory",
                             "invalid domain \"bad..test\", skipped",
                         }));

  struct stat st {};
  ASSERT_EQ(::stat(f.cache_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234);
  EXPECT_EQ(st.st_mtim.tv_nsec, 567);
  EXPECT_EQ(f.CacheDir(), std::vector<std::string>{"ssl.cache"});
}

// Whatever a hosting user links or writes where a certificate should be, only PEM certificates
// and private keys reach the cache; a refused file is logged and the rebuild goes on.
TEST(MakeSSLCache, CachesOnlyPemCertificatesAndKeys) {
  CapturedLog log;
  Fixture f;
  const auto cert = testing::MakeCert("a.test");
  f.root.Write("/certs/a.key", cert.key);
  f.root.Write("/certs/a.crt", cert.cert);
  std::string noise;
  for (int i = 0; i < 4096; ++i) noise.push_back(static_cast<char>((i * 7919 + 13) % 251));
  f.root.Write("/certs/noise", noise);
  f.root.Write("/certs/text.pem", "KEY-A\n");
  f.root.Write("/certs/big.pem", cert.cert + std::string(300 << 10, '\n'));
  f.root.Write("/certs/damaged.crt",
               "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  f.root.Write("/certs/ssh.key",
               "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n"
               "-----END OPENSSH PRIVATE KEY-----\n");
  const std::vector<std::string> refused = {"/certs/noise", "/certs/text.pem", "/certs/big.pem",
                                            "/certs/damaged.crt", "/certs/ssh.key"};
  FakePanel panel;
  panel.users = {{"a.test", {"/certs/a.key", "/certs/noise", "/certs/a.crt"}}};
  for (size_t i = 0; i < refused.size(); ++i) {
    panel.users.push_back({fmt::format("r{}.test", i), {refused[i]}});
  }
  panel.own_error = "none";
  Service service(f.Env());
  auto n = service.MakeSSLCache(panel, fsys::Time{1, 0}, f.cache_path);
  ASSERT_TRUE(n) << n.error().text();

  auto cache = Load(f.cache_path);
  ASSERT_TRUE(cache);
  std::string want_a;
  AppendEscaped(want_a, cert.key, true);
  want_a += kValueSeparator;
  AppendEscaped(want_a, cert.cert, true);
  EXPECT_EQ(cache->entries().at("a.test"), want_a);
  for (size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(cache->entries().at(fmt::format("r{}.test", i)), "") << refused[i];
  }
  const std::string text = log.text();
  for (const auto& path : refused) EXPECT_NE(text.find(path), std::string::npos) << path;
}

TEST(MakeSSLCache, PanelErrorsAreLoggedAndTheRestWritten) {
  CapturedLog log;
  Fixture f;
  f.root.Write(kManuallyAddedPath, "{broken");
  f.root.Write("/k", testing::MakeCert("a.test").key);
  FakePanel panel;
  panel.users = {{"a.test", {"/k"}}};
  panel.own_error = "not enough data";
  Service service(f.Env());
  auto n = service.MakeSSLCache(panel, fsys::Time{1, 0}, f.cache_path);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1u);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "get panel certs path failed: not enough data");
  EXPECT_TRUE(lines[1].starts_with("error while decoding manually added file: ")) << lines[1];
}

// Every step after the temporary file exists can fail: the old cache stays and no temporary
// file is left.
TEST(MakeSSLCache, NoTemporaryFileAfterFailures) {
  CapturedLog log;
  const char* steps[] = {"chown", "write", "close", "chtimes", "rename"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    Fixture f;
    f.root.Write(std::string(kCacheDir) + "/ssl.cache", "old.test;;OLD\n");
    f.root.Write("/k", "K");
    FakePanel panel;
    panel.users = {{"a.test", {"/k"}}};
    ServiceEnv env = f.Env();
    CacheFileOps real = CacheFileOps::Real();
    std::string s = step;
    if (s == "chown") env.ops.chown = [](int, uid_t, gid_t) { return EPERM; };
    if (s == "write") env.ops.write = [](int, std::string_view) { return ENOSPC; };
    if (s == "close") {
      env.ops.close = [real](int fd) {
        real.close(fd);
        return EIO;
      };
    }
    if (s == "chtimes")
      env.ops.chtimes = [](const std::string&, const fsys::Time&) { return EPERM; };
    if (s == "rename")
      env.ops.rename = [](const std::string&, const std::string&) { return EXDEV; };
    Service service(std::move(env));
    auto n = service.MakeSSLCache(panel, fsys::Time{1, 0}, f.cache_path);
    ASSERT_FALSE(n);
    if (s == "write" || s == "close") {
      EXPECT_TRUE(n.error().text().starts_with("can't write temporaty file (" + f.cache_path))
          << n.error().text();
    } else {
      EXPECT_NE(n.error().text().find(s), std::string::npos) << n.error().text();
    }
    EXPECT_EQ(f.CacheDir(), std::vector<std::string>{"ssl.cache"});
    EXPECT_EQ(f.root.Read(std::string(kCacheDir) + "/ssl.cache"), "old.test;;OLD\n");
  }

  Fixture f;
  FakePanel panel;
  Service service(f.Env());
  auto n = service.MakeSSLCache(panel, fsys::Time{1, 0}, f.root.Real("/no/dir/ssl.cache"));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().text().starts_with("can't create file: open " + f.root.Real("/no/dir/")))
      << n.error().text();
}

TEST(UpdateLoop, RebuildsOnlyOnANewerPanelTime) {
  CapturedLog log;
  level::SetLevel(level::kDebug);
  Fixture f;
  FakePanel panel;
  ServiceEnv env = f.Env();
  int builds = 0;
  env.make_ssl_cache = [&](const Panel&, const fsys::Time&,
                           const std::string&) -> vigil::Result<size_t> {
    ++builds;
    if (builds == 3) return vigil::Fail("disk full");
    return 7;
  };
  // The timer: each interval passes at once; the panel's files change as the script says.
  int waits = 0;
  env.wait = [&](Stop&, std::chrono::nanoseconds d) {
    EXPECT_EQ(d, std::chrono::seconds(30));
    ++waits;
    if (waits == 2) panel.mtime = {2000, 1};  // touched: rebuild at the next check
    return waits == 5;                        // then stopped
  };
  Service service(std::move(env));

  panel.mtime = fsys::Time{};  // never datable: never written
  auto u = service.UpdateSSLCache(fsys::Time{}, panel);
  EXPECT_EQ(builds, 0);
  EXPECT_TRUE(u.last.IsZero());

  panel.mtime = {1000, 0};
  Stop stop;
  service.CacheUpdateLoop(panel, false, stop);
  // Checks: 1000 (build), 1000 (none), 2000.1 (build 2), 2000.1 (none), 2000.1 (none).
  EXPECT_EQ(panel.checks, 1 + 5);
  EXPECT_EQ(builds, 2);

  // A failed build keeps the last update time, so the next check tries again.
  u = service.UpdateSSLCache(fsys::Time{1000, 0}, panel);
  ASSERT_TRUE(u.error);
  EXPECT_EQ(u.error->text(), "make and write ssl cache failed: disk full");
  EXPECT_EQ(u.last, (fsys::Time{1000, 0}));
  u = service.UpdateSSLCache(u.last, panel);
  EXPECT_FALSE(u.error);
  EXPECT_EQ(u.last, (fsys::Time{2000, 1}));
  EXPECT_EQ(builds, 4);

  const auto lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ssl cache updated 7 certificates at " + fsys::FormatTime(fsys::Time{})),
            lines.end());
}

TEST(WaitForPanel, RetriesEveryThirtySecondsUntilTheDeadline) {
  Fixture f;
  ServiceEnv env = f.Env();
  auto t0 = std::chrono::steady_clock::time_point{};
  auto now = t0;
  int probes = 0;
  env.get_panel = [&]() -> std::unique_ptr<Panel> {
    ++probes;
    return nullptr;
  };
  env.now = [&] { return now; };
  env.wait = [&](Stop&, std::chrono::nanoseconds d) {
    EXPECT_EQ(d, std::chrono::seconds(30));
    now += std::chrono::hours(1);
    return false;
  };
  Service service(std::move(env));
  Stop stop;
  EXPECT_EQ(service.WaitForPanel(stop), nullptr);
  EXPECT_EQ(probes, 26);  // at 0 h, 1 h, ..., 25 h (past the deadline)
}

// The service mode end to end on a cPanel fixture, its log in a trace file.
class RunService : public ::testing::Test {
 protected:
  void SetUp() override {
    commands_.Set("/usr/local/cpanel/cpanel", testing::Succeeds("110.0\n"));
    root_.MkDir(kCacheDir);
  }
  void TearDown() override {
    level::SetOutput(nullptr);
    level::SetLevel(level::kInfo);
    level::SetPrefix(true);
  }

  int Run(std::vector<std::string> args, std::function<void(Service&)> prepare = {}) {
    StartEnv start;
    start.root = root_.path();
    start.program_name = "kelvara-edgeveil-ssl-cache";
    start.fs = fs_.get();
    start.commands = commands_.Factory();
    start.logging.syslog_paths = {root_.Real("/dev/log")};
    start.logging.dsn = "";
    start.get_user = [](const std::string&) -> vigil::Result<UserConfig> {
      return UserConfig{::getuid(), ::getgid()};
    };
    start.prepare = std::move(prepare);
    args.insert(args.begin(), {"-t", root_.Real("/trace.log")});
    return RunSSLCache(args, std::move(start));
  }
  // The trace file's lines without their date and time.
  std::vector<std::string> Trace() const {
    std::vector<std::string> out;
    std::string text = root_.Read("/trace.log");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl - pos);
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return out;
  }
  bool Logged(const std::string& line) const {
    auto lines = Trace();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  TempRoot root_;
  std::unique_ptr<fsys::FileSystem> fs_ = fsys::NewOsFileSystem(root_.path());
  testing::FakeCommands commands_;
};

TEST_F(RunService, OnceRebuildsAndExits) {
  root_.Write("/var/cpanel/ssl/apache_tls/.index.sqlite", "", 5000);
  root_.Write("/var/cpanel/userdata/bob/a.test_SSL.cache", R"({"servername":"a.test","ssl":1})");
  const auto c = testing::MakeCert("a.test");
  root_.Write("/var/cpanel/ssl/apache_tls/a.test/combined", c.key + c.cert);
  EXPECT_EQ(Run({"-1", "-p", root_.Real("/run.pid")}), 0);
  std::string value;
  AppendEscaped(value, c.key + c.cert, false);
  EXPECT_EQ(root_.Read(std::string(kCacheDir) + "/ssl.cache"), "a.test;;" + value + "\n");
  EXPECT_FALSE(root_.Exists("/run.pid"));
  EXPECT_TRUE(Logged("starting, version 1.46.0")) << root_.Read("/trace.log");
  EXPECT_TRUE(Logged("panel cPanel detected"));
  EXPECT_TRUE(Logged("writing data for domain a.test"));
  EXPECT_EQ(Trace().back(), "exiting");
}

TEST_F(RunService, OnceWithAFailedRebuildStillEndsWithZero) {
  root_.Write("/var/cpanel/ssl/apache_tls/.index.sqlite", "", 5000);
  EXPECT_EQ(Run({"-1", "-p", root_.Real("/run.pid")},
                [](Service& s) { s.env().cache_path = "/nonexistent-dir/ssl.cache"; }),
            0);
  auto lines = Trace();
  bool failed = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with(
        "failed to update SSL cache: make and write ssl cache failed: can't create file");
  });
  EXPECT_TRUE(failed) << root_.Read("/trace.log");
}

TEST_F(RunService, GenericLayoutEndsWithoutACache) {
  commands_ = {};
  root_.Write("/etc/sysconfig/kelvara/integration.conf", "");
  EXPECT_EQ(Run({"-p", root_.Real("/run.pid")}), 0);
  EXPECT_TRUE(Logged("panel Generic detected"));
  EXPECT_TRUE(root_.List(kCacheDir).empty());
}

TEST_F(RunService, SignalDuringThePanelWait) {
  commands_ = {};
  EXPECT_EQ(Run({"-p", root_.Real("/run.pid")},
                [](Service& s) {
                  s.env().wait = [](Stop& stop, std::chrono::nanoseconds d) {
                    EXPECT_EQ(d, std::chrono::seconds(30));
                    ::kill(::getpid(), SIGTERM);
                    return stop.WaitFor(std::chrono::seconds(60));
                  };
                }),
            0);
  auto lines = Trace();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"received signal terminated", "failed to detect panel",
                                      "exiting"}));
}

TEST_F(RunService, OptionErrorsAndHelp) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Run({"--bogus"}), 255);
  EXPECT_EQ(Run({"-p"}), 255);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error: unknown flag `bogus'\n"), std::string::npos) << err;
  EXPECT_NE(err.find("error: expected argument for flag `-p, --pidfile'\n"), std::string::npos)
      << err;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Run({"-h"}), 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("  -1, --once      Update cache forcibly and exit\n"), std::string::npos)
      << out;
  EXPECT_FALSE(root_.Exists("/trace.log"));
}

TEST(RunServiceDeathTest, UnknownProxyUserEndsWithStatusOne) {
  TempRoot root;
  auto fs = fsys::NewOsFileSystem(root.path());
  StartEnv start;
  start.root = root.path();
  start.fs = fs.get();
  start.get_user = [](const std::string& name) -> vigil::Result<UserConfig> {
    return vigil::Failf("user: unknown user {}", name);
  };
  EXPECT_EXIT(RunSSLCache({"-1"}, std::move(start)), ::testing::ExitedWithCode(1),
              "get user failed: user: unknown user kelvara-edgeveil");
}

}  // namespace
}  // namespace sslcache::app
