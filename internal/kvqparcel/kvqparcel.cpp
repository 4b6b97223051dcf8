/*
 * Converts the event messages to and from protobuf's binary form without generated code. Encoding
 * goes bottom up: an inner message is first built as its own string, because its length has to
 * stand before its bytes, and the Put helpers append to the outer one. Decoding goes top down:
 * DecodeWith runs the field loop, a lambda per message stores the fields it knows, and nested
 * bytes go to the decoder of the inner message. Errors travel up through Result unchanged, and a
 * failed decode returns no partial message. Field numbers and types here must agree between both
 * directions.
 */
#include "internal/kvqparcel/kvqparcel.h"

#include "internal/msgmodsec/wire.h"

namespace vigil::kvqparcel {

namespace {

namespace wire = msgmodsec::wire;

// Writes seven bits per byte, lowest group first, with the top bit set on every byte but the last.
// 300 becomes AC 02, and zero still takes one byte.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
// The low three bits carry the wire type and the rest the field number. From field 16 on the key
// needs two bytes: field 31 as a varint is 248, written F8 01.
void PutKey(std::string& out, uint32_t field, wire::WireType t) {
  PutVarint(out, (static_cast<uint64_t>(field) << 3) | t);
}
void PutBytes(std::string& out, uint32_t field, std::string_view s) {
  PutKey(out, field, wire::kBytes);
  PutVarint(out, s.size());
  out.append(s);
}
// int32 and enum values are sign-extended: a negative value takes ten bytes.
void PutInt32(std::string& out, uint32_t field, int32_t v) {
  PutKey(out, field, wire::kVarint);
  PutVarint(out, static_cast<uint64_t>(static_cast<int64_t>(v)));
}
void PutUint32(std::string& out, uint32_t field, uint32_t v) {
  PutKey(out, field, wire::kVarint);
  PutVarint(out, v);
}
// Four bytes, lowest first, whatever the byte order of the host: 1 is written 01 00 00 00.
void PutFixed32(std::string& out, uint32_t field, uint32_t v) {
  PutKey(out, field, wire::kFixed32);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// HeaderItem and ModSecurityOption: a required name and an optional value, both always written.
template <class NameValue>
std::string Encode(const NameValue& m) {
  std::string out;
  PutBytes(out, 1, m.name);
  PutBytes(out, 2, m.value);
  return out;
}
// An absent method is left out so that the reader can tell it from an empty one, whereas uri is
// written even when empty.
std::string Encode(const RequestData& m) {
  std::string out;
  for (const auto& h : m.header) PutBytes(out, 1, Encode(h));
  if (m.method) PutBytes(out, 2, *m.method);
  PutBytes(out, 3, m.uri);
  return out;
}
std::string Encode(const ModSecurityData& m) {
  std::string out;
  PutKey(out, 1, wire::kVarint);
  // A bool fits one varint byte, so it is pushed directly; false is written too.
  out.push_back(m.access_denied ? 1 : 0);
  for (const auto& o : m.opt) PutBytes(out, 2, Encode(o));
  for (const auto& t : m.tags) PutBytes(out, 3, t);
  return out;
}
std::string Encode(const EdgeVeilData& m) {
  std::string out;
  if (m.user_id) PutBytes(out, 1, *m.user_id);
  if (m.request_data) PutBytes(out, 2, Encode(*m.request_data));
  if (m.modsec_data) PutBytes(out, 3, Encode(*m.modsec_data));
  // Written even for NA, so a message with nothing else set encodes as 20 00 and not as an empty
  // string.
  PutInt32(out, 4, static_cast<int32_t>(m.captcha));
  return out;
}

// --- decoding -------------------------------------------------------------------------------

#define VIGIL_TRY(expr)        \
  if (auto st = (expr); !st) { \
    return Fail(st.error());   \
  }

// on_field returns true when it has consumed the field's value and false for a field it does not
// know. In the false case it must not have read from the decoder, because Skip then steps over the
// value and the next key is expected right behind it. An empty input gives a default message, so
// checks for required fields belong to the callers.
template <class T, class F>
Result<T> DecodeWith(std::string_view data, const char* name, F on_field) {
  T m{};
  wire::Decoder d(data, name);
  while (!d.Done()) {
    int32_t field;
    uint32_t type;
    VIGIL_TRY(d.Key(field, type));
    auto handled = on_field(m, d, field, type);
    if (!handled) return Fail(handled.error());
    if (!*handled) VIGIL_TRY(d.Skip(type));
  }
  return m;
}

Status ReadString(wire::Decoder& d, uint32_t type, const char* field, std::string& out) {
  VIGIL_TRY(wire::Decoder::Expect(type, wire::kBytes, field));
  std::string_view s;
  VIGIL_TRY(d.Bytes(s));
  // The view points into the input, so the text is copied and the message can outlive the buffer
  // it was decoded from.
  out.assign(s);
  return {};
}
// Hands out the raw 64 bits; narrowing to the field's own type is left to the caller.
Status ReadVarint(wire::Decoder& d, uint32_t type, const char* field, uint64_t& out) {
  VIGIL_TRY(wire::Decoder::Expect(type, wire::kVarint, field));
  return d.Varint(out);
}

template <class NameValue>
Result<NameValue> DecodeNameValue(std::string_view data, const char* message) {
  // Presence needs its own flag, because a name that was sent empty looks the same as one that was
  // never sent.
  bool has_name = false;
  auto m = DecodeWith<NameValue>(
      data, message, [&](NameValue& m, wire::Decoder& d, int32_t f, uint32_t t) -> Result<bool> {
        if (f == 1) {
          has_name = true;
          VIGIL_TRY(ReadString(d, t, "name", m.name));
        } else if (f == 2) {
          VIGIL_TRY(ReadString(d, t, "value", m.value));
        } else {
          return false;
        }
        return true;
      });
  // A decoding error comes first: the missing name is reported just for input that was otherwise
  // well formed.
  if (m && !has_name) return Fail(wire::RequiredNotSet("name"));
  return m;
}

Result<ModSecurityOption> DecodeOption(std::string_view data) {
  return DecodeNameValue<ModSecurityOption>(data, "ModSecurityOption");
}

Result<RequestData> DecodeRequestData(std::string_view data) {
  return DecodeWith<RequestData>(
      data, "RequestData",
      [](RequestData& m, wire::Decoder& d, int32_t f, uint32_t t) -> Result<bool> {
        if (f == 1) {
          VIGIL_TRY(wire::Decoder::Expect(t, wire::kBytes, "header"));
          std::string_view s;
          // The view covers exactly the bytes of one header, so the inner decoder cannot run on
          // into the fields behind it.
          VIGIL_TRY(d.Bytes(s));
          auto h = UnmarshalHeaderItem(s);
          if (!h) return Fail(h.error());
          m.header.push_back(std::move(*h));
        } else if (f == 2) {
          // Created before reading so that a method sent as an empty string still counts as
          // present.
          m.method.emplace();
          VIGIL_TRY(ReadString(d, t, "method", *m.method));
        } else if (f == 3) {
          VIGIL_TRY(ReadString(d, t, "uri", m.uri));
        } else {
          return false;
        }
        return true;
      });
}

Result<ModSecurityData> DecodeModSecurityData(std::string_view data) {
  return DecodeWith<ModSecurityData>(
      data, "ModSecurityData",
      [](ModSecurityData& m, wire::Decoder& d, int32_t f, uint32_t t) -> Result<bool> {
        if (f == 1) {
          uint64_t v;
          VIGIL_TRY(ReadVarint(d, t, "access_denied", v));
          // Any non-zero varint counts as true, not just 1.
          m.access_denied = v != 0;
        } else if (f == 2) {
          VIGIL_TRY(wire::Decoder::Expect(t, wire::kBytes, "opt"));
          std::string_view s;
          VIGIL_TRY(d.Bytes(s));
          auto o = DecodeOption(s);
          if (!o) return Fail(o.error());
          m.opt.push_back(std::move(*o));
        } else if (f == 3) {
          // The new element is appended before it is read. If reading fails, the blank tag goes
          // away with the whole message.
          VIGIL_TRY(ReadString(d, t, "tags", m.tags.emplace_back()));
        } else {
          return false;
        }
        return true;
      });
}

Result<EdgeVeilData> DecodeEdgeVeilData(std::string_view data) {
  return DecodeWith<EdgeVeilData>(
      data, "EdgeVeilData",
      [](EdgeVeilData& m, wire::Decoder& d, int32_t f, uint32_t t) -> Result<bool> {
        std::string_view s;
        switch (f) {
          case 1:
            m.user_id.emplace();
            VIGIL_TRY(ReadString(d, t, "user_id", *m.user_id));
            return true;
          case 2: {
            VIGIL_TRY(wire::Decoder::Expect(t, wire::kBytes, "request_data"));
            VIGIL_TRY(d.Bytes(s));
            auto r = DecodeRequestData(s);
            if (!r) return Fail(r.error());
            m.request_data = std::move(*r);
            return true;
          }
          case 3: {
            VIGIL_TRY(wire::Decoder::Expect(t, wire::kBytes, "modsec_data"));
            VIGIL_TRY(d.Bytes(s));
            auto r = DecodeModSecurityData(s);
            if (!r) return Fail(r.error());
            m.modsec_data = std::move(*r);
            return true;
          }
          case 4: {
            uint64_t v;
            VIGIL_TRY(ReadVarint(d, t, "captcha", v));
            // Keeping the low 32 bits undoes the sign extension of the encoder: ten bytes holding
            // 2^64 - 1 become -1 again. Numbers outside the enum are kept as they are.
            m.captcha = static_cast<Captcha>(static_cast<int32_t>(v));
            return true;
          }
        }
        return false;
      });
}

}  // namespace

// The enum has a fixed int32_t base, so a decoded message may hold a value without a name; 7 comes
// out as "7". A new enumerator needs a case here or it prints as a number too.
std::string CaptchaName(Captcha c) {
  switch (c) {
    case Captcha::NA:
      return "NA";
    case Captcha::REQUESTED:
      return "REQUESTED";
    case Captcha::PASSED:
      return "PASSED";
    case Captcha::FAILED:
      return "FAILED";
  }
  return std::to_string(static_cast<int32_t>(c));
}

Result<std::string> Marshal(const ProactiveQueue& m) {
  // Checked before anything is written, so a queue without a version yields an error and no bytes.
  // Decoding is more lenient and fills in 1.
  if (!m.version) return Fail(wire::RequiredNotSet("version"));
  std::string out;
  PutUint32(out, 1, *m.version);
  PutUint32(out, 2, m.recognizer_id);
  // Every element gets its own key, so two entries take ten bytes.
  for (uint32_t q : m.queue) PutFixed32(out, 4, q);
  for (const auto& e : m.env) PutBytes(out, 5, e);
  PutUint32(out, 30, m.recognizer_sub_id);
  PutInt32(out, 31, static_cast<int32_t>(m.action));
  return out;
}

// The optional parts are written according to their presence, not to method, so the caller must
// keep the two in step. The one way to fail is a proactive part without its version.
Result<std::string> Marshal(const SendInfo& m) {
  std::string out;
  PutInt32(out, 1, static_cast<int32_t>(m.method));
  PutBytes(out, 2, m.ip);
  PutInt32(out, 4, m.timestamp);
  if (m.edgev) PutBytes(out, 5, Encode(*m.edgev));
  if (m.proactive) {
    auto p = Marshal(*m.proactive);
    if (!p) return p;
    PutBytes(out, 6, *p);
  }
  return out;
}

Result<std::string> Frame(const SendInfo& m) {
  auto body = Marshal(m);
  if (!body) return body;
  // The prefix has 16 bits. Without this check a body of 65536 bytes would be announced as 00 00.
  if (body->size() > 0xFFFF) return Fail(Error("proto: message too large for its frame"));
  std::string out;
  out.reserve(2 + body->size());
  // The length covers the body alone, without the prefix: 300 bytes are announced as 01 2C.
  out.push_back(static_cast<char>(body->size() >> 8));
  out.push_back(static_cast<char>(body->size() & 0xFF));
  out += *body;
  return out;
}

Result<HeaderItem> UnmarshalHeaderItem(std::string_view data) {
  return DecodeNameValue<HeaderItem>(data, "HeaderItem");
}

Result<ProactiveQueue> UnmarshalProactiveQueue(std::string_view data) {
  // Zero is a valid id, so the value itself cannot show whether the field was present.
  bool has_id = false;
  auto m = DecodeWith<ProactiveQueue>(
      data, "ProactiveQueue",
      [&](ProactiveQueue& m, wire::Decoder& d, int32_t f, uint32_t t) -> Result<bool> {
        uint64_t v;
        switch (f) {
          case 1:
            VIGIL_TRY(ReadVarint(d, t, "version", v));
            m.version = static_cast<uint32_t>(v);
            return true;
          case 2:
            has_id = true;
            VIGIL_TRY(ReadVarint(d, t, "recognizer_id", v));
            m.recognizer_id = static_cast<uint32_t>(v);
            return true;
          case 4: {
            VIGIL_TRY(wire::Decoder::Expect(t, wire::kFixed32, "queue"));
            uint32_t q = 0;
            VIGIL_TRY(d.Fixed32(q));
            m.queue.push_back(q);
            return true;
          }
          case 5:
            VIGIL_TRY(ReadString(d, t, "env", m.env.emplace_back()));
            return true;
          case 30:
            VIGIL_TRY(ReadVarint(d, t, "recognizer_sub_id", v));
            m.recognizer_sub_id = static_cast<uint32_t>(v);
            return true;
          case 31:
            VIGIL_TRY(ReadVarint(d, t, "action", v));
            m.action = static_cast<ProactiveQueue::Action>(static_cast<int32_t>(v));
            return true;
        }
        return false;
      });
  // The error has to be returned before the next line looks inside the message.
  if (!m) return m;
  if (!m->version) m->version = 1;  // the declared default
  if (!has_id) return Fail(wire::RequiredNotSet("recognizer_id"));
  return m;
}

// Fields 1, 2 and 4 must be present, though they may hold zero or an empty string, so flags record
// that they were seen. They are checked in that order and the first one missing is named: input
// with just a method fails on ip.
Result<SendInfo> UnmarshalSendInfo(std::string_view data) {
  bool has_method = false, has_ip = false, has_ts = false;
  auto m = DecodeWith<SendInfo>(
      data, "SendInfo", [&](SendInfo& m, wire::Decoder& d, int32_t f, uint32_t t) -> Result<bool> {
        uint64_t v;
        std::string_view s;
        switch (f) {
          case 1:
            has_method = true;
            VIGIL_TRY(ReadVarint(d, t, "method", v));
            m.method = static_cast<SendInfo::Method>(static_cast<int32_t>(v));
            return true;
          case 2:
            has_ip = true;
            VIGIL_TRY(ReadString(d, t, "ip", m.ip));
            return true;
          case 4:
            has_ts = true;
            VIGIL_TRY(ReadVarint(d, t, "timestamp", v));
            // Takes the low 32 bits and reads them as signed, so the ten-byte form of -1 gives -1
            // back.
            m.timestamp = static_cast<int32_t>(static_cast<uint32_t>(v));
            return true;
          case 5: {
            VIGIL_TRY(wire::Decoder::Expect(t, wire::kBytes, "edgev"));
            VIGIL_TRY(d.Bytes(s));
            auto e = DecodeEdgeVeilData(s);
            if (!e) return Fail(e.error());
            m.edgev = std::move(*e);
            return true;
          }
          case 6: {
            VIGIL_TRY(wire::Decoder::Expect(t, wire::kBytes, "proactive"));
            VIGIL_TRY(d.Bytes(s));
            auto p = UnmarshalProactiveQueue(s);
            if (!p) return Fail(p.error());
            m.proactive = std::move(*p);
            return true;
          }
        }
        return false;
      });
  if (!m) return m;
  if (!has_method) return Fail(wire::RequiredNotSet("method"));
  if (!has_ip) return Fail(wire::RequiredNotSet("ip"));
  if (!has_ts) return Fail(wire::RequiredNotSet("timestamp"));
  return m;
}

}  // namespace vigil::kvqparcel
