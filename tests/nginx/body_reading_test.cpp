// nginx with the WAF connector in front of the real daemon and Debian's php-cgi: a request body is
// judged as PHP (or a common back end) reads it, or refused. Multipart bodies that PHP reads
// otherwise than a strict reader, JSON that could only be read in part, XML whose element text is
// split by comments or sections, each holding a SQL injection, never reach PHP; what browsers,
// curl and HTTP libraries send, and valid JSON and XML, reach it whole. Bodies of many cheap
// parts are answered in time with the daemon's memory and temporary files bounded. A script in
// the document root records what PHP read, so a test sees both sides.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/nginx/harness.h"
#include "tests/support/recipe.h"

namespace nginxtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPhp = "/usr/bin/php-cgi";
const std::string kOr = "1' OR '1'='1";
const std::string kUnion = "1' UNION SELECT password FROM users-- -";

// What the application read of a request, one JSON line per request in ../php.log: its form
// fields, its uploads, and a JSON or XML body decoded as an application would. The XML text is
// the document's as DOM's textContent gives it (comments and processing instructions hold none,
// CDATA sections their content); the distribution's php-cgi without its ini files has no XML
// extension. With ?dry the record is only shown (php-cgi run directly).
constexpr char kRecordPhp[] = R"php(<?php
function xml_text(string $raw): string {
  $text = preg_replace_callback('/<!\[CDATA\[(.*?)\]\]>|<!--.*?-->|<\?.*?\?>|<[^>]*>/s',
                                fn($m) => $m[1] ?? '', $raw);
  return html_entity_decode($text, ENT_QUOTES | ENT_XML1, 'UTF-8');
}
$rec = ['post' => $_POST, 'files' => []];
foreach ($_FILES as $k => $f) {
  $rec['files'][$k] = ['name' => $f['name'], 'size' => $f['size'], 'error' => $f['error']];
}
$ct = strtolower($_SERVER['CONTENT_TYPE'] ?? '');
if (str_contains($ct, 'json')) {
  $rec['json'] = json_decode(file_get_contents('php://input'), true, 512, JSON_BIGINT_AS_STRING);
}
if (str_contains($ct, 'xml')) $rec['xml'] = xml_text(file_get_contents('php://input'));
$line = json_encode($rec, JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES |
                          JSON_INVALID_UTF8_SUBSTITUTE | JSON_PRESERVE_ZERO_FRACTION |
                          JSON_PARTIAL_OUTPUT_ON_ERROR);
if (!isset($_GET['dry'])) file_put_contents(__DIR__ . '/../php.log', $line . "\n", FILE_APPEND);
echo $line, "\n";
)php";

// What PHP needs of the request, written out instead of the distribution's fastcgi_params so
// that the test does not depend on the host's nginx configuration.
std::string FastCgiParams() {
  std::string s = "fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name; ";
  for (const char* p :
       {"QUERY_STRING $query_string", "REQUEST_METHOD $request_method",
        "CONTENT_TYPE $content_type", "CONTENT_LENGTH $content_length",
        "SCRIPT_NAME $fastcgi_script_name", "REQUEST_URI $request_uri",
        "DOCUMENT_ROOT $document_root", "SERVER_PROTOCOL $server_protocol",
        "GATEWAY_INTERFACE CGI/1.1", "REMOTE_ADDR $remote_addr", "SERVER_NAME $server_name",
        "SERVER_PORT $server_port", "REDIRECT_STATUS 200"}) {
    s += std::string("fastcgi_param ") + p + "; ";
  }
  return s;
}

size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Milliseconds since start, for the messages of failed expectations.
int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// The daemon on the demo configuration (its main rule file replaced when `rules` is given),
// php-cgi as the FastCGI server, and nginx passing *.php to it.
class Stack {
 public:
  struct Options {
    std::string rules;                 // a main rule file; empty: the demo's default rule set
    vigil::e2e::Env env;               // added to the daemon's environment
    size_t cpus = 0;                   // above 0: the daemon may use only this many cores
    std::chrono::seconds judging{30};  // for the rule set to load
  };

  explicit Stack(const TempDir& dir) : dir_(dir), daemon_(dir.path() + "/demo") {}

