// Runs the libinjection unit vectors and sample corpora from the shared material.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tessark/internal/libinjection/sqli.h"
#include "tessark/internal/libinjection/xss.h"

namespace tessark::libinjection {
namespace {

namespace fs = std::filesystem;

// Shown as the skip reason by each test whose data is absent, so a checkout without the shared
// material reports skipped tests instead of failed ones.
constexpr char kNeedsVectors[] =
    "needs ../shared/libinjection beside the checkout: libinjection's test vectors and samples";

// The data sits beside the source root, not inside it. With VIGIL_SOURCE_DIR set to /work/src the
// result is /work/src/../shared/libinjection; without the variable, the lookup starts from the
// current directory.
fs::path DataDir() {
  const char* root = std::getenv("VIGIL_SOURCE_DIR");
  return fs::path(root != nullptr ? root : ".") / ".." / "shared" / "libinjection";
}

// Binary mode keeps line ends and NUL bytes as stored, which the marker offsets and the tokenizers
// depend on. A file that can't be opened yields an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Applied to inputs, expected blocks and results alike, so trailing white space can't cause a
// mismatch, and a unit vector can't test it either.
std::string RightTrim(std::string s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.pop_back();
  }
  return s;
}

// Text up to the first NUL byte, as the vectors print token values.
std::string UpToNul(std::string_view s) { return std::string(s.substr(0, s.find('\0'))); }

// A zero quote is left out, so an assumed opening quote or an unterminated string shows in the
// output: value x with no opening quote but a closing ' prints as x'.
std::string StringForm(const SqlToken& t) {
  std::string out;
  if (t.str_open != '\0') out += t.str_open;
  out += UpToNul(t.value());
  if (t.str_close != '\0') out += t.str_close;
  return out;
}

// One line per token: type, space, value. The '@' signs of a variable are kept as a count, so they
// are put back here: type v, count 2 and value version give "v @@version".
std::string TokenLine(const SqlToken& t) {
  std::string out(1, t.type);
  out += ' ';
  if (t.type == 's') {
    out += StringForm(t);
  } else if (t.type == 'v') {
    out += std::string(t.count, '@') + StringForm(t);
  } else {
    out += UpToNul(t.value());
  }
  return out + "\n";
}

std::string RunTokens(std::string_view input) {
  SqlParser parser(input, QuoteContext::kNone, CommentMode::kAnsi);
  std::string out;
  SqlToken t;
  while (parser.NextToken(&t)) out += TokenLine(t);
  return out;
}

// Needs its own parser, because Fold may run only once and only on a fresh one.
std::string RunFolding(std::string_view input) {
  SqlParser parser(input, QuoteContext::kNone, CommentMode::kAnsi);
  const int n = parser.Fold();
  std::string out;
  for (int i = 0; i < n; ++i) out += TokenLine(parser.folded(i));
  return out;
}

// An input that isn't reported gives an empty string, which matches a vector whose expected block
// is empty.
std::string RunSqli(std::string_view input) {
  std::string fp;
  return DetectSQLi(input, &fp) ? fp : "";
}

// The size field counts the whole token, while the text after it stops at the first NUL, so the
// two can differ in length.
std::string RunHtml5(std::string_view input) {
  HtmlTokenizer tok(input, HtmlContext::kData);
  std::string out;
  while (tok.Next()) {
    out += std::string(HtmlTokenTypeName(tok.type())) + "," + std::to_string(tok.token().size()) +
           "," + UpToNul(tok.token()) + "\n";
  }
  return out;
}

TEST(LibinjectionVectors, UnitVectors) {
  const fs::path dir = DataDir() / "tests";
  if (!fs::is_directory(dir)) GTEST_SKIP() << kNeedsVectors;
  int total = 0, passed = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = ReadAll(entry.path());
    const size_t in = text.find("--INPUT--\n");
    const size_t ex = text.find("--EXPECTED--");
    // Runs before the name is looked at, so even a file that is skipped below must contain both
    // markers in this order.
    ASSERT_TRUE(in != std::string::npos && ex != std::string::npos && ex > in) << name;
    // 10 is the length of "--INPUT--" plus its line break; 12, on the next line, is the length of
    // "--EXPECTED--" alone, which is why line breaks are later stripped from the front of the
    // expected text.
    const std::string input = RightTrim(text.substr(in + 10, ex - in - 10));
    const std::string expected = RightTrim(text.substr(ex + 12));
    std::string got;
    if (name.starts_with("test-tokens-")) {
      got = RunTokens(input);
    } else if (name.starts_with("test-folding-")) {
      got = RunFolding(input);
    } else if (name.starts_with("test-sqli-")) {
      got = RunSqli(input);
    } else if (name.starts_with("test-html5-")) {
      got = RunHtml5(input);
    } else {
      // Files of other kinds count neither as run nor as passed.
      continue;
    }
    ++total;
    got = RightTrim(got);
    // Leading line breaks of the expected block are part of the marker line.
    std::string want = expected;
    while (!want.empty() && (want.front() == '\n' || want.front() == '\r')) want.erase(0, 1);
    if (got == want) {
      ++passed;
    } else {
      // A non-fatal failure, so one run lists all mismatching vectors.
      ADD_FAILURE() << name << "\ninput: " << input << "\nwant:\n" << want << "\ngot:\n" << got;
    }
  }
  // The fixed total catches vectors that went missing or were renamed, which comparing passed with
  // total alone would miss.
  EXPECT_EQ(total, 587);
  EXPECT_EQ(passed, total);
  std::cout << "libinjection unit vectors: " << passed << "/" << total << " passed\n";
}

