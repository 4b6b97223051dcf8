#include "tessark/internal/bodyprocessors/multipart_reader.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/base/text.h"

namespace tessark::bodyprocessors {
namespace {

using vigil::base::AsciiEqualFold;
using vigil::base::AsciiLower;

constexpr size_t kReadChunk = 64 * 1024;
// A part header line longer than this is refused.
constexpr size_t kMaxLine = 1 << 20;
// Clients send one to three headers per part; many more only cost memory.
constexpr size_t kMaxPartHeaders = 100;
// RFC 2046's longest boundary.
constexpr size_t kMaxBoundary = 70;

constexpr std::string_view kDataBefore = "multipart: data before the first boundary";
constexpr std::string_view kDataAfter = "multipart: data after the closing boundary";
constexpr std::string_view kNotBoundary =
    "multipart: a line starts like the boundary but is not a boundary line";
constexpr std::string_view kLineEnds = "multipart: line ends change inside the body";
constexpr std::string_view kEOF = "unexpected EOF";

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// RFC 9110 tchar: what a header name may hold.
bool IsHeaderNameChar(unsigned char c) {
  return c > 0x20 && c < 0x7f &&
         std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

// RFC 2046 bchars (a space only inside).
bool IsBoundaryChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

}  // namespace

std::string_view MultipartPart::Header(std::string_view canonical_name) const {
  for (const auto& [k, v] : headers) {
    if (k == canonical_name) return v;
  }
  return {};
}

MultipartReader::MultipartReader(Source source, std::string_view boundary)
    : source_(std::move(source)),
      dash_boundary_(fmt::format("--{}", boundary)),
      lf_dash_boundary_(fmt::format("\n--{}", boundary)) {}

MultipartReader::MultipartReader(std::string_view body, std::string_view boundary)
    : MultipartReader(
          [body, off = size_t{0}](std::span<char> out) mutable -> vigil::Result<size_t> {
            size_t n = std::min(out.size(), body.size() - off);
            std::copy_n(body.data() + off, n, out.data());
            off += n;
            return n;
          },
          boundary) {}

void MultipartReader::Compact() {
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

vigil::Status MultipartReader::Fill(size_t n) {
  while (!eof_ && buf_.size() - pos_ < n) {
    Compact();
    const size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    auto got = source_(std::span<char>(buf_.data() + old, kReadChunk));
    if (!got) {
      buf_.resize(old);
      return vigil::Fail(got.error());
    }
    buf_.resize(old + *got);
    if (*got == 0) eof_ = true;
  }
  return {};
}

vigil::Result<std::string_view> MultipartReader::ReadLine(bool& at_eof) {
  size_t scanned = 0;
  for (;;) {
    std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
    size_t nl = avail.find('\n', scanned);
    if (nl != std::string_view::npos) {
      at_eof = false;
      pos_ += nl + 1;
      return avail.substr(0, nl + 1);
    }
    if (eof_) {
      at_eof = true;
      pos_ = buf_.size();
      return avail;
    }
    if (avail.size() > kMaxLine) return vigil::Fail("multipart: line too long");
    scanned = avail.size();
    if (auto st = Fill(avail.size() + 1); !st) return vigil::Fail(st.error());
  }
}

vigil::Status MultipartReader::Stop(vigil::Error e) {
  failed_ = e;
  in_part_ = false;
  return vigil::Fail(std::move(e));
}

vigil::Result<MultipartReader::Delimiter> MultipartReader::Classify(std::string_view rest,
                                                                    size_t& consumed) {
  // The line end that must follow: the body's, or either one on the first line.
  auto line_end = [&](std::string_view s, size_t& n) -> vigil::Result<bool> {
    if (!nl_.empty()) {
      if (s.starts_with(nl_)) {
        n = nl_.size();
        return true;
      }
      if (s.size() < nl_.size() && !eof_ && std::string_view(nl_).starts_with(s)) return false;
      return vigil::Fail(std::string(kLineEnds));
    }
    if (s.starts_with("\r\n") || s.starts_with("\n")) {
      nl_ = s.front() == '\r' ? "\r\n" : "\n";
      n = nl_.size();
      return true;
    }
    if (s == "\r" && !eof_) return false;
    return vigil::Fail(std::string(kNotBoundary));
  };
  if (rest.empty()) {
    if (eof_) return vigil::Fail(std::string(kEOF));
    return Delimiter::kNeedMore;
  }
  if (rest.front() == '\r' || rest.front() == '\n') {
    size_t n = 0;
    auto got = line_end(rest, n);
    if (!got) return vigil::Fail(got.error());
    if (!*got) return Delimiter::kNeedMore;
    consumed = n;
    return Delimiter::kNext;
  }
  if (rest.front() != '-') return vigil::Fail(std::string(kNotBoundary));
  if (rest.size() < 2) {
    if (eof_) return vigil::Fail(std::string(kNotBoundary));
    return Delimiter::kNeedMore;
  }
  if (rest[1] != '-') return vigil::Fail(std::string(kNotBoundary));
  std::string_view after = rest.substr(2);
  if (after.empty()) {
    if (!eof_) return Delimiter::kNeedMore;
    consumed = 2;
    return Delimiter::kFinal;
  }
  size_t n = 0;
  auto got = line_end(after, n);
  if (!got) return vigil::Fail(std::string(kDataAfter));
  if (!*got) return Delimiter::kNeedMore;
  consumed = 2 + n;
  return Delimiter::kFinal;
}

vigil::Status MultipartReader::ReadFirstBoundary() {
  // "--b--\r\n" is the longest first line that is accepted.
  if (auto st = Fill(dash_boundary_.size() + 4); !st) return st;
  std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
  if (!avail.starts_with(dash_boundary_)) {
    return Stop(vigil::Error(std::string(avail.empty() ? kEOF : kDataBefore)));
  }
  size_t consumed = 0;
  auto d = Classify(avail.substr(dash_boundary_.size()), consumed);
  if (!d) return Stop(d.error());
  pos_ += dash_boundary_.size() + consumed;
  if (*d == Delimiter::kFinal) final_seen_ = true;
  return {};
}

vigil::Result<std::optional<MultipartPart>> MultipartReader::Finish() {
  if (auto st = Fill(1); !st) return vigil::Fail(st.error());
  if (pos_ < buf_.size()) return vigil::Fail(Stop(vigil::Error(std::string(kDataAfter))).error());
  done_ = true;
  return std::nullopt;
}

vigil::Result<std::optional<MultipartPart>> MultipartReader::Next() {
  if (failed_) return vigil::Fail(*failed_);
  if (done_) return std::nullopt;
  if (dash_boundary_ == "--") {
    return vigil::Fail(Stop(vigil::Error("multipart: boundary is empty")).error());
  }
  if (!started_) {
    started_ = true;
    if (auto st = ReadFirstBoundary(); !st) return vigil::Fail(st.error());
  } else if (in_part_) {
    // Skip what the caller did not read of the previous part.
    auto skipped = ReadContent([](std::string_view) { return vigil::Status{}; });
    if (!skipped) return vigil::Fail(skipped.error());
  }
  if (final_seen_) return Finish();

  MultipartPart part;
  auto fault = [&](std::string_view why) { part.fault.assign(why); };
  for (;;) {
    bool at_eof = false;
    auto raw = ReadLine(at_eof);
    if (!raw) return vigil::Fail(Stop(raw.error()).error());
    if (at_eof) return vigil::Fail(Stop(vigil::Error(std::string(kEOF))).error());
    std::string_view line = *raw;
    line.remove_suffix(1);
    const bool cr = line.ends_with('\r');
    if (cr != (nl_.size() == 2)) {
      return vigil::Fail(Stop(vigil::Error(std::string(kLineEnds))).error());
    }
    if (cr) line.remove_suffix(1);
    if (line.empty()) break;
    part.header_bytes += line.size();
    // PHP reads such lines as parts of the previous header, Go refuses them, others fold them.
    if (line.starts_with(dash_boundary_)) {
      fault("multipart: a part without a header section");
      break;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      fault("multipart: a folded part header");
      break;
    }
    if (part.headers.size() == kMaxPartHeaders) {
      fault(fmt::format("multipart: more than {} headers in a part", kMaxPartHeaders));
      break;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      fault("multipart: a part header line without a colon");
      break;
    }
    // Kept as written even when it is refused below: rules look for such headers.
    const std::string_view name = line.substr(0, colon);
    part.headers.emplace_back(CanonicalHeaderKey(name),
                              std::string(TrimOWS(line.substr(colon + 1))));
    // PHP ends a header at NUL and keeps a CR in it; other readers refuse both.
    if (std::any_of(line.begin(), line.end(),
                    [](char c) { return IsControl(static_cast<unsigned char>(c)); })) {
      fault("multipart: a control character in a part header");
      break;
    }
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return IsHeaderNameChar(static_cast<unsigned char>(c));
        })) {
      fault("multipart: a part header name with characters a header name may not hold");
      break;
    }
  }
  if (!part.fault.empty()) {
    failed_ = vigil::Error(part.fault);
  } else {
    in_part_ = true;
  }
  return part;
}

