#include "tessark/internal/bodyprocessors/xml_reader.h"

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

namespace tessark::bodyprocessors {
namespace {

struct State {
  XMLContent out;
  std::string text;  // the current run of character data
  int depth = 0;
  bool too_deep = false;
  bool declares_entities = false;
  std::string last_error;  // the parser's most recent complaint, for a parse it gave up on
  xmlParserCtxtPtr ctxt = nullptr;
  // What a callback threw (an allocation failure): held until the parser has returned, since no
  // exception may unwind through the library's C frames.
  std::exception_ptr thrown;
};

State& Of(void* ctx) { return *static_cast<State*>(ctx); }

// Runs a callback's body; an exception stops the parser and is kept for ReadXML to rethrow.
template <class F>
void Guarded(void* ctx, F&& body) noexcept {
  State& s = Of(ctx);
  try {
    body(s);
  } catch (...) {
    s.thrown = std::current_exception();
    xmlStopParser(s.ctxt);
  }
}

struct ContextDeleter {
  void operator()(xmlParserCtxtPtr ctxt) const {
    // The parser may have started a document of its own for a document type declaration.
    if (ctxt->myDoc != nullptr) {
      xmlFreeDoc(ctxt->myDoc);
      ctxt->myDoc = nullptr;
    }
    xmlFreeParserCtxt(ctxt);
  }
};

bool IsXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void FlushText(State& s) {
  std::string_view t = s.text;
  while (!t.empty() && IsXMLSpace(t.front())) t.remove_prefix(1);
  while (!t.empty() && IsXMLSpace(t.back())) t.remove_suffix(1);
  if (!t.empty()) s.out.texts.emplace_back(t);
  s.text.clear();
}

void OnStartElement(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**,
                    int n_attributes, int, const xmlChar** attributes) {
  Guarded(ctx, [&](State& s) {
    FlushText(s);
    if (++s.depth > kMaxXMLDepth) {
      s.too_deep = true;
      xmlStopParser(s.ctxt);
      return;
    }
    // Five pointers per attribute: local name, prefix, namespace, value start, value end.
    for (int i = 0; i < n_attributes; ++i) {
      const xmlChar* begin = attributes[i * 5 + 3];
      const xmlChar* end = attributes[i * 5 + 4];
      s.out.attributes.emplace_back(reinterpret_cast<const char*>(begin),
                                    static_cast<size_t>(end - begin));
    }
  });
}

void OnEndElement(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  Guarded(ctx, [](State& s) {
    FlushText(s);
    if (s.depth > 0) --s.depth;
  });
}

// Character data, CDATA sections included: both are text to the rules.
void OnCharacters(void* ctx, const xmlChar* ch, int len) {
  Guarded(ctx, [&](State& s) {
    s.text.append(reinterpret_cast<const char*>(ch), static_cast<size_t>(len));
  });
}

void OnComment(void* ctx, const xmlChar*) {
  Guarded(ctx, [](State& s) { FlushText(s); });
}

// Only the five predefined entities exist. Declarations are refused outright: they are what
// entity bombs and external-entity reads are made of, and request bodies have no use for them.
xmlEntityPtr OnGetEntity(void*, const xmlChar* name) { return xmlGetPredefinedEntity(name); }

void OnEntityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  State& s = Of(ctx);
  s.declares_entities = true;
  xmlStopParser(s.ctxt);
}

void OnUnparsedEntityDecl(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*,
                          const xmlChar*) {
  OnEntityDecl(ctx, nullptr, 0, nullptr, nullptr, nullptr);
}

void OnError(void* ctx, xmlErrorPtr err) {
  if (err == nullptr || err->message == nullptr) return;
  Guarded(ctx, [&](State& s) {
    std::string& last = s.last_error;
    last.assign(err->message);
    while (!last.empty() && IsXMLSpace(last.back())) last.pop_back();
    last += fmt::format(" at line {}", err->line);
  });
}

// Whether some tag holds more than kMaxXMLAttributes attributes. The parser checks every
// attribute against all earlier ones of its element, so one element with a hundred thousand
// attributes costs seconds; the count is taken in one pass before parsing. Attributes are
// counted by their "=" outside quoted values; comments, CDATA sections and processing
// instructions are skipped.
bool TooManyAttributes(std::string_view b) {
  size_t i = 0;
  for (;;) {
    const size_t lt = b.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= b.size()) return false;
    std::string_view rest = b.substr(lt);
    std::string_view end;
    if (rest.starts_with("<!--")) {
      end = "-->";
    } else if (rest.starts_with("<![CDATA[")) {
      end = "]]>";
    } else if (rest.starts_with("<?")) {
      end = "?>";
    }
    if (!end.empty()) {
      const size_t e = b.find(end, lt + 2);
      if (e == std::string_view::npos) return false;
      i = e + end.size();
      continue;
    }
    int count = 0;
    char quote = 0;
    size_t j = lt + 1;
    for (; j < b.size(); ++j) {
      const char c = b[j];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '=') {
        if (++count > kMaxXMLAttributes) return true;
      } else if (c == '>' || c == '<') {
        break;
      }
    }
    i = j;
  }
}

}  // namespace

