// Required literals, the literal matcher and its cache: whatever the prefilter answers, an
// expression that matches a text is never ruled out for it.

#include "pkg/regex/prefilter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "pkg/base/text.h"
#include "pkg/regex/literals.h"
#include "pkg/regex/regex.h"
#include "tests/faults/alloc_faults.h"

namespace vigil::regex {
namespace {

TEST(Literals, Formulas) {
  // The expected string is what String() prints, so a case fixes the order of alternatives and the
  // escaping as well as the atoms. ALL stands without quotes, while an atom is quoted.
  struct Case {
    std::string_view pattern;
    std::string_view want;
  };
  // In the first case \s is one of five characters. One of them must directly follow "union",
  // which gives five alternatives, but more whitespace may come after it, so "select" is an atom
  // of its own joined with AND.
  const Case cases[] = {
      // The first of "+" repetitions stays in the run.
      {"(?i)union\\s+select",
       "((\"union\\x09\" OR \"union\\x0a\" OR \"union\\x0c\" OR \"union\\x0d\" OR "
       "\"union \") AND \"select\")"},
      {"(?i)foo|bar", "(\"bar\" OR \"foo\")"},
      {"(?:abc|abd)ef", "(\"abcef\" OR \"abdef\")"},
      {"[\\n\\r]", "(\"\\x0a\" OR \"\\x0d\")"},
      {"^$", "ALL"},
      {"(?:abc)?x", "ALL"},
      {"a.*b", "ALL"},
      {"x{2,}y", "\"xx\""},
      {"\\bselect\\b", "\"select\""},
      {"caf\\x{e9}", "\"caf\\x80\""},
      {"café", "\"caf\\x80\""},
      {"\\Qa.b\\E", "\"a.b\""},
      {"\\101BC", "\"abc\""},
      {"[^a]bc", "\"bc\""},
      {"(?P<n>ab)(?<m>cd)", "\"abcd\""},
      {"\\Zx", "ALL"},
      {"(unclosed", "ALL"},
      {"\\x00ab", "ALL"},
      // Characters whose case maps to ASCII letters require nothing, wherever they are written.
      {"(?i)\\x{212A}ill", "\"ill\""},
      {"(?i)\xc5\xbf"
       "elect",
       "\"elect\""},
      {"(?i)[\\x{17F}]ystem", "\"ystem\""},
      {"ab(?i:\\x{DF})cd", "(\"ab\" AND \"cd\")"},
      {"[\\x{100}-\\x{200}]xy", "\"xy\""},
      {"[\\x{100}-\\x{120}]xy", "\"\\x80xy\""},
      {"[\\x{131}-\\x{135}]xy", "\"xy\""},
      {"\\577xy", "\"xy\""},
      {"\\Qab\xef\xac\x81"
       "cd\\E",
       "\"ab\""},
  };
  for (const auto& c : cases) {
    // Names the pattern when the comparison below fails, since all cases share one EXPECT_EQ.
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(RequiredLiterals(c.pattern).String(), c.want);
  }
  // The result is lower-cased and sorted: "Foo" was given first and comes out after "bar".
  EXPECT_EQ(AnyOf({"Foo", "", "bar"}).String(), "(\"bar\" OR \"foo\")");
  EXPECT_EQ(AnyOf({"", ""}).String(), "ALL");
  // A phrase is matched on its raw bytes, but a prepared text holds one 0x80 where this phrase has
  // the two bytes c3 a9. An atom made of the raw phrase would never be found, so the list has to
  // widen to ALL.
  EXPECT_EQ(AnyOf({"caf\xc3\xa9"}).String(), "ALL");
}

TEST(PrepareScanText, CharactersOutsideAsciiAndPadding) {
  // The views returned below point into this buffer and each call rewrites it, so a result is
  // checked before the next call is made.
  std::string buffer;
  auto prepared = PrepareScanText("abc", buffer);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->substr(0, 3), "abc");
  // Asks for a lower bound and not the exact padding: three bytes of text and 64 line feeds give
  // 67 here, and 35 would still pass.
  EXPECT_GE(prepared->size(), 3u + 32);
  EXPECT_EQ(prepared->find_first_not_of('\n', 3), std::string_view::npos);

  // Eight bytes become seven: the valid pair c3 a9 turns into one 0x80, and the stray ff, which is
  // not valid UTF-8, into another.
  prepared = PrepareScanText("caf\xc3\xa9 \xff!", buffer);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->substr(0, 7), "caf\x80 \x80!");

