/*
 * Checks the transformations by looking them up by name and comparing both the resulting text and
 * the changed flag, mostly through tables of cases that RunTable works through. Separate tests
 * cover the hexDecode errors, the name table, results that must be views of the input, and
 * registration into the engine's Registry. Text and flag are expected separately because they can
 * disagree: some rows rewrite the value and expect false, others keep it as it was and expect
 * true.
 */
#include "tessark/internal/transformations/transformations.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tessark/registry.h"

namespace tessark::transformations {
namespace {

using namespace std::string_literals;

struct Case {
  std::string name;
  std::string in;
  std::string out;
  // Written by hand in each row, not computed from in and out: "100%" through urlDecode keeps its
  // text and still expects true.
  bool changed;
};

// The ASSERT lines return from this helper only, so an unknown name or a failed call skips the
// remaining rows of the table. A wrong text or flag is just recorded and the next row still runs.
// The trace names the transformation and its input, since the reported line is the same for every
// row.
void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " of \"" + c.in + "\"");
    auto fn = GetTransformation(c.name);
    ASSERT_TRUE(fn.has_value());
    // The result's text may be a view into this buffer or into c.in, so both must outlive res. A
    // new buffer for each row also keeps earlier output from leaking into a later one.
    std::string buf;
    auto res = (*fn)(c.in, buf);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_EQ(std::string(res->text), c.out);
    EXPECT_EQ(res->changed, c.changed);
  }
}