  // False with the reason when a part did not come up.
  bool Start(const Options& options, std::string& why) {
    const std::string demo = dir_.path() + "/demo";
    if (!vigil::e2e::DemoConfig(demo)) {
      why = "scripts/demo-config failed";
      return false;
    }
    // nginx workers run unprivileged and must reach the socket whatever the umask was.
    for (const char* d : {"", "/run"}) chmod((demo + d).c_str(), 0755);
    if (!options.rules.empty()) {
      std::string conf = ReadFile(demo + "/vigild.conf");
      const size_t at = conf.find("modsecurity_rules_path = ");
      conf.replace(at, conf.find('\n', at) - at, "modsecurity_rules_path = " + options.rules);
      WriteFile(demo + "/vigild.conf", conf);
    }
    vigil::e2e::DaemonOptions daemon;
    daemon.binary = VIGIL_DAEMON_BINARY;
    daemon.level.clear();
    daemon.ready_line.clear();
    daemon.env = options.env;
    bool started = false;
    // A thread of its own carries the core mask that the daemon inherits; it sizes its pool of
    // judging threads by the cores it may use.
    std::thread([&] {
      if (options.cpus > 0) Pin(options.cpus);
      started = daemon_.Start(daemon);
    }).join();
    if (!started) {
      why = "the daemon did not start: " + daemon_.Log();
      return false;
    }

    const std::string root = dir_.path() + "/www";
    fs::create_directories(root);
    WriteFile(root + "/record.php", kRecordPhp);
    const int php_port = FreePort();
    // No php.ini of the host; one process answers every request in turn.
    if (!php_.Start({kPhp, "-n", "-b", "127.0.0.1:" + std::to_string(php_port)},
                    dir_.path() + "/php.out", {"PHP_FCGI_CHILDREN=0"}, true) ||
        !WaitUntil(
            [&] {
              const int fd = ConnectLoopback(php_port);
              if (fd >= 0) close(fd);
              return fd >= 0;
            },
            10s)) {
      why = "php-cgi did not start: " + ReadFile(dir_.path() + "/php.out");
      return false;
    }

    port_ = FreePort();
    nginx_ = std::make_unique<Nginx>(
        dir_,
        "portcullis unix:" + daemon_.WafSocket().string() + ";\n" +
            "server { listen 127.0.0.1:" + std::to_string(port_) + "; root " + root +
            "; client_max_body_size 16m; location ~ \\.php$ { " + FastCgiParams() +
            "fastcgi_pass 127.0.0.1:" + std::to_string(php_port) + "; } }\n",
        "", ModulePath(), "info");
    if (!nginx_->Started()) {
      why = "nginx did not start: " + nginx_->StartError();
      return false;
    }
    // The socket listens before a large rule set has loaded: judging starts once an injection
    // is refused.
    if (!WaitUntil(
            [&] {
              return Http(port_, "GET", "/record.php?dry&id=1%27%20OR%20%271%27=%271").status ==
                     403;
            },
            options.judging, 100ms)) {
      why = "the rule set does not refuse an injection in the query: " + daemon_.Log();
      return false;
    }
    return true;
  }

  int port() const { return port_; }
  vigil::e2e::Daemon& daemon() { return daemon_; }
  std::string PhpLog() const { return ReadFile(dir_.path() + "/php.log"); }

 private:
  // The calling thread to the first n cores it may use.
  static void Pin(size_t n) {
    cpu_set_t have, want;
    CPU_ZERO(&want);
    if (sched_getaffinity(0, sizeof have, &have) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<size_t>(CPU_COUNT(&want)) < n; cpu++) {
      if (CPU_ISSET(cpu, &have)) CPU_SET(cpu, &want);
    }
    sched_setaffinity(0, sizeof want, &want);
  }

  const TempDir& dir_;
  vigil::e2e::Daemon daemon_;
  vigil::e2e::Process php_;
  std::unique_ptr<Nginx> nginx_;
  int port_ = 0;
};

// One POST body to /record.php. `reads` empty: refused (400 or 403) without reaching PHP;
// otherwise passed (200) with PHP's record holding each text.
struct BodyCase {
  std::string name, content_type, body;
  std::vector<std::string> reads;
};

