#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

// Go's slash-separated path helpers (path.Clean, path.Dir, path.Base) and its shell-style name
// patterns (path/filepath.Match), shared by the file watcher and the rule-file globs.
namespace vigil::base {

// Lexical cleaning: repeated slashes, "." and ".." resolved; "" gives ".".
std::string CleanPath(std::string_view p);
// The two joined by "/" and cleaned; "" when both are empty.
std::string JoinPath(std::string_view dir, std::string_view name);
// The directory part of a cleaned path ("/x" gives "/", "x" gives ".").
std::string DirOf(std::string_view p);
// The last element; trailing slashes ignored; "" gives "."; only slashes give "/". A view into
// `p` (or of a constant): it lives as long as the text it was taken from.
std::string_view BaseOf(std::string_view p);
// Shell-style match of a whole name: "*" any run of characters but "/", "?" one character,
// "[...]" a class ("^" negates, ranges), "\" escapes; characters are UTF-8 runes and "*" matches
// a leading dot. A malformed pattern fails with "syntax error in pattern", also when the name
// does not match.
Result<bool> MatchPattern(std::string_view pattern, std::string_view name);

}  // namespace vigil::base