  // KELVIN SIGN and LONG S fold to ASCII letters.
  EXPECT_FALSE(PrepareScanText("\xe2\x84\xaaitten", buffer));
  // The character comes last, after a run of ASCII, so copying the run must not carry the loop
  // past it.
  EXPECT_FALSE(PrepareScanText("cla\xc5\xbf", buffer));
}

// Every character outside ASCII that a case-insensitive ASCII letter matches is seen by both
// sides: a text holding it is not scanned, and a pattern holding it requires nothing for it.
TEST(Literals, EveryCharacterCaseMappedToAsciiIsKnown) {
  // The regex engine itself serves as the reference here: a character outside ASCII that matches
  // this expression is one whose case folds to an ASCII letter.
  const RegexPtr letter = Regex::MustCompile("^(?i)[a-z]$");
  std::string buffer;
  int seen = 0;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    // Surrogates are not characters and have no valid UTF-8 form.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string ch;
    base::AppendRune(ch, c);
    if (!letter->Match(ch)) continue;
    ++seen;
    SCOPED_TRACE(static_cast<uint32_t>(c));
    EXPECT_FALSE(PrepareScanText(ch, buffer));
    // The pattern is written without (?i), and the character must still contribute nothing: only
    // the "xy" after it is required.
    EXPECT_EQ(RequiredLiterals(ch + "xy").String(), "\"xy\"");
  }
  // Guards against a loop that checks nothing, and against a regex engine that folds more
  // characters than the two PrepareScanText compares with.
  EXPECT_EQ(seen, 2);  // KELVIN SIGN, LONG S
}

// The whole path of a formula: literal matcher, then the formula over what it found.
class Scanned {
 public:
  // A pattern's index in the list is its id, and so its bit in the result of Possible.
  explicit Scanned(const std::vector<std::string>& patterns) {
    std::vector<Formula> formulas;
    std::vector<unsigned> ids;
    for (size_t i = 0; i < patterns.size(); ++i) {
      formulas.push_back(RequiredLiterals(patterns[i]));
      ids.push_back(static_cast<unsigned>(i));
    }
    // Must come before the matcher is built: constructing the set is what fills atoms_, and the
    // matcher compiles the table as it stands at that moment.
    set_ = std::make_unique<FormulaSet>(formulas, ids, atoms_);
    matcher_ = BuildLiteralMatchers({atoms_.Atoms()}, {}).front();
  }

  std::vector<uint64_t> Possible(std::string_view text) {
    // Room for 4096 ids. The set only ever turns bits on, so the words have to start at zero.
    std::vector<uint64_t> bits(64);
    std::string buffer;
    std::vector<uint32_t> found;
    auto prepared = PrepareScanText(text, buffer);
    // A text that cannot be prepared, or a scan that could not run, leaves every id possible. The
    // order of the conditions keeps Find from being given an empty optional.
    if (!prepared || (matcher_ && !matcher_->Find(*prepared, found))) {
      set_->All(bits.data());
    } else {
      set_->Evaluate(found, bits.data());
    }
    return bits;
  }

 private:
  // The numbering both sides share: the matcher reports positions in this table, and the formula
  // set maps the same positions to its nodes.
  AtomTable atoms_;
  std::unique_ptr<FormulaSet> set_;
  std::shared_ptr<const LiteralMatcher> matcher_;
};

// Id 70, for example, is bit 6 of word 1.
bool Has(const std::vector<uint64_t>& bits, size_t id) { return (bits[id / 64] >> (id % 64)) & 1u; }

