#include "tessark/internal/bodyprocessors/xml_reader.h"

#include <fmt/format.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tessark::bodyprocessors {
namespace {

// An open element.
struct Frame {
  size_t text_start = 0;  // where its character data begins in State::text
  std::string own;        // its own character data, its child elements' left out
  int own_stretches = 0;  // non-blank stretches of its own data between child elements
  int parts = 0;          // those, and its child elements whose text is not blank
  bool child_text = false;  // a child element holds character data, if only white space
};

struct State {
  XMLContent out;
  size_t max_bytes = 0;
  size_t bytes = 0;          // what out holds
  std::string text;          // all character data so far, in document order
  size_t run_start = 0;      // the current run: character data since the last markup
  size_t stretch_start = 0;  // the current stretch: since the last start or end tag
  int stretch_runs = 0;      // non-blank runs in the current stretch
  std::vector<Frame> open;
  bool too_deep = false;
  bool over_budget = false;
  std::string refused_declaration;
  std::string complaint;  // the parser's first complaint that makes the document unreadable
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

std::string_view Trim(std::string_view t) {
  while (!t.empty() && IsXMLSpace(t.front())) t.remove_prefix(1);
  while (!t.empty() && IsXMLSpace(t.back())) t.remove_suffix(1);
  return t;
}

// Adds a value within the byte bound; past it, stops the parser and answers false.
bool Keep(State& s, std::vector<std::string>& into, std::string_view v) {
  const size_t cost = v.size() + sizeof(std::string);
  if (cost > s.max_bytes - s.bytes) {
    s.over_budget = true;
    xmlStopParser(s.ctxt);
    return false;
  }
  s.bytes += cost;
  into.emplace_back(v);
  return true;
}

// Ends the current run at any markup.
bool EndRun(State& s) {
  const std::string_view run = Trim(std::string_view(s.text).substr(s.run_start));
  s.run_start = s.text.size();
  if (run.empty()) return true;
  ++s.stretch_runs;
  return Keep(s, s.out.texts, run);
}

// Ends the current stretch at a start or end tag: it belongs to the innermost open element. A
// stretch is listed when comments or processing instructions split it into several runs.
bool EndStretch(State& s) {
  if (!EndRun(s)) return false;
  const std::string_view stretch = std::string_view(s.text).substr(s.stretch_start);
  s.stretch_start = s.text.size();
  const int runs = std::exchange(s.stretch_runs, 0);
  // Outside the root element there is only white space: anything else fails the parse.
  if (s.open.empty()) return true;
  Frame& f = s.open.back();
  f.own.append(stretch);
  if (runs == 0) return true;
  ++f.own_stretches;
  ++f.parts;
  return runs < 2 || Keep(s, s.out.texts, Trim(stretch));
}

void OnStartElement(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**,
                    int n_attributes, int, const xmlChar** attributes) {
  Guarded(ctx, [&](State& s) {
    if (!EndStretch(s)) return;
    if (s.open.size() >= static_cast<size_t>(kMaxXMLDepth)) {
      s.too_deep = true;
      xmlStopParser(s.ctxt);
      return;
    }
    // Five pointers per attribute: local name, prefix, namespace, value start, value end.
    for (int i = 0; i < n_attributes; ++i) {
      const xmlChar* begin = attributes[i * 5 + 3];
      const xmlChar* end = attributes[i * 5 + 4];
      if (!Keep(s, s.out.attributes,
                std::string_view(reinterpret_cast<const char*>(begin),
                                 static_cast<size_t>(end - begin)))) {
        return;
      }
    }
    s.open.emplace_back().text_start = s.text.size();
  });
}

// An element's joined texts are listed where they differ from the one part they would repeat:
// its own text when child elements split it into two or more non-blank stretches, its whole text
// when it holds two or more non-blank parts (stretches or child elements) and differs from its
// own text. With one part, trimmed, either equals that part. Only elements with two or more parts
// cost more than their own text, so an ordinary document costs its size times the depth of such
// elements, and the byte bound stops the rest.
void OnEndElement(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  Guarded(ctx, [](State& s) {
    if (!EndStretch(s) || s.open.empty()) return;
    const Frame f = std::move(s.open.back());
    s.open.pop_back();
    const std::string_view own = Trim(f.own);
    if (f.own_stretches >= 2 && !Keep(s, s.out.texts, own)) return;
    const std::string_view whole = Trim(std::string_view(s.text).substr(f.text_start));
    if (f.parts >= 2 && f.child_text && whole != own && !Keep(s, s.out.texts, whole)) return;
    if (s.open.empty()) return;
    Frame& parent = s.open.back();
    if (f.parts > 0) ++parent.parts;
    // White space alone in a child still parts the words around it in the whole text.
    if (s.text.size() > f.text_start) parent.child_text = true;
  });
}

// Character data, CDATA sections included: both are text to the rules.
void OnCharacters(void* ctx, const xmlChar* ch, int len) {
  Guarded(ctx, [&](State& s) {
    s.text.append(reinterpret_cast<const char*>(ch), static_cast<size_t>(len));
  });
}

void OnComment(void* ctx, const xmlChar*) {
  Guarded(ctx, [](State& s) { EndRun(s); });
}

void OnProcessingInstruction(void* ctx, const xmlChar*, const xmlChar*) {
  Guarded(ctx, [](State& s) { EndRun(s); });
}

void Refuse(void* ctx, std::string_view why) {
  State& s = Of(ctx);
  if (s.refused_declaration.empty()) s.refused_declaration = why;
  xmlStopParser(s.ctxt);
}

// Only the five predefined entities exist. Declarations are refused outright: they are what
// entity bombs and external-entity reads are made of, and request bodies have no use for them.
xmlEntityPtr OnGetEntity(void*, const xmlChar* name) { return xmlGetPredefinedEntity(name); }

void OnEntityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  Guarded(ctx, [&](State&) { Refuse(ctx, "xml: entity declarations are refused"); });
}

void OnUnparsedEntityDecl(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*,
                          const xmlChar*) {
  OnEntityDecl(ctx, nullptr, 0, nullptr, nullptr, nullptr);
}

// A default value is an attribute that back ends which apply the document type (Java's and
// .NET's DOM) read on elements that do not carry it, and that the rules would never see.
void OnAttributeDecl(void* ctx, const xmlChar*, const xmlChar*, int, int,
                     const xmlChar* default_value, xmlEnumerationPtr values) {
  // The handler owns the list of allowed values.
  if (values != nullptr) xmlFreeEnumeration(values);
  if (default_value == nullptr) return;
  Guarded(ctx, [&](State&) { Refuse(ctx, "xml: attribute defaults are refused"); });
}

// The first complaint that leaves the document unread or read otherwise than strict back ends
// read it. Namespace faults (an undeclared prefix) change only names and warnings change nothing,
// except a reference to an entity that is not declared, which an application that loads the
// document type would read as its value.
void OnError(void* ctx, xmlErrorPtr err) {
  if (err == nullptr) return;
  const bool undeclared_entity =
      err->code == XML_ERR_UNDECLARED_ENTITY || err->code == XML_WAR_UNDECLARED_ENTITY;
  if (!undeclared_entity && (err->level < XML_ERR_ERROR || err->domain == XML_FROM_NAMESPACE)) {
    return;
  }
  Guarded(ctx, [&](State& s) {
    if (!s.complaint.empty()) return;
    std::string& c = s.complaint;
    c.assign(err->message == nullptr ? "cannot parse the document" : err->message);
    while (!c.empty() && IsXMLSpace(c.back())) c.pop_back();
    // Some complaints quote the offending bytes on a line of their own.
    std::replace(c.begin(), c.end(), '\n', ' ');
    // A fault in decoding the input is raised before the parser reaches it: it has no line.
    if (err->line > 0) c += fmt::format(" at line {}", err->line);
  });
}

void IgnoreGenericError(void*, const char*, ...) {}

// While it lives, the library's complaints that name no parser (input that does not decode) go
// to the state and its bare messages nowhere, rather than to standard error. The hooks belong to
// the thread; the previous ones are put back.
class ErrorRouting {
 public:
  explicit ErrorRouting(State* s)
      : structured_(xmlStructuredError),
        structured_ctx_(xmlStructuredErrorContext),
        generic_(xmlGenericError),
        generic_ctx_(xmlGenericErrorContext) {
    xmlSetStructuredErrorFunc(s, OnError);
    xmlSetGenericErrorFunc(nullptr, IgnoreGenericError);
  }
  ~ErrorRouting() {
    xmlSetStructuredErrorFunc(structured_ctx_, structured_);
    xmlSetGenericErrorFunc(generic_ctx_, generic_);
  }
  ErrorRouting(const ErrorRouting&) = delete;
  ErrorRouting& operator=(const ErrorRouting&) = delete;

