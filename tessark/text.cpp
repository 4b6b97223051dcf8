#include "tessark/text.h"

#include "pkg/base/text.h"

namespace tessark {

std::string ToLower(std::string_view s) { return vigil::base::ToLower(s); }
std::string ToUpper(std::string_view s) { return vigil::base::ToUpper(s); }
void ToLowerInto(std::string_view s, std::string& out) { vigil::base::ToLowerInto(s, out); }
bool IsLower(std::string_view s) { return vigil::base::IsLower(s); }

}  // namespace tessark
