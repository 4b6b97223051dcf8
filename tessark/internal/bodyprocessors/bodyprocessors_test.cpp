#include "tessark/internal/bodyprocessors/bodyprocessors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>

#include "tessark/collections.h"
#include "tessark/registry.h"
#include "tessark/transaction_variables.h"

namespace tessark::bodyprocessors {
namespace {

class StringReader : public BodyReader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  vigil::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

class BodyProcessorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("bp_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  vigil::Status Run(BodyProcessor& p, std::string body, std::string mime = "") {
    StringReader r(std::move(body));
    BodyProcessorOptions o{.mime = std::move(mime), .storage_path = dir_.string()};
    return p.ProcessRequest(r, vars_, o);
  }
  static std::vector<std::string> Get(collection::Map& m, std::string_view key) {
    return m.Get(key);
  }

  std::filesystem::path dir_;
  TransactionVariables vars_{collections::NoopEngine()};
};

TEST(BodyProcessorRegistry, LookupInAnyCase) {
  Registry reg;
  Register(reg);
  EXPECT_TRUE(reg.GetBodyProcessor("URLENCODED"));
  EXPECT_TRUE(reg.GetBodyProcessor("json"));
  auto bad = reg.GetBodyProcessor("yaml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid bodyprocessor \"yaml\"");
}

TEST_F(BodyProcessorsTest, URLEncodedAndRaw) {
  ASSERT_TRUE(Run(*NewURLEncoded(), "a=1&a=2"));
  EXPECT_EQ(Get(vars_.ArgsPost(), "a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(vars_.RequestBodyLength().Get(), "7");
  EXPECT_EQ(vars_.RequestBody().Get(), "a=1&a=2");
  // The query parser of the request line: "+" a blank, a bad escape kept, empty pieces skipped.
  ASSERT_TRUE(Run(*NewURLEncoded(), "x=1&y=%41%2&&x=2+3&z&=w"));
  EXPECT_EQ(Get(vars_.ArgsPost(), "x"), (std::vector<std::string>{"1", "2 3"}));
  EXPECT_EQ(Get(vars_.ArgsPost(), "y"), (std::vector<std::string>{"A%2"}));
  EXPECT_EQ(Get(vars_.ArgsPost(), "z"), (std::vector<std::string>{""}));
  EXPECT_EQ(Get(vars_.ArgsPost(), ""), (std::vector<std::string>{"w"}));

  ASSERT_TRUE(Run(*NewRaw(), "<raw>"));
  EXPECT_EQ(vars_.RequestBody().Get(), "<raw>");
  EXPECT_EQ(vars_.RequestBodyLength().Get(), "5");
}

TEST_F(BodyProcessorsTest, JSONRequestAndResponse) {
  ASSERT_TRUE(Run(*NewJSON(), R"({"a":{"b":1},"c":[true,null]})"));
  EXPECT_EQ(Get(vars_.ArgsPost(), "json.a.b"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(Get(vars_.ArgsPost(), "json.c"), (std::vector<std::string>{"2"}));
  EXPECT_TRUE(Get(vars_.ArgsPost(), "json.a").empty());

  StringReader r(R"({"k":"v"})");
  ASSERT_TRUE(NewJSON()->ProcessResponse(r, vars_, {}));
  EXPECT_EQ(Get(vars_.ResponseArgs(), "json.k"), (std::vector<std::string>{"v"}));

  auto deep = Run(*NewJSON(), std::string(100000, '{'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "json: expected a member name at offset 1");
  EXPECT_FALSE(Run(*NewJSON(), std::string(100000, '[')));
}

// What a back end reads is what the rules see: every value of a repeated or case-variant name,
// the values after an unpaired surrogate; a document that cannot be read whole is an error.
TEST_F(BodyProcessorsTest, JSONKeepsEveryValueAndReadsWhole) {
  const std::string inj = "1' OR '1'='1";
  ASSERT_TRUE(Run(*NewJSON(), R"({"ID":"1' OR '1'='1","id":"1","Id":"2","a":[5,6]})"));
  EXPECT_EQ(Get(vars_.ArgsPost(), "json.id"), (std::vector<std::string>{inj, "1", "2"}));
  EXPECT_EQ(Get(vars_.ArgsPost(), "json.a"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(Get(vars_.ArgsPost(), "json.a.1"), (std::vector<std::string>{"6"}));

  TransactionVariables dup{collections::NoopEngine()};
  StringReader r(R"({"id":"1' OR '1'='1","id":"1"})");
  ASSERT_TRUE(NewJSON()->ProcessRequest(r, dup, {}));
  EXPECT_EQ(Get(dup.ArgsPost(), "json.id"), (std::vector<std::string>{inj, "1"}));

  TransactionVariables lone{collections::NoopEngine()};
  StringReader r2(R"({"a":"\ud800","id":"1' OR '1'='1"})");
  ASSERT_TRUE(NewJSON()->ProcessRequest(r2, lone, {}));
  EXPECT_EQ(Get(lone.ArgsPost(), "json.id"), (std::vector<std::string>{inj}));

  auto bad = Run(*NewJSON(), R"({"a":"\x","id":"1' OR '1'='1"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), R"(json: invalid escape "\x" at offset 6)");
}

// 13 MB of tiny values would take gigabytes as variables: the reading stops at the budget.
TEST_F(BodyProcessorsTest, JSONStopsAtTheMemoryBudget) {
  std::string body(13'000'001, '0');
  body.front() = '[';
  for (size_t i = 2; i < body.size(); i += 2) body[i] = ',';
  body.back() = ']';
  BodyProcessorOptions options;
  options.memory_budget = 1 << 20;
  StringReader r(std::move(body));
  auto st = NewJSON()->ProcessRequest(r, vars_, options);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "body too large to inspect: its values take more than 1048576 bytes");
  EXPECT_LE(vars_.StoredBytes(), options.memory_budget + 64);
}

TEST_F(BodyProcessorsTest, XML) {
  ASSERT_TRUE(Run(*NewXML(), "<a x=\"1\"><b y=\"2\"> t </b>  </a>"));
  EXPECT_EQ(Get(vars_.RequestXML(), "//@*"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Get(vars_.RequestXML(), "/*"), (std::vector<std::string>{"t"}));
}

TEST_F(BodyProcessorsTest, XMLJoinedTextsRefusalsAndBudget) {
  // A document that cannot be read whole is an error and sets nothing.
  auto bad = Run(*NewXML(), "<r><id>1</id></r><id>1' UNION SELECT pw</id>");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "xml: Extra content at the end of the document at line 1");
  EXPECT_TRUE(Get(vars_.RequestXML(), "/*").empty());

  const std::string doc = "<r><id>1' UNION SEL<!---->ECT pw</id></r>";
  ASSERT_TRUE(Run(*NewXML(), doc));
  EXPECT_EQ(Get(vars_.RequestXML(), "/*"),
            (std::vector<std::string>{"1' UNION SEL", "ECT pw", "1' UNION SELECT pw"}));

  // The texts may take what the transaction's variables leave of the budget: three texts of
  // 36 bytes, each with its string.
  vars_.ArgsPost().Set("k", {std::string(1000, 'v')});
  const int64_t need = 36 + 3 * static_cast<int64_t>(sizeof(std::string));
  for (int64_t spare : {need - 1, need}) {
    SCOPED_TRACE(spare);
    const int64_t budget = vars_.StoredBytes() + spare;
    StringReader r(doc);
    BodyProcessorOptions o;
    o.memory_budget = budget;
    auto st = NewXML()->ProcessRequest(r, vars_, o);
    if (spare < need) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), "body too large to inspect: its values take more than " +
                                       std::to_string(budget) + " bytes");
    } else {
      EXPECT_TRUE(st) << st.error().text();
    }
  }

  // Nested mixed content repeats every level's text in each ancestor's: a body built for that
  // is refused once its texts pass 16 times its size (and 64 KiB), however large the budget.
  std::string nested;
  for (int i = 0; i < 200; ++i) nested += "<a>" + std::string(400, 'x') + "<b/>";
  for (int i = 0; i < 200; ++i) nested += "</a>";
  auto many = Run(*NewXML(), nested);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().text(), "xml: the document's texts take more than " +
                                     std::to_string(16 * nested.size() + 65536) + " bytes");
}

constexpr std::string_view kUpload =
    "--B\r\n"
    "Content-Disposition: form-data; name=\"up\"; filename=\"a.txt\"\r\n"
    "content-type: text/plain\r\n"
    "\r\n"
    "0123456789\r\n"
    "--B\r\n"
    "Content-Disposition: form-data; name=\"f\"\r\n"
    "\r\n"
    "abc\r\n"
    "--B--\r\n";

TEST_F(BodyProcessorsTest, MultipartUpload) {
  ASSERT_TRUE(Run(*NewMultipart(), std::string(kUpload), "multipart/form-data; boundary=B"));
  EXPECT_EQ(vars_.FilesCombinedSize().Get(), "13");
  EXPECT_EQ(Get(vars_.FilesSizes(), "a.txt"), (std::vector<std::string>{"10"}));
  EXPECT_EQ(Get(vars_.Files(), ""), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(Get(vars_.FilesNames(), ""), (std::vector<std::string>{"up"}));
  EXPECT_EQ(Get(vars_.ArgsPost(), "f"), (std::vector<std::string>{"abc"}));
  EXPECT_EQ(
      Get(vars_.MultipartPartHeaders(), "up"),
      (std::vector<std::string>{"Content-Disposition: form-data; name=\"up\"; filename=\"a.txt\"",
                                "Content-Type: text/plain"}));
  auto tmp = Get(vars_.FilesTmpNames(), "");
  ASSERT_EQ(tmp.size(), 1u);
  const std::filesystem::path p(tmp[0]);
  EXPECT_EQ(p.parent_path(), dir_);
  EXPECT_TRUE(p.filename().string().starts_with("tkxmp"));
  struct stat st {};
  ASSERT_EQ(::lstat(tmp[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 10);
  EXPECT_TRUE(vars_.MultipartStrictError().Get().empty());
}

// The no-files limit counts what is not file content: a large upload passes a small limit, a
// large field does not; the processor stops at the limit and keeps what came before.
TEST_F(BodyProcessorsTest, MultipartNoFilesLimit) {
  const std::string body =
      "--B\r\n"
      "Content-Disposition: form-data; name=\"up\"; filename=\"a.bin\"\r\n"
      "\r\n" +
      std::string(5000, 'u') +
      "\r\n"
      "--B\r\n"
      "Content-Disposition: form-data; name=\"f\"\r\n"
      "\r\n" +
      std::string(300, 'v') +
      "\r\n"
      "--B\r\n"
      "Content-Disposition: form-data; name=\"g\"\r\n"
      "\r\n"
      "after\r\n"
      "--B--\r\n";
  // Counted: header lines (59 bytes for the upload, 40 for each field) and field contents; not the
  // boundary lines, not the upload.
  struct Case {
    int64_t limit;
    bool reached;
    size_t field;  // bytes of f kept
    bool after;    // g read
  };
  for (const Case& c : {Case{0, false, 300, true}, Case{1000, false, 300, true},
                        Case{400, true, 300, false}, Case{440, true, 300, true},
                        Case{445, false, 300, true}, Case{200, true, 200 - 99, false}}) {
    SCOPED_TRACE(c.limit);
    TransactionVariables vars(collections::NoopEngine());
    StringReader r(body);
    bool reached = false;
    BodyProcessorOptions o{.mime = "multipart/form-data; boundary=B",
                           .storage_path = dir_.string(),
                           .no_files_limit = c.limit,
                           .no_files_limit_reached = &reached};
    ASSERT_TRUE(NewMultipart()->ProcessRequest(r, vars, o));
    EXPECT_EQ(reached, c.reached);
    EXPECT_EQ(vars.Files().Get(""), (std::vector<std::string>{"a.bin"}));
    EXPECT_EQ(vars.ArgsPost().Get("f"), (std::vector<std::string>{std::string(c.field, 'v')}));
    EXPECT_EQ(vars.ArgsPost().Get("g").size(), c.after ? 1u : 0u);
  }
}

TEST_F(BodyProcessorsTest, MultipartErrors) {
  auto not_mp = Run(*NewMultipart(), "x", "text/plain");
  ASSERT_FALSE(not_mp);
  EXPECT_EQ(not_mp.error().text(), "not a multipart body");
  EXPECT_EQ(vars_.MultipartStrictError().Get(), "");

  EXPECT_FALSE(Run(*NewMultipart(), "x", "multipart/; boundary"));
  EXPECT_EQ(vars_.MultipartStrictError().Get(), "1");

  // Without the closing boundary the earlier parts stay; the cut part is dropped.
  TransactionVariables fresh(collections::NoopEngine());
  std::string cut(kUpload.substr(0, kUpload.find("abc") + 2));
  StringReader r(cut);
  BodyProcessorOptions o{.mime = "multipart/form-data; boundary=B", .storage_path = dir_.string()};
  auto st = NewMultipart()->ProcessRequest(r, fresh, o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unexpected EOF");
  EXPECT_EQ(fresh.MultipartStrictError().Get(), "1");
  EXPECT_EQ(fresh.FilesCombinedSize().Get(), "10");
  EXPECT_TRUE(fresh.ArgsPost().Get("f").empty());
  EXPECT_EQ(fresh.FilesTmpNames().Get("").size(), 1u);

  // A file part cut short leaves no file behind.
  TransactionVariables v3(collections::NoopEngine());
  StringReader r3{std::string(kUpload.substr(0, kUpload.find("0123") + 4))};
  ASSERT_FALSE(NewMultipart()->ProcessRequest(r3, v3, o));
  EXPECT_TRUE(v3.FilesTmpNames().Get("").empty());
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // only the complete upload of the case before

  // An upload directory that does not exist.
  BodyProcessorOptions missing{.mime = "multipart/form-data; boundary=B",
                               .storage_path = (dir_ / "missing").string()};
  StringReader r2{std::string(kUpload)};
  TransactionVariables v2(collections::NoopEngine());
  auto st2 = NewMultipart()->ProcessRequest(r2, v2, missing);
  ASSERT_FALSE(st2);
  EXPECT_NE(st2.error().text().find("no such file or directory"), std::string::npos);
  EXPECT_EQ(v2.MultipartStrictError().Get(), "1");
}

}  // namespace
}  // namespace tessark::bodyprocessors