 private:
  xmlStructuredErrorFunc structured_;
  void* structured_ctx_;
  xmlGenericErrorFunc generic_;
  void* generic_ctx_;
};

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

vigil::Result<XMLContent> ReadXML(std::string_view body, size_t max_bytes) {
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
  sax.processingInstruction = OnProcessingInstruction;
  sax.getEntity = OnGetEntity;
  sax.entityDecl = OnEntityDecl;
  sax.unparsedEntityDecl = OnUnparsedEntityDecl;
  sax.attributeDecl = OnAttributeDecl;
  sax.serror = OnError;
  // No handler loads an external subset or resolves an external entity, so nothing outside the
  // body is ever read.

  State state;
  state.max_bytes = max_bytes;
  ErrorRouting routing(&state);
  // The first bytes let the parser detect the encoding (a byte-order mark or the declaration).
  const size_t head = std::min<size_t>(4, body.size());
  std::unique_ptr<xmlParserCtxt, ContextDeleter> ctxt(
      xmlCreatePushParserCtxt(&sax, &state, body.data(), static_cast<int>(head), nullptr));
  if (ctxt == nullptr) return vigil::Fail("xml: cannot create parser");
  state.ctxt = ctxt.get();
  // Without recovery: a parser that steps over a fault reads the rest otherwise than the strict
  // parsers of most back ends, or stops reading without a word. Substituting entities is safe
  // here as only the predefined ones exist, and it gives attribute values as the application
  // reads them.
  xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOENT);
  // Feed in bounded chunks: the parser takes an int length.
  constexpr size_t kChunk = 1 << 20;
  size_t off = head;
  auto reading = [&] { return ctxt->disableSAX == 0 && state.complaint.empty(); };
  while (off < body.size() && reading()) {
    size_t n = std::min(kChunk, body.size() - off);
    xmlParseChunk(ctxt.get(), body.data() + off, static_cast<int>(n), 0);
    off += n;
  }
  if (reading()) xmlParseChunk(ctxt.get(), nullptr, 0, 1);
  // A fault the parser cannot go past, or a stop of ours, disables the callbacks; a fault found
  // at the end (an element left open) only marks the document as not well-formed.
  const bool read_whole = ctxt->disableSAX == 0 && ctxt->wellFormed != 0;
  ctxt.reset();
  // Out of the library's frames, a callback's failure goes on as it began (the transaction
  // turns an allocation failure into its own failure).
  if (state.thrown) std::rethrow_exception(state.thrown);
  if (state.too_deep) return vigil::Failf("xml: nesting deeper than {} levels", kMaxXMLDepth);
  if (!state.refused_declaration.empty()) return vigil::Fail(state.refused_declaration);
  if (state.over_budget) {
    return vigil::Fail(fmt::format("xml: texts and attributes take more than {} bytes", max_bytes),
                       vigil::ErrorKind::kResourceLimit);
  }
  if (!state.complaint.empty()) return vigil::Fail("xml: " + state.complaint);
  if (!read_whole) return vigil::Fail("xml: cannot parse the document");
  return std::move(state.out);
}

}  // namespace tessark::bodyprocessors
