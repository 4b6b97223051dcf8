/*
 * Exercises the serial, concurrent and https writers on real files and a loopback HTTP server,
 * then through a whole engine set up by directives. Record and JsonConfig supply a fixed record
 * and a JSON configuration, so the expected contents come from running the formatter again instead
 * of being spelled out. The fixture pins time zone and umask, on which the expected paths and
 * modes rest. The https tests talk to an Endpoint whose handlers run on server threads; its mutex
 * guards what they record, and its condition variable lets a test wait for a request instead of
 * sleeping.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tessark/internal/auditlog/auditlog.h"
#include "tessark/transaction.h"
#include "tessark/waf.h"

namespace tessark::auditlog {
namespace {

namespace fs = std::filesystem;

// A fresh directory, removed with its contents on destruction. Tests declare it before the writers
// that use it, so those are destroyed, and their files closed, first.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "auditlog-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened also reads as empty, so a comparison with an empty text does not
// prove that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint32_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the nine permission bits and drops the file type, so a directory can be compared with
  // plain 0700.
  return st.st_mode & 0777;
}

// Local time is UTC and the umask fixed, so paths and modes are predictable.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 022 takes away only write access for group and others, so the modes used here, 0600, 0640,
    // 0700 and 0750, come through unchanged. The old mask is kept for TearDown because it belongs
    // to the whole process.
    old_umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(old_umask_); }
  mode_t old_umask_ = 0;
};

// Equal ids give equal records, so a test can write one Record and format another to get the
// expected text.
AuditLog Record(std::string id) {
  AuditLog log;
  log.parts = "BH";
  auto& t = log.transaction;
  t.timestamp = "2024/03/05 07:08:09";
  // The extra 5 ns must vanish when the time is cut to whole seconds for a file name, leaving
  // 070809.
  t.unix_timestamp = 1709622489LL * 1000000000 + 5;  // 07:08:09 UTC on 5 March 2024
  t.id = std::move(id);
  t.client_ip = "10.0.0.1";
  t.host_ip = "10.0.0.2";
  t.has_request = true;
  t.request.method = "GET";
  t.request.uri = "/x";
  t.request.http_version = "HTTP/1.1";
  return log;
}

// Leaves the modes at their defaults, which the tests expect to be 0600 for files and 0700 for
// directories.
AuditLogConfig JsonConfig(std::string target) {
  AuditLogConfig c;
  c.target = std::move(target);
  c.formatter = std::make_shared<JsonFormatter>();
  return c;
}

TEST_F(WriterTest, SerialTargets) {
  TempDir dir;
  // No target: nothing is written and nothing fails.
  SerialWriter none;
  ASSERT_TRUE(none.Init(JsonConfig("")));
  EXPECT_TRUE(none.Write(Record("a")));
  EXPECT_TRUE(none.Discards());

  testing::internal::CaptureStdout();
  {
    // The inner scope destroys the writer before the output is read, so the later descriptor check
    // shows that its Close left stdout open.
    SerialWriter out;
    ASSERT_TRUE(out.Init(JsonConfig("/dev/stdout")));
    ASSERT_TRUE(out.Write(Record("a")));
  }
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, *JsonFormatter().Format(Record("a")) + "\n");
  // stdout survives the writer.
  EXPECT_NE(::fcntl(STDOUT_FILENO, F_GETFD), -1);

  // A file is appended to and created 0600 by default; an explicit mode wins.
  const std::string path = dir.path() + "/audit.log";
  // The second round opens the file again with a new writer; r0 must still be there, followed by
  // r1.
  for (int round = 0; round < 2; ++round) {
    SerialWriter w;
    ASSERT_TRUE(w.Init(JsonConfig(path)));
    EXPECT_FALSE(w.Discards());
    ASSERT_TRUE(w.Write(Record("r" + std::to_string(round))));
  }
  EXPECT_EQ(ReadFile(path), *JsonFormatter().Format(Record("r0")) + "\n" +
                                *JsonFormatter().Format(Record("r1")) + "\n");
  EXPECT_EQ(Mode(path), 0600u);
  AuditLogConfig explicit_mode = JsonConfig(dir.path() + "/open.log");
  explicit_mode.file_mode = 0640;
  SerialWriter w;
  ASSERT_TRUE(w.Init(explicit_mode));
  EXPECT_EQ(Mode(dir.path() + "/open.log"), 0640u);

  // The native format of a record without parts is empty: no line at all.
  AuditLogConfig native = JsonConfig(dir.path() + "/native.log");
  native.formatter = std::make_shared<NativeFormatter>();
  SerialWriter nw;
  ASSERT_TRUE(nw.Init(native));
  AuditLog empty = Record("e");
  // Write returns on empty text before it adds the newline. The file itself exists, since Init has
  // opened it.
  empty.parts.clear();
  ASSERT_TRUE(nw.Write(empty));
  EXPECT_EQ(ReadFile(dir.path() + "/native.log"), "");

  SerialWriter bad;
  // Opening creates a missing file but not a missing directory, so the error already comes from
  // Init.
  auto st = bad.Init(JsonConfig(dir.path() + "/missing/audit.log"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("no such file or directory"), std::string::npos);
}

TEST_F(WriterTest, SerialRecordsNeverInterleave) {
  TempDir dir;
  const std::string path = dir.path() + "/audit.log";
  SerialWriter w;
  ASSERT_TRUE(w.Init(JsonConfig(path)));
  AuditLog big = Record("big");
  big.transaction.request.body.assign(64 * 1024, 'z');
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // All threads share one writer, so its mutex is what is tested. An ASSERT in here leaves only
    // the lambda, not the test.
    threads.emplace_back([&] {
      for (int n = 0; n < 25; ++n) ASSERT_TRUE(w.Write(big));
    });
  }
  for (auto& t : threads) t.join();
  const std::string want = *JsonFormatter().Format(big) + "\n";
  const std::string got = ReadFile(path);
  // 8 threads times 25 writes make 200 records. All are identical, so the order of the threads
  // does not matter and each slice of the record's length must match exactly.
  ASSERT_EQ(got.size(), want.size() * 200);
  for (size_t off = 0; off < got.size(); off += want.size()) {
    ASSERT_EQ(got.compare(off, want.size(), want), 0) << "record at " << off;
  }
}

TEST_F(WriterTest, ConcurrentFileAndIndex) {
  TempDir dir;
  AuditLogConfig c = JsonConfig(dir.path() + "/index");
  // The trailing slash is deliberate: it must be cleaned away, or the path in the index line would
  // hold a doubled slash.
  c.dir = dir.path() + "/records/";
  ConcurrentWriter w;
  ASSERT_TRUE(w.Init(c));
  AuditLog log = Record("abc");
  log.transaction.has_response = true;
  log.transaction.response.status = 403;
  ASSERT_TRUE(w.Write(log));

  const std::string day = dir.path() + "/records/20240305";
  const std::string file = day + "/20240305-0708/20240305-070809-abc";
  // Unlike a line in the serial log, the record file ends without a newline.
  EXPECT_EQ(ReadFile(file), *JsonFormatter().Format(log));
  EXPECT_EQ(
      ReadFile(dir.path() + "/index"),
      "10.0.0.1 10.0.0.2 - - [2024/03/05 07:08:09] \"GET /x HTTP/1.1\" 403 abc - " + file + "\n");
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(dir.path() + "/index"), 0600u);
  // Neither the records directory nor the two below it existed, and the levels checked here must
  // both carry the directory mode.
  EXPECT_EQ(Mode(day), 0700u);
  EXPECT_EQ(Mode(day + "/20240305-0708"), 0700u);

  // Explicit modes win.
  TempDir dir2;
  AuditLogConfig c2 = JsonConfig(dir2.path() + "/index");
  c2.dir = dir2.path();
  c2.file_mode = 0640;
  c2.dir_mode = 0750;
  ConcurrentWriter w2;
  ASSERT_TRUE(w2.Init(c2));
  ASSERT_TRUE(w2.Write(Record("abc")));
  EXPECT_EQ(Mode(dir2.path() + "/20240305"), 0750u);
  EXPECT_EQ(Mode(dir2.path() + "/20240305/20240305-0708/20240305-070809-abc"), 0640u);
}

TEST_F(WriterTest, ConcurrentRefusesUnsafeIDs) {
  TempDir dir;
  AuditLogConfig c = JsonConfig(dir.path() + "/index");
  c.dir = dir.path() + "/records";
  ConcurrentWriter w;
  ASSERT_TRUE(w.Init(c));
  for (std::string id :
       {std::string("../../etc"), std::string("a/b"), std::string(".."), std::string("x..y"),
        std::string("a\nb"), std::string("a\0b", 3), std::string("a\x7f"), std::string()}) {
    auto st = w.Write(Record(id));
    EXPECT_FALSE(st) << "id accepted: " << id;
  }
  EXPECT_EQ(ReadFile(dir.path() + "/index"), "");
  // The id is checked before any directory is made, so a refused record leaves not even the
  // records directory behind.
  EXPECT_FALSE(fs::exists(dir.path() + "/records"));
  EXPECT_FALSE(fs::exists(dir.path() + "/etc"));
  // Digits (nginx) and Apache's unique ids are fine.
  EXPECT_TRUE(w.Write(Record("4295032833")));
  EXPECT_TRUE(w.Write(Record("ZQ3rX8CoAAEAAB@1VwEAAAAB-_x")));
}

TEST_F(WriterTest, ConcurrentWithoutTargetOrWritableDir) {
  ConcurrentWriter none;
  ASSERT_TRUE(none.Init(JsonConfig("")));
  EXPECT_TRUE(none.Write(Record("abc")));
  EXPECT_TRUE(none.Discards());

  TempDir dir;
  const std::string blocker = dir.path() + "/file";
  std::ofstream(blocker) << "x";
  AuditLogConfig c = JsonConfig(dir.path() + "/index");
  // A regular file stands where the directory should be, so creating the day directory fails. Init
  // still succeeds because it opens only the index.
  c.dir = blocker;
  ConcurrentWriter w;
  ASSERT_TRUE(w.Init(c));
  EXPECT_FALSE(w.Discards());
  EXPECT_FALSE(w.Write(Record("abc")));
  // A lost record leaves no index line.
  EXPECT_EQ(ReadFile(dir.path() + "/index"), "");
}

// A loopback HTTP endpoint. /hang blocks until Release.
class Endpoint {
 public:
  // The port is bound before the thread starts, so URL is usable as soon as the constructor
  // returns.
  Endpoint() {
    server_.Post("/ok", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      user_agent_ = req.get_header_value("User-Agent");
      content_type_ = req.get_header_value("Content-Type");
      res.status = 204;
      cv_.notify_all();
    });
    // Points to /ok, which would answer 204; a client that followed the redirect would report
    // success instead of the 301 the test expects.
    server_.Post("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 301;
      res.set_header("Location", "/ok");
    });
    server_.Post("/fail",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    server_.Post("/hang", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      // Counted and announced before the wait, so WaitHanging can return while the request is
      // still held.
      ++hanging_;
      cv_.notify_all();
      // released_ is never set back, so requests that come after Release pass straight through.
      cv_.wait(lock, [this] { return released_; });
      res.status = 204;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // The order matters: a handler still waiting in /hang would keep the server thread from
  // finishing, so it is released before stop, and the thread must be joined before its members go
  // away.
  ~Endpoint() {
    Release();
    server_.stop();
    thread_.join();
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits without a time limit. The count is checked under the lock first, so bodies that arrived
  // before the call are included. The caller must not hold mu_, which is not recursive.
  void WaitBodies(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return bodies_.size() >= n; });
  }
  void WaitHanging(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return hanging_ >= n; });
  }

  // Tests read these fields directly and must hold mu_ while handlers may still run.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_;
  std::string user_agent_, content_type_;
  int hanging_ = 0;
  bool released_ = false;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Gives a short time-out and an error callback that does nothing; the tests look at returned
// statuses instead.
HttpsWriter::Options QuietOptions(
    std::chrono::milliseconds timeout = std::chrono::milliseconds(1000)) {
  HttpsWriter::Options o;
  o.timeout = timeout;
  o.on_error = [](const vigil::Error&) {};
  return o;
}

TEST_F(WriterTest, HttpsStatuses) {
  Endpoint ep;
  struct {
    const char* path;
    const char* error;
  } cases[] = {{"/ok", ""},
               {"/moved", "unexpected status code 301"},
               {"/fail", "unexpected status code 500"}};
  for (const auto& c : cases) {
    HttpsWriter w(QuietOptions());
    ASSERT_TRUE(w.Init(JsonConfig(ep.URL(c.path))));
    // Deliver is called directly, so the outcome of the request comes back here, which Write does
    // not offer as it only queues.
    auto st = w.Deliver("{}", "application/json");
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << c.path << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.path;
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
  {
    std::lock_guard lock(ep.mu_);
    // Only the /ok handler stores these headers, so they stem from the first case.
    EXPECT_EQ(ep.user_agent_, "Tessark+v3");
    EXPECT_EQ(ep.content_type_, "application/json");
  }

  // An endpoint that answers too late gives a time-out (shortened here from one second).
  HttpsWriter slow(QuietOptions(std::chrono::milliseconds(100)));
  ASSERT_TRUE(slow.Init(JsonConfig(ep.URL("/hang"))));
  // The handler stays blocked until the Release below, so the only way out for the client is its
  // 100 ms limit.
  auto st = slow.Deliver("{}", "application/json");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(vigil::ErrorKind::kDeadline)) << st.error().text();
  ep.Release();
}

TEST_F(WriterTest, HttpsInitErrors) {
  // Covers malformed text, a bad percent escape, a scheme other than http or https and a missing
  // host; each must fail in Init, not at the first delivery.
  for (const char* url : {"http://a b\n", ":foo", "http://x/%zz", "ftp://x/", "http://"}) {
    HttpsWriter w(QuietOptions());
    EXPECT_FALSE(w.Init(JsonConfig(url))) << url;
  }
  HttpsWriter w(QuietOptions());
  ASSERT_TRUE(w.Init(JsonConfig("")));
  EXPECT_TRUE(w.Write(Record("a")));
}

TEST_F(WriterTest, HttpsWriteQueuesAndDelivers) {
  Endpoint ep;
  HttpsWriter w(QuietOptions());
  ASSERT_TRUE(w.Init(JsonConfig(ep.URL("/ok"))));
  ASSERT_TRUE(w.Write(Record("a")));
  ASSERT_TRUE(w.Write(Record("b")));
  // Write returns before delivery, so the bodies can be compared only after both have arrived.
  // Their order must be that of the Write calls.
  ep.WaitBodies(2);
  std::lock_guard lock(ep.mu_);
  EXPECT_EQ(ep.bodies_[0], *JsonFormatter().Format(Record("a")));
  EXPECT_EQ(ep.bodies_[1], *JsonFormatter().Format(Record("b")));
  EXPECT_EQ(ep.content_type_, "application/json; charset=utf-8");
}

TEST_F(WriterTest, HttpsHangingEndpointNeverBlocksWrite) {
  Endpoint ep;
  HttpsWriter::Options o = QuietOptions();
  o.queue_capacity = 2;
  o.drain_limit = std::chrono::milliseconds(0);
  {
    HttpsWriter w(o);
    ASSERT_TRUE(w.Init(JsonConfig(ep.URL("/hang"))));
    ASSERT_TRUE(w.Write(Record("1")));
    // Without this wait the first record might still sit in the queue, and with a capacity of 2
    // the third Write would be refused instead of the fourth.
    ep.WaitHanging(1);
    // The endpoint holds the first record; two more fill the queue and the next is dropped.
    EXPECT_TRUE(w.Write(Record("2")));
    EXPECT_TRUE(w.Write(Record("3")));
    auto st = w.Write(Record("4"));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("queue full"), std::string::npos);
    EXPECT_EQ(w.Dropped(), 1u);
    // Done inside the scope, so the held request can finish before the writer is destroyed.
    ep.Release();
  }
}

// Through the engine: the logging phase writes what the audit settings say.
TEST_F(WriterTest, EngineAuditsThroughConfiguredWriter) {
  RegisterStandardLibrary();
  TempDir dir;
  const std::string path = dir.path() + "/audit.log";
  // Builds an engine with the given audit settings, sends one request that rule 10 denies and
  // returns the log. The old file is removed first, so each result holds the lines of a single
  // run.
  auto run = [&](const std::string& extra, std::string format = "JSON") -> std::string {
    std::filesystem::remove(path);
    auto waf = NewWAF(Config().WithDirectives(
        "SecRuleEngine On\nSecAuditEngine On\nSecAuditLog " + path + "\nSecAuditLogFormat " +
        format + "\n" + extra +
        "SecRule ARGS:x \"@streq evil\" \"id:10,phase:1,deny,status:403,log,msg:'bad x'\"\n"));
    EXPECT_TRUE(waf) << waf.error().text();
    if (!waf) return "";
    auto tx = (*waf)->NewTransactionWithID("tx1");
    tx->ProcessConnection("10.0.0.1", 5555, "10.0.0.2", 80);
    tx->ProcessURI("/p?x=evil&y=2", "GET", "HTTP/1.1");
    tx->AddRequestHeader("Host", "example.com");
    // Two headers of the same name must stay two values, in order, under the lower-case name x-a.
    tx->AddRequestHeader("X-A", "1");
    tx->AddRequestHeader("X-A", "2");
    tx->ProcessRequestHeaders();
    tx->ProcessLogging();
    return ReadFile(path);
  };

  std::string abk = run("SecAuditLogParts ABKZ\n");
  ASSERT_FALSE(abk.empty());
  ASSERT_EQ(abk.back(), '\n');
  // The line without its newline is parsed back, so the checks do not depend on member order or
  // spacing.
  auto log = ParseJsonLog(abk.substr(0, abk.size() - 1));
  ASSERT_TRUE(log) << log.error().text();
  const auto& t = log->transaction;
  EXPECT_EQ(t.id, "tx1");
  EXPECT_EQ(t.client_ip, "10.0.0.1");
  EXPECT_EQ(t.client_port, 5555);
  EXPECT_TRUE(t.is_interrupted);
  EXPECT_EQ(t.request.headers.at("x-a"), (std::vector<std::string>{"1", "2"}));
  // ABKZ names neither F nor H, so response and producer must be missing, while the matched rule
  // is still listed but without its error-log line.
  EXPECT_FALSE(t.has_response);
  EXPECT_FALSE(t.has_producer);
  ASSERT_EQ(log->messages.size(), 1u);
  EXPECT_EQ(log->messages[0].data.id, 10);
  EXPECT_EQ(log->messages[0].message, "bad x");
  EXPECT_EQ(log->messages[0].error_message, "");
  EXPECT_EQ(Mode(path), 0600u);

  // The default parts BCFH: request headers, a response without body, a producer, and the
  // messages with their error-log lines.
  std::string bcfh = run("");
  auto d = ParseJsonLog(bcfh.substr(0, bcfh.size() - 1));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_TRUE(d->transaction.has_response);
  EXPECT_TRUE(d->transaction.has_producer);
  EXPECT_EQ(d->transaction.producer.rule_engine, "On");
  EXPECT_FALSE(d->transaction.request.headers.empty());
  ASSERT_EQ(d->messages.size(), 1u);
  EXPECT_NE(d->messages[0].error_message, "");

  // OCSF reads the live argument collection while the writer runs.
  std::string ocsf = run("", "ocsf");
  ASSERT_FALSE(ocsf.empty());
  auto event = nlohmann::json::parse(ocsf);
  // Both arguments are expected, not just the matching one, joined by a comma in query order.
  EXPECT_EQ(event["http_request"]["args"], "x=evil,y=2");
  EXPECT_EQ(event["action"], "Denied");
  EXPECT_EQ(event["enrichments"].size(), 1u);

  // Without SecAuditLog the default writer writes nothing and the transaction goes on.
  auto quiet = NewWAF(Config().WithDirectives("SecAuditEngine On\n"));
  ASSERT_TRUE(quiet);
  auto tx = (*quiet)->NewTransactionWithID("q");
  tx->ProcessURI("/", "GET", "HTTP/1.1");
  tx->ProcessRequestHeaders();
  tx->ProcessLogging();
}

TEST_F(WriterTest, EngineVerdictNotHeldByHangingEndpoint) {
  RegisterStandardLibrary();
  Endpoint ep;
  auto waf = NewWAF(Config().WithDirectives(
      "SecRuleEngine On\nSecAuditEngine On\nSecAuditLogType https\nSecAuditLog " + ep.URL("/hang") +
      "\nSecRule REQUEST_URI \"@contains attack\" \"id:1,phase:1,deny,status:403,log\"\n"));
  ASSERT_TRUE(waf) << waf.error().text();
  // The endpoint never answers during the loop, so each verdict and each ProcessLogging call has
  // to return without waiting for a delivery.
  for (int i = 0; i < 3; ++i) {
    auto tx = (*waf)->NewTransactionWithID("t" + std::to_string(i));
    tx->ProcessURI("/attack", "GET", "HTTP/1.1");
    auto it = tx->ProcessRequestHeaders();
    ASSERT_TRUE(it.has_value());
    EXPECT_EQ(it->status, 403);
    // Returns while the endpoint still holds the first record.
    tx->ProcessLogging();
  }
  {
    std::lock_guard lock(ep.mu_);
    // At most one rather than exactly one: the first request may not have arrived yet, and the
    // others must wait behind it.
    EXPECT_LE(ep.hanging_, 1);
  }
  // The engine is destroyed before ep, so waiting for Endpoint's destructor would leave the
  // request held while the engine shuts down.
  ep.Release();
}

}  // namespace
}  // namespace tessark::auditlog
