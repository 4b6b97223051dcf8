#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

// Proto2 wire primitives shared by the daemon's message codecs. Decoding errors carry the texts
// that the web-server modules and the test clients have always seen from the daemon.
namespace vigil::msgmodsec::wire {

enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kBytes = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// --- encoding ---------------------------------------------------------------------------------

inline size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
// int32 and enum values go out sign-extended to 64 bits, so a negative value takes ten bytes.
inline size_t Int32Size(int32_t v) {
  return VarintSize(static_cast<uint64_t>(static_cast<int64_t>(v)));
}
// Size of a length-delimited field with a one-byte key (every field number used here is < 16).
inline size_t BytesFieldSize(size_t len) { return 1 + VarintSize(len) + len; }
inline size_t Int32FieldSize(int32_t v) { return 1 + Int32Size(v); }

inline char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}
inline char* PutKey(char* p, uint32_t field, WireType t) { return PutVarint(p, (field << 3) | t); }
inline char* PutBytes(char* p, uint32_t field, std::string_view s) {
  p = PutKey(p, field, kBytes);
  p = PutVarint(p, s.size());
  if (!s.empty()) p = static_cast<char*>(__builtin_memcpy(p, s.data(), s.size())) + s.size();
  return p;
}
inline char* PutInt32(char* p, uint32_t field, int32_t v) {
  p = PutKey(p, field, kVarint);
  return PutVarint(p, static_cast<uint64_t>(static_cast<int64_t>(v)));
}
inline char* PutBool(char* p, uint32_t field, bool v) {
  p = PutKey(p, field, kVarint);
  *p++ = v ? 1 : 0;
  return p;
}

// --- decoding ---------------------------------------------------------------------------------

Error UnexpectedEOF();

// A cursor over one message's bytes. Every failure is returned as the final error text.
class Decoder {
 public:
  Decoder(std::string_view data, const char* message_name)
      : start_(reinterpret_cast<const uint8_t*>(data.data())),
        p_(start_),
        end_(p_ + data.size()),
        name_(message_name) {}

  bool Done() const { return p_ >= end_; }

  // Reads the next key. Refuses an end-group marker and field numbers of zero or below.
  Status Key(int32_t& field, uint32_t& type);
  Status Varint(uint64_t& v);
  // A length-delimited payload: the bytes stay inside the input.
  Status Bytes(std::string_view& out);
  // Four little-endian bytes.
  Status Fixed32(uint32_t& v) {
    if (end_ - p_ < 4) return Fail(UnexpectedEOF());
    v = static_cast<uint32_t>(p_[0]) | static_cast<uint32_t>(p_[1]) << 8 |
        static_cast<uint32_t>(p_[2]) << 16 | static_cast<uint32_t>(p_[3]) << 24;
    p_ += 4;
    return {};
  }
  Status Int32(int32_t& v) {
    uint64_t u;
    if (auto st = Varint(u); !st) return st;
    v = static_cast<int32_t>(static_cast<uint32_t>(u));
    return {};
  }
  Status Bool(bool& v) {
    uint64_t u;
    if (auto st = Varint(u); !st) return st;
    v = u != 0;
    return {};
  }
  // Skips an unknown field whose key has just been read (groups up to their matching end).
  Status Skip(uint32_t type);

  // "proto: wrong wireType = %d for field X" when the type differs.
  static Status Expect(uint32_t got, WireType want, const char* field);

 private:
  const uint8_t* start_;
  const uint8_t* p_;
  const uint8_t* end_;
  const char* name_;
};

Error UnexpectedEOF();
Error RequiredNotSet(std::string_view field);

// Protocol Buffers text-format quoting of a string or bytes value.
void AppendTextQuoted(std::string& out, std::string_view s);

}  // namespace vigil::msgmodsec::wire
