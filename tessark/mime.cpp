/*
 * Finds a media type by binary search over a constant table of lower-case extensions. The name's
 * extension is lower-cased before the search so that ".PNG" meets ".png", and the table must stay
 * in byte order, or lookups can miss entries that are there.
 */
#include "tessark/mime.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "tessark/text.h"

namespace tessark {
namespace {

// Common types by extension, sorted by extension for binary search.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {".7z", "application/x-7z-compressed"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".pdf", "application/pdf"},
    {".php", "application/x-httpd-php"},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".rar", "application/vnd.rar"},
    {".rtf", "application/rtf"},
    {".sh", "application/x-sh"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

}  // namespace

std::string_view MimeTypeByFileName(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory: in "a.d/file" the dot is at 1 and the
  // slash at 3, so there is no extension. A name that is all extension, such as ".png", still gets
  // a type.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext = ToLower(name.substr(dot));
  auto it = std::lower_bound(std::begin(kTypes), std::end(kTypes), ext,
                             [](const auto& p, const std::string& e) { return p.first < e; });
  // The search gives the first entry not less than ext, which need not be equal: ".jpe" lands on
  // ".jpeg" and is refused here.
  if (it == std::end(kTypes) || it->first != ext) return {};
  // The view points at a string literal, so it outlives both name and ext.
  return it->second;
}

}  // namespace tessark
