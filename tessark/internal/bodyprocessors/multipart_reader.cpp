#include "tessark/internal/bodyprocessors/multipart_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "pkg/base/text.h"
#include "tessark/internal/bodyprocessors/media_type.h"

namespace tessark::bodyprocessors {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// A part header line or a line between parts longer than this is refused.
constexpr size_t kMaxLine = 1 << 20;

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

// What follows a candidate boundary: +1 it is one, -1 it is not, 0 more bytes are needed.
int MatchAfterPrefix(std::string_view rest, bool at_eof) {
  if (rest.empty()) return at_eof ? +1 : 0;
  char c = rest.front();
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
  if (c == '-') {
    if (rest.size() == 1) return at_eof ? -1 : 0;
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

MultipartReader::MultipartReader(Source source, std::string_view boundary)
    : source_(std::move(source)),
      dash_boundary_(fmt::format("--{}", boundary)),
      dash_boundary_dash_(fmt::format("--{}--", boundary)),
      nl_dash_boundary_(fmt::format("\r\n--{}", boundary)) {}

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

bool MultipartReader::IsBoundaryDelimiterLine(std::string_view line) {
  if (!line.starts_with(dash_boundary_)) return false;
  std::string_view rest = SkipLWSP(line.substr(dash_boundary_.size()));
  // The first boundary decides whether the body uses bare "\n" line ends.
  if (parts_read_ == 0 && rest == "\n") {
    nl_.assign(1, '\n');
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
  if (in_part_) {
    // Skip what the caller did not read of the previous part.
    auto skipped = ReadContent([](std::string_view) { return vigil::Status{}; });
    if (!skipped) return vigil::Fail(skipped.error());
  }
  bool expect_new_part = false;
  for (;;) {
    bool at_eof = false;
    auto line_or = ReadLine(at_eof);
    if (!line_or) return vigil::Fail(line_or.error());
    std::string line(*line_or);  // the buffer may move on the next read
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
    auto raw = ReadLine(at_eof);
    if (!raw) return vigil::Fail(raw.error());
    if (at_eof && raw->empty()) return vigil::Fail("unexpected EOF");
    std::string_view line = TrimLineEnd(*raw);
    if (line.empty()) {
      if (at_eof) return vigil::Fail("unexpected EOF");
      break;
    }
    part.header_bytes += line.size();
    if ((line.front() == ' ' || line.front() == '\t') && !part.headers.empty()) {
      std::string& v = part.headers.back().second;
      v.push_back(' ');
      v.append(TrimHeaderValue(line));
      continue;
    }
    // A name with bytes a header name may not hold ("Content- Disposition") is kept as written:
    // such a header is a sign of an evasion attempt, and rules inspect the part headers for it.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return vigil::Failf("malformed MIME header line: {}", line);
    }
    std::string_view key = line.substr(0, colon);
    part.headers.emplace_back(CanonicalHeaderKey(key),
                              std::string(TrimHeaderValue(line.substr(colon + 1))));
    if (at_eof) return vigil::Fail("unexpected EOF");
  }
  in_part_ = true;
  return part;
}

vigil::Status MultipartReader::ReadContent(
    const std::function<vigil::Status(std::string_view)>& sink) {
  if (!in_part_) return {};
  // An empty part may start right at the boundary, without a line end before it.
  if (auto st = Fill(dash_boundary_.size() + 2); !st) return st;
  {
    std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
    if (avail.starts_with(dash_boundary_) &&
        MatchAfterPrefix(avail.substr(dash_boundary_.size()), eof_) > 0) {
      in_part_ = false;
      return {};
    }
  }
  const size_t keep = nl_dash_boundary_.size() + 2;  // a boundary cut by the read end
  for (;;) {
    std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
    size_t search = 0;
    for (;;) {
      size_t hit = avail.find(nl_dash_boundary_, search);
      if (hit == std::string_view::npos) break;
      int m = MatchAfterPrefix(avail.substr(hit + nl_dash_boundary_.size()), eof_);
      if (m > 0) {
        in_part_ = false;
        pos_ += hit;
        return hit > 0 ? sink(avail.substr(0, hit)) : vigil::Status{};
      }
      if (m == 0) break;  // need more bytes to decide
      search = hit + 1;
    }
    if (eof_) {
      in_part_ = false;
      done_ = true;
      pos_ = buf_.size();
      if (!avail.empty()) {
        if (auto st = sink(avail); !st) return st;
      }
      return vigil::Fail("unexpected EOF");
    }
    // Hand over everything that cannot be the start of a boundary, then read on.
    if (avail.size() > keep) {
      const size_t n = avail.size() - keep;
      if (auto st = sink(avail.substr(0, n)); !st) return st;
      pos_ += n;
    }
    if (auto st = Fill(buf_.size() - pos_ + kReadChunk); !st) return st;
  }
}

}  // namespace tessark::bodyprocessors
