#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The page template's placeholder positions, found once per template so that a page costs only
// the copies of its pieces.
namespace vigil::splash {

inline constexpr size_t kSlotCount = 15;

struct LocaleFragment {
  std::string_view title;
  std::string_view message;
};
// The texts of a locale code from the table ("en" for an unknown code).
const LocaleFragment& Lang(std::string_view code);

struct CompiledTemplate {
  struct Segment {
    size_t offset, length;  // literal text before the slot
    int slot;               // -1 for the final literal
  };
  std::vector<Segment> segments;
  size_t literal_bytes = 0;
};

CompiledTemplate CompileTemplate(std::string_view tpl);
std::string Render(std::string_view tpl, const CompiledTemplate& compiled,
                   const std::array<std::string_view, kSlotCount>& values);

}  // namespace vigil::splash
