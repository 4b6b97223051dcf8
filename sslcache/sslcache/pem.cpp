#include "sslcache/sslcache/pem.h"

#include <openssl/asn1.h>
#include <openssl/err.h>

#include <array>
#include <cstdint>
#include <string>

namespace sslcache {

namespace {

// The DER checks walk the encoding's frames instead of building OpenSSL objects: OpenSSL 3.0
// decodes every certificate's public key and every private key through its provider decoders,
// about a million instructions for a certificate and four million for a key, which would make
// a rebuild of ten thousand domains take many seconds. The armour is read here too: OpenSSL's
// PEM reader costs three times as much in memory BIOs alone.

struct Tlv {
  int tag = 0;
  int cls = 0;
  bool constructed = false;
  const unsigned char* body = nullptr;
  long len = 0;
};

// A run of DER elements.
struct Der {
  const unsigned char* p;
  const unsigned char* end;

  bool AtEnd() const { return p == end; }
  // Reads the next element (definite length only, as DER requires).
  bool Next(Tlv& t) {
    if (p >= end) return false;
    const unsigned char* q = p;
    int r = ASN1_get_object(&q, &t.len, &t.tag, &t.cls, end - p);
    if ((r & 0x80) != 0 || r == 0x21) return false;
    t.constructed = (r & V_ASN1_CONSTRUCTED) != 0;
    t.body = q;
    p = q + t.len;
    return true;
  }
  bool Next(Tlv& t, int tag, bool constructed) {
    return Next(t) && t.cls == V_ASN1_UNIVERSAL && t.tag == tag && t.constructed == constructed;
  }
  bool NextSequence(Tlv& t) { return Next(t, V_ASN1_SEQUENCE, true); }
  // Every remaining element is well formed.
  bool RestWellFormed() {
    Tlv t;
    while (!AtEnd()) {
      if (!Next(t)) return false;
    }
    return true;
  }
  static Der Inside(const Tlv& t) { return Der{t.body, t.body + t.len}; }
};

// Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue BIT STRING },
// tbsCertificate ::= SEQUENCE { [0] version OPTIONAL, serialNumber INTEGER, signature, issuer,
// validity, subject, subjectPublicKeyInfo (all SEQUENCEs), optional fields }.
bool IsCertificate(const unsigned char* der, long len) {
  Der all{der, der + len};
  Tlv cert, tbs, alg, sig, field;
  if (!all.NextSequence(cert) || !all.AtEnd()) return false;
  Der in = Der::Inside(cert);
  if (!in.NextSequence(tbs) || !in.NextSequence(alg) || !in.Next(sig, V_ASN1_BIT_STRING, false) ||
      !in.AtEnd()) {
    return false;
  }
  Der t = Der::Inside(tbs);
  if (!t.Next(field)) return false;
  if (field.cls == V_ASN1_CONTEXT_SPECIFIC && field.tag == 0 && field.constructed &&
      !t.Next(field)) {
    return false;
  }
  if (field.cls != V_ASN1_UNIVERSAL || field.tag != V_ASN1_INTEGER || field.constructed) {
    return false;
  }
  for (int i = 0; i < 5; ++i) {
    if (!t.NextSequence(field)) return false;
  }
  return t.RestWellFormed();
}

// PrivateKeyInfo (PKCS #8, "PRIVATE KEY") ::= SEQUENCE { version INTEGER, privateKeyAlgorithm
// SEQUENCE, privateKey OCTET STRING, optional fields }; the older per-algorithm forms ("RSA
// PRIVATE KEY", "EC PRIVATE KEY", ...) are each a SEQUENCE that starts with a version INTEGER.
bool IsPrivateKey(std::string_view label, const unsigned char* der, long len) {
  Der all{der, der + len};
  Tlv key, field;
  if (!all.NextSequence(key) || !all.AtEnd()) return false;
  Der in = Der::Inside(key);
  if (!in.Next(field, V_ASN1_INTEGER, false)) return false;
  if (label == "PRIVATE KEY" &&
      (!in.NextSequence(field) || !in.Next(field, V_ASN1_OCTET_STRING, false))) {
    return false;
  }
  return in.RestWellFormed();
}

// One block of PEM armour (RFC 7468, with the header lines of RFC 1421 that older encrypted
// keys carry).
struct Block {
  std::string_view label;
  std::string_view headers;
  std::string der;
};

// Base64 digit values; -1 for other bytes, -2 for the blanks and tabs that may stand between.
constexpr auto kBase64 = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<int8_t>(i);
    t['a' + i] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  t[' '] = -2;
  t['\t'] = -2;
  return t;
}();

// Decodes the base64 text of a block: groups of four digits, "=" padding only at the end.
bool DecodeBase64(std::string_view text, std::string& out) {
  out.resize(text.size() / 4 * 3 + 3);
  char* w = out.data();
  uint32_t group = 0;
  int have = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    int v = kBase64[static_cast<unsigned char>(text[i])];
    if (v == -2) continue;
    if (v < 0) break;
    group = group << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      *w++ = static_cast<char>(group >> 16);
      *w++ = static_cast<char>(group >> 8);
      *w++ = static_cast<char>(group);
      group = 0;
      have = 0;
    }
  }
  // The padded last group: "xx==" gives one byte, "xxx=" two.
  int pad = 0;
  for (; i < text.size(); ++i) {
    if (text[i] == '=') {
      ++pad;
    } else if (kBase64[static_cast<unsigned char>(text[i])] != -2) {
      return false;
    }
  }
  if (pad == 0 ? have != 0 : (pad > 2 || have + pad != 4)) return false;
  if (have == 2) {
    *w++ = static_cast<char>(group >> 4);
  } else if (have == 3) {
    *w++ = static_cast<char>(group >> 10);
    *w++ = static_cast<char>(group >> 2);
  }
  out.resize(static_cast<size_t>(w - out.data()));
  return true;
}

