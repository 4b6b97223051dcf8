#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace tessark::bodyprocessors {

// The headers of one part of a MIME multipart body (canonical names, in order).
struct MultipartPart {
  std::vector<std::pair<std::string, std::string>> headers;
  // Bytes of the header lines as sent, line ends not counted.
  size_t header_bytes = 0;

  // The first value of a header (name in canonical form), or "".
  std::string_view Header(std::string_view canonical_name) const;
};

// Reads a MIME multipart body part by part from a stream, as mail and HTTP multipart readers do:
// a preamble before the first boundary is skipped, "\n" line ends are accepted when the first
// boundary uses them, and the final "--boundary--" ends the parts. Part contents are streamed to
// the caller in pieces, so a large upload never sits in memory whole. Content-Transfer-Encoding
// is not applied: rules see the part as it was sent.
class MultipartReader {
 public:
  // Fills the buffer with up to its size of bytes; 0 at the end of the body.
  using Source = std::function<vigil::Result<size_t>(std::span<char>)>;

  MultipartReader(Source source, std::string_view boundary);
  // Over a body held in memory.
  MultipartReader(std::string_view body, std::string_view boundary);

  // The next part's headers, std::nullopt after the final boundary, or an error for a malformed
  // body (texts such as "multipart: NextPart: EOF"). The previous part's unread content is
  // skipped.
  vigil::Result<std::optional<MultipartPart>> Next();

  // Streams the current part's content to `sink` in pieces. Fails with "unexpected EOF" when the
  // body ends before the part's closing boundary (what came before is still handed over), with
  // a read error, or with the sink's own error.
  vigil::Status ReadContent(const std::function<vigil::Status(std::string_view)>& sink);

 private:
  // Makes at least `n` bytes available from pos_ unless the body ends first.
  vigil::Status Fill(size_t n);
  // One line including its "\n" (or the rest of the body at its end).
  vigil::Result<std::string_view> ReadLine(bool& at_eof);
  bool IsBoundaryDelimiterLine(std::string_view line);
  bool IsFinalBoundary(std::string_view line) const;
  void Compact();

  Source source_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  std::string nl_ = "\r\n";
  std::string dash_boundary_;       // "--b"
  std::string dash_boundary_dash_;  // "--b--"
  std::string nl_dash_boundary_;    // "\r\n--b"
  int parts_read_ = 0;
  bool in_part_ = false;
  bool done_ = false;
};

}  // namespace tessark::bodyprocessors
