/*
 * Checks the operators the way rules reach them: each is built by name and argument from a
 * Registry, evaluated against a FakeState, and judged by its result and by the captures and
 * variables it leaves there. The Operators fixture shares one frozen registry between tests, while
 * search path and datasets belong to each test and must be filled before an operator is built.
 * OperatorFiles adds a temporary directory for lists and scripts. The rbl test sets up its own
 * registry, since it needs a fake DNS server and a short deadline.
 */
#include "tessark/internal/operators/operators.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "tessark/collection.h"
#include "tessark/internal/actions/actions.h"
#include "tessark/internal/operators/test_support.h"
#include "tessark/transaction_variables.h"

namespace tessark::operators {
namespace {

using namespace std::chrono_literals;
using testing::FakeDns;
using testing::FakeState;

class Operators : public ::testing::Test {
 protected:
  // Built once, on first use, and never deleted, so nothing depends on destruction order at exit.
  // The 300 ms limit replaces the default of ten seconds so that the hanging script in the
  // InspectFile test ends quickly.
  static Registry& Reg() {
    static Registry* r = [] {
      auto* reg = new Registry();
      Settings s;
      s.inspect_timeout = 300ms;
      Register(*reg, s);
      reg->Freeze();
      return reg;
    }();
    return *r;
  }

  // Builds an operator that is expected to exist. EXPECT records a failure without ending the
  // test, so the result can be nullptr and callers should check it before use.
  std::unique_ptr<Operator> Must(std::string_view name, std::string args) {
    OperatorOptions o;
    o.arguments = std::move(args);
    o.path = path_;
    // Only the address is passed, so the operator sees the datasets as they are at the moment it
    // is built.
    o.datasets = &datasets_;
    auto op = Reg().GetOperator(name, o);
    EXPECT_TRUE(op.has_value()) << name << ": " << (op ? "" : op.error().text());
    return op ? std::move(*op) : nullptr;
  }

  // Returns the build error, or an empty string when the build succeeded; comparing with a text
  // therefore also proves that it failed.
  std::string BuildError(std::string_view name, std::string args) {
    OperatorOptions o;
    o.arguments = std::move(args);
    o.path = path_;
    o.datasets = &datasets_;
    auto op = Reg().GetOperator(name, o);
    return op ? "" : op.error().text();
  }

  struct Case {
    std::string value;
    bool want;
  };
  // Evaluates all cases on one operator, which also shows that it keeps no result from one value
  // to the next. ASSERT_NE leaves only this helper, not the calling test.
  void Expect(std::string_view name, std::string args, const std::vector<Case>& cases) {
    auto op = Must(name, args);
    ASSERT_NE(op, nullptr);
    for (const auto& c : cases) {
      // A new state for each case, so captures and variables cannot leak into the next one.
      FakeState st;
      EXPECT_EQ(op->Evaluate(st, c.value), c.want) << name << " " << args << " on " << c.value;
    }
  }

