#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sslcache/kelvara-edgeveil-ssl-cache/testing/fixtures.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  std::string out, err;
  int code = -1;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class Builder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sslcache_e2eXXXXXX";
    root_ = mkdtemp(tmpl);
    // The proxy user is whoever runs the test, so that the files can be given to it.
    WriteFile(root_ / "etc/passwd",
              fmt::format("kelvara-edgeveil:x:{}:{}::/:/bin/false\n", ::getuid(), ::getgid()));
    fs::create_directories(root_ / "var/cache/kelvara-edgeveil");
    fs::create_directories(root_ / "var/lib/kelvara-edgeveil-ssl-cache");
    fs::create_directories(root_ / "etc/kelvara-edgeveil");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs the program under `name` with standard input from `in`.
  Outcome Exec(const std::string& name, const std::vector<std::string>& args,
               const std::string& in = "") {
    fs::path in_path = root_ / "stdin", out_path = root_ / "stdout", err_path = root_ / "stderr";
    WriteFile(in_path, in);
    std::vector<std::string> argv_s = {name};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = {"VIGILD_ROOT=" + root_.string(), "PATH=/usr/bin:/bin",
                                      "TZ=UTC"};
    std::vector<char*> env;
    for (auto& e : env_s) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    Outcome r;
    int rc = posix_spawn(&pid, SSLCACHE_PATH, &fa, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return r;
    // A program that hangs is killed after a generous time, so that the test reports it.
    int status = 0;
    for (int waited_ms = 0;; waited_ms += 50) {
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) break;
      if (waited_ms == 60000) {
        ADD_FAILURE() << name << " did not end";
        ::kill(pid, SIGKILL);
      }
      ::usleep(50000);
    }
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadFile(out_path);
    r.err = ReadFile(err_path);
    return r;
  }
  Outcome Cli(const std::vector<std::string>& args, const std::string& in = "") {
    return Exec("kvz-ssl-cache", args, in);
  }

  // The test certificate, made once, with each line feed written as backslash and n, as JSON
  // and the cache hold it.
  static const sslcache::testing::Cert& TestCert() {
    static const auto c = sslcache::testing::MakeCert("test");
    return c;
  }
  static std::string Nl(std::string pem) {
    for (size_t at; (at = pem.find('\n')) != std::string::npos;) pem.replace(at, 1, "\\n");
    return pem;
  }
  static std::string Records(const std::string& domain, const std::string& ip) {
    return fmt::format(R"([{{"domain":"{}","key":"{}","certificate":"{}","ip":"{}"}}])", domain,
                       Nl(TestCert().key), Nl(TestCert().cert), ip);
  }

  fs::path root_;
};