void RunBodyCases(Stack& stack, const std::vector<BodyCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = stack.PhpLog();
    const auto res = Http(stack.port(), "POST", "/record.php", c.body,
                          {{"Content-Type", c.content_type}, {"Accept", "*/*"}});
    const std::string after = stack.PhpLog();
    const std::string added = after.substr(std::min(before.size(), after.size()));
    if (c.reads.empty()) {
      EXPECT_TRUE(res.status == 400 || res.status == 403) << res.status << " " << res.body;
      EXPECT_EQ(added, "") << "PHP read the body";
      continue;
    }
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(Lines(added), 1u) << added;
    for (const auto& text : c.reads) EXPECT_NE(added.find(text), std::string::npos) << text;
  }
}

// A multipart part with a text value.
std::string Field(const std::string& boundary, const std::string& name, const std::string& value) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
         value + "\r\n";
}

// Multipart bodies that PHP reads with the injection in $_POST while a reader that stops at the
// closing boundary, takes the last header, needs CRLF throughout or knows only double quotes
// does not. A strict reader refuses each.
std::vector<BodyCase> MultipartShapes() {
  const std::string ct = "multipart/form-data; boundary=zzz";
  const std::string end = "--zzz--\r\n";
  const auto part = [](const std::string& headers, const std::string& value) {
    return "--zzz\r\n" + headers + "\r\n\r\n" + value + "\r\n";
  };
  return {
      {"a part after the closing boundary",
       ct,
       Field("zzz", "a", "x") + end + Field("zzz", "id", kOr) + end,
       {}},
      {"the closing boundary first", ct, end + Field("zzz", "id", kUnion) + end, {}},
      {"a line that starts like the closing boundary",
       ct,
       Field("zzz", "a", "x") + "--zzz--x\r\n" + Field("zzz", "id", kOr) + end,
       {}},
      {"data before the first boundary", ct, "junk\r\n" + Field("zzz", "id", kOr) + end, {}},
      {"filename* alone",
       ct,
       part("Content-Disposition: form-data; name=\"id\"; filename*=utf-8''a.txt", kOr) + end,
       {}},
      {"FILENAME* alone",
       ct,
       part("Content-Disposition: form-data; name=\"id\"; FILENAME*=UTF-8''a.txt", kUnion) + end,
       {}},
      {"white space before the boundary",
       "multipart/form-data; boundary= zzz",
       Field(" zzz", "id", kOr) + "-- zzz--\r\n",
       {}},
      {"a boundary holding a quote",
       "multipart/form-data; boundary=zz\"z\"",
       Field("zz\"z\"", "id", kOr) + "--zz\"z\"--\r\n",
       {}},
      {"a second parameter after a comma",
       "multipart/form-data; boundary=zzz, boundary=yyy",
       Field("zzz", "id", kOr) + end,
       {}},
      // PHP honours single quotes: a field named `id"; filename="a.txt`, not a file.
      {"a single-quoted name",
       ct,
       part("Content-Disposition: form-data; name='id\"; filename=\"a.txt'", kOr) + end,
       {}},
      {"a quote that does not close",
       ct,
       part("Content-Disposition: form-data; name=\"id", kUnion) + end,
       {}},
      {"a folded header",
       ct,
       part("Content-Disposition: form-data;\r\n name=\"id\"", kOr) + end,
       {}},
      {"a header line without a colon",
       ct,
       part("Content-Disposition: form-data;\r\nname=\"id\"", kOr) + end,
       {}},
      // PHP takes the first: a field.
      {"two Content-Disposition headers",
       ct,
       part("Content-Disposition: form-data; name=\"id\"\r\nContent-Disposition: form-data; "
            "name=\"f\"; filename=\"a.txt\"",
            kOr) +
           end,
       {}},
      {"a disposition other than form-data",
       ct,
       part("Content-Disposition: attachment; name=\"id\"", kUnion) + end,
       {}},
      // PHP takes the boundary line as a header line and the next part's content as the value.
      {"a part without a body section",
       ct,
       "--zzz\r\nContent-Disposition: form-data; name=\"a\"\r\n" + Field("zzz", "id", kOr) + end,
       {}},
      // CRLF framing, then LF-only framing inside what a CRLF reader takes for the file.
      {"line ends that change inside the framing",
       ct,
       part("Content-Disposition: form-data; name=\"f\"; filename=\"a.gif\"\r\n"
            "Content-Type: image/gif",
            "GIF89a\n--zzz\nContent-Disposition: form-data; name=\"id\"\n\n" + kOr + "\n") +
           end,
       {}},
  };
}

