/*
 * Holds the fixed table that ties each transformation name to its function, and the two ways to
 * read it: All hands out the whole table, as registration needs, and GetTransformation finds a
 * single entry by name. Path normalising appears under both the "normalise" and "normalize"
 * spellings, which share their functions.
 */
#include "tessark/internal/transformations/transformations.h"

#include <algorithm>

#include "pkg/base/text.h"
#include "tessark/internal/transformations/functions.h"

namespace tessark::transformations {
namespace {

// The usual spellings; lookups compare them without regard to case.
constexpr Entry kEntries[] = {
    {"base64Decode", fn::Base64Decode},
    {"base64DecodeExt", fn::Base64DecodeExt},
    {"base64Encode", fn::Base64Encode},
    {"cmdLine", fn::CmdLine},
    {"compressWhitespace", fn::CompressWhitespace},
    {"cssDecode", fn::CssDecode},
    {"escapeSeqDecode", fn::EscapeSeqDecode},
    {"hexDecode", fn::HexDecode},
    {"hexEncode", fn::HexEncode},
    {"htmlEntityDecode", fn::HtmlEntityDecode},
    {"jsDecode", fn::JsDecode},
    {"length", fn::Length},
    {"lowercase", fn::Lowercase},
    {"md5", fn::Md5},
    {"none", fn::None},
    {"normalisePath", fn::NormalizePath},
    {"normalisePathWin", fn::NormalizePathWin},
    {"normalizePath", fn::NormalizePath},
    {"normalizePathWin", fn::NormalizePathWin},
    {"removeComments", fn::RemoveComments},
    {"removeCommentsChar", fn::RemoveCommentsChar},
    {"removeNulls", fn::RemoveNulls},
    {"removeWhitespace", fn::RemoveWhitespace},
    {"replaceComments", fn::ReplaceComments},
    {"replaceNulls", fn::ReplaceNulls},
    {"sha1", fn::Sha1},
    {"trim", fn::Trim},
    {"trimLeft", fn::TrimLeft},
    {"trimRight", fn::TrimRight},
    {"uppercase", fn::Uppercase},
    {"urlDecode", fn::UrlDecode},
    {"urlDecodeUni", fn::UrlDecodeUni},
    {"urlEncode", fn::UrlEncode},
    {"utf8toUnicode", fn::Utf8ToUnicode},
};

}  // namespace

// The span views static storage, so it stays valid after the call and nobody has to free it.
std::span<const Entry> All() { return kEntries; }

vigil::Result<Transformation> GetTransformation(std::string_view name) {
  std::string lower = ToLower(name);
  for (const Entry& e : kEntries) {
    // The first match wins, so of two names differing only in case the later entry could not be
    // reached here.
    if (vigil::base::AsciiEqualFold(e.name, lower)) return e.fn;
  }
  // Quotes the caller's spelling, not the lowered copy: "urldecodeX" keeps its capital X in the
  // message.
  return vigil::Failf("invalid transformation name {}", vigil::base::GoQuote(name));
}

}  // namespace tessark::transformations