TEST_F(Builder, CommandLineWithoutPanel) {
  Outcome r = Cli({"-j"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");

  r = Cli({"-a", "-"}, Records("b.test", "192.0.2.9"));
  EXPECT_EQ(r.code, 0) << r.err;
  WriteFile(root_ / "in.json", Records("a.test", "192.0.2.10"));
  r = Cli({"--add", (root_ / "in.json").string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(root_ / "etc/kelvara-edgeveil/default-destinations.dat"),
            "192.0.2.10 a.test\n192.0.2.9 b.test\n");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "var/cache/kelvara-edgeveil/ssl.cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  r = Cli({});
  EXPECT_EQ(r.out, "a.test\nb.test\n");
  r = Cli({"-j"});
  EXPECT_EQ(r.out, "[\"a.test\",\"b.test\"]\n");

  r = Cli({"-R", "a.test"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = Cli({});
  EXPECT_EQ(r.out, "b.test\n");
  EXPECT_EQ(ReadFile(root_ / "var/cache/kelvara-edgeveil/ssl.cache"),
            "b.test;;" + Nl(TestCert().key) + "\\n" + Nl(TestCert().cert) + "\n");

  r = Cli({"-a", (root_ / "missing.json").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "failed to load certificate data: open " + (root_ / "missing.json").string() +
                       ": no such file or directory\n");

  r = Cli({"--bogus"});
  EXPECT_EQ(r.code, 255);
  EXPECT_TRUE(r.err.ends_with("error: unknown flag `bogus'\n")) << r.err;
  r = Cli({"-h"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.starts_with("Usage:\n  kvz-ssl-cache [OPTIONS]\n")) << r.out;
}

// With DirectAdmin on the host, edits go to the hand-added file and the service is restarted; the
// service then builds the cache from the panel's files with the hand-added certificates on top.
TEST_F(Builder, PanelManagedEditAndServiceRebuild) {
  WriteFile(root_ / "usr/local/directadmin/custombuild/options.conf", "webserver=apache\n");
  WriteFile(root_ / "usr/local/directadmin/data/users/bob/httpd.conf",
            "<VirtualHost *:443>\nServerName bob.test\nSSLCertificateKeyFile /certs/bob.key\n"
            "SSLCertificateFile /certs/bob.crt\n</VirtualHost>\n");
  const auto bob = sslcache::testing::MakeCert("bob.test");
  WriteFile(root_ / "certs/bob.key", bob.key);
  WriteFile(root_ / "certs/bob.crt", bob.cert);
  // A stand-in for systemctl that notes how it was called.
  WriteFile(root_ / "bin/systemctl", "#!/bin/sh\necho \"$@\" >> \"$0.calls\"\n");
  fs::permissions(root_ / "bin/systemctl", fs::perms::owner_all);

  Outcome r = Cli({"-a", "-"}, Records("hand.test", "10.0.0.1"));
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string hand =
      fmt::format(R"({{"hand.test":{{"key":"{}","certificate":"{}","chain":""}}}})",
                  Nl(TestCert().key), Nl(TestCert().cert)) +
      "\n";
  EXPECT_EQ(r.out, hand);
  EXPECT_EQ(ReadFile(root_ / "var/lib/kelvara-edgeveil-ssl-cache/manually_added"), hand);
  EXPECT_EQ(ReadFile(root_ / "bin/systemctl.calls"), "restart kelvara-edgeveil-ssl-cache\n");
  EXPECT_FALSE(fs::exists(root_ / "etc/kelvara-edgeveil/default-destinations.dat"));

  r = Exec("kelvara-edgeveil-ssl-cache",
           {"-1", "-t", (root_ / "trace.log").string(), "-p", (root_ / "run.pid").string()});
  EXPECT_EQ(r.code, 0) << r.err;
  std::string trace = ReadFile(root_ / "trace.log");
  EXPECT_NE(trace.find(" panel DirectAdmin (apache) detected\n"), std::string::npos) << trace;
  EXPECT_TRUE(trace.ends_with(" exiting\n")) << trace;
  EXPECT_FALSE(fs::exists(root_ / "run.pid"));

  r = Cli({});
  EXPECT_EQ(r.out, "bob.test\nhand.test\n");
  std::string cache = ReadFile(root_ / "var/cache/kelvara-edgeveil/ssl.cache");
  EXPECT_NE(cache.find("bob.test;;" + Nl(bob.key) + "\\n" + Nl(bob.cert) + "\n"), std::string::npos)
      << cache;
  EXPECT_NE(cache.find("hand.test;;" + Nl(TestCert().key) + "\\n" + Nl(TestCert().cert) + "\n"),
            std::string::npos)
      << cache;

  // An undecodable hand-added file is kept and the edit refused.
  WriteFile(root_ / "var/lib/kelvara-edgeveil-ssl-cache/manually_added", "{\"x\":");
  r = Cli({"-R", "hand.test"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error while decoding manually added file: ")) << r.err;
  EXPECT_EQ(ReadFile(root_ / "var/lib/kelvara-edgeveil-ssl-cache/manually_added"), "{\"x\":");
}

// Certificate paths may name anything a hosting user put there: the service reads only regular
// files of a sane size, caches only PEM certificates and keys, and finishes its rebuild.
TEST_F(Builder, ServiceRefusesWhatIsNotACertificate) {
  WriteFile(root_ / "usr/local/directadmin/custombuild/options.conf", "webserver=apache\n");
  std::string conf;
  const char* users[] = {"bob", "fifo", "zero", "noise"};
  for (const char* user : users) {
    conf += fmt::format(
        "<VirtualHost *:443>\nServerName {0}.test\nSSLCertificateKeyFile /certs/{0}.key\n"
        "SSLCertificateFile /certs/{0}.crt\n</VirtualHost>\n",
        user);
  }
  WriteFile(root_ / "usr/local/directadmin/data/users/bob/httpd.conf", conf);
  const auto cert = sslcache::testing::MakeCert("bob.test");
  WriteFile(root_ / "certs/bob.key", cert.key);
  WriteFile(root_ / "certs/bob.crt", cert.cert);
  ASSERT_EQ(::mkfifo((root_ / "certs/fifo.key").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root_ / "certs/zero.key");
  WriteFile(root_ / "certs/noise.key", std::string(2048, '\x9c'));
  WriteFile(root_ / "etc/passwd",
            fmt::format("kelvara-edgeveil:x:{}:{}::/:/bin/false\n", ::getuid(), ::getgid()));

  Outcome r = Exec("kelvara-edgeveil-ssl-cache", {"-1", "-t", (root_ / "trace.log").string(), "-p",
                                                  (root_ / "run.pid").string()});
  EXPECT_EQ(r.code, 0) << r.err;
  std::string trace = ReadFile(root_ / "trace.log");
  for (const char* path : {"/certs/fifo.key", "/certs/zero.key", "/certs/noise.key"}) {
    EXPECT_NE(trace.find(path), std::string::npos) << path << "\n" << trace;
  }
  std::string cache = ReadFile(root_ / "var/cache/kelvara-edgeveil/ssl.cache");
  EXPECT_NE(cache.find("bob.test;;-----BEGIN PRIVATE KEY-----\\n"), std::string::npos) << cache;
  EXPECT_EQ(cache.find("\\x9c"), std::string::npos) << cache;

  // Data that can never be a JSON array ends the command line at once.
  r = Cli({"-a", "/dev/zero"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("failed to load certificate data: ")) << r.err;
}

}  // namespace
