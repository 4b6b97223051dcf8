#include "tessark/internal/bodyprocessors/xml_reader.h"

#include <fmt/format.h>
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <cstring>
#include <mutex>

namespace tessark::bodyprocessors {
namespace {

struct State {
  XMLContent out;
  std::string text;  // the current run of character data
  int depth = 0;
  bool too_deep = false;
  htmlParserCtxtPtr ctxt = nullptr;
};

bool IsXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void FlushText(State& s) {
  std::string_view t = s.text;
  while (!t.empty() && IsXMLSpace(t.front())) t.remove_prefix(1);
  while (!t.empty() && IsXMLSpace(t.back())) t.remove_suffix(1);
  if (!t.empty()) s.out.texts.emplace_back(t);
  s.text.clear();
}

void OnStartElement(void* ctx, const xmlChar*, const xmlChar** attrs) {
  auto& s = *static_cast<State*>(static_cast<htmlParserCtxtPtr>(ctx)->_private);
  FlushText(s);
  if (++s.depth > kMaxXMLDepth) {
    s.too_deep = true;
    xmlStopParser(s.ctxt);
    return;
  }
  if (attrs == nullptr) return;
  for (size_t i = 0; attrs[i] != nullptr; i += 2) {
    const xmlChar* v = attrs[i + 1];
    s.out.attributes.emplace_back(v ? reinterpret_cast<const char*>(v) : "");
  }
}

void OnEndElement(void* ctx, const xmlChar*) {
  auto& s = *static_cast<State*>(static_cast<htmlParserCtxtPtr>(ctx)->_private);
  FlushText(s);
  if (s.depth > 0) --s.depth;
}

void OnCharacters(void* ctx, const xmlChar* ch, int len) {
  auto& s = *static_cast<State*>(static_cast<htmlParserCtxtPtr>(ctx)->_private);
  s.text.append(reinterpret_cast<const char*>(ch), static_cast<size_t>(len));
}

void OnComment(void* ctx, const xmlChar*) {
  FlushText(*static_cast<State*>(static_cast<htmlParserCtxtPtr>(ctx)->_private));
}

}  // namespace

vigil::Result<XMLContent> ReadXML(std::string_view body) {
  // The library's global tables are set up once, before any two threads parse at the same time.
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  htmlSAXHandler sax;
  std::memset(&sax, 0, sizeof(sax));
  sax.startElement = OnStartElement;
  sax.endElement = OnEndElement;
  sax.characters = OnCharacters;
  sax.cdataBlock = OnCharacters;
  sax.ignorableWhitespace = OnCharacters;
  sax.comment = OnComment;

  State state;
  htmlParserCtxtPtr ctxt =
      htmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8);
  if (ctxt == nullptr) return vigil::Fail("xml: cannot create parser");
  state.ctxt = ctxt;
  ctxt->_private = &state;
  ctxt->userData = ctxt;  // callbacks receive the context and find the state through it
  htmlCtxtUseOptions(ctxt, HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                               HTML_PARSE_NOWARNING | HTML_PARSE_NOIMPLIED);
  // Feed in bounded chunks: the parser takes an int length.
  constexpr size_t kChunk = 1 << 20;
  size_t off = 0;
  int rc = 0;
  while (off < body.size() && !state.too_deep) {
    size_t n = std::min(kChunk, body.size() - off);
    rc = htmlParseChunk(ctxt, body.data() + off, static_cast<int>(n), 0);
    off += n;
  }
  if (!state.too_deep) rc = htmlParseChunk(ctxt, nullptr, 0, 1);
  const bool stopped = ctxt->disableSAX != 0 && !state.too_deep && rc != 0 &&
                       ctxt->wellFormed == 0 && ctxt->errNo == XML_ERR_NO_MEMORY;
  htmlFreeParserCtxt(ctxt);
  if (state.too_deep) return vigil::Failf("xml: nesting deeper than {} levels", kMaxXMLDepth);
  if (stopped) return vigil::Fail("xml: out of memory");
  FlushText(state);
  return std::move(state.out);
}

}  // namespace tessark::bodyprocessors
