#pragma once

#include <string_view>

namespace tessark {

// The media type for a file name's extension (the text from the last "." after the last "/"),
// or empty when there is none or it is unknown.
std::string_view MimeTypeByFileName(std::string_view name);

}  // namespace tessark