vigil::Status MultipartReader::ReadContent(
    const std::function<vigil::Status(std::string_view)>& sink) {
  if (failed_) return vigil::Fail(*failed_);
  if (!in_part_) return {};
  // Go reads a boundary right after the headers as the end of an empty part, PHP as content.
  if (auto st = Fill(dash_boundary_.size()); !st) return st;
  if (std::string_view(buf_.data() + pos_, buf_.size() - pos_).starts_with(dash_boundary_)) {
    return Stop(vigil::Error("multipart: a boundary line right after a part's headers"));
  }
  // A boundary line cut by the read end, with the CR before it and "--" and a line end after.
  const size_t keep = lf_dash_boundary_.size() + 5;
  for (;;) {
    std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
    // PHP ends a part at the first "\n--boundary", whatever follows: each one must be a
    // boundary line with the body's line end.
    const size_t hit = avail.find(lf_dash_boundary_);
    if (hit != std::string_view::npos) {
      const bool cr = hit > 0 && avail[hit - 1] == '\r';
      const size_t end = cr ? hit - 1 : hit;
      size_t consumed = 0;
      auto d = Classify(avail.substr(hit + lf_dash_boundary_.size()), consumed);
      if (d && *d != Delimiter::kNeedMore && cr != (nl_.size() == 2)) {
        d = vigil::Fail(std::string(kLineEnds));
      }
      if (!d || *d != Delimiter::kNeedMore) {
        vigil::Status handed = end > 0 ? sink(avail.substr(0, end)) : vigil::Status{};
        if (!d) return Stop(d.error());
        in_part_ = false;
        pos_ += hit + lf_dash_boundary_.size() + consumed;
        if (*d == Delimiter::kFinal) final_seen_ = true;
        return handed;
      }
    } else if (eof_) {
      in_part_ = false;
      pos_ = buf_.size();
      if (!avail.empty()) {
        if (auto st = sink(avail); !st) return Stop(st.error());
      }
      return Stop(vigil::Error(std::string(kEOF)));
    }
    // Hand over everything that cannot belong to a boundary line, then read on.
    size_t n = avail.size() > keep ? avail.size() - keep : 0;
    if (hit != std::string_view::npos) n = std::min(n, hit > 0 ? hit - 1 : 0);
    if (n > 0) {
      if (auto st = sink(avail.substr(0, n)); !st) return Stop(st.error());
      pos_ += n;
    }
    if (auto st = Fill(buf_.size() - pos_ + kReadChunk); !st) return Stop(st.error());
  }
}