// What curl 7.88 sends for -F id=5 -F f=@up.txt -F name=José.
BodyCase CurlForm() {
  const std::string b = "------------------------23cd352abab18076";
  return {"curl -F",
          "multipart/form-data; boundary=" + b,
          Field(b, "id", "5") + "--" + b +
              "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"up.txt\"\r\n"
              "Content-Type: text/plain\r\n\r\nhello\nworld\r\n\r\n" +
              Field(b, "name", "Jos\xc3\xa9") + "--" + b + "--\r\n",
          {R"("post":{"id":"5","name":"José"})", R"("f":{"name":"up.txt","size":13,"error":0})"}};
}

// File content with every byte value, bare CR and LF, and dashes at line starts.
std::string BinaryContent() {
  std::string s;
  for (int i = 0; i < 256; i++) s += static_cast<char>(i);
  s += "\r\n--\n--WebKit\r\r\n-\n\r\n\r\n";
  for (int i = 255; i >= 0; i--) s += static_cast<char>(i);
  return s;
}

// What Chrome sends for a form with a text field, an empty file input and a file with a UTF-8
// name and binary content.
BodyCase ChromeForm() {
  const std::string b = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
  const std::string content = BinaryContent();
  return {"Chrome",
          "multipart/form-data; boundary=" + b,
          Field(b, "title", "R\xc3\xa9sum\xc3\xa9 \xe2\x80\x94 2024") + "--" + b +
              "\r\nContent-Disposition: form-data; name=\"avatar\"; filename=\"\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n\r\n--" +
              b +
              "\r\nContent-Disposition: form-data; name=\"doc\"; "
              "filename=\"r\xc3\xa9sum\xc3\xa9 \xe6\x96\x87\xe4\xbb\xb6.pdf\"\r\n"
              "Content-Type: application/pdf\r\n\r\n" +
              content + "\r\n--" + b + "--\r\n",
          {R"("title":"Résumé — 2024")", R"("avatar":{"name":"","size":0,"error":4})",
           R"("doc":{"name":"résumé 文件.pdf","size":)" + std::to_string(content.size()) +
               R"(,"error":0})"}};
}

// What Firefox sends: its boundary of dashes and digits, a text file with LF line ends.
BodyCase FirefoxForm() {
  const std::string b = "---------------------------3418712447189356372941451826";
  return {"Firefox",
          "multipart/form-data; boundary=" + b,
          Field(b, "comment", "line one\r\nline two") + "--" + b +
              "\r\nContent-Disposition: form-data; name=\"notes\"; filename=\"notes.txt\"\r\n"
              "Content-Type: text/plain\r\n\r\nfirst\nsecond\n\r\n--" +
              b + "--\r\n",
          {R"("comment":"line one\r\nline two")",
           R"("notes":{"name":"notes.txt","size":13,"error":0})"}};
}

// What Python requests sends for data={"id": "5", "q": "a b"} and files={"file": (...)}: an
// unquoted hexadecimal boundary, no Content-Type on the file part.
BodyCase RequestsForm() {
  const std::string b = "0b3a3f0c0d4e4b0fa1a2b3c4d5e6f708";
  return {
      "Python requests",
      "multipart/form-data; boundary=" + b,
      Field(b, "id", "5") + Field(b, "q", "a b") + "--" + b +
          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"report.csv\"\r\n\r\n"
          "a,b\r\n1,2\r\n\r\n--" +
          b + "--\r\n",
      {R"("post":{"id":"5","q":"a b"})", R"("file":{"name":"report.csv","size":10,"error":0})"}};
}

