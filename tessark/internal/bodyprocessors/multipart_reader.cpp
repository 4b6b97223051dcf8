#include "tessark/internal/bodyprocessors/multipart_reader.h"

#include <fmt/format.h>

#include "pkg/base/text.h"
#include "tessark/internal/bodyprocessors/media_type.h"

namespace tessark::bodyprocessors {
namespace {

std::string_view SkipLWSP(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string_view TrimHeaderValue(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string_view TrimLineEnd(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

// What follows a candidate boundary: +1 it is one, -1 it is not.
int MatchAfterPrefix(std::string_view rest) {
  if (rest.empty()) return +1;  // end of body right after the boundary
  char c = rest.front();
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
  if (c == '-') {
    if (rest.size() == 1) return -1;
    if (rest[1] == '-') return +1;
  }
  return -1;
}

}  // namespace

std::string_view MultipartPart::Header(std::string_view canonical_name) const {
  for (const auto& [k, v] : headers) {
    if (k == canonical_name) return v;
  }
  return {};
}

MultipartReader::MultipartReader(std::string_view body, std::string_view boundary)
    : body_(body),
      dash_boundary_(fmt::format("--{}", boundary)),
      dash_boundary_dash_(fmt::format("--{}--", boundary)),
      nl_dash_boundary_(fmt::format("\r\n--{}", boundary)) {}

std::string_view MultipartReader::ReadLine(bool& at_eof) {
  size_t nl = body_.find('\n', pos_);
  std::string_view line;
  if (nl == std::string_view::npos) {
    line = body_.substr(pos_);
    pos_ = body_.size();
    at_eof = true;
  } else {
    line = body_.substr(pos_, nl + 1 - pos_);
    pos_ = nl + 1;
    at_eof = false;
  }
  return line;
}

bool MultipartReader::IsBoundaryDelimiterLine(std::string_view line) {
  if (!line.starts_with(dash_boundary_)) return false;
  std::string_view rest = SkipLWSP(line.substr(dash_boundary_.size()));
  // The first boundary decides whether the body uses bare "\n" line ends.
  if (parts_read_ == 0 && rest == "\n") {
    nl_ = "\n";
    nl_dash_boundary_ = "\n" + dash_boundary_;
  }
  return rest == nl_;
}

bool MultipartReader::IsFinalBoundary(std::string_view line) const {
  if (!line.starts_with(dash_boundary_dash_)) return false;
  std::string_view rest = SkipLWSP(line.substr(dash_boundary_dash_.size()));
  return rest.empty() || rest == nl_;
}

vigil::Result<std::optional<MultipartPart>> MultipartReader::Next() {
  if (done_) return std::nullopt;
  if (dash_boundary_ == "--") return vigil::Fail("multipart: boundary is empty");
  bool expect_new_part = false;
  for (;;) {
    bool at_eof = false;
    std::string_view line = ReadLine(at_eof);
    if (at_eof && IsFinalBoundary(line)) {
      done_ = true;
      return std::nullopt;
    }
    if (at_eof) return vigil::Fail("multipart: NextPart: EOF");
    if (IsBoundaryDelimiterLine(line)) break;
    if (IsFinalBoundary(line)) {
      done_ = true;
      return std::nullopt;
    }
    if (expect_new_part) {
      return vigil::Failf("multipart: expecting a new Part; got line {}",
                          vigil::base::GoQuote(line));
    }
    if (parts_read_ == 0) continue;  // preamble
    if (line == nl_) {
      expect_new_part = true;
      continue;
    }
    return vigil::Failf("multipart: unexpected line in Next(): {}", vigil::base::GoQuote(line));
  }
  ++parts_read_;

  MultipartPart part;
  // Part headers, up to the empty line; folded lines continue the previous value.
  for (;;) {
    bool at_eof = false;
    std::string_view raw = ReadLine(at_eof);
    if (at_eof && raw.empty()) return vigil::Fail("unexpected EOF");
    std::string_view line = TrimLineEnd(raw);
    if (line.empty()) {
      if (at_eof) return vigil::Fail("unexpected EOF");
      break;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !part.headers.empty()) {
      std::string& v = part.headers.back().second;
      v.push_back(' ');
      v.append(TrimHeaderValue(line));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return vigil::Failf("malformed MIME header line: {}", line);
    }
    std::string_view key = line.substr(0, colon);
    if (key.find_first_of(" \t") != std::string_view::npos) {
      return vigil::Failf("malformed MIME header line: {}", line);
    }
    part.headers.emplace_back(CanonicalHeaderKey(key),
                              std::string(TrimHeaderValue(line.substr(colon + 1))));
    if (at_eof) return vigil::Fail("unexpected EOF");
  }

  // Content: up to the next line end followed by the boundary; an empty part may start right
  // at the boundary.
  const size_t start = pos_;
  if (body_.substr(start).starts_with(dash_boundary_) &&
      MatchAfterPrefix(body_.substr(start + dash_boundary_.size())) > 0) {
    part.content = body_.substr(start, 0);
    return part;
  }
  size_t search = start;
  for (;;) {
    size_t hit = body_.find(nl_dash_boundary_, search);
    if (hit == std::string_view::npos) {
      part.content = body_.substr(start);
      part.content_error = vigil::Error("unexpected EOF");
      pos_ = body_.size();
      done_ = true;
      return part;
    }
    if (MatchAfterPrefix(body_.substr(hit + nl_dash_boundary_.size())) > 0) {
      part.content = body_.substr(start, hit - start);
      pos_ = hit;
      return part;
    }
    search = hit + 1;
  }
}

}  // namespace tessark::bodyprocessors