TEST(Prefilter, NeverRulesOutAMatch) {
  // Positions matter: the checks at the end of this test refer to patterns 0, 4 and 16 by index,
  // so new patterns belong at the end of the list.
  const std::vector<std::string> patterns = {
      "(?i)union\\s+select",
      "(?i)(?:select|insert|update)\\b.*from",
      "a+b+c",
      "(?i)foo|bar",
      "[\\n\\r]",
      "\\.\\./",
      "(?i)k[0-9]",
      "(?i)s[a-z]",
      "(?i)<script[^>]*>",
      "x(?:ab|cd)*y",
      "(?i)(?:on(?:load|error))\\s*=",
      "caf\\x{e9}",
      "(?i)\\x{c9}t\\x{c9}",
      "[^\\x00-\\x7f]z",
      "\\$\\{[^\\}]*\\$\\{",
      "(?:\\$|&dollar;?)(?:\\{|&l(?:brace|cub);?)(?:[^\\}]*(?:\\$|&dollar;?)(?:\\{|&l(?:brace|cub);"
      "?)|jndi)",
      "(?i)\\b(?:abs|asin|atan2?|basename)\\s*\\(",
      "['\";=\\x5c]",
      "\\x00x",
      "(?i)rO0ABQ|KztAAU|Cs7QAF",
      "ab{2,3}c",
      "\\Qa+b\\E",
      "^(?:GET|HEAD)$",
      "(?i)\\x{212A}ill",
      "(?i)\xc5\xbf"
      "elect",
      "(?i)[\\x{17F}]ystem",
      "ab(?i:[\\x{100}-\\x{200}])cd",
  };
  std::vector<RegexPtr> res;
  // The flags are added only here, not to what the prefilter analyses. They let a dot cross line
  // feeds and the anchors match at every line, so the formulas have to hold for this wider
  // matching too.
  for (const auto& p : patterns) res.push_back(Regex::MustCompile("(?sm)" + p));
  Scanned pf(patterns);

  // Checks one direction only. A bit set for a pattern that does not match is allowed, because the
  // prefilter answers with a superset.
  auto check = [&](const std::string& text) {
    const auto bits = pf.Possible(text);
    for (size_t i = 0; i < res.size(); ++i) {
      if (res[i]->Match(text)) {
        EXPECT_TRUE(Has(bits, i)) << "pattern " << patterns[i] << " text " << text;
      }
    }
  };
  // The entry that begins with a NUL byte is given its length, since a plain C string would end
  // there and leave the text empty.
  for (const std::string& t : std::vector<std::string>{
           "1 UNION  SELECT 2",
           "Select x FROM t",
           "aaabbbc",
           "BAR",
           "a\nb",
           "../x",
           "\xe2\x84\xaa"
           "9",
           "\xc5\xbf"
           "x",
           "<SCRIPT src=x>",
           "xababcdy",
           "OnError = 1",
           "caf\xc3\xa9",
           "\xc3\xa9t\xc3\x89",
           "\xff"
           "z",
           "$${env:somethingveryverylong:-${env:something:-$}{jndi:ldap://x}}}",
           "&dollar;{a$&lbrace;",
           "ATAN2 (1)",
           "it's",
           std::string("\0x", 2),
           "xx rO0ABQ yy",
           "abbc",
           "a+b",
           "GET",
           "kill",
           "SYSTEM",
           "abScd"}) {
    check(t);
  }
  // Random texts from the patterns' own pieces and some others, in mixed case, with bytes
  // outside ASCII (valid or not) and NUL bytes, short and long.
  const std::vector<std::string> pieces = {"union",
                                           "SELECT",
                                           "from",
                                           "insert",
                                           " ",
                                           "\t",
                                           "\n",
                                           "\r",
                                           "a",
                                           "b",
                                           "c",
                                           "ab",
                                           "cd",
                                           "x",
                                           "y",
                                           "foo",
                                           "BAR",
                                           "../",
                                           ".",
                                           "/",
                                           "k",
                                           "K",
                                           "9",
                                           "s",
                                           "<script",
                                           ">",
                                           "on",
                                           "load",
                                           "error",
                                           "=",
                                           "caf",
                                           "\xc3\xa9",
                                           "\xc3\x89",
                                           "t",
                                           "\xff",
                                           "z",
                                           "$",
                                           "{",
                                           "}",
                                           "${",
                                           "&dollar;",
                                           "&lbrace;",
                                           "&lcub",
                                           "jndi",
                                           "abs",
                                           "atan",
                                           "2",
                                           "(",
                                           "'",
                                           "\"",
                                           ";",
                                           "\\",
                                           std::string(1, '\0'),
                                           "rO0ABQ",
                                           "ro0abq",
                                           "\xe2\x84\xaa",
                                           "\xc5\xbf",
                                           "GET",
                                           "HEAD",
                                           "+",
                                           "ill",
                                           "elect",
                                           "ystem"};
  // A fixed seed, so that a failing text turns up again on the next run.
  std::mt19937 rng(7);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    // From 0 to 11 pieces, so the empty text is tried as well.
    const size_t count = rng() % 12;
    for (size_t i = 0; i < count; ++i) text += pieces[rng() % pieces.size()];
    // One text in 500 gets up to 2999 bytes in front and up to 99 behind, which moves the pieces
    // far into the buffer and to varying distances from its end.
    if (n % 500 == 0) text = std::string(rng() % 3000, 'q') + text + std::string(rng() % 100, 'w');
    check(text);
  }

  // Texts holding none of the atoms rule the expressions out.
  const auto bits = pf.Possible("hello world");
  // Without these checks a prefilter that called every id possible would pass the whole test.
  EXPECT_FALSE(Has(bits, 0));
  EXPECT_FALSE(Has(bits, 16));
  // Pattern 4 asks for a line feed or carriage return, and the padding is made of line feeds. It
  // is ruled out only because Find leaves the padding out when it looks for atoms of one byte.
  EXPECT_FALSE(Has(bits, 4));
}

