#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

// Path helpers with the semantics operators know from the daemon's configuration: lexical
// cleaning, the last element of a path, and shell-style name patterns.
namespace vigil::file_watch {

// Lexical cleaning: repeated slashes, "." and ".." resolved; "" gives ".".
std::string CleanPath(std::string_view p);
// The directory part of a cleaned path ("/x" gives "/", "x" gives ".").
std::string DirOf(std::string_view p);
// The last element; trailing slashes ignored; "" gives "."; only slashes give "/".
std::string BaseOf(std::string_view p);
// Shell-style match of a whole name: "*" any run of characters but "/", "?" one character,
// "[...]" a class ("^" negates, ranges), "\" escapes. A malformed pattern fails with
// "syntax error in pattern".
Result<bool> MatchPattern(std::string_view pattern, std::string_view name);

}  // namespace vigil::file_watch