std::string_view NextLine(std::string_view& text) {
  size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

// Finds the next block in `text` and moves past it. Text outside blocks is passed over, as PEM
// readers do. Returns false at the end; an error when a block is damaged.
vigil::Result<bool> NextBlock(std::string_view& text, Block& b) {
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  for (;;) {
    if (text.empty()) return false;
    std::string_view line = NextLine(text);
    if (line.starts_with(kBegin) && line.ends_with(kDashes) &&
        line.size() > kBegin.size() + kDashes.size()) {
      b.label = line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
      break;
    }
  }
  // RFC 1421 headers ("Proc-Type: 4,ENCRYPTED") end with a blank line before the data.
  const char* headers_start = text.data();
  b.headers = {};
  std::string body;
  bool data_seen = false;
  while (!text.empty()) {
    std::string_view line = NextLine(text);
    if (line.starts_with(kEnd)) {
      std::string_view end = line.substr(kEnd.size());
      b.der.clear();
      if (!end.starts_with(b.label) || end.substr(b.label.size()) != kDashes ||
          !DecodeBase64(body, b.der)) {
        return vigil::Fail("damaged");
      }
      return true;
    }
    if (!data_seen && line.find(':') != std::string_view::npos) {
      b.headers = std::string_view(headers_start, static_cast<size_t>(line.end() - headers_start));
      continue;
    }
    if (line.empty()) continue;
    data_seen = true;
    body.append(line);
  }
  return vigil::Fail("damaged");  // no end line
}

vigil::Result<PemContents> Walk(std::string_view text) {
  PemContents out;
  Block b;
  for (size_t number = 1;; ++number) {
    auto more = NextBlock(text, b);
    if (!more) return vigil::Failf("PEM block {} is damaged", number);
    if (!*more) return out;
    const std::string_view label = b.label;
    const auto* der = reinterpret_cast<const unsigned char*>(b.der.data());
    const long len = static_cast<long>(b.der.size());
    if (label == "CERTIFICATE") {
      if (!IsCertificate(der, len)) {
        return vigil::Failf("PEM block {} ({}) is not a certificate", number, label);
      }
      ++out.certificates;
    } else if (label == "PRIVATE KEY" || label.ends_with(" PRIVATE KEY")) {
      // The proxy has no pass phrase to open an encrypted key with.
      if (label == "ENCRYPTED PRIVATE KEY" ||
          b.headers.find("ENCRYPTED") != std::string_view::npos) {
        return vigil::Failf("PEM block {} ({}) is an encrypted private key", number, label);
      }
      // The forms TLS libraries read: PKCS #8 and the older RSA, EC and DSA ones.
      const bool known = label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" ||
                         label == "EC PRIVATE KEY" || label == "DSA PRIVATE KEY";
      if (!known || !IsPrivateKey(label, der, len)) {
        return vigil::Failf("PEM block {} ({}) is not a private key", number, label);
      }
      ++out.keys;
    }
  }
}

}  // namespace

vigil::Result<PemContents> ReadPem(std::string_view text) {
  auto out = Walk(text);
  // A failed DER check leaves its parse error in the thread's error queue.
  if (!out) ERR_clear_error();
  return out;
}

}  // namespace sslcache