// What .NET's HttpClient sends (MultipartFormDataContent): a quoted GUID boundary, names without
// quotes, a Content-Type on text parts, and filename* beside filename on a file.
BodyCase DotNetForm() {
  const std::string b = "6c2b7f0e-3d4a-4e59-8a1b-2f6c9d0e1a3b";
  return {"HttpClient of .NET",
          "multipart/form-data; boundary=\"" + b + "\"",
          "--" + b +
              "\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Disposition: form-data; name=id\r\n\r\n5\r\n--" +
              b +
              "\r\nContent-Disposition: form-data; name=file; filename=data.bin; "
              "filename*=utf-8''data.bin\r\n\r\n\x01\x02\r\n\x03\r\n--" +
              b + "--\r\n",
          {R"("post":{"id":"5"})", R"("file":{"name":"data.bin","size":5,"error":0})"}};
}

// A quoted boundary holding characters that need the quotes (as mail libraries make them).
BodyCase QuotedBoundaryForm() {
  const std::string b = "----=_Part_0_1234567.1234567890123";
  return {"a quoted boundary",
          "multipart/form-data; boundary=\"" + b + "\"",
          Field(b, "id", "5") + Field(b, "lang", "en") + "--" + b + "--\r\n",
          {R"("post":{"id":"5","lang":"en"})"}};
}

std::vector<BodyCase> ClientForms() {
  return {CurlForm(),     ChromeForm(), FirefoxForm(),
          RequestsForm(), DotNetForm(), QuotedBoundaryForm()};
}

std::string Utf16(const std::string& ascii, bool big_endian, bool bom) {
  std::string out = bom ? (big_endian ? "\xfe\xff" : "\xff\xfe") : "";
  for (char c : ascii) {
    out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
  }
  return out;
}

// JSON that Python, Node or Java back ends read with the injection in "id" (or that a reader
// could judge only in part), and valid JSON that reads whole.
std::vector<BodyCase> JsonCases() {
  const std::string ct = "application/json";
  const std::string id = "\"id\":\"" + kOr + "\"";
  std::string deep = "\"5\"";
  for (int i = 0; i < 100; i++) deep = "{\"d\":" + deep + "}";
  return {
      {"a lone high surrogate in another key", ct, R"({"a":"\ud800",)" + id + "}", {}},
      {"an unknown escape in another key", ct, R"({"a":"\x",)" + id + "}", {}},
      {"UTF-16LE", ct, Utf16("{" + id + "}", false, false), {}},
      {"UTF-16BE with its byte order mark", ct, Utf16("{" + id + "}", true, true), {}},
      {"a UTF-8 byte order mark", ct, "\xef\xbb\xbf{" + id + "}", {}},
      {"the same key in another case", ct, R"({"ID":")" + kOr + R"(","id":"1"})", {}},
      {"a second document after the first", ct, R"({"a":1} {)" + id + "}", {}},
      {"NaN in another key", ct, R"({"a":NaN,)" + id + "}", {}},
      // Valid JSON whose numbers a double cannot hold: PHP reads them as INF.
      {"a number beyond the range of a double", ct, R"({"a":1e999,)" + id + "}", {}},
      {"an integer of 400 digits", ct, "{\"a\":" + std::string(400, '9') + "," + id + "}", {}},
      {"single-quoted strings", ct, "{'a':'x','id':'" + kUnion + "'}", {}},
      {"an unquoted key", ct, "{a:1," + id + "}", {}},
      {"a trailing comma", ct, R"({"a":[1,],)" + id + "}", {}},
      {"a raw control character in another key", ct, "{\"a\":\"x\ty\"," + id + "}", {}},
      {"valid JSON",
       ct,
       R"({"q":"say \"hi\" to a\/b \\ c","emoji":"\ud83d\ude00",)"
       R"("big":123456789012345678901234567890,"f":-1.5e+300,)"
       R"("list":[1,true,null,{"k":"v"}],"deep":)" +
           deep + "}",
       {R"("q":"say \"hi\" to a/b \\ c")", R"("emoji":"😀")",
        R"("big":"123456789012345678901234567890")", R"("f":-1.5e+300)",
        R"("list":[1,true,null,{"k":"v"}])", R"({"d":{"d":"5"}})"}},
  };
}

