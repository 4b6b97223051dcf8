#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace tessark::bodyprocessors {

// One part of a MIME multipart body: its headers (canonical names, in order) and its content,
// a view into the body the reader was given.
struct MultipartPart {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view content;
  // Set when the body ended before the part's closing boundary: `content` holds what was there
  // and reading the part fails with this error.
  std::optional<vigil::Error> content_error;

  // The first value of a header (name in canonical form), or "".
  std::string_view Header(std::string_view canonical_name) const;
};

// Reads a MIME multipart body part by part, as mail and HTTP multipart readers do: a preamble
// before the first boundary is skipped, "\n" line ends are accepted when the first boundary uses
// them, and the final "--boundary--" ends the parts. Content-Transfer-Encoding is not applied:
// rules see the part as it was sent.
class MultipartReader {
 public:
  MultipartReader(std::string_view body, std::string_view boundary);

  // The next part, std::nullopt after the final boundary, or an error for a malformed body
  // (texts such as "multipart: NextPart: EOF").
  vigil::Result<std::optional<MultipartPart>> Next();

 private:
  std::string_view ReadLine(bool& at_eof);
  bool IsBoundaryDelimiterLine(std::string_view line);
  bool IsFinalBoundary(std::string_view line) const;

  std::string_view body_;
  size_t pos_ = 0;
  std::string nl_ = "\r\n";
  std::string dash_boundary_;       // "--b"
  std::string dash_boundary_dash_;  // "--b--"
  std::string nl_dash_boundary_;    // "\r\n--b"
  int parts_read_ = 0;
  bool done_ = false;
};

}  // namespace tessark::bodyprocessors
