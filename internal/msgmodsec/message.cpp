/*
 * Encodes and decodes the four message records in protobuf wire format. Encoding takes two passes:
 * Size adds up the exact length, then Marshal or AppendTo allocates once and writes through a bare
 * pointer, so both must cover the same fields under the same conditions. Decoding loops over keys,
 * dispatches on the field number, skips unknown fields and checks the required ones after the
 * loop. The first error ends decoding and leaves the record partly filled. String builds a
 * one-line text form for diagnostics.
 */
#include "internal/msgmodsec/message.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "internal/msgmodsec/wire.h"

namespace vigil::msgmodsec {

namespace w = wire;

namespace {

// Serves both directions, number to name and name to number. The array size must match the rows:
// with fewer rows the rest would be filled with value 0 and an empty name, and ActionValue("")
// would then return ALLOW.
constexpr std::array<std::pair<Action, std::string_view>, 17> kActionNames{{
    {Action::ALLOW, "ALLOW"},
    {Action::DENY, "DENY"},
    {Action::DROP, "DROP"},
    {Action::REDIRECT, "REDIRECT"},
    {Action::ENGINE_OFF, "ENGINE_OFF"},
    {Action::NOTFOUND, "NOTFOUND"},
    {Action::WHITE, "WHITE"},
    {Action::REMOTE_PROXY, "REMOTE_PROXY"},
    {Action::WHITE_STATIC, "WHITE_STATIC"},
    {Action::BLACK_DENY, "BLACK_DENY"},
    {Action::COUNTRY_BLACK_DENY, "COUNTRY_BLACK_DENY"},
    {Action::DENY_LOCAL, "DENY_LOCAL"},
    {Action::GRAYLIST, "GRAYLIST"},
    {Action::UNSUPPORTED_TYPE, "UNSUPPORTED_TYPE"},
    {Action::SPLASH, "SPLASH"},
    {Action::SPLASH_PASS, "SPLASH_PASS"},
    {Action::BADREQ, "BADREQ"},
}};

// Reads a string field into `out` after checking the wire type.
inline Status ReadString(w::Decoder& d, uint32_t type, const char* field, std::string& out) {
  // The wire type is checked before anything is read, since the type decides how the following
  // bytes are to be parsed.
  if (auto st = w::Decoder::Expect(type, w::kBytes, field); !st) return st;
  std::string_view v;
  if (auto st = d.Bytes(v); !st) return st;
  // The copy makes the record independent of the input buffer. It also replaces an earlier value,
  // so the last occurrence of a field wins.
  out.assign(v);
  return {};
}
// Like ReadString, but emplace sets the optional even for zero length. That is what separates an
// empty body from an absent one.
inline Status ReadBody(w::Decoder& d, uint32_t type, const char* field,
                       std::optional<std::string>& out) {
  if (auto st = w::Decoder::Expect(type, w::kBytes, field); !st) return st;
  std::string_view v;
  if (auto st = d.Bytes(v); !st) return st;
  out.emplace(v);
  return {};
}
// Accepts a varint of up to 64 bits and keeps the low 32, so 0xFFFFFFFF00000050 reads as 80.
inline Status ReadInt32(w::Decoder& d, uint32_t type, const char* field, int32_t& out) {
  if (auto st = w::Decoder::Expect(type, w::kVarint, field); !st) return st;
  return d.Int32(out);
}
inline Status ReadBool(w::Decoder& d, uint32_t type, const char* field, bool& out) {
  if (auto st = w::Decoder::Expect(type, w::kVarint, field); !st) return st;
  return d.Bool(out);
}
// Each occurrence adds an element instead of replacing one. The header is decoded in place at the
// back of the vector, so after an error a half-read header stays there and the record must not be
// used.
inline Status ReadHeader(w::Decoder& d, uint32_t type, const char* field,
                         std::vector<Header>& out) {
  if (auto st = w::Decoder::Expect(type, w::kBytes, field); !st) return st;
  std::string_view v;
  if (auto st = d.Bytes(v); !st) return st;
  out.emplace_back();
  return out.back().Unmarshal(v);
}

// Sums what PutHeaders writes, including the key and length before each header. It fits only field
// numbers below 16, whose key takes one byte.
size_t HeadersSize(const std::vector<Header>& headers) {
  size_t n = 0;
  for (const auto& h : headers) n += w::BytesFieldSize(h.Size());
  return n;
}
// Writes each header straight into the output, without a temporary string from Header::Marshal, so
// the two must write the same fields. For field 7, {"a", "b"} gives 3a 06 0a 01 61 12 01 62: the
// length 6 is h.Size(), 3 bytes for each string.
char* PutHeaders(char* p, uint32_t field, const std::vector<Header>& headers) {
  for (const auto& h : headers) {
    p = w::PutKey(p, field, w::kBytes);
    p = w::PutVarint(p, h.Size());
    p = w::PutBytes(p, 1, h.key);
    p = w::PutBytes(p, 2, h.value);
  }
  return p;
}

// Text-format helpers.
void TextString(std::string& out, std::string_view name, std::string_view v) {
  // The separator goes in front of a field and only when something is already there, so callers
  // may leave fields out without stray spaces.
  if (!out.empty()) out.push_back(' ');
  out += name;
  out.push_back(':');
  w::AppendTextQuoted(out, v);
}
void TextInt(std::string& out, std::string_view name, int64_t v) {
  if (!out.empty()) out.push_back(' ');
  fmt::format_to(std::back_inserter(out), "{}:{}", name, v);
}
void TextBool(std::string& out, std::string_view name, bool v) {
  if (!out.empty()) out.push_back(' ');
  fmt::format_to(std::back_inserter(out), "{}:{}", name, v);
}
// Repeats the name for each header, as in headers:{key:"k" value:"v"}, and writes nothing for an
// empty list. h.String() starts from its own empty string, so no space follows the brace.
void TextHeaders(std::string& out, std::string_view name, const std::vector<Header>& hs) {
  for (const auto& h : hs) {
    if (!out.empty()) out.push_back(' ');
    out += name;
    out += ":{";
    out += h.String();
    out.push_back('}');
  }
}

}  // namespace

std::string String(Action a) {
  for (const auto& [v, n] : kActionNames) {
    if (v == a) return std::string(n);
  }
  // Reached for numbers the table lacks, which the decoder lets through: 7 gives "7".
  return std::to_string(static_cast<int32_t>(a));
}

std::string String(MessageType t) {
  switch (t) {
    case MessageType::REQUEST:
      return "REQUEST";
    case MessageType::LOG:
      return "LOG";
  }
  // A number cast to MessageType may match neither case, so control can leave the switch.
  return std::to_string(static_cast<int32_t>(t));
}

// The match is exact and case-sensitive. Digits that String returns for an unlisted value are not
// turned back into an action.
std::optional<Action> ActionValue(std::string_view name) {
  for (const auto& [v, n] : kActionNames) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::optional<MessageType> MessageTypeValue(std::string_view name) {
  if (name == "REQUEST") return MessageType::REQUEST;
  if (name == "LOG") return MessageType::LOG;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Header

size_t Header::Size() const {
  // Empty strings count too, with 2 bytes each for key and length, so a header is never shorter
  // than 4 bytes.
  return w::BytesFieldSize(key.size()) + w::BytesFieldSize(value.size());
}

std::string Header::Marshal() const {
  // The Put functions receive no end pointer. A Size that is too small would let them write past
  // the string, and one too large would leave zero bytes that decode as illegal tags.
  std::string out(Size(), '\0');
  char* p = out.data();
  p = w::PutBytes(p, 1, key);
  w::PutBytes(p, 2, value);
  return out;
}

// Overwrites the strings it meets but does not clear the record first. Presence is tracked by
// flags and not by content, so an empty key sent as 0a 00 counts as set.
Status Header::Unmarshal(std::string_view data) {
  w::Decoder d(data, "Header");
  bool has_key = false, has_value = false;
  while (!d.Done()) {
    int32_t field;
    uint32_t type;
    if (auto st = d.Key(field, type); !st) return st;
    Status st;
    switch (field) {
      case 1:
        st = ReadString(d, type, "Key", key);
        // Setting the flag before st is looked at does no harm, because a failed read returns
        // right after the switch.
        has_key = true;
        break;
      case 2:
        st = ReadString(d, type, "Value", value);
        has_value = true;
        break;
      default:
        st = d.Skip(type);
    }
    if (!st) return st;
  }
  // The order of the checks decides which name is reported when both fields are absent.
  if (!has_key) return Fail(w::RequiredNotSet("key"));
  if (!has_value) return Fail(w::RequiredNotSet("value"));
  return {};
}

std::string Header::String() const {
  std::string out;
  TextString(out, "key", key);
  TextString(out, "value", value);
  return out;
}

// ---------------------------------------------------------------------------------------------
// RequestPhase

size_t RequestPhase::Size() const {
  // Follows the order of Marshal. BytesFieldSize counts a one-byte key, which holds up to field 15
  // (15 << 3 | 2 = 122); field 16 gives 130 and needs a second byte. Hence the extra 1 for fields
  // 16, 17 and 20 further down. Each bool there is 2 key bytes and 1 value byte.
  size_t n = w::BytesFieldSize(id.size()) + w::BytesFieldSize(server_name.size()) +
             w::BytesFieldSize(client_address.size()) + w::Int32FieldSize(client_port) +
             w::BytesFieldSize(server_address.size()) + w::Int32FieldSize(server_port) +
             w::BytesFieldSize(http_version.size()) + w::BytesFieldSize(method.size()) +
             w::BytesFieldSize(unparsed_uri.size()) + w::BytesFieldSize(scheme.size()) +
             w::BytesFieldSize(real_ip.size()) + HeadersSize(headers);
  // An absent body adds nothing, while an empty one adds 2 bytes. Marshal tests the same
  // condition.
  if (body) n += w::BytesFieldSize(body->size());
  // Fields 14 to 20 have two-byte keys from 16 on.
  n += w::BytesFieldSize(body_file.size()) + w::BytesFieldSize(uri.size()) + 1 +
       w::BytesFieldSize(filename.size()) + 1 + w::BytesFieldSize(location_name.size()) + 2 + 1 +
       2 + 1 + 1 + w::BytesFieldSize(request_host.size());
  return n;
}

std::string RequestPhase::Marshal() const {
  std::string out(Size(), '\0');
  char* p = out.data();
  p = w::PutBytes(p, 1, id);
  p = w::PutBytes(p, 2, server_name);
  p = w::PutBytes(p, 3, client_address);
  p = w::PutInt32(p, 4, client_port);
  p = w::PutBytes(p, 5, server_address);
  p = w::PutInt32(p, 6, server_port);
  p = w::PutBytes(p, 7, http_version);
  p = w::PutBytes(p, 8, method);
  p = w::PutBytes(p, 9, unparsed_uri);
  p = w::PutBytes(p, 10, scheme);
  p = w::PutBytes(p, 11, real_ip);
  p = PutHeaders(p, 12, headers);
  // Without a body, field 13 is left out altogether, and Unmarshal on the other side will refuse
  // the message.
  if (body) p = w::PutBytes(p, 13, *body);
  p = w::PutBytes(p, 14, body_file);
  p = w::PutBytes(p, 15, uri);
  p = w::PutBytes(p, 16, filename);
  p = w::PutBytes(p, 17, location_name);
  p = w::PutBool(p, 18, location_is_re);
  p = w::PutBool(p, 19, verdict_only);
  // The returned pointer is dropped because nothing follows. A field added after this one needs it
  // assigned to p again.
  w::PutBytes(p, 20, request_host);
  return out;
}

// The result is a view and not a copy, so the caller must keep the encoded data alive while using
// it.
std::string_view RequestPhase::ClientAddressOf(std::string_view data) {
  w::Decoder d(data, "RequestPhase");
  std::string_view address;
  while (!d.Done()) {
    int32_t field;
    uint32_t type;
    // An error at any point discards an address already found, so a message cut off near its end
    // gives an empty result.
    if (!d.Key(field, type)) return {};
    if (field == 3 && type == w::kBytes) {
      // The loop goes on after a match, because a later field 3 replaces an earlier one.
      if (!d.Bytes(address)) return {};
    } else if (!d.Skip(type)) {
      return {};
    }
  }
  return address;
}

// Single fields are overwritten, headers are appended, and fields missing from the input keep what
// the record held. This is why the record must start out empty.
Status RequestPhase::Unmarshal(std::string_view data) {
  w::Decoder d(data, "RequestPhase");
  uint32_t seen = 0;  // bit i: field i+1 was read
  while (!d.Done()) {
    int32_t field;
    uint32_t type;
    if (auto st = d.Key(field, type); !st) return st;
    Status st;
    switch (field) {
      case 1:
        st = ReadString(d, type, "Id", id);
        break;
      case 2:
        st = ReadString(d, type, "ServerName", server_name);
        break;
      case 3:
        st = ReadString(d, type, "ClientAddress", client_address);
        break;
      case 4:
        st = ReadInt32(d, type, "ClientPort", client_port);
        break;
      case 5:
        st = ReadString(d, type, "ServerAddress", server_address);
        break;
      case 6:
        st = ReadInt32(d, type, "ServerPort", server_port);
        break;
      case 7:
        st = ReadString(d, type, "HttpVersion", http_version);
        break;
      case 8:
        st = ReadString(d, type, "Method", method);
        break;
      case 9:
        st = ReadString(d, type, "UnparsedUri", unparsed_uri);
        break;
      case 10:
        st = ReadString(d, type, "Scheme", scheme);
        break;
      case 11:
        st = ReadString(d, type, "RealIp", real_ip);
        break;
      case 12:
        st = ReadHeader(d, type, "Headers", headers);
        break;
      case 13:
        st = ReadBody(d, type, "Body", body);
        break;
      case 14:
        st = ReadString(d, type, "BodyFile", body_file);
        break;
      case 15:
        st = ReadString(d, type, "Uri", uri);
        break;
      case 16:
        st = ReadString(d, type, "Filename", filename);
        break;
      case 17:
        st = ReadString(d, type, "LocationName", location_name);
        break;
      case 18:
        st = ReadBool(d, type, "LocationIsRe", location_is_re);
        break;
      case 19:
        st = ReadBool(d, type, "VerdictOnly", verdict_only);
        break;
      case 20:
        st = ReadString(d, type, "RequestHost", request_host);
        break;
      default:
        // The type tells how far to skip. The content is not stored, so a decoded and re-encoded
        // message loses its unknown fields.
        st = d.Skip(type);
    }
    if (!st) return st;
    // Field 13, for example, sets bit 12. The limit of 20 keeps the shift within the 32 bits, and
    // the lower end relies on Key refusing field number 0.
    if (field <= 20) seen |= 1u << (field - 1);
  }
  // Entry i names field i + 1. The nullptr stands at field 12, headers, which may occur zero
  // times. Fields 19 and 20 are not in the table, so messages without them are accepted. These are
  // the schema names, while the wire type errors above use the capitalized forms.
  static constexpr const char* kRequired[] = {
      "id",          "server_name",   "client_address", "client_port",  "server_address",
      "server_port", "http_version",  "method",         "unparsed_uri", "scheme",
      "real_ip",     nullptr,         "body",           "body_file",    "uri",
      "filename",    "location_name", "location_is_re"};
  // Going upwards makes the lowest missing field number the one reported. The bound must be kept
  // equal to the table length.
  for (int i = 0; i < 18; ++i) {
    if (kRequired[i] != nullptr && (seen & (1u << i)) == 0) {
      return Fail(w::RequiredNotSet(kRequired[i]));
    }
  }
  return {};
}

std::string RequestPhase::String() const {
  std::string out;
  TextString(out, "id", id);
  TextString(out, "server_name", server_name);
  TextString(out, "client_address", client_address);
  TextInt(out, "client_port", client_port);
  TextString(out, "server_address", server_address);
  TextInt(out, "server_port", server_port);
  TextString(out, "http_version", http_version);
  TextString(out, "method", method);
  TextString(out, "unparsed_uri", unparsed_uri);
  TextString(out, "scheme", scheme);
  TextString(out, "real_ip", real_ip);
  TextHeaders(out, "headers", headers);
  // An absent body is left out of the text, while an empty one shows as body:"".
  if (body) TextString(out, "body", *body);
  TextString(out, "body_file", body_file);
  TextString(out, "uri", uri);
  TextString(out, "filename", filename);
  TextString(out, "location_name", location_name);
  TextBool(out, "location_is_re", location_is_re);
  TextBool(out, "verdict_only", verdict_only);
  TextString(out, "request_host", request_host);
  return out;
}

// ---------------------------------------------------------------------------------------------
// LogPhase

size_t LogPhase::Size() const {
  // All field numbers are below 16, so no extra key bytes are needed here, unlike in
  // RequestPhase::Size.
  size_t n = w::BytesFieldSize(id.size()) + w::Int32FieldSize(server_status_code) +
             w::BytesFieldSize(http_version.size()) + HeadersSize(headers);
  if (body) n += w::BytesFieldSize(body->size());
  return n;
}

std::string LogPhase::Marshal() const {
  std::string out(Size(), '\0');
  char* p = out.data();
  p = w::PutBytes(p, 1, id);
  p = w::PutInt32(p, 2, server_status_code);
  p = w::PutBytes(p, 3, http_version);
  p = PutHeaders(p, 4, headers);
  if (body) w::PutBytes(p, 5, *body);
  return out;
}

Status LogPhase::Unmarshal(std::string_view data) {
  w::Decoder d(data, "LogPhase");
  uint32_t seen = 0;
  while (!d.Done()) {
    int32_t field;
    uint32_t type;
    if (auto st = d.Key(field, type); !st) return st;
    Status st;
    switch (field) {
      case 1:
        st = ReadString(d, type, "Id", id);
        break;
      case 2:
        st = ReadInt32(d, type, "ServerStatusCode", server_status_code);
        break;
      case 3:
        st = ReadString(d, type, "HttpVersion", http_version);
        break;
      case 4:
        st = ReadHeader(d, type, "Headers", headers);
        break;
      case 5:
        st = ReadBody(d, type, "Body", body);
        break;
      default:
        st = d.Skip(type);
    }
    if (!st) return st;
    if (field <= 5) seen |= 1u << (field - 1);
  }
  // The masks 1, 2, 4 and 16 are the bits of fields 1, 2, 3 and 5. Bit 8, headers, is not checked
  // because a message may have none.
  if (!(seen & 1)) return Fail(w::RequiredNotSet("id"));
  if (!(seen & 2)) return Fail(w::RequiredNotSet("server_status_code"));
  if (!(seen & 4)) return Fail(w::RequiredNotSet("http_version"));
  if (!(seen & 16)) return Fail(w::RequiredNotSet("body"));
  return {};
}

std::string LogPhase::String() const {
  std::string out;
  TextString(out, "id", id);
  TextInt(out, "server_status_code", server_status_code);
  TextString(out, "http_version", http_version);
  TextHeaders(out, "headers", headers);
  if (body) TextString(out, "body", *body);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Response

size_t Response::Size() const {
  // With all strings empty and small numbers this is 6 * 2 = 12 bytes. A negative status_code
  // takes 11 instead of 2, as its varint is sign-extended to ten bytes.
  return w::BytesFieldSize(id.size()) + w::Int32FieldSize(status_code) +
         w::Int32FieldSize(static_cast<int32_t>(action)) + w::BytesFieldSize(data.size()) +
         w::BytesFieldSize(ip.size()) + w::BytesFieldSize(splash_cookie.size()) +
         HeadersSize(headers);
}

void Response::AppendTo(std::string& out) const {
  const size_t start = out.size();
  // The resize may move the buffer, so the write pointer is taken only afterwards, from the saved
  // offset. Bytes already in the string stay in front.
  out.resize(start + Size());
  char* p = out.data() + start;
  p = w::PutBytes(p, 1, id);
  p = w::PutInt32(p, 2, status_code);
  p = w::PutInt32(p, 3, static_cast<int32_t>(action));
  p = w::PutBytes(p, 4, data);
  p = w::PutBytes(p, 5, ip);
  p = w::PutBytes(p, 6, splash_cookie);
  PutHeaders(p, 7, headers);
}

std::string Response::Marshal() const {
  std::string out;
  AppendTo(out);
  return out;
}

Status Response::Unmarshal(std::string_view data_in) {
  // The parameter is called data_in because the record has a member named data, which case 4
  // fills.
  w::Decoder d(data_in, "Response");
  bool has_action = false;
  while (!d.Done()) {
    int32_t field;
    uint32_t type;
    if (auto st = d.Key(field, type); !st) return st;
    Status st;
    switch (field) {
      case 1:
        st = ReadString(d, type, "Id", id);
        break;
      case 2:
        st = ReadInt32(d, type, "StatusCode", status_code);
        break;
      case 3: {
        // A scoped enumeration cannot bind to int32_t&, so the number is read into a local and
        // cast. The underlying type is int32_t, which makes the cast valid for unlisted numbers
        // too.
        int32_t v = 0;
        st = ReadInt32(d, type, "Action", v);
        action = static_cast<Action>(v);
        has_action = true;
        break;
      }
      case 4:
        st = ReadString(d, type, "Data", data);
        break;
      case 5:
        st = ReadString(d, type, "Ip", ip);
        break;
      case 6:
        st = ReadString(d, type, "SplashCookie", splash_cookie);
        break;
      case 7:
        st = ReadHeader(d, type, "Headers", headers);
        break;
      default:
        st = d.Skip(type);
    }
    if (!st) return st;
  }
  // Only the action is required: the two bytes 18 04 alone decode to ENGINE_OFF with the other
  // fields at their defaults.
  if (!has_action) return Fail(w::RequiredNotSet("action"));
  return {};
}

std::string Response::String() const {
  std::string out;
  TextString(out, "id", id);
  TextInt(out, "status_code", status_code);
  if (!out.empty()) out.push_back(' ');
  out += "action:";
  // The qualified name is needed because the member String hides the free function here.
  out += msgmodsec::String(action);
  TextString(out, "data", data);
  TextString(out, "ip", ip);
  TextString(out, "splash_cookie", splash_cookie);
  TextHeaders(out, "headers", headers);
  return out;
}

}  // namespace vigil::msgmodsec