// The base64 rows differ in what they skip. For base64Decode a line break is passed over but a
// space ends the input: "QU JD" leaves "QU", whose 12 bits hold one whole byte, "A".
// base64DecodeExt skips the space and gets "ABC". In cssDecode a long hex escape keeps its low
// byte, so \1ff41 gives 0x41, "A", while \ff41 is the full-width letter U+FF41 and gives its ASCII
// form "a".
TEST(Transformations, Decoders) {
  // Octal escapes above \377 do not fit a byte, and two decoders treat them differently:
  // escapeSeqDecode turns \777, which is 511, into 0xff, while jsDecode takes only \47, the
  // apostrophe, and leaves the 7 as text. The entity "&#0" is three bytes long, as is U+FFFD in
  // UTF-8, but "&#0;" has four, hence their different flags. The literal ending in \xa0 is split
  // before "D" because C++ would otherwise read the D as a further hex digit of the escape.
  RunTable({
      {"base64Decode", "QUJD", "ABC", true},
      {"base64Decode", "QUJD===", "ABC", true},
      {"base64Decode", "QU JD", "A", true},
      {"base64Decode", "QU\r\nJD", "ABC", true},
      {"base64Decode", "", "", true},
      {"base64Decode", "QUI\xffQ", "AB", true},
      {"base64DecodeExt", "QU JD", "ABC", true},
      {"base64DecodeExt",
       "Q.U\tJ\xa0"
       "D",
       "ABC", true},
      {"base64DecodeExt", "Q", "", true},
      {"cssDecode", "\\41", "A", true},
      {"cssDecode", "\\000041", "A", true},
      {"cssDecode", "\\ff41", "a", true},
      {"cssDecode", "\\0ff41", "a", true},
      {"cssDecode", "\\00ff41", "a", true},
      {"cssDecode", "\\1ff41", "A", true},
      {"cssDecode", "\\\nx", "x", true},
      {"cssDecode", "\\41 B", "AB", true},
      {"cssDecode", "\\q", "q", true},
      {"cssDecode", "a\\", "a", true},
      {"cssDecode", "\\7", "\x07", true},
      {"cssDecode", "plain", "plain", false},
      {"escapeSeqDecode", "\\x41\\101\\n", "AA\n", true},
      {"escapeSeqDecode", "\\q", "q", false},
      {"escapeSeqDecode", "\\777", "\xff", true},
      {"escapeSeqDecode", "\\xZZ", "xZZ", false},
      {"escapeSeqDecode", "\\8", "8", false},
      {"escapeSeqDecode", "a\\", "a\\", false},
      {"escapeSeqDecode", "\\\"\\?", "\"?", true},
      {"escapeSeqDecode", "none", "none", false},
      {"hexDecode", "414243", "ABC", true},
      {"hexDecode", "", "", true},
      {"htmlEntityDecode", "no refs", "no refs", false},
      {"htmlEntityDecode", "&lt;b&gt;", "<b>", true},
      {"htmlEntityDecode", "&amp", "&", true},
      {"htmlEntityDecode", "&ampx", "&x", true},
      {"htmlEntityDecode", "&notit;", "\xc2\xacit;", true},
      {"htmlEntityDecode", "&bogus;", "&bogus;", false},
      {"htmlEntityDecode", "&#65;&#x42&#X43;", "ABC", true},
      {"htmlEntityDecode", "&#128;", "\xe2\x82\xac", true},
      {"htmlEntityDecode", "&#0;", "\xef\xbf\xbd", true},
      {"htmlEntityDecode", "&#xD800;", "\xef\xbf\xbd", true},
      {"htmlEntityDecode", "&#99999999999999999999;", "\xef\xbf\xbd", true},
      {"htmlEntityDecode", "&#;&#x;&", "&#;&#x;&", false},
      {"htmlEntityDecode", "&NotEqualTilde;", "\xe2\x89\x82\xcc\xb8", true},
      // Same length in and out: decoded, but reported as unchanged.
      {"htmlEntityDecode", "&#0", "\xef\xbf\xbd", false},
      {"htmlEntityDecode", "&#x263a", "\xe2\x98\xba", true},
      {"htmlEntityDecode", "&#97;", "a", true},
      {"htmlEntityDecode", "&lt", "<", true},
      {"htmlEntityDecode", "&#x20ac", "\xe2\x82\xac", true},
      {"htmlEntityDecode", "&#8364", "\xe2\x82\xac", true},
      {"jsDecode", "\\u0041", "A", true},
      {"jsDecode", "\\uff41", "a", true},
      {"jsDecode", "\\x41", "A", true},
      {"jsDecode", "\\101", "A", true},
      {"jsDecode", "\\377", "\xff", true},
      {"jsDecode", "\\477", "'7", true},
      {"jsDecode", "\\8", "8", true},
      {"jsDecode", "\\u12", "u12", true},
      {"jsDecode", "a\\", "a\\", false},
      {"jsDecode", "\\n\\t", "\n\t", true},
      {"urlDecode", "a%2Bb+c", "a+b c", true},
      {"urlDecode", "100%", "100%", true},
      {"urlDecode", "%zz", "%zz", true},
      {"urlDecode", "%%41", "%A", true},
      {"urlDecode", "plain", "plain", false},
      {"urlDecodeUni", "%u0041%uFF41", "Aa", true},
      {"urlDecodeUni", "%u12", "%u12", true},
      {"urlDecodeUni", "%U0041%41+", "AA ", true},
      {"utf8toUnicode", "\xc3\xa9", "%u00e9", true},
      {"utf8toUnicode", "\xff", "%ufffd", true},
      {"utf8toUnicode", "a\xf0\x9f\x98\x80", "a%u1f600", true},
      {"utf8toUnicode", "ascii", "ascii", false},
  });
}

