#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "tessark/internal/bodyprocessors/media_type.h"

namespace tessark::bodyprocessors {

// The headers of one part of a MIME multipart body (canonical names, in order).
struct MultipartPart {
  std::vector<std::pair<std::string, std::string>> headers;
  // Bytes of the header lines as sent, line ends not counted.
  size_t header_bytes = 0;
  // Why the part's header section could read otherwise to another reader, "" when it cannot.
  // The headers read up to the fault (the faulty one included when it has a name) are kept for
  // rules to see; the reader goes no further.
  std::string fault;

  // The first value of a header (name in canonical form), or "".
  std::string_view Header(std::string_view canonical_name) const;
};

// Reads a multipart/form-data body part by part from a stream, accepting only the one framing
// that every common reader (PHP, Go, Python, Node) takes the same way: the body starts with the
// first boundary line, every boundary line is exactly "--boundary" or "--boundary--" with the
// line end the first one chose ("\r\n" or "\n") and nothing but that line end after the closing
// one; a line inside a part that starts with "--boundary" must be a boundary line (PHP ends the
// part there) and a part's content must not start with "--boundary" (Go reads an empty part);
// part headers are plain "Name: value" lines without folding or control characters.
// Anything else is an error (or a part's `fault`) and ends the reading. Part contents are
// streamed to the caller in pieces, so a large upload never sits in memory whole.
// Content-Transfer-Encoding is not applied: rules see the part as it was sent.
class MultipartReader {
 public:
  // Fills the buffer with up to its size of bytes; 0 at the end of the body.
  using Source = std::function<vigil::Result<size_t>(std::span<char>)>;

  MultipartReader(Source source, std::string_view boundary);
  // Over a body held in memory.
  MultipartReader(std::string_view body, std::string_view boundary);

  // The next part's headers (check its `fault`), std::nullopt after the closing boundary, or an
  // error for a malformed body ("multipart: data after the closing boundary", "unexpected EOF").
  // The previous part's unread content is skipped.
  vigil::Result<std::optional<MultipartPart>> Next();

  // Streams the current part's content to `sink` in pieces. Fails with "unexpected EOF" when the
  // body ends before the part's closing boundary, with a malformed-body error at a line that
  // starts like a boundary but is not one, with a read error or with the sink's own error; what
  // came before the failure is handed over first.
  vigil::Status ReadContent(const std::function<vigil::Status(std::string_view)>& sink);

 private:
  enum class Delimiter { kNeedMore, kNext, kFinal };

  // Makes at least `n` bytes available from pos_ unless the body ends first.
  vigil::Status Fill(size_t n);
  // One line including its "\n" (or the rest of the body at its end).
  vigil::Result<std::string_view> ReadLine(bool& at_eof);
  // Reads the first line of the body, which must be a boundary line.
  vigil::Status ReadFirstBoundary();
  // What the bytes after "--boundary" make of it, and how many of them belong to its line; on
  // the first line this also settles the body's line end.
  vigil::Result<Delimiter> Classify(std::string_view rest, size_t& consumed);
  // After the closing boundary: the end of the parts when nothing follows.
  vigil::Result<std::optional<MultipartPart>> Finish();
  // Ends the reading with an error that every later call returns too.
  vigil::Status Stop(vigil::Error e);
  void Compact();

  Source source_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  std::string nl_;                // the line end of the body: "\r\n" or "\n"
  std::string dash_boundary_;     // "--b"
  std::string lf_dash_boundary_;  // "\n--b"
  bool started_ = false;
  bool in_part_ = false;
  bool final_seen_ = false;
  bool done_ = false;
  std::optional<vigil::Error> failed_;
};

// What a part's Content-Disposition says, read strictly.
struct FormDataDisposition {
  std::string name;
  std::optional<std::string> filename;
};

// The disposition of a multipart/form-data part when every common reader takes it the same way:
// exactly one Content-Disposition header of type form-data with a non-empty `name`, parameters
// "name=value" (a token or a double-quoted string, no white space around "=") separated by ";",
// no parameter twice, no other parameter than `name`, `filename` and a `filename*` that decodes
// to `filename`, no single quotes outside double quotes, no backslash escape that readers decode
// differently, and no Content-Transfer-Encoding that a reader would decode.
vigil::Result<FormDataDisposition> ReadFormDataDisposition(const MultipartPart& part);

// The boundary of a multipart Content-Type when every common reader finds the same one: the
// `boundary` parameter (already parsed into `parsed`) written "boundary=value" without white
// space around "=", 1 to 70 characters a boundary may hold (RFC 2046), not ending in a space,
// and the one PHP takes from `content_type` (it takes the first "boundary" it sees anywhere).
vigil::Result<std::string> FormDataBoundary(std::string_view content_type, const MediaType& parsed);

}  // namespace tessark::bodyprocessors