// Unescapes the \t \r \v \n \\ escapes of the XSS decision list.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      switch (s[++i]) {
        case 't':
          out += '\t';
          continue;
        case 'r':
          out += '\r';
          continue;
        case 'v':
          out += '\v';
          continue;
        case 'n':
          out += '\n';
          continue;
        case '\\':
          out += '\\';
          continue;
        default:
          // Leaves the switch but not the iteration: the backslash is kept here and the character
          // after it is added below, so an unknown escape such as \q comes out unchanged.
          out += '\\';
          break;
      }
    }
    out += s[i];
  }
  return out;
}

TEST(LibinjectionVectors, XssSchemeDecisions) {
  const fs::path file = DataDir() / "tests-xss-4.0.3-vectors.tsv";
  if (!fs::exists(file)) GTEST_SKIP() << kNeedsVectors;
  std::istringstream lines(ReadAll(file));
  std::string line;
  int total = 0;
  while (std::getline(lines, line)) {
    // The first character of a line is the verdict, with '1' meaning reported, and the escaped
    // input follows the first tab.
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string input = Unescape(std::string_view(line).substr(tab + 1));
    ++total;
    EXPECT_EQ(DetectXSS(input), line[0] == '1') << line;
  }
  EXPECT_EQ(total, 45);
}

std::string UrlDecode(std::string_view s) {
  std::string out;
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> ReadCorpus(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream lines(ReadAll(file));
  std::string line;
  while (std::getline(lines, line)) {
    // Trimming and the '#' test come before decoding, so an input can still end in an encoded
    // space (%20) or begin with an encoded '#' (%23).
    line = RightTrim(line);
    if (line.empty() || line[0] == '#') continue;
    out.push_back(UrlDecode(line));
  }
  return out;
}

struct CorpusCount {
  int inputs = 0;
  int hits = 0;
};

template <typename Detect>
CorpusCount CountHits(const fs::path& dir, std::string_view prefix, Detect detect) {
  CorpusCount c;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The prefix is anchored at the start of the name, so "xss-" doesn't pick up the "tbd-xss-"
    // files, which are counted separately.
    if (!name.starts_with(prefix)) continue;
    for (const std::string& input : ReadCorpus(entry.path())) {
      ++c.inputs;
      c.hits += detect(input) ? 1 : 0;
    }
  }
  return c;
}

TEST(LibinjectionVectors, SampleCorpora) {
  const fs::path dir = DataDir() / "samples";
  if (!fs::is_directory(dir)) GTEST_SKIP() << kNeedsVectors;
  // The lambda is needed because a plain function pointer would lose the default fingerprint
  // argument, and CountHits passes only the input.
  const auto sqli = [](const std::string& s) { return DetectSQLi(s); };
  const auto xss = [](const std::string& s) { return DetectXSS(s); };

  const CorpusCount attacks = CountHits(dir, "sqli-", sqli);
  const CorpusCount scripts = CountHits(dir, "xss-", xss);
  const CorpusCount benign = CountHits(dir, "false_positives", sqli);
  const CorpusCount tbd = CountHits(dir, "tbd-xss-", xss);
  std::cout << "sqli corpus: " << attacks.hits << "/" << attacks.inputs << " detected\n"
            << "xss corpus: " << scripts.hits << "/" << scripts.inputs << " detected\n"
            << "false positives: " << benign.hits << "/" << benign.inputs << " reported\n"
            << "undecided xss: " << tbd.hits << "/" << tbd.inputs << " reported\n";
  // Exact counts pin the present behaviour in both directions: one more detection fails the test
  // just as one fewer does, and so does a changed corpus. The benign samples are expected to give
  // 21 reports out of 423.
  EXPECT_EQ(attacks.inputs, 17160);
  EXPECT_EQ(attacks.hits, 17143);
  EXPECT_EQ(scripts.inputs, 1856);
  EXPECT_EQ(scripts.hits, 1849);
  EXPECT_EQ(benign.inputs, 423);
  EXPECT_EQ(benign.hits, 21);
  EXPECT_EQ(tbd.inputs, 1);
  EXPECT_EQ(tbd.hits, 0);
}

}  // namespace
}  // namespace tessark::libinjection
