// A hostile form body, the same for the benchmarks and the end-to-end tests: fields of URL-encoded
// attack-looking tokens chosen at random (fixed seed), so that most rules of the request phases
// match most fields, and then one small SQL injection that alone is refused.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

namespace vigil::e2e {

// The injection the form ends with, alone a request the public rule set refuses.
inline constexpr std::string_view kHostileInjection = "id=1%27+OR+%271%27%3D%271";

// `fields` fields f0, f1, ... of at least `value_bytes` bytes each, then the injection: 1,000
// fields of 990 bytes make about 1 MB, inside nginx's default body size.
inline std::string HostileForm(size_t fields = 1000, size_t value_bytes = 990) {
  static constexpr std::string_view kTokens[] = {"select", "%27",  "%28", "%3Cscript", "on",
                                                 "%3D",    "%2F*", "..",  "%2Fetc",    "%24(",
                                                 "%24%7B", "eval", "exec"};
  std::mt19937 random(20240611);
  std::string body;
  body.reserve(fields * (value_bytes + 16) + kHostileInjection.size());
  for (size_t i = 0; i < fields; ++i) {
    fmt::format_to(std::back_inserter(body), "f{}=", i);
    const size_t end = body.size() + value_bytes;
    while (body.size() < end) {
      body += kTokens[random() % std::size(kTokens)];
      body += '+';
    }
    body += '&';
  }
  body += kHostileInjection;
  return body;
}

}  // namespace vigil::e2e
