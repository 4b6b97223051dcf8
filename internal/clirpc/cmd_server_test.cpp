#include "internal/clirpc/cmd_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "pkg/base/text.h"

namespace vigil::clirpc {
namespace {

using namespace std::chrono_literals;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/clirpc_testXXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/ctl.sock";
  }
  void TearDown() override {
    if (server_) server_->Stop();
    std::filesystem::remove_all(dir_);
  }

  // Starts a server whose tree echoes the arguments it received on stdout.
  void StartEcho() {
    server_ = NewCmdServer(path_, [this](const std::vector<std::string>& args) {
      std::unique_lock lock(mu_);
      waiting_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
      waiting_ = false;
      CmdResult r;
      for (const auto& a : args) r.stdout_text += "<" + a + ">";
      r.stderr_text = "err";
      r.exit_code = args.empty() ? 1 : 0;
      ++served_;
      return r;
    });
    ASSERT_TRUE(server_->Start().has_value());
  }

  // Sends raw bytes as one datagram and returns the raw reply ("" when the server closed).
  std::string RawExchange(std::string_view request) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string buf(kMaxDatagram, '\0');
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    close(fd);
    return n > 0 ? buf.substr(0, static_cast<size_t>(n)) : "";
  }

  void Open(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    cv_.notify_all();
  }

  std::string dir_, path_;
  std::unique_ptr<CmdServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  bool waiting_ = false;
  int served_ = 0;
};

TEST_F(ServerTest, RequestsDropTheProgramNameAndReplyInFieldOrder) {
  StartEcho();
  struct Case {
    std::string request, reply;
  };
  const Case cases[] = {
      {"null", R"({"stdout":"","stderr":"err","exit_code":1})"},
      {"[]", R"({"stdout":"","stderr":"err","exit_code":1})"},
      {R"(["prog"])", R"({"stdout":"","stderr":"err","exit_code":1})"},
      {R"(["prog","reload"])", R"({"stdout":"\u003creload\u003e","stderr":"err","exit_code":0})"},
      // Not an array of texts: no reply at all.
      {R"({"a":1})", ""},
      {"42", ""},
      {R"(["prog",1])", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(RawExchange(c.request), c.reply);
  }
  // The server keeps serving after the refusals.
  auto r = ProcessArguments(path_, {"cli", "x"}, 5s);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->stdout_text, "<x>");
}

TEST_F(ServerTest, ArgumentsTravelUnchanged) {
  StartEcho();
  const std::vector<std::string> args = {"cli", "a \"quoted\" \\ arg", "Grüße <&>", "\xff", ""};
  auto r = ProcessArguments(path_, args, 5s);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // Invalid UTF-8 arrives as U+FFFD, as the JSON text carries it.
  EXPECT_EQ(r->stdout_text, "<a \"quoted\" \\ arg><Grüße <&>><\xEF\xBF\xBD><>");
  EXPECT_EQ(r->stderr_text, "err");
  EXPECT_EQ(r->exit_code, 0);
}

TEST_F(ServerTest, SocketFileLifecycle) {
  // A stale file from a crash is replaced.
  std::ofstream(path_) << "stale";
  StartEcho();
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  server_->Stop();
  EXPECT_FALSE(std::filesystem::exists(path_));

  // A file put in its place since (another daemon's socket) is not the server's to remove.
  StartEcho();
  std::ofstream(dir_ + "/other") << "theirs";
  std::filesystem::rename(dir_ + "/other", path_);
  server_->Stop();
  EXPECT_TRUE(std::filesystem::exists(path_));
}

TEST_F(ServerTest, ClientsAreServedOneAfterTheOther) {
  StartEcho();
  Open(false);
  auto first = std::async(std::launch::async, [&] {
    return ProcessArguments(path_, {"c", "1"}, 5s);
  });
  // Give the first exchange time to reach the accept task before the second connects.
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  auto second = std::async(std::launch::async, [&] {
    return ProcessArguments(path_, {"c", "2"}, 5s);
  });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  Open(true);
  auto r1 = first.get();
  auto r2 = second.get();
  ASSERT_TRUE(r1.has_value() && r2.has_value());
  EXPECT_EQ(r1->stdout_text, "<1>");
  EXPECT_EQ(r2->stdout_text, "<2>");
}

TEST_F(ServerTest, ClientErrors) {
  auto missing = ProcessArguments(path_, {"cli"}, 1s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "failed to connect to server: dial unixpacket " + path_ +
                                        ": connect: no such file or directory");

  StartEcho();
  Open(false);
  auto slow = ProcessArguments(path_, {"cli", "x"}, 50ms);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().text(), "failed to receive response: read: i/o timeout");
  Open(true);

  // A client that hangs up before the reply costs the server nothing.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path_.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(send(fd, "[\"c\"]", 5, 0), 5);
  close(fd);
  auto after = ProcessArguments(path_, {"cli", "y"}, 5s);
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_EQ(after->stdout_text, "<y>");
}

TEST_F(ServerTest, StopLetsARunningCommandFinishWithoutReply) {
  StartEcho();
  Open(false);
  auto client = std::async(std::launch::async, [&] {
    return ProcessArguments(path_, {"c", "1"}, 5s);
  });
  {
    // Stop must come while the command runs, however long a loaded machine takes to get there.
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 30s, [this] { return waiting_; }));
  }
  auto stopping = std::async(std::launch::async, [&] { server_->Stop(); });
  EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout);  // waits for the command
  Open(true);
  stopping.get();
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(served_, 1);
  }
  auto r = client.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "failed to receive response: EOF");
}