// The library's wide-vector code can miss a literal in the last block of a buffer; the padding
// keeps the text out of it, wherever the text sits in memory.
TEST(LiteralMatcher, FindsAtomsAtEveryAlignmentAndLength) {
  AtomTable atoms;
  // One formula with id 0, an OR of three atoms, so finding any of them sets bit 0. This also
  // fills the table the next line compiles.
  FormulaSet set({RequiredLiterals("rO0ABQ|KztAAU|Cs7QAF")}, {0}, atoms);
  auto matcher = BuildLiteralMatchers({atoms.Atoms()}, {}).front();
  ASSERT_TRUE(matcher);
  // Ample room: the longest text is 195 bytes, which with 64 of padding and the largest offset of
  // 63 ends at 322.
  std::vector<char> memory(8192);
  std::string buffer;
  int missed = 0;
  // Lengths, positions and offsets advance by 7, 5 and 3. Odd steps do not fall into line with
  // block sizes that are powers of two, so the atom lands at many different places within a block.
  for (size_t len = 6; len < 200; len += 7) {
    for (size_t pos = 0; pos + 6 <= len; pos += 5) {
      std::string text(len, 'x');
      text.replace(pos, 6, "rO0ABQ");
      auto prepared = PrepareScanText(text, buffer);
      ASSERT_TRUE(prepared);
      for (size_t off = 0; off < 64; off += 3) {
        // Scans a copy, because the buffer's own address would give whatever alignment the
        // allocator chose.
        std::copy(prepared->begin(), prepared->end(), memory.begin() + static_cast<long>(off));
        std::vector<uint32_t> found;
        // The view includes the padding: Find takes its length off the end for one-byte atoms and
        // scans across it for longer ones.
        ASSERT_TRUE(matcher->Find(std::string_view(memory.data() + off, prepared->size()), found));
        uint64_t bits = 0;
        set.Evaluate(found, &bits);
        if (bits != 1) ++missed;
      }
    }
  }
  EXPECT_EQ(missed, 0);
}

