#pragma once

// The regression suite's runner (go-ftw) evaluates a stage's data as a Go text template before
// sending it, so that a case can ask for long or repeated payloads without spelling them out:
// `a={{ "b" | repeat 4000 }}`. Both of our runners read the data through ExpandTemplate.

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vigil::crs {

// Text outside `{{ ... }}` is kept as it is; each action is evaluated and replaced by its value.
// Understood: string literals ("..." with Go escapes, `raw`), integer literals, parentheses,
// pipes, comments, the trim markers `{{-` and `-}}`, and the function `repeat COUNT TEXT`. Anything
// else fails with a reason, as the suite's runner fails such a case, instead of going out as
// literal braces.
Result<std::string> ExpandTemplate(std::string_view text);

}  // namespace vigil::crs
