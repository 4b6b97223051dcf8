/*
 * Drives the body processors mostly by hand: a test puts a body in an in-memory reader, passes it
 * with options to a processor, then compares the returned status, the exact error text and the
 * filled transaction variables. The fixture gives each test its own upload directory and one set
 * of variables, which keeps what earlier runs added, so cases that must not mix build their own.
 * Multipart gets the most room: one table of bodies to refuse and one of client bodies to accept
 * are run through the processor, and again through php-cgi where it is installed. The last test
 * goes through a whole WAF and its rules instead.
 */
#include "tessark/internal/bodyprocessors/bodyprocessors.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "tessark/collections.h"
#include "tessark/registry.h"
#include "tessark/transaction.h"
#include "tessark/transaction_variables.h"
#include "tessark/waf.h"

namespace tessark::bodyprocessors {
namespace {

// An in-memory body that hands out its bytes in order, as many per call as the caller's buffer
// takes. Once everything is delivered, each further call returns 0, and the reader cannot be
// rewound, so every run needs a new one.
class StringReader : public BodyReader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  vigil::Result<size_t> Read(std::span<char> buf) override {
    // pos_ grows only by n and n is at most what is left, so pos_ never passes the size and this
    // unsigned subtraction cannot wrap.
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Variables are not reset between two Run calls of one test: processors that use Add pile values
// up under a name, while those that use Set replace them. Expectations after a second Run must
// allow for that.
class BodyProcessorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // directories, which matters because several tests count the files they find here.
    dir_ = std::filesystem::temp_directory_path() /
           ("bp_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // Completed uploads stay on disk after ProcessRequest returns, and no test removes them one by
  // one, so the whole directory goes here.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs one request body into the shared vars_. Only the multipart processor reads mime and
  // storage_path; the others ignore them. Options not named here keep their defaults, so tests
  // about budgets or limits build their own options instead of calling this.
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

// The processors are registered under lower-case names, so finding "URLENCODED" shows that the
// lookup folds case. An unknown name must give an error that quotes it, not an empty processor.
TEST(BodyProcessorRegistry, LookupInAnyCase) {
  Registry reg;
  Register(reg);
  EXPECT_TRUE(reg.GetBodyProcessor("URLENCODED"));
  EXPECT_TRUE(reg.GetBodyProcessor("json"));
  auto bad = reg.GetBodyProcessor("yaml");
  // ASSERT, not EXPECT: the next line reads the error, which is there only when the lookup failed.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid bodyprocessor \"yaml\"");
}

// The three runs share vars_. The second body uses names the first one did not, so its ArgsPost
// expectations see only its own pairs, while the body and its length are replaced by each run.
TEST_F(BodyProcessorsTest, URLEncodedAndRaw) {
  ASSERT_TRUE(Run(*NewURLEncoded(), "a=1&a=2"));
  EXPECT_EQ(Get(vars_.ArgsPost(), "a"), (std::vector<std::string>{"1", "2"}));
  // The length is that of the undecoded body: "a=1&a=2" is 7 bytes.
  EXPECT_EQ(vars_.RequestBodyLength().Get(), "7");
  EXPECT_EQ(vars_.RequestBody().Get(), "a=1&a=2");
  // The query parser of the request line: "+" a blank, a bad escape kept, empty pieces skipped.
  ASSERT_TRUE(Run(*NewURLEncoded(), "x=1&y=%41%2&&x=2+3&z&=w"));
  // x occurs twice in the body, as "1" and as "2+3", and both values are kept in body order.
  EXPECT_EQ(Get(vars_.ArgsPost(), "x"), (std::vector<std::string>{"1", "2 3"}));
  // "%41" decodes to "A", while "%2" lacks its second hex digit and stays as written, which gives
  // "A%2".
  EXPECT_EQ(Get(vars_.ArgsPost(), "y"), (std::vector<std::string>{"A%2"}));
  // A piece without "=" is a name with an empty value; it is not dropped.
  EXPECT_EQ(Get(vars_.ArgsPost(), "z"), (std::vector<std::string>{""}));
  // "=w" is kept under the empty name. The empty piece between the two "&" adds nothing here, or
  // there would be a second value.
  EXPECT_EQ(Get(vars_.ArgsPost(), ""), (std::vector<std::string>{"w"}));

  ASSERT_TRUE(Run(*NewRaw(), "<raw>"));
  EXPECT_EQ(vars_.RequestBody().Get(), "<raw>");
  EXPECT_EQ(vars_.RequestBodyLength().Get(), "5");
}

// Leaves are named by their path below "json". Requests fill ArgsPost and responses ResponseArgs,
// through the same flattening.
TEST_F(BodyProcessorsTest, JSONRequestAndResponse) {
  ASSERT_TRUE(Run(*NewJSON(), R"({"a":{"b":1},"c":[true,null]})"));
  EXPECT_EQ(Get(vars_.ArgsPost(), "json.a.b"), (std::vector<std::string>{"1"}));
  // An array also gives an entry under its own name, holding the number of its elements:
  // [true,null] gives "2".
  EXPECT_EQ(Get(vars_.ArgsPost(), "json.c"), (std::vector<std::string>{"2"}));
  // An object, unlike an array, has no entry of its own; only its members do.
  EXPECT_TRUE(Get(vars_.ArgsPost(), "json.a").empty());

  StringReader r(R"({"k":"v"})");
  ASSERT_TRUE(NewJSON()->ProcessResponse(r, vars_, {}));
  EXPECT_EQ(Get(vars_.ResponseArgs(), "json.k"), (std::vector<std::string>{"v"}));

  // The first "{" must be followed by a member name, so the second one, at offset 1, is already an
  // error. This input fails at once and never nests.
  auto deep = Run(*NewJSON(), std::string(100000, '{'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "json: expected a member name at offset 1");
  // Every "[" may open an element of the one before, so this input does nest and is the real test
  // of depth. It must come back as an error without exhausting the stack; the text is left open.
  EXPECT_FALSE(Run(*NewJSON(), std::string(100000, '[')));
}

// What a back end reads is what the rules see: every value of a repeated or case-variant name,
// the values after an unpaired surrogate; a document that cannot be read whole is an error.
TEST_F(BodyProcessorsTest, JSONKeepsEveryValueAndReadsWhole) {
  // The same value is typed into the raw JSON strings below; those copies must stay equal to this
  // one for the comparisons to hold.
  const std::string inj = "1' OR '1'='1";
  ASSERT_TRUE(Run(*NewJSON(), R"({"ID":"1' OR '1'='1","id":"1","Id":"2","a":[5,6]})"));
  // "ID", "id" and "Id" fold to one key, and their values stay in document order. With a replace
  // in place of an add, only "2" would be left and the first value would be hidden from the rules.
  EXPECT_EQ(Get(vars_.ArgsPost(), "json.id"), (std::vector<std::string>{inj, "1", "2"}));
  // The array's own entry is its length, 2, and not one of its elements.
  EXPECT_EQ(Get(vars_.ArgsPost(), "json.a"), (std::vector<std::string>{"2"}));
  // Elements are numbered from zero, so "json.a.1" is the second element, 6.
  EXPECT_EQ(Get(vars_.ArgsPost(), "json.a.1"), (std::vector<std::string>{"6"}));

  // New variables, because vars_ already holds three values under json.id from the run above.
  TransactionVariables dup{collections::NoopEngine()};
  StringReader r(R"({"id":"1' OR '1'='1","id":"1"})");
  ASSERT_TRUE(NewJSON()->ProcessRequest(r, dup, {}));
  EXPECT_EQ(Get(dup.ArgsPost(), "json.id"), (std::vector<std::string>{inj, "1"}));

  TransactionVariables lone{collections::NoopEngine()};
  StringReader r2(R"({"a":"\ud800","id":"1' OR '1'='1"})");
  ASSERT_TRUE(NewJSON()->ProcessRequest(r2, lone, {}));
  EXPECT_EQ(Get(lone.ArgsPost(), "json.id"), (std::vector<std::string>{inj}));

  // In a raw string literal \x stays a backslash and a letter, which is no JSON escape. Counting
  // from zero, the backslash is the seventh character, hence offset 6.
  auto bad = Run(*NewJSON(), R"({"a":"\x","id":"1' OR '1'='1"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), R"(json: invalid escape "\x" at offset 6)");
}

// 13 MB of tiny values would take gigabytes as variables: the reading stops at the budget.
TEST_F(BodyProcessorsTest, JSONStopsAtTheMemoryBudget) {
  // Builds "[0,0,...,0]": digits at the odd offsets and commas at the even ones from 2 on,
  // 6,500,000 zeros in all. The length must be odd so that the last offset is even: the "]" then
  // replaces a comma, while with an even length it would replace a digit and leave a comma before
  // the bracket.
  std::string body(13'000'001, '0');
  body.front() = '[';
  for (size_t i = 2; i < body.size(); i += 2) body[i] = ',';
  body.back() = ']';
  BodyProcessorOptions options;
  // 1 << 20 is the 1048576 of the error text below. The other options keep their defaults.
  options.memory_budget = 1 << 20;
  StringReader r(std::move(body));
  auto st = NewJSON()->ProcessRequest(r, vars_, options);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "body too large to inspect: its values take more than 1048576 bytes");
  // It stops at the value that passed the budget; that value may have grown the key table.
  EXPECT_LE(vars_.StoredBytes(), options.memory_budget + options.memory_budget / 8);
}

// Attribute values are listed in document order. The text " t " is trimmed to "t", and the blanks
// between </b> and </a> add no entry.
TEST_F(BodyProcessorsTest, XML) {
  ASSERT_TRUE(Run(*NewXML(), "<a x=\"1\"><b y=\"2\"> t </b>  </a>"));
  EXPECT_EQ(Get(vars_.RequestXML(), "//@*"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Get(vars_.RequestXML(), "/*"), (std::vector<std::string>{"t"}));
}

// Covers three ways an XML body ends: refused as malformed, stopped by the memory budget, and
// stopped by the cap that grows with the body's size. The processor sets its variables only after
// the whole document was read, so a refused document changes nothing.
TEST_F(BodyProcessorsTest, XMLJoinedTextsRefusalsAndBudget) {
  // A document that cannot be read whole is an error and sets nothing.
  auto bad = Run(*NewXML(), "<r><id>1</id></r><id>1' UNION SELECT pw</id>");
  // A second root element follows the first. Had the processor kept what it read up to there, the
  // rules would see a harmless id and miss the second one.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "xml: Extra content at the end of the document at line 1");
  EXPECT_TRUE(Get(vars_.RequestXML(), "/*").empty());

  // The empty comment splits the text into two nodes. The pieces and the joined text are both
  // expected, so a keyword cut in two by a comment can still be matched whole. The text of r
  // equals that of id and is not listed twice.
  const std::string doc = "<r><id>1' UNION SEL<!---->ECT pw</id></r>";
  ASSERT_TRUE(Run(*NewXML(), doc));
  EXPECT_EQ(Get(vars_.RequestXML(), "/*"),
            (std::vector<std::string>{"1' UNION SEL", "ECT pw", "1' UNION SELECT pw"}));

  // The texts may take what the transaction's variables leave of the budget: three texts of
  // 36 bytes, each with its string.
  vars_.ArgsPost().Set("k", {std::string(1000, 'v')});
  // The texts are 12, 6 and 18 bytes long, 36 together, and each is charged the size of its string
  // object on top. The loop tries one byte less than that, which must fail, and then exactly that,
  // which must pass.
  const int64_t need = 36 + 3 * static_cast<int64_t>(sizeof(std::string));
  for (int64_t spare : {need - 1, need}) {
    SCOPED_TRACE(spare);
    // The budget covers everything the transaction holds, so it is set relative to what is stored
    // at this moment; the processor subtracts the same figure and is left with spare. The size cap
    // does not interfere: doc is 41 bytes, so the cap is 16 * 41 + 65536 = 66192.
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
  // A level takes 411 bytes with its closing tag, so 200 levels make 82,200 bytes and a cap of 16
  // * 82,200 + 65,536 = 1,380,736. The joined texts alone would take 400 * (1 + 2 + ... + 200) =
  // 8,040,000 bytes.
  for (int i = 0; i < 200; ++i) nested += "<a>" + std::string(400, 'x') + "<b/>";
  for (int i = 0; i < 200; ++i) nested += "</a>";
  auto many = Run(*NewXML(), nested);
  ASSERT_FALSE(many);
  // The message names the cap and not the budget, which shows which of the two limits stopped the
  // reading.
  EXPECT_EQ(many.error().text(), "xml: the document's texts take more than " +
                                     std::to_string(16 * nested.size() + 65536) + " bytes");
}

// One file part with 10 bytes of content and one field with 3. The lower-case "content-type" is on
// purpose, as are the values "0123" and "abc": other tests search for them to cut the body at a
// known place.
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

// Follows one upload into every variable it fills. Sizes are stored under the file's name, part
// headers under the part's name, and the file names, field names and temporary paths under the
// empty key.
TEST_F(BodyProcessorsTest, MultipartUpload) {
  ASSERT_TRUE(Run(*NewMultipart(), std::string(kUpload), "multipart/form-data; boundary=B"));
  // The combined size counts field contents as well as files: 10 + 3.
  EXPECT_EQ(vars_.FilesCombinedSize().Get(), "13");
  EXPECT_EQ(Get(vars_.FilesSizes(), "a.txt"), (std::vector<std::string>{"10"}));
  EXPECT_EQ(Get(vars_.Files(), ""), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(Get(vars_.FilesNames(), ""), (std::vector<std::string>{"up"}));
  EXPECT_EQ(Get(vars_.ArgsPost(), "f"), (std::vector<std::string>{"abc"}));
  // Header names come out in canonical case, "content-type" as "Content-Type", while their values
  // are left as sent.
  EXPECT_EQ(
      Get(vars_.MultipartPartHeaders(), "up"),
      (std::vector<std::string>{"Content-Disposition: form-data; name=\"up\"; filename=\"a.txt\"",
                                "Content-Type: text/plain"}));
  auto tmp = Get(vars_.FilesTmpNames(), "");
  // ASSERT, because tmp[0] is read right after.
  ASSERT_EQ(tmp.size(), 1u);
  const std::filesystem::path p(tmp[0]);
  EXPECT_EQ(p.parent_path(), dir_);
  EXPECT_TRUE(p.filename().string().starts_with("tkxmp"));
  // lstat does not follow links, so mode and size are those of the entry itself.
  struct stat st {};
  ASSERT_EQ(::lstat(tmp[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 10);
  // The flag is set only on failure. After a clean run it is empty, not "0".
  EXPECT_TRUE(vars_.MultipartStrictError().Get().empty());
}

// Two files whose names differ only in case (or not at all) both keep their size: a large file
// never hides behind a small one of the same name.
TEST_F(BodyProcessorsTest, MultipartSizesOfFilesWithOneName) {
  // The first file, "A.txt", has 5000 bytes and the second, "a.txt", has 2. Their names fold to
  // one key in FilesSizes.
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"u\"; filename=\"A.txt\"\r\n\r\n" +
      std::string(5000, 'x') +
      "\r\n--B\r\nContent-Disposition: form-data; name=\"v\"; filename=\"a.txt\"\r\n\r\n"
      "ab\r\n--B--\r\n";
  ASSERT_TRUE(Run(*NewMultipart(), body, "multipart/form-data; boundary=B"));
  // Both sizes in the order of the parts. If the second replaced the first, a rule on file size
  // would see only the 2.
  EXPECT_EQ(Get(vars_.FilesSizes(), "a.txt"), (std::vector<std::string>{"5000", "2"}));
}

// The no-files limit counts what is not file content: a large upload passes a small limit, a
// large field does not; the processor stops at the limit and keeps what came before.
TEST_F(BodyProcessorsTest, MultipartNoFilesLimit) {
  // The upload comes first and is far larger than most limits tried below, so if its content
  // counted, the reading would stop before f.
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
  // The count runs 59 after the upload's header, 99 after f's, 399 after f's content, 439 after
  // g's header and 444 at the end. Limit 400 is passed by g's header, so g is not added. 440 lets
  // that header through and cuts g to one byte. 445 is never reached, as the limit counts as
  // reached when the count equals it. 200 is passed inside f, which keeps 200 - 99 = 101 bytes. 0
  // switches the limit off.
  for (const Case& c : {Case{0, false, 300, true}, Case{1000, false, 300, true},
                        Case{400, true, 300, false}, Case{440, true, 300, true},
                        Case{445, false, 300, true}, Case{200, true, 200 - 99, false}}) {
    SCOPED_TRACE(c.limit);
    TransactionVariables vars(collections::NoopEngine());
    StringReader r(body);
    // The processor only ever writes true through the pointer, so the flag must start as false in
    // each round.
    bool reached = false;
    BodyProcessorOptions o{.mime = "multipart/form-data; boundary=B",
                           .storage_path = dir_.string(),
                           .no_files_limit = c.limit,
                           .no_files_limit_reached = &reached};
    // Reaching the limit is no error: the call succeeds and the flag alone tells the caller that
    // the reading stopped early.
    ASSERT_TRUE(NewMultipart()->ProcessRequest(r, vars, o));
    EXPECT_EQ(reached, c.reached);
    EXPECT_EQ(vars.Files().Get(""), (std::vector<std::string>{"a.bin"}));
    EXPECT_EQ(vars.ArgsPost().Get("f"), (std::vector<std::string>{std::string(c.field, 'v')}));
    EXPECT_EQ(vars.ArgsPost().Get("g").size(), c.after ? 1u : 0u);
  }
}

// The order of the first two cases matters. They share vars_ and the strict-error flag is never
// cleared, so the case that must leave it empty has to come first.
TEST_F(BodyProcessorsTest, MultipartErrors) {
  // "text/plain" parses well but is another type. That is a plain failure, outside the path that
  // sets the strict-error flag.
  auto not_mp = Run(*NewMultipart(), "x", "text/plain");
  ASSERT_FALSE(not_mp);
  EXPECT_EQ(not_mp.error().text(), "not a multipart body");
  EXPECT_EQ(vars_.MultipartStrictError().Get(), "");

  // Here the type does start with "multipart/" but the parameter is malformed, so the failure goes
  // through the path that sets the flag.
  EXPECT_FALSE(Run(*NewMultipart(), "x", "multipart/; boundary"));
  EXPECT_EQ(vars_.MultipartStrictError().Get(), "1");

  // Without the closing boundary the earlier parts stay, and the cut field too: PHP reads it.
  TransactionVariables fresh(collections::NoopEngine());
  // Ends the body after "ab", inside the field's content, when the file part before it is already
  // complete.
  std::string cut(kUpload.substr(0, kUpload.find("abc") + 2));
  StringReader r(cut);
  BodyProcessorOptions o{.mime = "multipart/form-data; boundary=B", .storage_path = dir_.string()};
  auto st = NewMultipart()->ProcessRequest(r, fresh, o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unexpected EOF");
  EXPECT_EQ(fresh.MultipartStrictError().Get(), "1");
  // 10 bytes of the file and the 2 bytes of the field that arrived.
  EXPECT_EQ(fresh.FilesCombinedSize().Get(), "12");
  EXPECT_EQ(fresh.ArgsPost().Get("f"), (std::vector<std::string>{"ab"}));
  // The finished upload keeps its entry and its file even though the request as a whole failed.
  EXPECT_EQ(fresh.FilesTmpNames().Get("").size(), 1u);

  // A file part cut short leaves no file behind.
  TransactionVariables v3(collections::NoopEngine());
  // Ends the body four bytes into the file's content. The temporary file exists by then, so the
  // processor has to remove it, and it adds none of the file's variables.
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
  // The failed open is reported with the system's message. It sets the strict-error flag too, so a
  // rule on that flag also fires when the storage directory is unusable.
  EXPECT_NE(st2.error().text().find("no such file or directory"), std::string::npos);
  EXPECT_EQ(v2.MultipartStrictError().Get(), "1");
}

// What a strict multipart reading must refuse and what it must read. Every refused body holds a
// field `id` with an injection that PHP reads (where `php_reads`), checked against php-cgi below.
constexpr std::string_view kInjection = "1' OR '1'='1";
// The type used where the boundary parameter itself is not under test. Its B must match the
// default boundary of Part and the closing line below.
constexpr std::string_view kCT = "multipart/form-data; boundary=B";
constexpr std::string_view kEnd = "--B--\r\n";

// Writes one whole part: boundary line, a single Content-Disposition header, blank line, content
// and line end. The disposition goes in unchanged, so callers can pass malformed ones. The closing
// boundary is left to the caller.
std::string Part(std::string_view disposition, std::string_view content,
                 std::string_view boundary = "B") {
  return fmt::format("--{}\r\nContent-Disposition: {}\r\n\r\n{}\r\n", boundary, disposition,
                     content);
}
// A well-formed field part with boundary B. The name is put between the quotes without escaping.
std::string Field(std::string_view name, std::string_view value) {
  return Part(fmt::format("form-data; name=\"{}\"", name), value);
}

// One body the processor must refuse. The error is compared in full, so a body refused for some
// other reason than the intended one fails the test.
struct Shape {
  std::string name;
  std::string content_type;
  std::string body;
  std::string error;
  bool php_reads = true;  // PHP's $_POST holds the injection
};

// The processor test and the php-cgi test both walk this table. Where readers disagree on the
// boundary, the body is built with the one PHP uses: for xboundary=Q; boundary=B the parts are
// separated by Q. The row with a NUL needs the s suffix on its literal, as a plain literal would
// end at the NUL when turned into a string.
std::vector<Shape> RefusedShapes() {
  using namespace std::string_literals;
  // Copies as std::string, so that the rows can be joined with +, which takes no string_view here.
  const std::string inj(kInjection), ct(kCT), end(kEnd);
  const std::string id = Field("id", inj);
  const std::string odd = "multipart: a boundary parameter that readers take differently";
  const std::string space = "multipart: white space around '=' in the boundary parameter";
  const std::string not_boundary =
      "multipart: a line starts like the boundary but is not a boundary line";
  const std::string line_ends = "multipart: line ends change inside the body";
  const std::string file_a =
      "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\n";
  // Puts the common start before the messages about a Content-Disposition, so a row spells only
  // the part that differs.
  auto cd = [](std::string_view params) {
    return "multipart: a Content-Disposition " + std::string(params);
  };
  // 100 filler headers and then the Content-Disposition make 101, one more than a part may have.
  // The header that names the field comes last, so a reader that merely stopped at 100 would lose
  // the name.
  std::string many_headers = "--B\r\n";
  for (int i = 0; i < 100; ++i) many_headers += "X-A: 1\r\n";
  many_headers += "Content-Disposition: form-data; name=\"id\"\r\n\r\n" + inj + "\r\n" + end;
  return {
      // Framing.
      {"a part after the closing boundary", ct, Field("a", "1") + end + id + end,
       "multipart: data after the closing boundary"},
      {"the closing boundary first", ct, end + id + end,
       "multipart: data after the closing boundary"},
      {"a part in the epilogue", ct, Field("a", "1") + end + "bye\r\n" + id + end,
       "multipart: data after the closing boundary"},
      {"data before the first boundary", ct, "hello\r\n" + id + end,
       "multipart: data before the first boundary"},
      {"a line that starts like the boundary", ct, file_a + "data\r\n--Bx\r\n" + id + end,
       not_boundary},
      {"a boundary line with padding", ct,
       Field("a", "1") + "--B \r\n" + "Content-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n" +
           id + end,
       not_boundary},
      {"a bare LF before a boundary in a file", ct, file_a + "data\n" + id + end, line_ends},
      {"LF part headers in a CRLF body", ct,
       "--B\r\nContent-Disposition: form-data; name=\"id\"\n\n" + inj + "\r\n" + end, line_ends},
      {"a CR before a boundary in an LF body", ct,
       "--B\nContent-Disposition: form-data; name=\"id\"\n\n" + inj + "\r\n--B--\n", line_ends},
      {"a boundary right after the headers", ct,
       "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + file_a + inj + "\r\n" + end,
       "multipart: a boundary line right after a part's headers"},
      // The boundary parameter.
      {"white space before the boundary", "multipart/form-data; boundary= zzz",
       Part("form-data; name=\"id\"", inj, " zzz") + "-- zzz--\r\n", space},
      {"white space before '='", "multipart/form-data; boundary =B", id + end, space},
      {"a boundary PHP finds elsewhere", "multipart/form-data; xboundary=Q; boundary=B",
       Part("form-data; name=\"id\"", inj, "Q") + "--Q--\r\n", odd},
      {"an escaped quote in the boundary", "multipart/form-data; boundary=\"a\\\"b\"",
       Part("form-data; name=\"id\"", inj, "a\\") + "--a\\--\r\n", odd},
      {"two boundaries", "multipart/form-data; boundary=B; BOUNDARY=C", id + end,
       "mime: duplicate parameter name"},
      {"an empty boundary", "multipart/form-data; boundary=",
       Part("form-data; name=\"id\"", inj, "") + "----\r\n", "mime: invalid media parameter"},
      {"a boundary of 71 characters", "multipart/form-data; boundary=" + std::string(71, 'b'),
       Part("form-data; name=\"id\"", inj, std::string(71, 'b')) + "--" + std::string(71, 'b') +
           "--\r\n",
       "multipart: a boundary longer than 70 characters"},
      {"a character a boundary may not hold", "multipart/form-data; boundary=a!b",
       Part("form-data; name=\"id\"", inj, "a!b") + "--a!b--\r\n",
       "multipart: a boundary with characters a boundary may not hold"},
      // Part headers.
      {"a part without headers", ct, "--B\r\n\r\nhello\r\n" + id + end,
       "multipart: a part without a Content-Disposition header"},
      {"a part without a Content-Disposition", ct,
       "--B\r\nContent-Type: text/plain\r\n\r\nhello\r\n" + id + end,
       "multipart: a part without a Content-Disposition header"},
      {"two Content-Disposition headers", ct,
       "--B\r\nContent-Disposition: form-data; name=\"id\"\r\n"
       "Content-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\n" +
           inj + "\r\n" + end,
       "multipart: a part with two Content-Disposition headers"},
      {"a folded Content-Disposition", ct,
       "--B\r\nContent-Disposition: form-data;\r\n name=\"id\"\r\n\r\n" + inj + "\r\n" + end,
       "multipart: a folded part header"},
      {"a header line without a colon", ct,
       "--B\r\nContent-Disposition: form-data; name=\"i\r\nd\"\r\n\r\n" + inj + "\r\n" + end,
       "multipart: a part header line without a colon"},
      {"NUL in a part header", ct,
       "--B\r\nContent-Disposition: form-data; name=\"id\"\0; filename=\"a.txt\"\r\n\r\n"s + inj +
           "\r\n" + end,
       "multipart: a control character in a part header"},
      {"a control character before a header name", ct,
       "--B\r\n\x0e"
       "Content-Disposition: form-data; name=\"f\"; filename=\"1.php\"\r\n"
       "Content-Disposition: form-data; name=\"id\"\r\n\r\n" +
           inj + "\r\n" + end,
       "multipart: a control character in a part header"},
      {"101 part headers", ct, many_headers, "multipart: more than 100 headers in a part"},
      {"quoted-printable", ct,
       "--B\r\nContent-Disposition: form-data; name=\"id\"\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\n1=27 OR =271=27=3D=271\r\n" +
           end,
       "multipart: a part with a Content-Transfer-Encoding readers decode", false},
      // The disposition.
      {"filename* alone", ct, Part("form-data; name=\"id\"; filename*=utf-8''a.txt", inj) + end,
       cd("with filename* that differs from its filename")},
      {"FILENAME* alone", ct, Part("form-data; name=\"id\"; FILENAME*=UTF-8''a.txt", inj) + end,
       cd("with filename* that differs from its filename")},
      {"filename* other than filename", ct,
       Part("form-data; name=\"f\"; filename=\"a.txt\"; filename*=utf-8''a.php", inj) + end,
       cd("with filename* that differs from its filename"), false},
      {"an attachment", ct, Part("attachment; name=\"id\"", inj) + end,
       "multipart: a part whose disposition is not form-data"},
      {"no disposition type", ct, Part("name=\"id\"", inj) + end,
       "multipart: a part whose disposition is not form-data"},
      {"an empty name", ct, Part("form-data; name=\"\"", "x") + id + end,
       "multipart: a part without a name"},
      {"no name", ct, Part("form-data", inj) + end, "multipart: a part without a name", false},
      {"a quote that does not close", ct, Part("form-data; name=\"id", inj) + end,
       cd("with a quote that does not close")},
      {"an open quote over a file name", ct,
       Part("form-data; name=\"id; filename=\"a.txt\"", inj) + end,
       cd("without a ';' between parameters")},
      {"single quotes", ct, Part("form-data; name='id'", inj) + end, cd("with a single quote")},
      {"a single quote in a token", ct,
       Part("form-data; name=x'; filename=\"a.txt\"; y='", inj) + end, cd("with a single quote")},
      {"a missing ';'", ct, Part("form-data; name=\"id\" filename=\"a.txt\"", inj) + end,
       cd("without a ';' between parameters")},
      {"text after a quoted value", ct,
       Part("form-data; name=\"id\"x; filename=\"a.txt\"", inj) + end,
       cd("without a ';' between parameters"), false},
      {"white space after '='", ct, Part("form-data; name= \"id\"", inj) + end,
       cd("with white space around '='")},
      {"white space in a token", ct, Part("form-data; name=id x", inj) + end,
       cd("without a ';' between parameters")},
      {"a name given twice", ct, Part("form-data; name=\"a\"; name=\"id\"", inj) + end,
       cd("parameter given twice")},
      {"an unknown parameter", ct, Part("form-data; name=\"id\"; size=3", inj) + end,
       cd("parameter \"size\" that readers take differently")},
      {"name*", ct, Part("form-data; name=\"x\"; name*=utf-8''id", inj) + end,
       cd("parameter \"name*\" that readers take differently")},
      {"an escaped backslash before a quote", ct,
       Part("form-data; name=\"a\\\\\"; filename=\"a.txt\"", inj) + end,
       cd("with a backslash escape readers decode differently")},
  };
}

// What browsers, curl and common HTTP libraries send; `file` values are file names.
struct Sent {
  std::string name, value;
  // Tells whether value is a file name or the content of a field. An empty name with file set
  // stands for a file input left empty.
  bool file = false;
};
// A body that must be accepted, with what has to be read from it. The entries follow the order of
// the parts, because the file lists are compared in order.
struct ClientBody {
  std::string name;
  std::string content_type;
  std::string body;
  std::vector<Sent> read;
};

// File content with every line end and a line that starts like a boundary of another body.
const std::string kBinary = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\r\r\n--B\n-\xff\xfe", 26);

// The rows vary in what real senders vary: quoted and unquoted boundaries and names, header order,
// raw UTF-8 file names, a filename* equal to its filename, LF line ends, a missing last line end,
// and a form with no parts at all.
std::vector<ClientBody> ClientBodies() {
  const std::string& binary = kBinary;
  const std::string chrome = "----WebKitFormBoundaryu7oxE7uR2Fk3sWgX";
  const std::string firefox = "---------------------------9051914041544843365972754266";
  const std::string curl = "------------------------d74496d66958873e";
  const std::string requests = "0d9e8c2c5e7e4fd0b47b6e4a3f0a2a1c";
  const std::string go = "5f1cbd6c7e2e0ad4a1f1d8a26c4b05b2c4e6e1a63b9f7c0e8d2a4b6c8e0f";
  const std::string dotnet = "a4f5b7c1-9e2d-4d3b-8f6a-2c1e0b9d8a7f";
  // A boundary line is two dashes and the parameter's value. Browser boundaries start with dashes
  // of their own, so Chrome's four become six in the body.
  auto line = [](const std::string& b) { return "--" + b + "\r\n"; };
  return {
      {"Chrome",
       "multipart/form-data; boundary=" + chrome,
       line(chrome) + "Content-Disposition: form-data; name=\"user\"\r\n\r\nalice\r\n" +
           line(chrome) +
           "Content-Disposition: form-data; name=\"avatar\"; "
           "filename=\"\xc3\xa9t\xc3\xa9 l'\xc3\xa9quipe.png\"\r\n"
           "Content-Type: image/png\r\n\r\n" +
           binary + "\r\n" + line(chrome) +
           "Content-Disposition: form-data; name=\"none\"; filename=\"\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n\r\n" +
           "--" + chrome + "--\r\n",
       {{"user", "alice"},
        {"avatar", "\xc3\xa9t\xc3\xa9 l'\xc3\xa9quipe.png", true},
        {"none", "", true}}},
      {"Firefox",
       "multipart/form-data; boundary=" + firefox,
       line(firefox) + "Content-Disposition: form-data; name=\"comment\"\r\n\r\n" +
           "line one\r\nline two \xe2\x82\xac\r\n\r\n" + line(firefox) +
           "Content-Disposition: form-data; name=\"doc\"; filename=\"notes.txt\"\r\n"
           "Content-Type: text/plain\r\n\r\nplain\nunix\rmac\r\n\r\n" +
           "--" + firefox + "--\r\n",
       {{"comment", "line one\r\nline two \xe2\x82\xac\r\n"}, {"doc", "notes.txt", true}}},
      {"curl -F",
       "multipart/form-data; boundary=" + curl,
       line(curl) + "Content-Disposition: form-data; name=\"q\"\r\n\r\nsearch terms\r\n" +
           line(curl) +
           "Content-Disposition: form-data; name=\"upload\"; filename=\"data.bin\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           binary + "\r\n--" + curl + "--\r\n",
       {{"q", "search terms"}, {"upload", "data.bin", true}}},
      {"Python requests",
       "multipart/form-data; boundary=" + requests,
       line(requests) + "Content-Disposition: form-data; name=\"id\"\r\n\r\n42\r\n" +
           line(requests) +
           "Content-Disposition: form-data; name=\"report\"; filename=\"report.csv\"\r\n\r\n"
           "a,b\r\n1,2\r\n\r\n--" +
           requests + "--\r\n",
       {{"id", "42"}, {"report", "report.csv", true}}},
      {"Go mime/multipart",
       "multipart/form-data; boundary=" + go,
       line(go) +
           "Content-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\nhello\r\n" +
           line(go) + "Content-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n--" + go + "--\r\n",
       {{"f", "a.txt", true}, {"k", "v"}}},
      {".NET HttpClient",
       "multipart/form-data; boundary=\"" + dotnet + "\"",
       line(dotnet) +
           "Content-Type: text/plain; charset=utf-8\r\n"
           "Content-Disposition: form-data; name=user\r\n\r\nbob\r\n" +
           line(dotnet) +
           "Content-Disposition: form-data; name=file; filename=a.txt; filename*=utf-8''a.txt\r\n"
           "\r\nabc\r\n--" +
           dotnet + "--\r\n",
       {{"user", "bob"}, {"file", "a.txt", true}}},
      {"LF line ends, no final line end",
       "multipart/form-data; boundary=boundary",
       "--boundary\nContent-disposition: form-data; name=\"a\"\nContent-Type: text/plain\n\n"
       "x\n--boundary\nContent-Disposition: form-data; name=\"b\"\n\ny\n--boundary--",
       {{"a", "x"}, {"b", "y"}}},
      {"an empty form", "multipart/form-data; boundary=" + chrome, "--" + chrome + "--\r\n", {}},
  };
}

// Adds a run that takes the caller's variables instead of vars_, so that one row of a table cannot
// leave values or a set flag for the next.
class MultipartStrictTest : public BodyProcessorsTest {
 protected:
  vigil::Status RunFresh(const std::string& content_type, const std::string& body,
                         TransactionVariables& vars) {
    StringReader r(body);
    BodyProcessorOptions o{.mime = content_type, .storage_path = dir_.string()};
    return NewMultipart()->ProcessRequest(r, vars, o);
  }
};

TEST_F(MultipartStrictTest, RefusesShapesThatReadDifferently) {
  for (const auto& c : RefusedShapes()) {
    SCOPED_TRACE(c.name);
    // New for every row: the flag is never cleared, so with shared variables only the first row
    // would really test it.
    TransactionVariables vars(collections::NoopEngine());
    auto st = RunFresh(c.content_type, c.body, vars);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(vars.MultipartStrictError().Get(), "1");
    // A refusal for its shape must not look like too many files, which rules can treat on its own.
    EXPECT_EQ(vars.MultipartFileLimitExceeded().Get(), "");
  }
}

TEST_F(MultipartStrictTest, ReadsWhatClientsSend) {
  for (const auto& c : ClientBodies()) {
    SCOPED_TRACE(c.name);
    TransactionVariables vars(collections::NoopEngine());
    auto st = RunFresh(c.content_type, c.body, vars);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(vars.MultipartStrictError().Get(), "");
    // Files and their field names each sit under one empty key in part order, so the expected
    // values are gathered into two lists and compared at once after the loop.
    std::vector<std::string> files, file_fields;
    size_t fields = 0;
    for (const auto& s : c.read) {
      // The processor chooses by the file name: a part whose filename is empty takes the field
      // path and lands in ArgsPost, with no file written.
      if (s.file && !s.value.empty()) {
        files.push_back(s.value);
        file_fields.push_back(s.name);
      } else {
        // An empty file input is an empty field to the engine.
        EXPECT_EQ(vars.ArgsPost().Get(s.name), (std::vector<std::string>{s.value})) << s.name;
        ++fields;
      }
    }
    // Together with the checks above this shows that nothing extra was read. The empty form must
    // give 0.
    EXPECT_EQ(vars.ArgsPost().Len(), fields);
    EXPECT_EQ(vars.Files().Get(""), files);
    EXPECT_EQ(vars.FilesNames().Get(""), file_fields);
  }
  // File content reaches the disk byte for byte.
  TransactionVariables vars(collections::NoopEngine());
  // A copy, since the table is a temporary that is gone after this line. The first row is the
  // Chrome body, whose upload holds kBinary.
  const auto chrome = ClientBodies().front();
  ASSERT_TRUE(RunFresh(chrome.content_type, chrome.body, vars));
  std::ifstream in(vars.FilesTmpNames().Get("").at(0), std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stored, kBinary);
}

// Runs php-cgi over a body as a web server would and returns the fields ("P" entries) and the
// files ("F", with their file names) that PHP's $_POST and $_FILES hold.
std::optional<std::vector<Sent>> PhpReads(const std::filesystem::path& dir,
                                          const std::string& content_type,
                                          const std::string& body) {
  // Fixed names inside the test's directory: each call overwrites the files of the one before, so
  // calls must not overlap.
  const auto script = dir / "dump.php", in = dir / "body", out = dir / "out";
  // The stream is a temporary, so the script is flushed and closed at the end of the statement,
  // before php-cgi starts. Names and values are printed as hex, which keeps spaces, line ends and
  // binary bytes from breaking the line format. Array-valued fields are skipped.
  std::ofstream(script) << "<?php foreach ($_POST as $k => $v) if (is_string($v)) "
                           "echo 'P ', bin2hex($k), ' ', bin2hex($v), \"\\n\";\n"
                           "foreach ($_FILES as $k => $f) if (is_string($f['name'])) "
                           "echo 'F ', bin2hex($k), ' ', bin2hex($f['name']), \"\\n\";\n";
  std::ofstream(in, std::ios::binary) << body;
  // The whole environment of the child; nothing is inherited from the test. PHP learns the length
  // of the body from CONTENT_LENGTH, and php-cgi by default refuses to run a script directly
  // unless REDIRECT_STATUS is set.
  const std::vector<std::string> env_text = {"REQUEST_METHOD=POST", "CONTENT_TYPE=" + content_type,
                                             "CONTENT_LENGTH=" + std::to_string(body.size()),
                                             "SCRIPT_FILENAME=" + script.string(),
                                             "REDIRECT_STATUS=1"};
  // Holds pointers into the strings of env_text, which must stay alive and unchanged until the
  // exec. The list is built before the fork, so the child needs no allocation, and execve requires
  // the null pointer at its end.
  std::vector<char*> env;
  for (const auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // Close-on-exec applies to these descriptors but not to the copies dup2 makes, so php-cgi
    // starts with the body on standard input and the output file on standard output, without the
    // originals.
    const int ifd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    const int ofd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // _exit and not exit: the child is a copy of the test process and must not run its exit
    // handlers or flush its buffered output a second time.
    if (ifd < 0 || ofd < 0 || ::dup2(ifd, 0) < 0 || ::dup2(ofd, 1) < 0) ::_exit(127);
    // Writable arrays, because execve takes pointers to non-const characters. -n makes PHP ignore
    // any php.ini, so local settings do not change the result.
    char arg0[] = "php-cgi", arg1[] = "-n";
    char* argv[] = {arg0, arg1, nullptr};
    ::execve("/usr/bin/php-cgi", argv, env.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal, a non-zero exit code and the 127 of a failed setup or exec all end here as "no
  // result", which the caller tells apart from an empty list.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  std::ifstream result(out);
  std::string text((std::istreambuf_iterator<char>(result)), {});
  text.erase(0, text.find("\r\n\r\n") + 4);  // the CGI response headers
  // Turns pairs of hex digits back into bytes: "6964" becomes "id". An empty string gives an empty
  // string.
  auto unhex = [](std::string_view h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
      s.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return s;
  };
  std::vector<Sent> read;
  std::istringstream lines(text);
  // The line "P 6964 31" gives kind "P" and k "6964"; the rest of the line, " 31", is read
  // separately, because reading v with >> would skip over the line end when the value is empty and
  // take the next line's "P" or "F".
  for (std::string kind, k, v; lines >> kind >> k;) {
    // An empty value prints nothing after the name.
    std::getline(lines, v);
    // Removes the one blank that separated name and value, so " 31" becomes "31" and a lone blank
    // becomes an empty value.
    if (!v.empty() && v.front() == ' ') v.erase(0, 1);
    read.push_back({unhex(k), unhex(v), kind == "F"});
  }
  return read;
}

// The premise of both tables: PHP reads the injection out of every refused body (so passing one
// would be a bypass), and reads every field of every client body as the engine does.
TEST_F(MultipartStrictTest, PhpReadsTheSameBodies) {
  // Skipped, not failed, where PHP is not installed. The two tests above check the processor
  // without it.
  if (::access("/usr/bin/php-cgi", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/php-cgi";
  for (const auto& c : RefusedShapes()) {
    // In these rows PHP does not return the injected text in a field, for instance because it is
    // still encoded or was taken as a file.
    if (!c.php_reads) continue;
    SCOPED_TRACE(c.name);
    auto read = PhpReads(dir_, c.content_type, c.body);
    ASSERT_TRUE(read);
    // The text must be in a field and not in a file's name. It may be only part of the value.
    EXPECT_TRUE(std::any_of(read->begin(), read->end(), [](const Sent& s) {
      return !s.file && s.value.find(kInjection) != std::string::npos;
    }));
  }
  for (const auto& c : ClientBodies()) {
    SCOPED_TRACE(c.name);
    auto read = PhpReads(dir_, c.content_type, c.body);
    ASSERT_TRUE(read);
    // Equal counts together with a match for every expected entry leave no room for additional
    // ones. PHP lists an empty file input as a file, which is why the table marks it so although
    // the engine reads it as a field.
    ASSERT_EQ(read->size(), c.read.size());
    for (const auto& want : c.read) {
      EXPECT_TRUE(std::any_of(read->begin(), read->end(), [&](const Sent& s) {
        return s.name == want.name && s.value == want.value && s.file == want.file;
      })) << want.name;
    }
  }
}

// No part is free: each one read costs its headers against the no-files limit, a part without
// headers ends the reading at once, and files stop at the upload file limit, before their
// temporary file exists. `read` counts the bytes the processor pulled from the body.
class CountingReader : public BodyReader {
 public:
  explicit CountingReader(std::string s) : s_(std::move(s)) {}
  vigil::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  // Counts what was handed out, including bytes the processor buffered but had not yet used. The
  // checks on it are therefore generous upper bounds, not exact positions.
  size_t read() const { return pos_; }

 private:
  std::string s_;
  size_t pos_ = 0;
};

TEST_F(MultipartStrictTest, NoPartIsFree) {
  auto files_in_dir = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) n += e.is_regular_file();
    return n;
  };
  // 200,000 empty files: 100 stored, then the reading stops.
  std::string empties;
  // Each part is 65 bytes, about 13 MB together, while the first 101 parts take less than 7 KB.
  for (int i = 0; i < 200'000; ++i) {
    empties += "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n\r\n";
  }
  empties += kEnd;
  {
    TransactionVariables vars(collections::NoopEngine());
    CountingReader r(empties);
    BodyProcessorOptions o{
        .mime = std::string(kCT), .storage_path = dir_.string(), .upload_file_limit = 100};
    auto st = NewMultipart()->ProcessRequest(r, vars, o);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "multipart: more files than the limit of 100");
    EXPECT_EQ(vars.MultipartFileLimitExceeded().Get(), "1");
    EXPECT_EQ(vars.MultipartStrictError().Get(), "1");
    EXPECT_EQ(vars.FilesTmpNames().Get("").size(), 100u);
    // The limit is compared before the file is created, so the 101st part leaves nothing in the
    // directory.
    EXPECT_EQ(files_in_dir(), 100u);
    // 200 KiB of some 13 MB: the rest of the body was never asked for.
    EXPECT_LT(r.read(), size_t{200} << 10);
  }
  // A million parts without headers: the first one ends the reading.
  std::string headerless;
  // Nine bytes a part, 9 MB in all. It is the missing header that stops the reading, not one of
  // the limits.
  for (int i = 0; i < 1'000'000; ++i) headerless += "--B\r\n\r\n\r\n";
  headerless += kEnd;
  {
    TransactionVariables vars(collections::NoopEngine());
    CountingReader r(headerless);
    BodyProcessorOptions o{.mime = std::string(kCT), .storage_path = dir_.string()};
    auto st = NewMultipart()->ProcessRequest(r, vars, o);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "multipart: a part without a Content-Disposition header");
    EXPECT_EQ(vars.ArgsPost().Len(), 0u);
    EXPECT_LT(r.read(), size_t{128} << 10);
  }
  // The smallest parts that are read still count their headers: a limit of 4 KiB stops a body
  // of 100,000 of them after 110 (37 bytes of headers each).
  std::string minimal;
  for (int i = 0; i < 100'000; ++i)
    minimal += "--B\r\nContent-Disposition: form-data;name=a\r\n\r\n\r\n";
  minimal += kEnd;
  {
    TransactionVariables vars(collections::NoopEngine());
    CountingReader r(minimal);
    bool reached = false;
    BodyProcessorOptions o{.mime = std::string(kCT),
                           .storage_path = dir_.string(),
                           .no_files_limit = 4096,
                           .no_files_limit_reached = &reached};
    ASSERT_TRUE(NewMultipart()->ProcessRequest(r, vars, o));
    EXPECT_TRUE(reached);
    // 110 parts count 110 * 37 = 4070 bytes. The header of the next one makes 4107, which reaches
    // 4096, and the part is dropped before its value is added.
    EXPECT_EQ(vars.ArgsPost().Get("a").size(), 4096u / 37u);
    EXPECT_LT(r.read(), size_t{128} << 10);
  }
}

// SecUploadFileLimit through the engine: past it, both variables are set for rules to act on;
// 100 when unset; a later transaction starts clean.
TEST(MultipartUploadFileLimit, RulesSeeItExceeded) {
  // This test has no fixture, so it makes its own directory, named by process id, and removes it
  // at the end.
  const auto dir =
      std::filesystem::temp_directory_path() / ("bp_limit_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Declared before the WAFs that are given its address, so it is destroyed after them.
  Registry registry;
  RegisterStandardLibrary(registry);
  // Builds an engine with one more directive line, which may be empty. Rule 1 passes and rule 2
  // denies, in that order, so one request can show that both variables were set.
  auto build = [&](std::string_view extra) {
    auto waf = NewWAF(Config().WithRegistry(&registry).WithDirectives(fmt::format(
        "SecRuleEngine On\nSecRequestBodyAccess On\nSecUploadDir {}\n{}\n"
        "SecRule MULTIPART_STRICT_ERROR \"@eq 1\" \"id:1,phase:2,pass,nolog\"\n"
        "SecRule MULTIPART_FILE_LIMIT_EXCEEDED \"@eq 1\" \"id:2,phase:2,deny,status:403\"\n",
        dir.string(), extra)));
    EXPECT_TRUE(waf) << waf.error().text();
    return *waf;
  };
  // What one upload left behind: the matched rule ids in order, and the files in the directory
  // while the transaction was still open.
  struct Outcome {
    std::vector<int> matched;
    size_t stored = 0;
  };
  // Sends a request with the given number of one-byte files, each under its own name. The calls
  // follow the course of a request: URI, headers, body, and then the phase 2 rules that read the
  // multipart variables.
  auto upload = [&](WAF& waf, int files) {
    std::string body;
    for (int i = 0; i < files; ++i) {
      body += fmt::format(
          "--B\r\nContent-Disposition: form-data; name=\"f{}\"; filename=\"{}.txt\"\r\n\r\nx\r\n",
          i, i);
    }
    body += kEnd;
    auto tx = waf.NewTransaction();
    tx->ProcessURI("/upload", "POST", "HTTP/1.1");
    tx->AddRequestHeader("Content-Type", kCT);
    tx->AddRequestHeader("Content-Length", std::to_string(body.size()));
    tx->ProcessRequestHeaders();
    tx->WriteRequestBody(body);
    tx->ProcessRequestBody();
    Outcome out;
    for (const auto& m : tx->MatchedRules()) out.matched.push_back(m.rule->ID());
    // Counted before Close, which takes the stored uploads away: otherwise the second upload below
    // would find 4 files and not 2.
    for (const auto& e : std::filesystem::directory_iterator(dir))
      out.stored += e.is_regular_file();
    // Holds because the rules match together or not at all here. Rule 1 alone would give a match
    // without an interruption.
    EXPECT_EQ(tx->IsInterrupted(), !out.matched.empty());
    EXPECT_TRUE(tx->Close());
    return out;
  };
  // With a limit of 2 the second file is still stored, as the count is compared before it is
  // raised; the third finds the count at 2 and is refused.
  auto two = build("SecUploadFileLimit 2");
  auto o = upload(*two, 2);
  EXPECT_EQ(o.matched, std::vector<int>{});
  EXPECT_EQ(o.stored, 2u);
  o = upload(*two, 3);
  EXPECT_EQ(o.matched, (std::vector<int>{1, 2}));
  EXPECT_EQ(o.stored, 2u);
  // The same WAF as before: neither the flags nor the file count may carry over from the
  // transaction that was denied.
  EXPECT_EQ(upload(*two, 1).matched, std::vector<int>{});

  // Without the directive the limit is 100, so both sides of that edge are tried: 100 files pass
  // and the 101st is refused, with 100 stored either way.
  auto unset = build("");
  o = upload(*unset, 100);
  EXPECT_EQ(o.matched, std::vector<int>{});
  EXPECT_EQ(o.stored, 100u);
  o = upload(*unset, 101);
  EXPECT_EQ(o.matched, (std::vector<int>{1, 2}));
  EXPECT_EQ(o.stored, 100u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessark::bodyprocessors