vigil::Result<FormDataDisposition> ReadFormDataDisposition(const MultipartPart& part) {
  const std::string* cd = nullptr;
  for (const auto& [k, v] : part.headers) {
    if (k == "Content-Disposition") {
      if (cd != nullptr) {
        return vigil::Fail("multipart: a part with two Content-Disposition headers");
      }
      cd = &v;
    } else if (k == "Content-Transfer-Encoding") {
      // Go decodes quoted-printable parts, Python's email package base64 ones; PHP neither.
      const std::string_view enc = TrimOWS(v);
      if (!AsciiEqualFold(enc, "7bit") && !AsciiEqualFold(enc, "8bit") &&
          !AsciiEqualFold(enc, "binary")) {
        return vigil::Fail("multipart: a part with a Content-Transfer-Encoding readers decode");
      }
    }
  }
  if (cd == nullptr) return vigil::Fail("multipart: a part without a Content-Disposition header");

  const std::string_view s = *cd;
  size_t i = 0;
  auto skip_ows = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  // Single quotes outside double quotes open a quoted value for PHP, for no one else.
  auto token = [&] {
    const size_t from = i;
    while (i < s.size() && IsTokenChar(s[i]) && s[i] != '\'') ++i;
    return s.substr(from, i - from);
  };
  auto malformed = [&](std::string_view why) {
    return vigil::Fail(fmt::format("multipart: a Content-Disposition {}", why));
  };

  skip_ows();
  if (!AsciiEqualFold(token(), "form-data")) {
    return vigil::Fail("multipart: a part whose disposition is not form-data");
  }
  FormDataDisposition out;
  bool has_name = false;
  std::optional<std::string> ext_filename;
  for (;;) {
    skip_ows();
    if (i == s.size()) break;
    if (s[i] == '\'') return malformed("with a single quote");
    if (s[i] != ';') return malformed("without a ';' between parameters");
    ++i;
    skip_ows();
    if (i == s.size()) break;  // a final ';' changes nothing
    const std::string key = AsciiLower(token());
    if (i < s.size() && s[i] == '\'') return malformed("with a single quote");
    if (key.empty()) return malformed("parameter without a name");
    if (i == s.size() || s[i] != '=') {
      if (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
        return malformed("with white space around '='");
      }
      return malformed("parameter without a value");
    }
    ++i;
    if (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
      return malformed("with white space around '='");
    }
    if (key != "name" && key != "filename" && key != "filename*") {
      // name*, filename*0 and the like are read by some and ignored by others.
      return malformed(
          fmt::format("parameter {} that readers take differently", vigil::base::GoQuote(key)));
    }
    std::string value;
    if (key == "filename*") {
      // charset'language'percent-encoded: exactly two single quotes, which PHP reads as an
      // empty or a language quote and so splits the parameters as everyone else does.
      const size_t from = i;
      while (i < s.size() && (IsTokenChar(s[i]) || s[i] == '\'') && s[i] != '*') ++i;
      value.assign(s.substr(from, i - from));
      if (std::count(value.begin(), value.end(), '\'') != 2) {
        return malformed("with filename* that is not an extended value");
      }
    } else if (i < s.size() && s[i] == '"') {
      bool closed = false;
      for (++i; i < s.size();) {
        const char c = s[i];
        if (c == '"') {
          ++i;
          closed = true;
          break;
        }
        if (c == '\\' && i + 1 < s.size()) {
          // "\"" reads as a quote to every reader; PHP splits parameters at a quote after
          // "\\", and Go drops the backslash before any other special character while PHP
          // keeps it. A backslash before anything else (a Windows path) stays a backslash.
          const char next = s[i + 1];
          if (next == '"') {
            value.push_back('"');
            i += 2;
            continue;
          }
          if (IsTSpecial(next)) {
            return malformed("with a backslash escape readers decode differently");
          }
        } else if (c == '\\') {
          break;
        }
        value.push_back(c);
        ++i;
      }
      if (!closed) return malformed("with a quote that does not close");
    } else {
      if (i < s.size() && s[i] == '\'') return malformed("with a single quote");
      value.assign(token());
      if (value.empty()) return malformed("parameter without a value");
    }
    if (i < s.size() && s[i] == '\'') return malformed("with a single quote");
    bool duplicate = false;
    if (key == "name") {
      duplicate = has_name;
      has_name = true;
      out.name = std::move(value);
    } else if (key == "filename") {
      duplicate = out.filename.has_value();
      out.filename = std::move(value);
    } else {
      duplicate = ext_filename.has_value();
      ext_filename = std::move(value);
    }
    if (duplicate) return malformed("parameter given twice");
  }
  if (out.name.empty()) return vigil::Fail("multipart: a part without a name");
  if (ext_filename) {
    // PHP ignores filename*, RFC 7578 readers prefer it: only the same name reads the same.
    auto decoded = DecodeExtendedValue(*ext_filename);
    if (!out.filename || !decoded || *decoded != *out.filename) {
      return malformed("with filename* that differs from its filename");
    }
  }
  return out;
}