// XML whose element text, read whole as DOM and SimpleXML read it, is an injection; and XML
// with comments, CDATA and mixed content that reads as it is.
std::vector<BodyCase> XmlCases() {
  const std::string ct = "application/xml";
  const auto doc = [](const std::string& inner) {
    return "<?xml version=\"1.0\"?><req><id>" + inner + "</id></req>";
  };
  return {
      {"a comment", ct, doc("1' UNION SEL<!---->ECT password FROM users-- -"), {}},
      {"a processing instruction", ct, doc("1' UNION SEL<?x y?>ECT password FROM users-- -"), {}},
      {"a CDATA section", ct, doc("1' UNION SEL<![CDATA[ECT]]> password FROM users-- -"), {}},
      {"a child element", ct, doc("1' UNION SEL<b>ECT</b> password FROM users-- -"), {}},
      {"a character reference", ct, doc("1' UNION SEL&#69;CT password FROM users-- -"), {}},
      {"a SOAP envelope with comments between elements",
       "text/xml; charset=utf-8",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
       "  <!-- header -->\n  <soap:Header/>\n  <!-- body -->\n  <soap:Body>\n"
       "    <m:GetPrice xmlns:m=\"https://example.org/stock\"><m:Item>Apples</m:Item>"
       "<!-- count --><m:Qty>12</m:Qty></m:GetPrice>\n  </soap:Body>\n</soap:Envelope>\n",
       {"Apples", "12"}},
      {"CDATA in mixed content",
       ct,
       "<note>Dear <b>Ann</b>, the sum is <![CDATA[5 < 6 & 7 > 3]]> as agreed.</note>",
       {"Dear Ann, the sum is 5 < 6 & 7 > 3 as agreed."}},
  };
}

// What php-cgi itself prints for a POST body (CGI variables, the body on standard input).
std::string PhpReads(const TempDir& dir, const BodyCase& c) {
  const std::string input = dir.path() + "/stdin";
  WriteFile(input, c.body);
  vigil::e2e::Command php;
  php.argv = {kPhp, "-n"};
  php.env = {"REQUEST_METHOD=POST",
             "QUERY_STRING=dry",
             "CONTENT_TYPE=" + c.content_type,
             "CONTENT_LENGTH=" + std::to_string(c.body.size()),
             "SCRIPT_FILENAME=" + dir.path() + "/www/record.php",
             "REDIRECT_STATUS=200",
             "GATEWAY_INTERFACE=CGI/1.1",
             "SERVER_PROTOCOL=HTTP/1.1"};
  php.stdin_path = input;
  php.timeout = 30s;
  return vigil::e2e::RunCommand(php, dir.path()).out;
}

class BodyReadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("VIGIL_SOURCE_DIR") == nullptr) GTEST_SKIP() << "VIGIL_SOURCE_DIR not set";
    if (!fs::exists(ModulePath())) GTEST_SKIP() << "module not built";
    if (!fs::exists(kPhp)) GTEST_SKIP() << "php-cgi is not installed";
  }

  void Start(const Stack::Options& options = {}) {
    stack_ = std::make_unique<Stack>(dir_);
    std::string why;
    ASSERT_TRUE(stack_->Start(options, why)) << why;
  }

  // The end: no injection anywhere in what PHP read.
  void TearDown() override {
    if (!stack_) return;
    const std::string log = stack_->PhpLog();
    EXPECT_EQ(log.find("OR '1'='1"), std::string::npos) << log;
    EXPECT_EQ(log.find("UNION"), std::string::npos) << log;
  }

  TempDir dir_{"body-reading"};
  std::unique_ptr<Stack> stack_;
};

TEST_F(BodyReadingTest, MultipartThatPhpReadsOtherwiseIsRefused) {
  Start();
  const auto shapes = MultipartShapes();
  // Each shape is one: PHP reads the injection into $_POST.
  for (const auto& c : shapes) {
    const std::string php = PhpReads(dir_, c);
    EXPECT_TRUE(php.find("\"" + kOr) != std::string::npos ||
                php.find("\"" + kUnion) != std::string::npos)
        << c.name << ": " << php;
  }
  RunBodyCases(*stack_, shapes);
}