  std::vector<std::string> path_;
  std::map<std::string, std::vector<std::string>, std::less<>> datasets_;
};

TEST_F(Operators, RegistryNamesAreExact) {
  // The argument "1" serves as number, phrase, pattern, address text, byte range and program path
  // alike. Operators that need an existing file, a dataset or a country are left out, because "1"
  // would not build them.
  for (const char* name : {"beginsWith",
                           "contains",
                           "detectSQLi",
                           "detectXSS",
                           "endsWith",
                           "eq",
                           "ge",
                           "geoLookup",
                           "gt",
                           "inspectFile",
                           "ipMatch",
                           "le",
                           "lt",
                           "noMatch",
                           "pm",
                           "rx",
                           "streq",
                           "unconditionalMatch",
                           "validateByteRange",
                           "validateUrlEncoding",
                           "validateUtf8Encoding",
                           "within",
                           "rbl"}) {
    EXPECT_NE(Must(name, "1"), nullptr) << name;
  }
  // Lookup is case-sensitive: "rx" exists, "Rx" does not.
  EXPECT_EQ(BuildError("Rx", "a"), "operator Rx not found");
  EXPECT_EQ(BuildError("PM", "a"), "operator PM not found");
}

TEST_F(Operators, TextAndNumbers) {
  Expect("beginsWith", "ab", {{"abc", true}, {"xab", false}, {"", false}});
  Expect("endsWith", "bc", {{"abc", true}, {"bcx", false}});
  Expect("contains", "b", {{"abc", true}, {"ac", false}});
  // The empty value lies within any argument, while beginsWith "ab" above refuses it.
  Expect("within", "abcdef", {{"cd", true}, {"", true}, {"cx", false}});
  Expect("streq", "abc", {{"abc", true}, {"ABC", false}});
  // "abc" and the empty value both count as 0.
  Expect("eq", "0", {{"0", true}, {"abc", true}, {"", true}, {"1", false}});
  Expect("gt", "5", {{"6", true}, {"5", false}, {"5.5", false}});
  Expect("ge", "5", {{"5", true}, {"-5", false}});
  Expect("lt", "-1", {{"-2", true}, {"0", false}});
  // 99999999999999999999 is above the int64 maximum of 9223372036854775807. It must stay greater
  // than 3 and not wrap to a small or negative number.
  Expect("le", "+3", {{"3", true}, {"99999999999999999999", false}});
  Expect("unconditionalMatch", "", {{"x", true}});
  Expect("geoLookup", "", {{"1.2.3.4", true}});
  Expect("noMatch", "", {{"x", false}});
}

TEST_F(Operators, MacroArgumentIsExpandedAtEachEvaluation) {
  // One operator is used throughout. Had the macro been expanded when it was built, changing
  // TX.prefix below would have no effect.
  auto op = Must("beginsWith", "%{TX.prefix}");
  ASSERT_NE(op, nullptr);
  FakeState st;
  st.Variables().TX().Set("prefix", {"ab"});
  EXPECT_TRUE(op->Evaluate(st, "abc"));
  st.Variables().TX().Set("prefix", {"x"});
  // The same value now fails because the prefix has become "x".
  EXPECT_FALSE(op->Evaluate(st, "abc"));
  EXPECT_TRUE(op->Evaluate(st, "xyz"));
}

TEST_F(Operators, PhraseMatch) {
  // The phrases are split at the blank, so either word matches alone, in any case and inside
  // longer text; "fo o" breaks up the phrase.
  Expect("pm", "Foo bar", {{"xFOOx", true}, {"BAR", true}, {"fo o", false}});
  // Two blanks make an empty phrase, which never matches.
  Expect("pm", "foo  bar", {{"zzz", false}, {"", false}, {"foo", true}});

  auto op = Must("pm", "a");
  // The true turns capturing on, which selects the path that collects hits.
  FakeState st(true);
  EXPECT_TRUE(op->Evaluate(st, "aAaAaAaAaAaA"));  // 12 hits
  ASSERT_EQ(st.captures.size(), 10u);
  EXPECT_EQ(st.captures[0], "a");
  // The second capture is "A" and not "a": captures are cut from the value, not taken from the
  // lowered phrase.
  EXPECT_EQ(st.captures[1], "A");
  EXPECT_EQ(st.captures.count(10), 0u);

  // The mixed-case entry shows that dataset phrases match without regard to case.
  datasets_["bad"] = {"evil", "Worse"};
  datasets_["empty"] = {};
  Expect("pmFromDataset", "bad", {{"so EVIL", true}, {"worse", true}, {"fine", false}});
  // An empty dataset gives the same error as an unknown one.
  EXPECT_EQ(BuildError("pmFromDataset", "empty"), "dataset \"empty\" not found");
  EXPECT_EQ(BuildError("pmFromDataset", "none"), "dataset \"none\" not found");
}

class OperatorFiles : public Operators {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel processes out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("operators_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "rules");
    std::filesystem::create_directories(dir_ / "other");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Returns the full path. The stream is a temporary, so the file is flushed and closed at the end
  // of its statement, before an operator reads or runs it.
  std::string Write(const std::string& rel, const std::string& text) {
    auto p = dir_ / rel;
    std::ofstream(p) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(OperatorFiles, PmFromFile) {
  // Covers comment lines, an empty line and blanks around a phrase. "union all" stays one phrase,
  // so "union" alone must not match.
  Write("other/phrases.txt", "# attack words\n\n  Select  \nunion all\n#nope\n");
  // The file is in the second directory only, so finding it proves that the search moves on from
  // the first.
  path_ = {(dir_ / "rules").string(), (dir_ / "other").string()};
  Expect("pmFromFile", "phrases.txt",
         {{"xSELECTx", true}, {"UNION ALL", true}, {"nope", false}, {"union", false}});

  std::vector<std::string> warnings;
  SetWarningSink([&](std::string_view m) { warnings.emplace_back(m); });
  // 70000 bytes exceed the limit of 65535. "first" stays in the list, while the long line and
  // "last" behind it are dropped.
  Write("rules/long.txt", "first\n" + std::string(70000, 'x') + "\nlast\n");
  Expect("pmFromFile", "long.txt", {{"first", true}, {"last", false}});
  // The sink is process-wide and holds a reference to the local vector, so it has to be removed
  // before the test ends.
  SetWarningSink(nullptr);
  // The file is read once, at build time, so two evaluations still give one warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("\"long.txt\" line 2"), std::string::npos) << warnings[0];

  EXPECT_NE(BuildError("pmFromFile", "missing.txt").find("no such file or directory"),
            std::string::npos);
  // Without directories a relative name fails, but an absolute one never needs them.
  path_.clear();
  EXPECT_EQ(BuildError("pmFromFile", "phrases.txt"), "empty dirs");
  Expect("pmFromFile", (dir_ / "other/phrases.txt").string(), {{"select", true}});
}

TEST_F(OperatorFiles, LoadFromFileStopsAtOtherErrors) {
  // A directory in the way is not "does not exist": the search stops there.
  std::filesystem::create_directories(dir_ / "rules/list.txt");
  Write("other/list.txt", "x");
  auto res = LoadFromFile("list.txt", {(dir_ / "rules").string(), (dir_ / "other").string()},
                          *HostFileSystem());
  // Had the search gone on, it would have found "x" in the other directory.
  EXPECT_FALSE(res.has_value());
  // A directory that is missing altogether counts as "does not exist", so the next one is tried.
  res = LoadFromFile("list.txt", {(dir_ / "missing").string(), (dir_ / "other").string()},
                     *HostFileSystem());
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(*res, "x");
}

TEST_F(OperatorFiles, IpMatchFamily) {
  // The same cases run against all three sources, which must agree. The value "bogus" must not
  // match although the argument below contains that word.
  const std::vector<Case> cases = {{"10.1.2.3", true},     {"192.168.1.5", true}, {"::1", true},
                                   {"192.168.1.6", false}, {"bogus", false},      {"", false}};
  Expect("ipMatch", "10.0.0.0/8, 192.168.1.5, ::1, bogus", cases);
  Write("rules/ips.txt", "# blocked\n10.0.0.0/8\n\n192.168.1.5\n::1\nbogus words\n");
  path_ = {(dir_ / "rules").string()};
  Expect("ipMatchFromFile", "ips.txt", cases);
  datasets_["ips"] = {"10.0.0.0/8", "192.168.1.5", "::1"};
  Expect("ipMatchFromDataset", "ips", cases);
  // A list without one usable address still builds and matches nothing, not even its own text.
  Expect("ipMatch", "bogus, 300.1.1.1", {{"300.1.1.1", false}});
  EXPECT_EQ(BuildError("ipMatchFromDataset", "nope"), "dataset \"nope\" not found");
}

TEST_F(Operators, Rx) {
  Expect("rx", "^b", {{"a\nb", true}, {"ab", false}});
  // The \xff escape sends the pattern to the byte engine, without the multi-line prefix.
  Expect("rx", "^b|\\xff", {{"a\nb", false}, {"b", true}, {"x\xffy", true}});
  // Invalid UTF-8 in the value counts as U+FFFD for text patterns.
  Expect("rx", "a.b",
         {{"a\xffz", false},
          {"a\xff"
           "b",
           true}});

  // Twelve groups, but only fields 0 to 8 are filled: the whole match and "a" to "h".
  auto op = Must("rx", "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)");
  FakeState st(true);
  EXPECT_TRUE(op->Evaluate(st, "abcdefghijkl"));
  ASSERT_EQ(st.captures.size(), 9u);
  EXPECT_EQ(st.captures[0], "abcdefghijkl");
  EXPECT_EQ(st.captures[8], "h");

  // The skipped group still takes field 1, so "z" stays in field 2.
  op = Must("rx", "x(y)?(z)");
  FakeState st2(true);
  EXPECT_TRUE(op->Evaluate(st2, "xz"));
  EXPECT_EQ(st2.captures[1], "");
  EXPECT_EQ(st2.captures[2], "z");

  EXPECT_FALSE(BuildError("rx", "(").empty());
}

TEST_F(Operators, RestPath) {
  auto op = Must("restpath", "/api/{id}/x");
  ASSERT_NE(op, nullptr);
  FakeState st;
  EXPECT_TRUE(op->Evaluate(st, "/api/42/x"));
  const std::string* id = st.Variables().ArgsPath().First("id");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(*id, "42");
  // A query string after the path does not prevent the match. The new id replaces 42 and is not
  // added beside it.
  EXPECT_TRUE(op->Evaluate(st, "/api/7/x?q=1"));
  EXPECT_EQ(st.Variables().ArgsPath().Get("id"), std::vector<std::string>{"7"});
  FakeState st2;
  // A parameter does not reach across a slash, so "4/2" cannot be the id, and the failed match
  // leaves ArgsPath empty.
  EXPECT_FALSE(op->Evaluate(st2, "/api/4/2/x"));
  EXPECT_EQ(st2.Variables().ArgsPath().First("id"), nullptr);
  // A name with a blank in it is refused when the operator is built.
  EXPECT_FALSE(BuildError("restpath", "/api/{a b}").empty());
}

TEST_F(Operators, Detectors) {
  auto sqli = Must("detectSQLi", "");
  FakeState st(true);
  EXPECT_TRUE(sqli->Evaluate(st, "1' OR '1'='1"));
  // Only asks for some fingerprint, so the test does not depend on its exact text.
  EXPECT_FALSE(st.captures[0].empty());
  FakeState st2(true);
  EXPECT_FALSE(sqli->Evaluate(st2, "hello world"));
  EXPECT_TRUE(st2.captures.empty());
  Expect("detectXSS", "", {{"<script>alert(1)</script>", true}, {"plain text", false}});
}

TEST_F(Operators, Validators) {
  // The tab is byte 9, outside 32-126. The empty value holds no byte that could be wrong.
  Expect("validateByteRange", "32-126", {{"a\tb", true}, {"plain ASCII", false}, {"", false}});
  Expect("validateByteRange", "10, 13, 32-126", {{"a\tb", true}, {"a\nb", false}});
  // An empty argument turns the operator into one that matches everything, the empty value
  // included.
  Expect("validateByteRange", "", {{"anything", true}, {"", true}});
  EXPECT_EQ(BuildError("validateByteRange", "0-256"), "invalid byte 256");
  EXPECT_EQ(BuildError("validateByteRange", "x"),
            "strconv.ParseInt: parsing \"x\": invalid syntax");

  Expect(
      "validateUrlEncoding", "",
      {{"50%", true}, {"%zz", true}, {"%4", true}, {"%41", false}, {"plain", false}, {"", false}});
  Expect("validateUtf8Encoding", "",
         {{"caf\xc3\xa9", false},
          {"\xc3", true},
          {"\xc0\xaf", true},
          {"\xed\xa0\x80", true},
          {"\xf4\x90\x80\x80", true},
          {"", false}});

  // Every value here fits the nine-digit pattern, so the differing results come from the number
  // check alone.
  Expect("validateNid", "us [0-9]{9}",
         {{"078051120", true},
          {"123456789", false},
          {"666123456", false},
          {"000123456", false},
          {"111111111", false}});
  // Digits are weighted from the right by 2 to 7, over and over. 12.345.678 gives
  // 16+21+24+25+24+21+4+3 = 138, which is 6 modulo 11, and 11-6 = 5 is the check digit. 10.000.013
  // gives 6+3+3 = 12, which leaves 1, and 11-1 = 10 is written K.
  Expect("validateNid", "cl [0-9.]+-[0-9kK]",
         {{"RUT 12.345.678-5", true}, {"RUT 12.345.678-4", false}, {"10.000.013-K", true}});
  auto op = Must("validateNid", "us [0-9]{9}");
  FakeState st(true);
  EXPECT_TRUE(op->Evaluate(st, "123456789 078051120"));
  // The failed first candidate uses up field 0 without filling it. count is used because indexing
  // a map would create the entry.
  EXPECT_EQ(st.captures.count(0), 0u);
  EXPECT_EQ(st.captures[1], "078051120");
  EXPECT_EQ(BuildError("validateNid", "de [0-9]+"), "invalid @validateNid argument");
  EXPECT_EQ(BuildError("validateNid", "us"), "invalid @validateNid argument");
  EXPECT_FALSE(BuildError("validateNid", "us (").empty());
}

TEST_F(OperatorFiles, InspectFile) {
  // Writes a shell script and makes it executable; without the mode bits it could not be started.
  auto script = [&](const std::string& name, const std::string& body) {
    std::string p = Write(name, "#!/bin/sh\n" + body + "\n");
    chmod(p.c_str(), 0755);
    return p;
  };
  // "true" prints nothing and "echo 0; exit 1" prints a verdict but fails, so neither matches. The
  // sleeper runs past the 300 ms limit, and exec lets sleep take over the shell's own process. The
  // last script prints its first argument: "/tmp/upload" does not begin with '1', so a match shows
  // that the value was passed.
  struct {
    std::string body;
    bool want;
  } cases[] = {
      {"echo 1 clean", false},   {"echo 0 infected", true}, {"true", false},
      {"echo 0; exit 1", false}, {"exec sleep 5", false},   {"echo \"$1\"", true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto op = Must("inspectFile", script("s" + std::to_string(i), cases[i].body));
    FakeState st;
    EXPECT_EQ(op->Evaluate(st, "/tmp/upload"), cases[i].want) << cases[i].body;
  }
  // A missing program still builds and only fails to match when evaluated.
  auto missing = Must("inspectFile", (dir_ / "missing").string());
  FakeState st;
  EXPECT_FALSE(missing->Evaluate(st, "x"));

  // What setenv set reaches the program, for every later transaction.
  auto env = Must("inspectFile", script("env", "test \"$SCAN_MODE\" = deep && echo 0 || echo 1"));
  FakeState with_env;
  EXPECT_FALSE(env->Evaluate(with_env, "x"));
  // Changes what every later child process sees, and nothing here undoes it. The operator built
  // before the call picks it up because the environment is read at each evaluation.
  actions::SetEnv("SCAN_MODE", "deep");
  EXPECT_TRUE(env->Evaluate(with_env, "x"));
}

TEST(RblOperator, ListedNotListedAndLate) {
  // The server's 300 ms lie well past the 100 ms deadline set below, which leaves a clear margin
  // for the late case.
  FakeDns dns(300ms);
  Registry reg;
  Settings s;
  // A real c-ares resolver pointed at the fake server, so the actual lookup is tested and not a
  // stub.
  s.resolver = NewCaresResolver(dns.Server());
  s.rbl_timeout = 100ms;
  Register(reg, s);
  OperatorOptions o;
  o.arguments = "bl.example";
  auto op = reg.GetOperator("rbl", o);
  ASSERT_TRUE(op.has_value());

  FakeState st(true);
  EXPECT_TRUE((*op)->Evaluate(st, "listed"));
  // The text of the listing goes to both httpbl_msg and field 0.
  EXPECT_EQ(st.Variables().TX().Get("httpbl_msg"), std::vector<std::string>{"spam source"});
  EXPECT_EQ(st.captures[0], "spam source");

  FakeState clean(true);
  EXPECT_FALSE((*op)->Evaluate(clean, "clean"));
  // An answer that comes after the deadline is no match and touches nothing.
  FakeState late(true);
  EXPECT_FALSE((*op)->Evaluate(late, "slow"));
  EXPECT_EQ(late.Variables().TX().First("httpbl_msg"), nullptr);
  EXPECT_TRUE(late.captures.empty());
}

}  // namespace
}  // namespace tessark::operators