class TempDir {
 public:
  TempDir() {
    std::string templ = std::filesystem::temp_directory_path().string() + "/prefilter_testXXXXXX";
    // mkdtemp fills in the X characters in place and returns a pointer into the local string, so
    // the name is copied into the member before that string goes away.
    path_ = mkdtemp(templ.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Lists everything in the directory, temporary files included, in no particular order. Callers
// cannot tell which atom list a given entry belongs to.
std::vector<std::filesystem::path> CacheFiles(const std::string& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// The scanner is C: an allocation failure in its match callback does not unwind through it. The
// scan stops, the failure is thrown after it, and the thread's scratch serves the next scan.
TEST(LiteralMatcher, AllocationFailureInTheCallbackIsThrownAfterTheScan) {
  auto matcher = BuildLiteralMatchers({{"needle", "thread"}}, {}).front();
  ASSERT_TRUE(matcher);
  std::string buffer;
  const auto prepared = PrepareScanText("a needle and a thread", buffer);
  ASSERT_TRUE(prepared);
  std::vector<uint32_t> found;
  // Scans once without faults, which also gives this thread its scratch space before allocations
  // start to fail.
  ASSERT_TRUE(matcher->Find(*prepared, found));
  // Full: the callback's first atom makes it grow.
  std::vector<uint32_t> full(1000, 7);
  {
    // The limit is 4000 bytes, the size of the full vector. Storing one more number needs at least
    // 4004, so the growth inside the callback is what fails.
    faults::FailLargeAllocationsOnThisThread fail(full.size() * sizeof(uint32_t));
    EXPECT_THROW(matcher->Find(*prepared, full), std::bad_alloc);
  }
  // Find appends, so numbers left from the first scan would spoil the comparison.
  found.clear();
  // If the stopped scan had left the scratch marked as in use, the library would refuse this scan
  // and Find would answer false.
  EXPECT_TRUE(matcher->Find(*prepared, found));
  EXPECT_EQ(found, (std::vector<uint32_t>{0, 1}));
}

TEST(LiteralMatcher, CacheIsReusedAndADamagedFileReplaced) {
  TempDir tmp;
  const std::string dir = tmp.Path() + "/cache/engine";
  // Each list needs an atom of two bytes or more. One-byte atoms go into a table and never reach
  // the cache, so a list of those alone would write no file.
  const std::vector<std::vector<std::string>> atoms = {{"union", "select", "ab"}, {"xyz"}};
  auto build = [&] {
    BuildStats stats;
    auto m = BuildLiteralMatchers(atoms, {dir, 2}, &stats);
    EXPECT_EQ(m.size(), 2u);
    // A matcher is expected in every case below: trouble with the cache costs a compile, not the
    // result.
    for (const auto& x : m) EXPECT_TRUE(x);
    return stats;
  };
  auto first = build();
  EXPECT_EQ(first.compiled, 2u);
  EXPECT_EQ(first.loaded, 0u);
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto files = CacheFiles(dir);
  // Exactly one file per list also shows that no temporary file was left behind by the writes.
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }

  auto second = build();
  EXPECT_EQ(second.compiled, 0u);
  EXPECT_EQ(second.loaded, 2u);

  // A damaged file is ignored, compiled again and written anew.
  {
    std::fstream f(files[0], std::ios::in | std::ios::out | std::ios::binary);
    // The magic, checksum and key take 8, 32 and 32 bytes, so offset 100 lies in the compiled
    // database. The checksum covers it, and the file is refused before the library reads it.
    f.seekp(100);
    f.put('\x5a');
  }
  // The stream was closed at the end of the block above, so the changed byte has reached the file
  // by now.
  auto third = build();
  EXPECT_EQ(third.compiled, 1u);
  EXPECT_EQ(third.loaded, 1u);
  ASSERT_FALSE(third.notes.empty());
  EXPECT_NE(third.notes.front().find("ignored: damaged"), std::string::npos) << third.notes.front();
  EXPECT_EQ(build().loaded, 2u);

  // A file that is not ours (a link here) is never read.
  std::filesystem::remove(files[1]);
  // The link leads to an intact database, so only the refusal to follow links (O_NOFOLLOW) keeps
  // it from being opened.
  std::filesystem::create_symlink(files[0], files[1]);
  auto fourth = build();
  EXPECT_EQ(fourth.compiled, 1u);
  // The new file was renamed over the link and not written through it. Otherwise the link's target
  // would now hold the other list's database, and one of the two would fail its key check.
  EXPECT_EQ(build().loaded, 2u);

  // A directory others may write into is not used at all.
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  auto open = build();
  EXPECT_EQ(open.compiled, 2u);
  EXPECT_EQ(open.loaded, 0u);
  ASSERT_FALSE(open.notes.empty());
  // The directory is checked before any compiling starts, so its note comes first.
  EXPECT_NE(open.notes.front().find("cache not used"), std::string::npos) << open.notes.front();
}

// The cache directory is private, its missing parents ordinary; something else in its place
// keeps the cache off with a note that says so.
TEST(LiteralMatcher, CacheDirectoryModesAndAFileInItsPlace) {
  TempDir tmp;
  // The umask belongs to the whole process. Setting it keeps the directory modes checked below
  // independent of the environment the test runs in, and it is put back once the directories
  // exist.
  const mode_t old_umask = ::umask(022);
  const std::string dir = tmp.Path() + "/var/cache";
  auto notes = [&](const std::string& d) {
    BuildStats stats;
    auto m = BuildLiteralMatchers({{"union", "select"}}, {d, 1}, &stats);
    // The matcher must be there even when the cache is refused.
    EXPECT_TRUE(m.size() == 1 && m.front());
    return stats.notes;
  };
  EXPECT_EQ(notes(dir), std::vector<std::string>{});
  ::umask(old_umask);
  struct stat st {};
  ASSERT_EQ(stat((tmp.Path() + "/var").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::ofstream(tmp.Path() + "/file") << "x";
  // MkdirAll's ENOTDIR is let through when the path itself exists, so the note carries the wording
  // of the directory check and not that of a failed mkdir.
  EXPECT_EQ(notes(tmp.Path() + "/file"),
            std::vector<std::string>{"compiled pattern cache not used: " + tmp.Path() +
                                     "/file is not a directory"});
}

}  // namespace
}  // namespace vigil::regex
