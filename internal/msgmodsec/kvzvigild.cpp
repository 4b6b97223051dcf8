/*
 * Encodes, decodes and prints the messages of the IP-category socket in the protobuf wire format.
 * Size works out the encoded length, Marshal allocates just that much and writes through a bare
 * pointer, so the two must be changed together. Unmarshal reads key after key, checks the wire
 * type of known fields and skips unknown ones. It does not clear the message first: repeated
 * entries are appended and single fields overwritten, so a reused object needs Reset.
 */
#include "internal/msgmodsec/kvzvigild.h"

#include <fmt/format.h>

#include "internal/msgmodsec/wire.h"

namespace vigil::msgmodsec {

namespace w = wire;

// There is no default case, so compilers can warn when an enumerator is added without a name here.
// Numbers outside the enum can arrive because the decoder casts without a range check.
std::string String(IpCategory c) {
  switch (c) {
    case IpCategory::CATEGORY_NOT_FOUND:
      return "CATEGORY_NOT_FOUND";
    case IpCategory::CATEGORY_BLACK:
      return "CATEGORY_BLACK";
    case IpCategory::CATEGORY_WHITE:
      return "CATEGORY_WHITE";
    case IpCategory::CATEGORY_GRAY:
      return "CATEGORY_GRAY";
    case IpCategory::CATEGORY_GRAYSPLASH:
      return "CATEGORY_GRAYSPLASH";
  }
  return std::to_string(static_cast<int32_t>(c));
}

// --- SearchIPRequest --------------------------------------------------------------------------

size_t SearchIPRequest::Size() const {
  size_t n = 0;
  for (const auto& ip : Ips) n += w::BytesFieldSize(ip.size());
  // The 2 is the bool field: one byte for its key and one for its value, counted for false as
  // well.
  return n + 2 + w::Int32FieldSize(RequestTimeout);
}

// Fields must be written exactly as Size counts them: a longer write would run past the end of the
// string, a shorter one would leave zero bytes in the message.
std::string SearchIPRequest::Marshal() const {
  std::string out(Size(), '\0');
  char* p = out.data();
  for (const auto& ip : Ips) p = w::PutBytes(p, 1, ip);
  p = w::PutBool(p, 2, AllowToUseCache);
  w::PutInt32(p, 3, RequestTimeout);
  return out;
}

Status SearchIPRequest::Unmarshal(std::string_view data) {
  w::Decoder d(data, "SearchIPRequest");
  while (!d.Done()) {
    int32_t field;
    uint32_t type;
    if (auto st = d.Key(field, type); !st) return st;
    Status st;
    switch (field) {
      case 1: {
        // This break leaves the switch, not the loop. The failed status is then returned by the
        // check after the switch.
        if (st = w::Decoder::Expect(type, w::kBytes, "Ips"); !st) break;
        std::string_view v;
        if (st = d.Bytes(v); st) Ips.emplace_back(v);
        break;
      }
      case 2:
        if (st = w::Decoder::Expect(type, w::kVarint, "AllowToUseCache"); st) {
          st = d.Bool(AllowToUseCache);
        }
        break;
      case 3:
        if (st = w::Decoder::Expect(type, w::kVarint, "RequestTimeout"); st) {
          st = d.Int32(RequestTimeout);
        }
        break;
      default:
        // Skipping by wire type lets a message with added fields still decode.
        st = d.Skip(type);
    }
    if (!st) return st;
  }
  return {};
}

std::string SearchIPRequest::String() const {
  std::string out;
  for (const auto& ip : Ips) {
    out += out.empty() ? "ips:" : " ips:";
    w::AppendTextQuoted(out, ip);
  }
  // The leading space appears only after at least one address; an empty request prints
  // "allowToUseCache:false requestTimeout:0".
  fmt::format_to(std::back_inserter(out), "{}allowToUseCache:{} requestTimeout:{}",
                 out.empty() ? "" : " ", AllowToUseCache, RequestTimeout);
  return out;
}

// --- SearchIPResponse_FoundIP -----------------------------------------------------------------

size_t SearchIPResponse_FoundIP::Size() const {
  return w::BytesFieldSize(Ip.size()) + w::Int32FieldSize(static_cast<int32_t>(Category));
}

std::string SearchIPResponse_FoundIP::Marshal() const {
  std::string out(Size(), '\0');
  char* p = out.data();
  p = w::PutBytes(p, 1, Ip);
  w::PutInt32(p, 2, static_cast<int32_t>(Category));
  return out;
}

Status SearchIPResponse_FoundIP::Unmarshal(std::string_view data) {
  w::Decoder d(data, "FoundIP");
  // Both fields are required. The flags record presence, since the default category is 0, which is
  // also a valid value, and so cannot show that the field was missing.
  bool has_ip = false, has_category = false;
  while (!d.Done()) {
    int32_t field;
    uint32_t type;
    if (auto st = d.Key(field, type); !st) return st;
    Status st;
    switch (field) {
      case 1: {
        if (st = w::Decoder::Expect(type, w::kBytes, "Ip"); !st) break;
        std::string_view v;
        if (st = d.Bytes(v); st) {
          Ip.assign(v);
          has_ip = true;
        }
        break;
      }
      case 2: {
        if (st = w::Decoder::Expect(type, w::kVarint, "Category"); !st) break;
        int32_t v = 0;
        if (st = d.Int32(v); st) {
          // An unnamed number is kept as it is, so encoding the entry again preserves it.
          Category = static_cast<IpCategory>(v);
          has_category = true;
        }
        break;
      }
      default:
        st = d.Skip(type);
    }
    if (!st) return st;
  }
  // Checked only after the loop, because the fields may come in any order.
  if (!has_ip) return Fail(w::RequiredNotSet("ip"));
  if (!has_category) return Fail(w::RequiredNotSet("category"));
  return {};
}

std::string SearchIPResponse_FoundIP::String() const {
  std::string out = "ip:";
  w::AppendTextQuoted(out, Ip);
  out += " category:";
  // Qualified because the member String hides the free function of that name here.
  out += msgmodsec::String(Category);
  return out;
}

// --- SearchIPResponse -------------------------------------------------------------------------

size_t SearchIPResponse::Size() const {
  size_t n = 0;
  for (const auto& f : Ips) n += w::BytesFieldSize(f.Size());
  return n + w::BytesFieldSize(Error.size());
}

std::string SearchIPResponse::Marshal() const {
  std::string out(Size(), '\0');
  char* p = out.data();
  // Writes each entry straight into the buffer, with no temporary string from its own Marshal. The
  // length prefix comes from f.Size(), so a field added to the entry must be added here, in its
  // Size and in its Marshal.
  for (const auto& f : Ips) {
    p = w::PutKey(p, 1, w::kBytes);
    p = w::PutVarint(p, f.Size());
    p = w::PutBytes(p, 1, f.Ip);
    p = w::PutInt32(p, 2, static_cast<int32_t>(f.Category));
  }
  w::PutBytes(p, 2, Error);
  return out;
}

Status SearchIPResponse::Unmarshal(std::string_view data) {
  w::Decoder d(data, "SearchIPResponse");
  while (!d.Done()) {
    int32_t field;
    uint32_t type;
    if (auto st = d.Key(field, type); !st) return st;
    Status st;
    switch (field) {
      case 1: {
        if (st = w::Decoder::Expect(type, w::kBytes, "Ips"); !st) break;
        std::string_view v;
        // The entry is appended before it is decoded, so after a failure Ips can end with a partly
        // filled one. Use the result only on success.
        if (st = d.Bytes(v); st) st = Ips.emplace_back().Unmarshal(v);
        break;
      }
      case 2: {
        if (st = w::Decoder::Expect(type, w::kBytes, "Error"); !st) break;
        std::string_view v;
        if (st = d.Bytes(v); st) Error.assign(v);
        break;
      }
      default:
        st = d.Skip(type);
    }
    if (!st) return st;
  }
  return {};
}

std::string SearchIPResponse::String() const {
  std::string out;
  for (const auto& f : Ips) {
    out += out.empty() ? "ips:{" : " ips:{";
    out += f.String();
    out.push_back('}');
  }
  out += out.empty() ? "error:" : " error:";
  w::AppendTextQuoted(out, Error);
  return out;
}

}  // namespace vigil::msgmodsec
