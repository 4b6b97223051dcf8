#include "tessark/internal/libinjection/xss.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tessark::libinjection {
namespace {

using namespace std::string_literals;

TEST(DetectXSS, Decisions) {
  struct Case {
    std::string in;
    bool want;
  };
  const Case cases[] = {
      {"<script>alert(1)</script>", true},  // dangerous tag
      {"<SvgFoo>", true},                   // svg/xsl prefix
      {"<scr\0ipt>"s, true},                // NUL removed from tag names
      {"<b>bold</b>", false},
      {"<a onclick>", false},      // a name without a value token
      {"<a onclick=>", true},      // the empty value counts
      {"<a onclickfoo=x>", true},  // event names match as prefixes
      {"<a onfoo=x>", false},
      {"<a href=\"javascript:alert(1)\">", true},
      {"<a href=\"ja&#x09;vascript:x\">", true},  // entity TAB dropped inside a scheme
      {"<a href=\"&#330;avascript:x\">", false},  // above 0xFF never matches a letter
      {"<a href=\"http://example.com/\">", false},
      {"<a xlink:href=x>", true},
      {"<a style=color:red>", true},
      {"<a attributename=onclick>", true},  // the value is itself an attribute name
      {"<!DOCTYPE html>", true},
      {"<!--[if IE]>x<![endif]-->", true},
      {"<!-- plain comment -->", false},
      {"<? xml ?>", false},
      {"<?xml version=1?>", true},
      {"x onerror=alert(1)>", true},  // inside a tag
      {"' onerror=alert(1)>", true},  // inside a quoted value
      {"` onerror=alert(1)>", true},  // inside a back-quoted value
      {"1 < 2 and 3 > 2", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DetectXSS(c.in), c.want);
  }
}

TEST(HtmlTokenizer, Tokens) {
  HtmlTokenizer tok("<a href='x' b>t</a>", HtmlContext::kData);
  std::string got;
  while (tok.Next()) {
    got += std::string(HtmlTokenTypeName(tok.type())) + ":" + std::string(tok.token()) + " ";
  }
  EXPECT_EQ(got,
            "TAG_NAME_OPEN:a ATTR_NAME:href ATTR_VALUE:x ATTR_NAME:b TAG_NAME_CLOSE:> "
            "DATA_TEXT:t TAG_CLOSE:a ");
}

// Every byte value after each interesting prefix, in every context, without reading past the end.
TEST(DetectXSS, AllBytesAtTheEdges) {
  // One byte after each unfinished construct. None of them completes a dangerous tag, attribute
  // or scheme; the only report is a back-quote inside a comment-like token (a bogus comment
  // after "<!" or "</", a comment after "<!--", a "<%" block).
  const std::set<std::string> comment_openers = {"<!", "<!-", "<!--", "<%", "</"};
  for (int c = 0; c < 256; ++c) {
    for (const std::string& prefix : {""s, "<"s, "</"s, "<!"s, "<!-"s, "<!--"s, "<%"s, "<a "s,
                                      "<a b="s, "<a href=&#"s, "<a href=&#x"s}) {
      const std::string in = prefix + static_cast<char>(c);
      SCOPED_TRACE(testing::PrintToString(in));
      EXPECT_EQ(DetectXSS(in), c == '`' && comment_openers.contains(prefix));
    }
  }
}

}  // namespace
}  // namespace tessark::libinjection