TEST_F(BodyReadingTest, ClientMultipartBodiesReachPhpWhole) {
  Start();
  RunBodyCases(*stack_, ClientForms());
}

// curl itself against the nginx port, when it is installed.
TEST_F(BodyReadingTest, CurlUploadReachesPhp) {
  if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  Start();
  WriteFile(dir_.path() + "/up.txt", "hello\nworld\r\n");
  vigil::e2e::Command curl;
  curl.argv = {"/usr/bin/curl",
               "-sS",
               "-o",
               "/dev/null",
               "-w",
               "%{http_code}",
               "-F",
               "id=5",
               "-F",
               "f=@" + dir_.path() + "/up.txt",
               "-F",
               "name=Jos\xc3\xa9",
               "http://127.0.0.1:" + std::to_string(stack_->port()) + "/record.php"};
  curl.inherit_env = true;
  curl.timeout = 30s;
  const auto r = vigil::e2e::RunCommand(curl, dir_.path());
  EXPECT_EQ(r.out, "200") << r.err;
  const std::string log = stack_->PhpLog();
  EXPECT_NE(log.find(R"("post":{"id":"5","name":"José"})"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("f":{"name":"up.txt","size":13,"error":0})"), std::string::npos) << log;
}

TEST_F(BodyReadingTest, JsonIsReadWholeOrRefused) {
  Start();
  RunBodyCases(*stack_, JsonCases());
}

TEST_F(BodyReadingTest, XmlElementTextIsJudgedJoined) {
  Start();
  RunBodyCases(*stack_, XmlCases());
}

// The README's recipe for the public rule set: the engine settings, the JSON and XML processor
// rules, the two rules that refuse unreadable bodies, then the set-up file and the rules.
TEST_F(BodyReadingTest, RecommendedRuleSetReadsBodiesTheSameWay) {
  const fs::path crs = vigil::e2e::SourceDir() / "../shared/crs";
  if (!fs::exists(crs / "crs-setup.conf.example") || !fs::is_directory(crs / "rules")) {
    GTEST_SKIP() << "the public rule set is not at " << crs.string();
  }
  const std::string setup = dir_.path() + "/crs-setup.conf";
  fs::copy_file(crs / "crs-setup.conf.example", setup);
  const std::string rules = dir_.path() + "/recipe.conf";
  WriteFile(rules,
            R"(SecRuleEngine On
SecRequestBodyAccess On
SecRequestBodyLimit 13107200
SecRequestBodyNoFilesLimit 131072
SecResponseBodyAccess Off
SecAuditEngine RelevantOnly
SecAuditLogParts ABFHZ
)" + std::string(vigil::e2e::kRecipeBodyRules) +
                "Include " + setup + "\nInclude " + (fs::canonical(crs) / "rules").string() +
                "/*.conf\n");
  Stack::Options options;
  options.rules = rules;
  options.judging = 60s;
  Start(options);
  for (const auto& table : {MultipartShapes(), ClientForms(), JsonCases(), XmlCases()}) {
    RunBodyCases(*stack_, table);
  }
}

// Counts of the daemon's /proc status in kB (VmRSS, VmHWM); 0 when it cannot be read.
int64_t StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1);
  }
  return 0;
}

size_t CountEntries(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) n++;
  return n;
}

// One request over a connection from the given loopback address; the answer's status, 0 when
// none came in time.
int StatusFrom(const std::string& source, int port, const std::string& request,
               int timeout_ms = 30000) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{timeout_ms / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return 0;
  }
  for (size_t off = 0; off < request.size();) {
    const ssize_t w = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (w <= 0) break;  // an answer may come before the whole body
    off += static_cast<size_t>(w);
  }
  std::string head;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (head.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) break;
    head.append(buf, static_cast<size_t>(r));
  }
  close(fd);
  return head.rfind("HTTP/", 0) == 0 && head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
}

