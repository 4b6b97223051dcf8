#include "pkg/regex/literals.h"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <optional>
#include <utility>

#include "pkg/base/text.h"

namespace vigil::regex {
namespace {

// An exact set (every string the expression can match, lower-cased) grows by concatenation up
// to this many strings; alternations of words (the long lists of rule sets) up to the larger
// bound. Past them the set becomes a formula.
constexpr size_t kMaxExact = 256;
constexpr size_t kMaxAlternation = 4096;
constexpr size_t kMaxExactLength = 64;
// Longer atoms are cut: a text holding the atom holds its prefix.
constexpr size_t kMaxAtom = 32;
// A class with more members is "any character" to the analysis.
constexpr size_t kMaxClass = 8;
constexpr int kMaxDepth = 200;
// The byte that stands for any character outside ASCII in scanned texts.
constexpr char kOther = static_cast<char>(0x80);

// Characters outside ASCII whose case mappings (simple or full folding, upper, lower or title
// case) hold an ASCII letter: KELVIN SIGN and LONG S fold to "k" and "s", SHARP S to "ss", the
// dotted and dotless i map to "i", the ligatures to "ff", "fi", "st", ... Case-insensitive, such a
// character may match an ASCII text, which an atom of 0x80 would rule out; the analysis knows
// nothing of what it requires. Sorted.
constexpr char32_t kCaseMappedToAscii[] = {0x00DF, 0x0130, 0x0131, 0x0149, 0x017F, 0x01F0, 0x1E96,
                                           0x1E97, 0x1E98, 0x1E99, 0x1E9A, 0x1E9E, 0x212A, 0xFB00,
                                           0xFB01, 0xFB02, 0xFB03, 0xFB04, 0xFB05, 0xFB06};

// Whether one of those characters lies in [lo, hi].
bool CaseMappedToAscii(char32_t lo, char32_t hi) {
  const auto* it =
      std::lower_bound(std::begin(kCaseMappedToAscii), std::end(kCaseMappedToAscii), lo);
  return it != std::end(kCaseMappedToAscii) && *it <= hi;
}

// Whether a string is worth looking for as an atom: two bytes or more, or one punctuation
// character. Any choice is sound; a single letter would rule nothing out.
bool Useful(std::string_view s) {
  // The scanner's literal interface takes no NUL byte.
  if (s.find('\0') != std::string_view::npos) return false;
  if (s.size() >= 2) return true;
  if (s.size() == 1) {
    const auto c = static_cast<unsigned char>(s[0]);
    return c < 0x80 && std::isalnum(c) == 0 && c != ' ';
  }
  return false;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

Formula Atom(std::string s) {
  Formula f;
  f.kind = Formula::Kind::kAtom;
  if (s.size() > kMaxAtom) s.resize(kMaxAtom);
  f.atom = std::move(s);
  return f;
}

Formula And(Formula a, Formula b) {
  if (a.IsAll()) return b;
  if (b.IsAll()) return a;
  Formula f;
  f.kind = Formula::Kind::kAnd;
  for (Formula* x : {&a, &b}) {
    if (x->kind == Formula::Kind::kAnd) {
      for (auto& c : x->children) f.children.push_back(std::move(c));
    } else {
      f.children.push_back(std::move(*x));
    }
  }
  return f;
}

Formula Or(std::vector<Formula> parts) {
  Formula f;
  f.kind = Formula::Kind::kOr;
  std::vector<std::string> atoms;
  for (auto& p : parts) {
    if (p.IsAll()) return Formula::All();
    if (p.kind == Formula::Kind::kOr) {
      for (auto& c : p.children) {
        if (c.kind == Formula::Kind::kAtom) {
          atoms.push_back(std::move(c.atom));
        } else {
          f.children.push_back(std::move(c));
        }
      }
    } else if (p.kind == Formula::Kind::kAtom) {
      atoms.push_back(std::move(p.atom));
    } else {
      f.children.push_back(std::move(p));
    }
  }
  std::sort(atoms.begin(), atoms.end());
  atoms.erase(std::unique(atoms.begin(), atoms.end()), atoms.end());
  // An atom holding another one adds nothing to an OR: the shorter one occurs whenever it does.
  if (atoms.size() <= 512) {
    std::vector<bool> drop(atoms.size(), false);
    for (size_t i = 0; i < atoms.size(); ++i) {
      for (size_t j = 0; j < atoms.size() && !drop[i]; ++j) {
        if (i != j && !drop[j] && atoms[j].size() < atoms[i].size() &&
            atoms[i].find(atoms[j]) != std::string::npos) {
          drop[i] = true;
        }
      }
    }
    for (size_t i = 0; i < atoms.size(); ++i) {
      if (!drop[i]) f.children.push_back(Atom(std::move(atoms[i])));
    }
  } else {
    for (auto& a : atoms) f.children.push_back(Atom(std::move(a)));
  }
  if (f.children.empty()) return Formula::All();
  if (f.children.size() == 1) return std::move(f.children.front());
  return f;
}

// What the analysis knows of a piece of an expression: either the exact set of strings it can
// match (lower-cased), or a formula every match satisfies.
struct Info {
  bool exact = false;
  std::vector<std::string> strings;
  Formula match;

  static Info Exact(std::vector<std::string> s) {
    Info i;
    i.exact = true;
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
    i.strings = std::move(s);
    return i;
  }
  static Info Empty() { return Exact({""}); }
  static Info Anything() { return {}; }
  static Info Match(Formula f) {
    Info i;
    i.match = std::move(f);
    return i;
  }
};

Formula ToFormula(const Info& info) {
  if (!info.exact) return info.match;
  if (info.strings.empty()) return Formula::All();
  std::vector<Formula> atoms;
  for (const auto& s : info.strings) {
    if (!Useful(s)) return Formula::All();
    atoms.push_back(Atom(s));
  }
  return Or(std::move(atoms));
}

bool IsEmptyOnly(const Info& i) { return i.exact && i.strings.size() == 1 && i.strings[0].empty(); }

Info Concat(Info a, Info b) {
  if (IsEmptyOnly(a)) return b;
  if (IsEmptyOnly(b)) return a;
  if (a.exact && b.exact) {
    size_t longest = 0;
    for (const auto& x : a.strings) {
      for (const auto& y : b.strings) longest = std::max(longest, x.size() + y.size());
    }
    if (a.strings.size() * b.strings.size() <= kMaxExact && longest <= kMaxExactLength) {
      std::vector<std::string> out;
      out.reserve(a.strings.size() * b.strings.size());
      for (const auto& x : a.strings) {
        for (const auto& y : b.strings) out.push_back(x + y);
      }
      return Info::Exact(std::move(out));
    }
  }
  return Info::Match(And(ToFormula(a), ToFormula(b)));
}

Info Alternate(Info a, Info b) {
  if (a.exact && b.exact && a.strings.size() + b.strings.size() <= kMaxAlternation) {
    for (auto& s : b.strings) a.strings.push_back(std::move(s));
    return Info::Exact(std::move(a.strings));
  }
  std::vector<Formula> parts;
  parts.push_back(ToFormula(a));
  parts.push_back(ToFormula(b));
  return Info::Match(Or(std::move(parts)));
}

// Characters 0 to 127, 128 for any character outside ASCII, and kMapped when that includes one
// whose case mappings reach an ASCII letter.
using CharSet = std::bitset<130>;
constexpr size_t kMapped = 129;

Info FromSet(const CharSet& set) {
  if (set.test(kMapped)) return Info::Anything();
  CharSet folded;
  for (size_t c = 0; c < 129; ++c) {
    if (set.test(c)) folded.set(c < 128 ? static_cast<size_t>(Lower(static_cast<char>(c))) : c);
  }
  if (folded.count() == 0 || folded.count() > kMaxClass) return Info::Anything();
  std::vector<std::string> out;
  for (size_t c = 0; c < 129; ++c) {
    if (folded.test(c)) out.emplace_back(1, c < 128 ? static_cast<char>(c) : kOther);
  }
  return Info::Exact(std::move(out));
}

CharSet Range(char32_t lo, char32_t hi) {
  CharSet s;
  for (char32_t c = lo; c <= hi && c < 128; ++c) s.set(c);
  if (hi >= 128) {
    s.set(128);
    if (CaseMappedToAscii(std::max<char32_t>(lo, 128), hi)) s.set(kMapped);
  }
  return s;
}

CharSet Complement(CharSet s) {
  s.flip();
  // A complement always holds characters outside ASCII, of every kind.
  s.set(128);
  s.set(kMapped);
  return s;
}

CharSet Digits() { return Range('0', '9'); }
CharSet Spaces() {
  CharSet s;
  for (char c : {'\t', '\n', '\f', '\r', ' '}) s.set(static_cast<size_t>(c));
  return s;
}
CharSet WordChars() {
  CharSet s = Range('0', '9') | Range('A', 'Z') | Range('a', 'z');
  s.set('_');
  return s;
}

class Parser {
 public:
  explicit Parser(std::string_view p) : p_(p) {}

  Formula Run() {
    Info info = Alternation(0);
    if (failed_ || pos_ != p_.size()) return Formula::All();
    return ToFormula(info);
  }

 private:
  bool AtEnd() const { return pos_ >= p_.size(); }
  char Peek() const { return p_[pos_]; }

  Info Fail() {
    failed_ = true;
    return Info::Anything();
  }

  Info Alternation(int depth) {
    if (depth > kMaxDepth) return Fail();
    Info left = Sequence(depth);
    while (!failed_ && !AtEnd() && Peek() == '|') {
      ++pos_;
      left = Alternate(std::move(left), Sequence(depth));
    }
    return left;
  }

  // A sequence keeps a run of exact pieces (whose strings grow by concatenation) and a formula
  // for what lies before the run; a piece that is not exact, or a run grown too large, closes
  // the run into the formula.
  Info Sequence(int depth) {
    Formula before = Formula::All();
    bool exact = true;
    Info run = Info::Empty();
    auto close = [&] {
      before = And(std::move(before), ToFormula(run));
      run = Info::Empty();
      exact = false;
    };
    while (!failed_ && !AtEnd() && Peek() != '|' && Peek() != ')') {
      for (Info& piece : Repeated(depth)) {
        if (!piece.exact) {
          close();
          before = And(std::move(before), std::move(piece.match));
          continue;
        }
        Info grown = Concat(run, piece);
        if (grown.exact) {
          run = std::move(grown);
        } else {
          close();
          run = std::move(piece);
        }
      }
    }
    if (exact) return run;
    close();
    return Info::Match(std::move(before));
  }

  // A piece and its repetition, as the pieces a sequence sees: "x+" is x then anything, "x{3,}"
  // is xxx then anything, "x?" is x or nothing, "x*" anything.
  std::vector<Info> Repeated(int depth) {
    std::vector<Info> out;
    out.push_back(Single(depth));
    while (!failed_ && !AtEnd()) {
      const char c = Peek();
      int min = -1, max = -1;
      if (c == '*') {
        min = 0;
        ++pos_;
      } else if (c == '+') {
        min = 1;
        ++pos_;
      } else if (c == '?') {
        min = 0;
        max = 1;
        ++pos_;
      } else if (c == '{') {
        auto bounds = RepeatBounds();
        if (!bounds) break;  // a literal "{", read as the next piece
        min = bounds->first;
        max = bounds->second;
      } else {
        break;
      }
      SkipLazy();
      // Repeating a repetition: what it repeats is no longer one exact piece.
      Info atom = out.size() == 1 ? std::move(out.front()) : Info::Anything();
      out.clear();
      if (min == 0) {
        if (max == 1 && atom.exact && atom.strings.size() < kMaxExact) {
          atom.strings.emplace_back();
          out.push_back(Info::Exact(std::move(atom.strings)));
        } else {
          out.push_back(Info::Anything());
        }
        continue;
      }
      // At least `min` times: that many copies (a few, at most), then perhaps more.
      Info copies = atom;
      for (int k = 1; k < std::min(min, 4) && copies.exact; ++k) copies = Concat(copies, atom);
      out.push_back(std::move(copies));
      if (max != min || min > 4 || !out.back().exact) out.push_back(Info::Anything());
    }
    return out;
  }

  void SkipLazy() {
    if (!AtEnd() && Peek() == '?') ++pos_;
  }

  // "{n}", "{n,}" or "{n,m}" at pos_: consumes it and gives n and m (-1 for no bound);
  // otherwise nothing is consumed.
  std::optional<std::pair<int, int>> RepeatBounds() {
    size_t i = pos_ + 1;
    auto digits = [&] {
      const size_t start = i;
      while (i < p_.size() && std::isdigit(static_cast<unsigned char>(p_[i])) != 0) ++i;
      return i - start;
    };
    const size_t first = i;
    if (digits() == 0) return std::nullopt;
    const int min = std::stoi(std::string(p_.substr(first, std::min<size_t>(i - first, 6))));
    int max = min;
    if (i < p_.size() && p_[i] == ',') {
      ++i;
      const size_t start = i;
      max = digits() == 0
                ? -1
                : std::stoi(std::string(p_.substr(start, std::min<size_t>(i - start, 6))));
    }
    if (i >= p_.size() || p_[i] != '}') return std::nullopt;
    pos_ = i + 1;
    return std::pair(min, max);
  }

  Info Single(int depth) {
    const char c = Peek();
    switch (c) {
      case '(':
        return Group(depth);
      case '[':
        return Class();
      case '.':
        ++pos_;
        return Info::Anything();
      case '^':
      case '$':
        ++pos_;
        return Info::Empty();
      case '\\':
        return Escape();
      case '*':
      case '+':
      case '?':
        // A repetition with nothing to repeat is not valid; RE2 refused it already.
        return Fail();
      default:
        if (static_cast<unsigned char>(c) >= 0x80) {
          const char32_t r = ReadUtf8();
          return FromSet(Range(r, r));
        }
        ++pos_;
        return Info::Exact({std::string(1, Lower(c))});
    }
  }

  // The character outside ASCII written as itself at pos_, which moves past it.
  char32_t ReadUtf8() {
    size_t size = 0;
    const char32_t r = base::DecodeRune(p_.substr(pos_), size);
    pos_ += std::max<size_t>(size, 1);
    return r;
  }

  Info Group(int depth) {
    ++pos_;  // "("
    if (!AtEnd() && Peek() == '?') {
      ++pos_;
      if (!AtEnd() && (Peek() == 'P' || Peek() == '<')) {
        // Named group: "(?P<name>" or "(?<name>".
        if (Peek() == 'P') ++pos_;
        if (AtEnd() || Peek() != '<') return Fail();
        const size_t close = p_.find('>', pos_);
        if (close == std::string_view::npos) return Fail();
        pos_ = close + 1;
      } else {
        // Flags: "(?i)" changes the rest of the enclosing group, "(?i:" opens one. Case makes
        // no difference to lower-cased atoms, so flags are read and dropped.
        while (!AtEnd() &&
               (std::isalpha(static_cast<unsigned char>(Peek())) != 0 || Peek() == '-')) {
          ++pos_;
        }
        if (AtEnd()) return Fail();
        if (Peek() == ')') {
          ++pos_;
          return Info::Empty();
        }
        if (Peek() != ':') return Fail();
        ++pos_;
      }
    }
    Info inner = Alternation(depth + 1);
    if (failed_ || AtEnd() || Peek() != ')') return Fail();
    ++pos_;
    return inner;
  }

  // A character code from "\x..", "\x{...}" or an octal escape, at pos_ just past the
  // backslash and its letter (or first digit).
  std::optional<unsigned> Hex() {
    unsigned v = 0;
    if (!AtEnd() && Peek() == '{') {
      ++pos_;
      size_t n = 0;
      while (!AtEnd() && Peek() != '}') {
        if (std::isxdigit(static_cast<unsigned char>(Peek())) == 0 || ++n > 8) return std::nullopt;
        v = v * 16 + HexValue(Peek());
        ++pos_;
      }
      if (AtEnd()) return std::nullopt;
      ++pos_;
      return v;
    }
    for (int k = 0; k < 2; ++k) {
      if (AtEnd() || std::isxdigit(static_cast<unsigned char>(Peek())) == 0) return std::nullopt;
      v = v * 16 + HexValue(Peek());
      ++pos_;
    }
    return v;
  }

  static unsigned HexValue(char c) {
    return c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
  }

  unsigned Octal(char first) {
    unsigned v = static_cast<unsigned>(first - '0');
    for (int k = 0; k < 2 && !AtEnd() && Peek() >= '0' && Peek() <= '7'; ++k) {
      v = v * 8 + static_cast<unsigned>(Peek() - '0');
      ++pos_;
    }
    return v;
  }

  // What an escape stands for: a set of characters, or (outside classes) an assertion.
  struct Escaped {
    CharSet set;
    // The character, when the escape stands for one.
    std::optional<char32_t> code;
    bool assertion = false;
    bool ok = true;
  };

  Escaped ReadEscape(bool in_class) {
    Escaped out;
    ++pos_;  // backslash
    if (AtEnd()) {
      out.ok = false;
      return out;
    }
    const char e = Peek();
    ++pos_;
    auto one = [&](char32_t code) {
      out.code = code;
      out.set = Range(code, code);
    };
    switch (e) {
      case 'a':
        one(7);
        break;
      case 'f':
        one('\f');
        break;
      case 't':
        one('\t');
        break;
      case 'n':
        one('\n');
        break;
      case 'r':
        one('\r');
        break;
      case 'v':
        one('\v');
        break;
      case 'x': {
        auto v = Hex();
        if (!v) {
          out.ok = false;
          break;
        }
        one(*v);
        break;
      }
      case 'd':
        out.set = Digits();
        break;
      case 'D':
        out.set = Complement(Digits());
        break;
      case 's':
        out.set = Spaces();
        break;
      case 'S':
        out.set = Complement(Spaces());
        break;
      case 'w':
        out.set = WordChars();
        break;
      case 'W':
        out.set = Complement(WordChars());
        break;
      case 'p':
      case 'P':
        // A Unicode class: anything, as far as the analysis goes.
        if (!AtEnd() && Peek() == '{') {
          const size_t close = p_.find('}', pos_);
          if (close == std::string_view::npos) {
            out.ok = false;
            break;
          }
          pos_ = close + 1;
        } else if (!AtEnd()) {
          ++pos_;
        }
        out.set.set();
        break;
      case 'b':
      case 'B':
      case 'A':
      case 'z':
        if (in_class) {
          out.ok = false;
        } else {
          out.assertion = true;
        }
        break;
      case 'C':
        out.set.set();
        break;
      default:
        if (e >= '0' && e <= '7') {
          one(Octal(e));
        } else if (std::isalnum(static_cast<unsigned char>(e)) != 0 ||
                   static_cast<unsigned char>(e) >= 0x80) {
          // An escape the analysis does not know.
          out.ok = false;
        } else {
          one(static_cast<unsigned char>(e));
        }
    }
    return out;
  }

  Info Escape() {
    if (pos_ + 1 < p_.size() && p_[pos_ + 1] == 'Q') {
      // Quoted text up to "\E" (or the end).
      pos_ += 2;
      const size_t end = p_.find("\\E", pos_);
      const std::string_view text =
          p_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_);
      pos_ = end == std::string_view::npos ? p_.size() : end + 2;
      Info acc = Info::Empty();
      for (size_t i = 0; i < text.size();) {
        Info ch;
        if (static_cast<unsigned char>(text[i]) >= 0x80) {
          size_t size = 0;
          const char32_t r = base::DecodeRune(text.substr(i), size);
          ch = FromSet(Range(r, r));
          i += std::max<size_t>(size, 1);
        } else {
          ch = Info::Exact({std::string(1, Lower(text[i]))});
          ++i;
        }
        acc = Concat(std::move(acc), std::move(ch));
      }
      return acc;
    }
    Escaped e = ReadEscape(false);
    if (!e.ok) return Fail();
    if (e.assertion) return Info::Empty();
    return FromSet(e.set);
  }

  Info Class() {
    ++pos_;  // "["
    bool negated = false;
    if (!AtEnd() && Peek() == '^') {
      negated = true;
      ++pos_;
    }
    CharSet set;
    bool first = true;
    while (true) {
      if (AtEnd()) return Fail();
      char c = Peek();
      if (c == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if (c == '[' && pos_ + 1 < p_.size() && p_[pos_ + 1] == ':') {
        const size_t close = p_.find(":]", pos_ + 2);
        if (close == std::string_view::npos) return Fail();
        std::string_view name = p_.substr(pos_ + 2, close - pos_ - 2);
        pos_ = close + 2;
        bool neg = false;
        if (!name.empty() && name.front() == '^') {
          neg = true;
          name.remove_prefix(1);
        }
        auto posix = Posix(name);
        if (!posix) return Fail();
        set |= neg ? Complement(*posix) : *posix;
        continue;
      }
      // One character (or an escape standing for a set), possibly starting a range.
      char32_t lo = 0;
      if (c == '\\') {
        Escaped e = ReadEscape(true);
        if (!e.ok) return Fail();
        if (!e.code) {
          set |= e.set;
          continue;
        }
        lo = *e.code;
      } else {
        lo = ClassChar();
      }
      if (pos_ + 1 < p_.size() && Peek() == '-' && p_[pos_ + 1] != ']') {
        ++pos_;
        char32_t hi = 0;
        if (Peek() == '\\') {
          Escaped e = ReadEscape(true);
          if (!e.ok || !e.code) return Fail();
          hi = *e.code;
        } else {
          hi = ClassChar();
        }
        if (hi < lo) return Fail();
        set |= Range(lo, hi);
      } else {
        set |= Range(lo, lo);
      }
    }
    if (negated) set = Complement(set);
    return FromSet(set);
  }

  // A class member written as itself at pos_, which moves past it.
  char32_t ClassChar() {
    if (static_cast<unsigned char>(Peek()) >= 0x80) return ReadUtf8();
    return static_cast<unsigned char>(p_[pos_++]);
  }

  static std::optional<CharSet> Posix(std::string_view name) {
    if (name == "alnum") return Range('0', '9') | Range('A', 'Z') | Range('a', 'z');
    if (name == "alpha") return Range('A', 'Z') | Range('a', 'z');
    if (name == "ascii") return Range(0, 127);
    if (name == "blank") {
      CharSet s;
      s.set(' ');
      s.set('\t');
      return s;
    }
    if (name == "cntrl") {
      CharSet s = Range(0, 31);
      s.set(127);
      return s;
    }
    if (name == "digit") return Digits();
    if (name == "graph") return Range(33, 126);
    if (name == "lower") return Range('a', 'z');
    if (name == "print") return Range(32, 126);
    if (name == "punct") return Range(33, 47) | Range(58, 64) | Range(91, 96) | Range(123, 126);
    if (name == "space") return Spaces() | Range('\v', '\v');
    if (name == "upper") return Range('A', 'Z');
    if (name == "word") return WordChars();
    if (name == "xdigit") return Range('0', '9') | Range('A', 'F') | Range('a', 'f');
    return std::nullopt;
  }

  std::string_view p_;
  size_t pos_ = 0;
  bool failed_ = false;
};

void CollectAtoms(const Formula& f, std::vector<std::string>& out) {
  if (f.kind == Formula::Kind::kAtom) {
    if (std::find(out.begin(), out.end(), f.atom) == out.end()) out.push_back(f.atom);
    return;
  }
  for (const auto& c : f.children) CollectAtoms(c, out);
}

}  // namespace

void Formula::Atoms(std::vector<std::string>& out) const { CollectAtoms(*this, out); }

std::string Formula::String() const {
  switch (kind) {
    case Kind::kAll:
      return "ALL";
    case Kind::kAtom: {
      std::string out = "\"";
      for (char c : atom) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 15]);
        } else {
          out.push_back(c);
        }
      }
      return out + "\"";
    }
    case Kind::kAnd:
    case Kind::kOr: {
      std::string out = "(";
      for (size_t i = 0; i < children.size(); ++i) {
        if (i > 0) out += kind == Kind::kAnd ? " AND " : " OR ";
        out += children[i].String();
      }
      return out + ")";
    }
  }
  return "ALL";
}

Formula RequiredLiterals(std::string_view pattern) { return Parser(pattern).Run(); }

Formula AnyOf(const std::vector<std::string>& phrases) {
  std::vector<Formula> atoms;
  for (const auto& p : phrases) {
    if (p.empty()) continue;
    // Phrases are matched on the bytes of the value; the scan sees characters outside ASCII
    // only as 0x80, so a phrase holding such bytes could never be found there (nor can the
    // scanner look for a NUL byte).
    for (char c : p) {
      if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') return Formula::All();
    }
    std::string lower;
    for (char c : p) lower.push_back(Lower(c));
    Formula a;
    a.kind = Formula::Kind::kAtom;
    a.atom = std::move(lower);
    atoms.push_back(std::move(a));
  }
  if (atoms.empty()) return Formula::All();
  return Or(std::move(atoms));
}

}  // namespace vigil::regex