// The whitespace rows fix the unit each function works on. compressWhitespace goes by bytes: in
// "\xc3\xa0" it replaces 0xa0 alone, and swapping one byte for one space does not set the flag.
// removeWhitespace goes by characters: it drops U+3000 whole and turns the invalid byte 0xff into
// U+FFFD, also without the flag.
TEST(Transformations, Normalisers) {
  RunTable({
      {"compressWhitespace", "a\tb", "a b", false},
      {"compressWhitespace", "a  b", "a b", true},
      {"compressWhitespace", "\xc3\xa0", "\xc3 ", false},
      {"compressWhitespace", "ab", "ab", false},
      {"removeWhitespace",
       "a b\t\xe3\x80\x80"
       "c",
       "abc", true},
      {"removeWhitespace", "a\xffz", "a\xef\xbf\xbdz", false},
      {"removeNulls", "a\0b"s, "ab", true},
      {"removeNulls", "ab", "ab", false},
      {"replaceNulls", "a\0b"s, "a b", true},
      {"lowercase", "ABC", "abc", true},
      {"lowercase", "abc", "abc", false},
      {"lowercase", "\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9", true},
      {"lowercase", "\xc3\xa9\xff", "\xc3\xa9\xef\xbf\xbd", true},
      {"uppercase", "ab\xc3\xa9", "AB\xc3\x89", true},
      {"uppercase", "AB", "AB", false},
      {"trim", " \t a b \r\n", "a b", true},
      {"trim", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", false},
      {"trimLeft", "  a ", "a ", true},
      {"trimRight", "  a ", "  a", true},
      {"trimRight", "a", "a", false},
      {"none", "X", "X", false},
      {"cmdLine", "w\"h\"o^am\\i", "whoami", true},
      {"cmdLine", "ls , -la", "ls -la", true},
      {"cmdLine", "cat (x", "cat(x", true},
      {"cmdLine", "cat ( x", "cat( x", true},
      {"cmdLine", "a  /b", "a/b", true},
      {"cmdLine", "C^M^D", "cmd", true},
      {"cmdLine", "a \" b", "a b", true},
      {"cmdLine", "plain", "plain", false},
      {"removeComments", "SELECT/*x*/1", "SELECT1", false},
      {"removeComments", "a -- b", "a ", true},
      {"removeComments", "a # b", "a ", true},
      {"removeComments", "a/*b", "a ", true},
      {"removeComments", "a/*b*/", "a\0"s, false},
      {"removeComments", "/*a*/#b", "#b", false},
      {"removeComments", "x<!--y-->z", "xz", false},
      {"removeComments", "a-b", "a-b", false},
      {"removeCommentsChar", "a/*b*/c", "abc", true},
      {"removeCommentsChar", "<!--x-->", "x", true},
      {"removeCommentsChar", "a--b#c", "abc", true},
      {"removeCommentsChar", "a-b", "a-b", false},
      {"replaceComments", "a/*b*/c", "a c", true},
      {"replaceComments", "a/*b", "a ", true},
      {"replaceComments", "a*/b", "a*/b", false},
      {"replaceComments", "/*1*/x/*2*/", " x ", true},
      {"normalizePath", "/a/./b/../c", "/a/c", true},
      {"normalizePath", "./", "", true},
      {"normalizePath", "/", "//", true},
      {"normalizePath", "/a/b/", "/a/b/", true},
      {"normalizePath", "/a/b", "/a/b", false},
      {"normalizePath", "a//b", "a/b", true},
      {"normalizePath", "../../a", "../../a", false},
      {"normalizePath", "/../a", "/a", true},
      {"normalizePath", "", "", false},
      {"normalisePath", "/x/../y", "/y", true},
      {"normalizePathWin", "C:\\x\\..\\y", "C:/y", true},
      {"normalizePathWin", "a\\b", "a/b", false},
      {"normalisePathWin", "", "", false},
  });
}

// The digests are raw bytes, 16 for md5 and 20 for sha1, not hex text. The s suffix matters here
// too, because the md5 of the empty input contains a zero byte. Empty input has no common rule for
// the flag: base64Encode expects true, urlEncode false.
TEST(Transformations, Encoders) {
  RunTable({
      {"base64Encode", "ABC", "QUJD", true},
      {"base64Encode", "AB", "QUI=", true},
      {"base64Encode", "A", "QQ==", true},
      {"base64Encode", "", "", true},
      {"hexEncode", "AB", "4142", true},
      {"hexEncode", "\xff", "ff", true},
      {"urlEncode", "a b&c", "a+b%26c", true},
      {"urlEncode", "Az09*", "Az09*", false},
      {"urlEncode", "", "", false},
      {"urlEncode", "\xc3\xa9", "%c3%a9", true},
      {"length", "", "0", true},
      {"length", "abcd", "4", true},
      {"md5", "", "\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8\x42\x7e"s, true},
      {"md5", "abc", "\x90\x01\x50\x98\x3c\xd2\x4f\xb0\xd6\x96\x3f\x7d\x28\xe1\x7f\x72"s, true},
      {"sha1", "abc",
       "\xa9\x99\x3e\x36\x47\x06\x81\x6a\xba\x3e\x25\x71\x78\x50\xc2\x6c\x9c\xd0\xd8\x9d"s, true},
      {"sha1", "",
       "\xda\x39\xa3\xee\x5e\x6b\x4b\x0d\x32\x55\xbf\xef\x95\x60\x18\x90\xaf\xd8\x07\x09"s, true},
  });
}

TEST(Transformations, HexDecodeErrors) {
  auto fn = GetTransformation("hexDecode");
  ASSERT_TRUE(fn.has_value());
  std::string buf;
  // A bad byte takes precedence over an odd length: "z" and "4\n" are both odd but report the
  // byte, while "414" has only valid digits and reports the length. In "41zz" the first bad byte
  // is named.
  struct {
    std::string in, err;
  } cases[] = {
      {"414", "encoding/hex: odd length hex string"},
      {"41zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"4", "encoding/hex: odd length hex string"},
      {"z", "encoding/hex: invalid byte: U+007A 'z'"},
      {"4\n", "encoding/hex: invalid byte: U+000A"},
  };
  for (const auto& c : cases) {
    auto res = (*fn)(c.in, buf);
    ASSERT_FALSE(res.has_value()) << c.in;
    EXPECT_EQ(res.error().text(), c.err);
  }
}

TEST(Transformations, Registry) {
  std::set<std::string> names;
  std::set<Transformation> fns;
  for (const Entry& e : All()) {
    names.insert(std::string(e.name));
    fns.insert(e.fn);
  }
  // Two functions have a second spelling, so 34 names lead to 32 functions. A new transformation
  // raises both counts, an alias only the first.
  EXPECT_EQ(names.size(), 34u);
  EXPECT_EQ(fns.size(), 32u);
  EXPECT_EQ(*GetTransformation("URLDECODE"), *GetTransformation("urlDecode"));
  EXPECT_EQ(*GetTransformation("normalisePath"), *GetTransformation("normalizePath"));
  // A known name with one letter added must fail, so a matching prefix is not enough.
  auto bad = GetTransformation("urldecodeX");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid transformation name \"urldecodeX\"");
}

TEST(Transformations, NothingToDoReturnsTheInputItself) {
  // The fast path hands back a view of the input: no copy into the buffer.
  const std::string value = "a perfectly ordinary value 123";
  // The value has to give none of these functions any work: it has no capitals, escapes, "%", "+",
  // "&", slashes, NULs or outer spaces. Change it with that in mind.
  for (const char* name : {"urlDecode", "urlDecodeUni", "htmlEntityDecode", "jsDecode", "cssDecode",
                           "escapeSeqDecode", "utf8toUnicode", "lowercase", "removeNulls",
                           "replaceComments", "trim", "none", "normalizePath"}) {
    SCOPED_TRACE(name);
    std::string buf;
    auto res = (*GetTransformation(name))(value, buf);
    // Compares addresses, because a copy in buf would hold equal text and pass a comparison of
    // contents.
    EXPECT_EQ(res->text.data(), value.data());
    EXPECT_FALSE(res->changed);
  }
}

// Goes through Registry instead of the table, to show that Register enters the functions and that
// lookup there ignores case as well.
TEST(Transformations, EngineRegistry) {
  Registry registry;
  Register(registry);
  auto fn = registry.GetTransformation("URLDECODEUNI");
  ASSERT_TRUE(fn.has_value());
  std::string buf;
  auto plain = (*fn)("plain", buf);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->changed);
  // The buffer is used again by each call, so a result's text must be checked before the next call
  // can overwrite it.
  auto decoded = (*fn)("a%41", buf);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->changed);
  EXPECT_EQ(decoded->text, "aA");
  // Rewritten but not flagged: the text still reaches the engine.
  auto esc = registry.GetTransformation("escapeSeqDecode");
  auto unescaped = (*esc)("\\q", buf);
  ASSERT_TRUE(unescaped.has_value());
  EXPECT_FALSE(unescaped->changed);
  EXPECT_EQ(unescaped->text, "q");
  auto hex = registry.GetTransformation("hexDecode");
  EXPECT_FALSE((*hex)("zz", buf).has_value());
  EXPECT_FALSE(registry.GetTransformation("nope").has_value());
}

}  // namespace
}  // namespace tessark::transformations