std::string Post(const std::string& content_type, const std::string& body) {
  return "POST /record.php HTTP/1.1\r\nHost: test.local\r\nConnection: close\r\nContent-Type: " +
         content_type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Parts that cost nothing to send: many empty files, and many parts without headers. Each body
// is refused in time instead of failing open after the connector's 2 s; the temporary upload
// files and the daemon's memory stay bounded; another client's injection is refused while the
// bodies are with the daemon. The daemon gets two cores, as a small server (or CI) has, so two
// such bodies hold every judging thread for as long as they last.
TEST_F(BodyReadingTest, CheapPartsAreBoundedInTimeFilesAndMemory) {
  const std::string uploads = dir_.path() + "/uploads";
  fs::create_directories(uploads);
  Stack::Options options;
  options.cpus = 2;
  // Upload files go to the engine's temporary directory (no SecUploadDir in the default rules).
  options.env = {"TMPDIR=" + uploads};
  Start(options);
  const pid_t pid = stack_->daemon().pid();
  const int64_t rss_before = StatusKb(pid, "VmRSS");
  const std::string injection =
      "GET /record.php?id=1%27%20OR%20%271%27=%271 HTTP/1.1\r\nHost: test.local\r\n"
      "Connection: close\r\n\r\n";
  const auto post = [&](const std::string& source, const std::string& body) {
    const auto start = std::chrono::steady_clock::now();
    const int status =
        StatusFrom(source, stack_->port(), Post("multipart/form-data; boundary=B", body));
    return std::to_string(status) + " after " + std::to_string(MillisSince(start)) + " ms";
  };

  // 200,000 empty files in 11.6 MB.
  std::string files;
  for (int i = 0; i < 200000; i++) {
    files += "--B\r\nContent-Disposition:form-data;name=f;filename=a\r\n\r\n\r\n";
  }
  files += "--B--\r\n";
  std::atomic<bool> done{false};
  std::atomic<size_t> most_files{0};
  std::thread sampler([&] {
    while (!done) {
      most_files = std::max(most_files.load(), CountEntries(uploads));
      std::this_thread::sleep_for(5ms);
    }
  });
  const std::string files_answer = post("127.0.0.3", files);
  done = true;
  sampler.join();
  // Refused by the strict checks once past the file limit (or by the no-files limit, should
  // the reading go on past the files it no longer stores).
  EXPECT_TRUE(files_answer.starts_with("400 ") || files_answer.starts_with("413 ")) << files_answer;
  EXPECT_LE(most_files.load(), 100u);
  // They go with the request.
  EXPECT_TRUE(WaitUntil([&] { return CountEntries(uploads) == 0; }, 10s, 50ms))
      << CountEntries(uploads) << " upload files left";

  // 500,000 parts without headers in 4.5 MB, twice, from two addresses; a third address's
  // injections meanwhile.
  std::string headerless;
  for (int i = 0; i < 500000; i++) headerless += "--B\r\n\r\n\r\n";
  headerless += "--B--\r\n";
  std::string first, second;
  std::thread a([&] { first = post("127.0.0.2", headerless); });
  std::thread b([&] { second = post("127.0.0.5", headerless); });
  std::vector<int> others;
  for (int i = 0; i < 3; i++) {
    std::this_thread::sleep_for(i == 0 ? 100ms : 400ms);
    others.push_back(StatusFrom("127.0.0.4", stack_->port(), injection));
  }
  a.join();
  b.join();
  EXPECT_TRUE(first.starts_with("400 ")) << first;
  EXPECT_TRUE(second.starts_with("400 ")) << second;
  EXPECT_EQ(others, std::vector<int>(3, 403));

  // Alive (a process that has ended has no resident set), and judging.
  EXPECT_GT(StatusKb(pid, "VmRSS"), 0) << stack_->daemon().Log();
  EXPECT_EQ(StatusFrom("127.0.0.4", stack_->port(), injection), 403);
  // Reading the bodies takes some memory (the sanitizer's included); an entry for every part
  // takes several times more.
  const int64_t peak = StatusKb(pid, "VmHWM");
  EXPECT_LT(peak - rss_before, 200 * 1024)
      << "VmRSS " << rss_before << " kB before the bodies, VmHWM " << peak << " kB after";
}

}  // namespace
}  // namespace nginxtest
