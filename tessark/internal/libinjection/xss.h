#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Cross-site-scripting detection by tokenizing the value as HTML in five starting contexts and
// looking for dangerous tags, attributes, URL schemes and comments. The behaviour follows
// libinjection 4.0.3.
namespace tessark::libinjection {

// Reports whether `input` looks like an XSS payload. Allocation-free.
bool DetectXSS(std::string_view input);

// The pieces below are exposed for tests and diagnostics.

enum class HtmlTokenType : uint8_t {
  kDataText,
  kTagNameOpen,
  kTagNameClose,
  kTagNameSelfClose,
  kTagData,  // never produced; kept so that names line up with the upstream list
  kTagClose,
  kAttrName,
  kAttrValue,
  kTagComment,
  kDoctype,
};

// Upper-case name of a token type ("DATA_TEXT", "TAG_NAME_OPEN", ...).
std::string_view HtmlTokenTypeName(HtmlTokenType type);

// Where the input is assumed to start.
enum class HtmlContext : uint8_t {
  kData,            // in HTML text
  kBeforeAttrName,  // inside a tag, after its name
  kSingleQuoted,    // inside a '...' attribute value
  kDoubleQuoted,    // inside a "..." attribute value
  kBackQuoted,      // inside a `...` attribute value
};

// A small, permissive HTML5-like tokenizer.
class HtmlTokenizer {
 public:
  HtmlTokenizer(std::string_view input, HtmlContext context);

  // Produces the next token; false when there are no more.
  bool Next();

  HtmlTokenType type() const { return type_; }
  std::string_view token() const { return s_.substr(tok_start_, tok_len_); }

 private:
  enum class State : uint8_t {
    kData,
    kTagOpen,
    kEndTagOpen,
    kTagName,
    kTagNameClose,
    kBeforeAttrName,
    kAttrName,
    kAfterAttrName,
    kBeforeAttrValue,
    kQuotedValue,
    kUnquotedValue,
    kAfterQuotedValue,
    kSelfClosing,
    kBogusComment,
    kPercentComment,
    kMarkupDecl,
    kComment,
    kCdata,
    kDoctype,
    kEof,
  };

  bool Run(State state);
  bool Emit(HtmlTokenType type, size_t start, size_t end, State next);

  bool Data();
  bool TagOpen();
  bool EndTagOpen();
  bool TagName();
  bool TagNameClose();
  bool BeforeAttrName();
  bool AttrName();
  bool AfterAttrName();
  bool BeforeAttrValue();
  bool QuotedValue();
  bool UnquotedValue();
  bool AfterQuotedValue();
  bool SelfClosing();
  bool BogusComment();
  bool PercentComment();
  bool MarkupDecl();
  bool Comment();
  bool Cdata();
  bool Doctype();

  std::string_view s_;
  size_t p_ = 0;
  State state_;
  char quote_ = 0;  // delimiter while in kQuotedValue
  bool is_close_ = false;
  HtmlTokenType type_ = HtmlTokenType::kDataText;
  size_t tok_start_ = 0;
  size_t tok_len_ = 0;
};

}  // namespace tessark::libinjection