vigil::Result<std::string> FormDataBoundary(std::string_view content_type,
                                            const MediaType& parsed) {
  const auto it = parsed.params.find("boundary");
  if (it == parsed.params.end() || it->second.empty()) {
    return vigil::Fail("multipart: boundary is empty");
  }
  const std::string& boundary = it->second;
  constexpr std::string_view kOdd = "multipart: a boundary parameter that readers take differently";

  // PHP takes the first "boundary" anywhere in the header (in that letter case if it can), then
  // what follows the next "=": up to a closing quote, or up to a ',' or ';'.
  size_t at = content_type.find("boundary");
  if (at == std::string_view::npos) at = AsciiLower(content_type).find("boundary");
  if (at == std::string_view::npos) return vigil::Fail(std::string(kOdd));
  const size_t eq = content_type.find('=', at);
  if (eq == std::string_view::npos) return vigil::Fail(std::string(kOdd));
  if (eq != at + 8) {
    if (TrimOWS(content_type.substr(at + 8, eq - at - 8)).empty()) {
      return vigil::Fail("multipart: white space around '=' in the boundary parameter");
    }
    return vigil::Fail(std::string(kOdd));
  }
  std::string_view php = content_type.substr(eq + 1);
  if (php.starts_with(' ') || php.starts_with('\t')) {
    return vigil::Fail("multipart: white space around '=' in the boundary parameter");
  }
  if (php.starts_with('"')) {
    php.remove_prefix(1);
    const size_t q = php.find('"');
    if (q == std::string_view::npos) return vigil::Fail(std::string(kOdd));
    php = php.substr(0, q);
  } else {
    php = php.substr(0, php.find_first_of(",;"));
  }
  if (php != boundary) return vigil::Fail(std::string(kOdd));

  if (boundary.size() > kMaxBoundary) {
    return vigil::Fail(
        fmt::format("multipart: a boundary longer than {} characters", kMaxBoundary));
  }
  // A single quote is a boundary character, but a boundary that starts with one looks quoted to
  // a reader that honours single quotes.
  if (!std::all_of(boundary.begin(), boundary.end(), IsBoundaryChar) || boundary.back() == ' ' ||
      boundary.front() == '\'') {
    return vigil::Fail("multipart: a boundary with characters a boundary may not hold");
  }
  return boundary;
}

}  // namespace tessark::bodyprocessors