vigil::Result<XMLContent> ReadXML(std::string_view body) {
  if (TooManyAttributes(body)) {
    return vigil::Failf("xml: more than {} attributes on one element", kMaxXMLAttributes);
  }
  // The library's global tables are set up once, before any two threads parse at the same time.
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof(sax));
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = OnStartElement;
  sax.endElementNs = OnEndElement;
  sax.characters = OnCharacters;
  sax.cdataBlock = OnCharacters;
  sax.ignorableWhitespace = OnCharacters;
  sax.comment = OnComment;
  sax.getEntity = OnGetEntity;
  sax.entityDecl = OnEntityDecl;
  sax.unparsedEntityDecl = OnUnparsedEntityDecl;
  sax.serror = OnError;
  // No handler loads an external subset or resolves an external entity, so nothing outside the
  // body is ever read.

  State state;
  // The first bytes let the parser detect the encoding (a byte-order mark or the declaration).
  const size_t head = std::min<size_t>(4, body.size());
  std::unique_ptr<xmlParserCtxt, ContextDeleter> ctxt(
      xmlCreatePushParserCtxt(&sax, &state, body.data(), static_cast<int>(head), nullptr));
  if (ctxt == nullptr) return vigil::Fail("xml: cannot create parser");
  state.ctxt = ctxt.get();
  // Recover: a fault the parser can step over (an undefined entity, a mismatched end tag) does
  // not hide the rest of the document from the rules. Substituting entities is safe here as
  // only the predefined ones exist, and it gives attribute values as the application reads them.
  xmlCtxtUseOptions(ctxt.get(), XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOENT);
  // Feed in bounded chunks: the parser takes an int length.
  constexpr size_t kChunk = 1 << 20;
  size_t off = head;
  while (off < body.size() && ctxt->disableSAX == 0) {
    size_t n = std::min(kChunk, body.size() - off);
    xmlParseChunk(ctxt.get(), body.data() + off, static_cast<int>(n), 0);
    off += n;
  }
  if (ctxt->disableSAX == 0) xmlParseChunk(ctxt.get(), nullptr, 0, 1);
  // Recovery never disables the callbacks; only a fault the parser could not step over (or a
  // stop of ours) does, and then the rest of the body went unread.
  const bool gave_up = ctxt->disableSAX != 0;
  ctxt.reset();
  // Out of the library's frames, a callback's failure goes on as it began (the transaction
  // turns an allocation failure into its own failure).
  if (state.thrown) std::rethrow_exception(state.thrown);
  if (state.too_deep) return vigil::Failf("xml: nesting deeper than {} levels", kMaxXMLDepth);
  if (state.declares_entities) return vigil::Fail("xml: entity declarations are refused");
  if (gave_up) {
    return vigil::Fail(state.last_error.empty() ? std::string("xml: cannot parse the document")
                                                : "xml: " + state.last_error);
  }
  FlushText(state);
  return std::move(state.out);
}

}  // namespace tessark::bodyprocessors