TEST_F(ServerTest, FailedAcceptDoesNotDisableTheSocket) {
  StartEcho();
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path_.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(send(fd, "[\"c\",\"z\"]", 9, 0), 9);

  // The next accepts fail as they do when the process is out of descriptors.
  SetAcceptFailuresForTest(3);
  // After its back-off the server accepts the client that waited and answers it.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  std::string buf(kMaxDatagram, '\0');
  const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
  close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(buf.substr(0, static_cast<size_t>(n)),
            R"({"stdout":"\u003cz\u003e","stderr":"err","exit_code":0})");
}

// Output that JSON escaping makes longer than it is (markup, quotes, control bytes, text in
// other scripts) still arrives whole as one datagram: cut on a character boundary, with the
// truncation marker, on the error stream as on the output stream.
TEST_F(ServerTest, RepliesFitTheDatagramWhateverTheEscaping) {
  server_ = NewCmdServer(path_, [](const std::vector<std::string>& args) {
    CmdResult r;
    std::string text;
    while (text.size() < 300000) text += args.at(0);
    WriteCapped(r.stdout_text, text);
    if (args.size() > 1) r.stderr_text = text;
    return r;
  });
  ASSERT_TRUE(server_->Start().has_value());
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {{{"<"}}, {{"\""}}, {{"\x01"}}, {{"\xC3\xA9<"}}, {{"a\n"}}, {{"<", "err"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {"cli"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = ProcessArguments(path_, argv, 5s);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_LE(EncodeCmdResult(*r).size(), kMaxDatagram);
    for (const std::string* text : {&r->stdout_text, &r->stderr_text}) {
      if (text->empty()) continue;
      ASSERT_TRUE(text->ends_with(kTruncatedMarker));
      const std::string kept = text->substr(0, text->size() - kTruncatedMarker.size());
      EXPECT_GT(kept.size(), 10000u);
      // Whole characters of the command's text: nothing split, nothing replaced.
      std::string original;
      while (original.size() < kept.size()) original += c.args[0];
      EXPECT_TRUE(original.starts_with(kept));
      EXPECT_TRUE(base::ValidUtf8(kept));
    }
  }
}

TEST(WriteCapped, CutsLongOutputWithMarker) {
  std::string exact(kMaxOutput, 'a');
  std::string out;
  WriteCapped(out, exact);
  EXPECT_EQ(out, exact);

  out.clear();
  WriteCapped(out, exact + "b");
  EXPECT_EQ(out, exact + "\n[...output truncated...]\n");
  // The cap holds for the whole output, however many writes make it up.
  WriteCapped(out, "more");
  EXPECT_EQ(out, exact + "\n[...output truncated...]\n");
  out = "head\n";
  WriteCapped(out, exact);
  EXPECT_EQ(out, "head\n" + exact.substr(5) + "\n[...output truncated...]\n");
  EXPECT_EQ(kMaxOutput, 200704u);
}

TEST(RecvTimeoutFromEnv, Table) {
  struct Case {
    const char* value;
    std::chrono::nanoseconds want;
    std::string warning;
  };
  const Case cases[] = {
      {nullptr, 180s, ""},
      {"", 180s, ""},
      {"5", 5s, ""},
      {"3600", 3600s, ""},
      {"0", 180s, ""},
      {"3601", 180s, ""},
      {"-1", 180s, ""},
      {"abc", 180s,
       "WARN: Using default timeout 3m0s since specified value \"abc\" is invalid: strconv.Atoi: "
       "parsing \"abc\": invalid syntax\n"},
      {"1.5", 180s,
       "WARN: Using default timeout 3m0s since specified value \"1.5\" is invalid: strconv.Atoi: "
       "parsing \"1.5\": invalid syntax\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    std::string warning;
    EXPECT_EQ(RecvTimeoutFromEnv(c.value, &warning), c.want);
    EXPECT_EQ(warning, c.warning);
  }
}

TEST(CmdResultWire, DecodesAsGoDoes) {
  struct Case {
    std::string in;
    bool ok;
    CmdResult want;
  };
  const Case cases[] = {
      {R"({"stdout":"a","stderr":"b","exit_code":3})", true, {"a", "b", 3}},
      {R"({"STDOUT":"a","Exit_Code":2,"extra":[1]})", true, {"a", "", 2}},
      {R"({"stdout":"a","Stdout":"b"})", true, {"b", "", 0}},  // the last of a name wins
      {R"({"stdout":null,"exit_code":null})", true, {}},
      {"null", true, {}},
      {R"({"exit_code":1.0})", false, {}},
      {R"({"exit_code":true})", false, {}},
      {R"({"stdout":1})", false, {}},
      {"[]", false, {}},
      {R"({"stdout":"a"} x)", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = DecodeCmdResult(c.in);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
  EXPECT_EQ(EncodeCmdResult({"x\n\"<", "\x01", -1}),
            R"({"stdout":"x\n\"\u003c","stderr":"\u0001","exit_code":-1})");
}

}  // namespace
}  // namespace vigil::clirpc
