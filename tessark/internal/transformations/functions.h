/*
 * Declares text transformations that share one signature, so a caller can pick any of them from a
 * table and run it the same way. A call reads `in` and returns an Output with the resulting text
 * and a changed flag. That text may view `in`, `buf` or static storage, so both arguments must
 * stay alive and untouched while it is in use. `buf` is working space whose earlier contents may
 * be lost, and it must not be the string that `in` views.
 */
#pragma once

#include <string>
#include <string_view>

#include "tessark/internal/transformations/transformations.h"

// The individual transformations, for the registry table and the benchmarks.
namespace tessark::transformations::fn {

using Res = vigil::Result<Output>;

// Decoders.
Res Base64Decode(std::string_view in, std::string& buf);
Res Base64DecodeExt(std::string_view in, std::string& buf);
Res CssDecode(std::string_view in, std::string& buf);
Res EscapeSeqDecode(std::string_view in, std::string& buf);
// The only one of these that returns an error: for a byte that is not a hex digit, or for an odd
// length.
Res HexDecode(std::string_view in, std::string& buf);
Res HtmlEntityDecode(std::string_view in, std::string& buf);
Res JsDecode(std::string_view in, std::string& buf);
Res UrlDecode(std::string_view in, std::string& buf);
Res UrlDecodeUni(std::string_view in, std::string& buf);
Res Utf8ToUnicode(std::string_view in, std::string& buf);

// Normalisers and encoders.
Res CmdLine(std::string_view in, std::string& buf);
Res CompressWhitespace(std::string_view in, std::string& buf);
Res RemoveWhitespace(std::string_view in, std::string& buf);
Res RemoveNulls(std::string_view in, std::string& buf);
Res ReplaceNulls(std::string_view in, std::string& buf);
Res Lowercase(std::string_view in, std::string& buf);
Res Uppercase(std::string_view in, std::string& buf);
Res Trim(std::string_view in, std::string& buf);
Res TrimLeft(std::string_view in, std::string& buf);
Res TrimRight(std::string_view in, std::string& buf);
Res None(std::string_view in, std::string& buf);
Res RemoveComments(std::string_view in, std::string& buf);
Res RemoveCommentsChar(std::string_view in, std::string& buf);
Res ReplaceComments(std::string_view in, std::string& buf);
Res NormalizePath(std::string_view in, std::string& buf);
Res NormalizePathWin(std::string_view in, std::string& buf);
Res Base64Encode(std::string_view in, std::string& buf);
Res HexEncode(std::string_view in, std::string& buf);
Res UrlEncode(std::string_view in, std::string& buf);
Res Length(std::string_view in, std::string& buf);
Res Md5(std::string_view in, std::string& buf);
Res Sha1(std::string_view in, std::string& buf);

}  // namespace tessark::transformations::fn
