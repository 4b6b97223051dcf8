/*
 * Reads and quotes protocol buffer wire data. A Decoder moves one cursor forward: a caller takes a
 * key, then reads a value of the matching kind or hands the type to Skip. Key, Varint, Bytes and
 * Skip share one varint reader that advances the cursor by reference, so after a failure the
 * cursor may sit in the middle of a value and the message has to be abandoned. AppendTextQuoted is
 * independent of the decoder.
 */
#include "internal/msgmodsec/wire.h"

#include <fmt/format.h>

namespace vigil::msgmodsec::wire {

namespace {
constexpr const char* kIntOverflow = "proto: integer overflow";
constexpr const char* kNegativeLength = "proto: negative length found during unmarshaling";

// Reads a varint of at most ten bytes; the bits beyond 64 of a tenth byte are dropped.
inline Status ReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
  // Low seven-bit groups come first: AC 02 gives 0x2C | 2 << 7 = 300.
  v = 0;
  for (unsigned shift = 0;; shift += 7) {
    // Tested before the end of input, so ten bytes that all have the high bit set report overflow
    // even when the input stops there.
    if (shift >= 64) return Fail(kIntOverflow);
    if (p >= end) return Fail(UnexpectedEOF());
    const uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) return {};
  }
}
}  // namespace

Error UnexpectedEOF() { return Error("unexpected EOF", ErrorKind::kEOF); }

Error RequiredNotSet(std::string_view field) {
  return Error(fmt::format("proto: required field \"{}\" not set", field));
}

Status Decoder::Key(int32_t& field, uint32_t& type) {
  uint64_t wire;
  if (auto st = ReadVarint(p_, end_, wire); !st) return st;
  // The number is cut to 32 bits before the sign test below, so a field number with bit 31 set
  // turns negative and is refused. Key byte 0x08 gives field 1, type 0.
  field = static_cast<int32_t>(static_cast<uint32_t>(wire >> 3));
  type = static_cast<uint32_t>(wire & 7);
  if (type == kEndGroup) return Failf("proto: {}: wiretype end group for non-group", name_);
  if (field <= 0) return Failf("proto: {}: illegal tag {} (wire type {})", name_, field, type);
  return {};
}

Status Decoder::Varint(uint64_t& v) { return ReadVarint(p_, end_, v); }

Status Decoder::Bytes(std::string_view& out) {
  uint64_t len;
  if (auto st = ReadVarint(p_, end_, len); !st) return st;
  // A length whose end would not fit a signed 64-bit offset points before the field.
  if (len > static_cast<uint64_t>(INT64_MAX - (p_ - start_))) return Fail(kNegativeLength);
  // Compares against the bytes left instead of forming p_ + len, which could run past the buffer.
  // The view handed out borrows the input, so the input must outlive it.
  if (len > static_cast<uint64_t>(end_ - p_)) return Fail(UnexpectedEOF());
  out = std::string_view(reinterpret_cast<const char*>(p_), len);
  p_ += len;
  return {};
}

Status Decoder::Skip(uint32_t type) {
  // The key is already consumed; walk nested groups iteratively so that deep nesting costs no
  // stack.
  uint64_t depth = 0;
  // One pass consumes one value, then reads the next key while a group is still open. A start
  // marker, a varint field and an end marker take depth to 1, leave it there, then bring it back
  // to 0 and return.
  for (;;) {
    switch (type) {
      case kVarint: {
        uint64_t ignored;
        if (auto st = ReadVarint(p_, end_, ignored); !st) return st;
        break;
      }
      case kFixed64:
        if (end_ - p_ < 8) return Fail(UnexpectedEOF());
        p_ += 8;
        break;
      case kBytes: {
        std::string_view ignored;
        if (auto st = Bytes(ignored); !st) return st;
        break;
      }
      case kStartGroup:
        ++depth;
        break;
      case kEndGroup:
        if (depth == 0) return Fail("proto: unexpected end of group");
        --depth;
        break;
      case kFixed32:
        if (end_ - p_ < 4) return Fail(UnexpectedEOF());
        p_ += 4;
        break;
      default:
        return Failf("proto: illegal wireType {}", type);
    }
    if (depth == 0) return {};
    if (p_ >= end_) return Fail(UnexpectedEOF());
    uint64_t wire;
    if (auto st = ReadVarint(p_, end_, wire); !st) return st;
    // The field number is dropped here; nesting is tracked by the marker types alone.
    type = static_cast<uint32_t>(wire & 7);
  }
}

Status Decoder::Expect(uint32_t got, WireType want, const char* field) {
  if (got == want) return {};
  return Failf("proto: wrong wireType = {} for field {}", got, field);
}

void AppendTextQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // Works byte by byte, so UTF-8 text is escaped too: C3 A9 becomes \303\251. The fixed
        // three digits keep a digit that follows from being read as part of the escape.
        if (c < 0x20 || c >= 0x7F) {
          out += fmt::format("\\{:03o}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace vigil::msgmodsec::wire
