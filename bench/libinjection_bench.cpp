// SQL-injection and XSS detection on typical argument values: short benign form fields, a longer
// benign text, and common attack payloads.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "tessark/internal/libinjection/sqli.h"
#include "tessark/internal/libinjection/xss.h"

namespace {

using tessark::libinjection::DetectSQLi;
using tessark::libinjection::DetectXSS;

// Times two detectors over fixed inputs, so that benign and attack costs can be compared. The
// short-value benchmarks walk a static list round-robin, one value per iteration, which makes
// their time an average over the list; the 4 KiB ones scan one string built before timing starts.
// The lists hold views of string literals and are built on first use, so the returned references
// stay valid for the whole run. Detection results go to DoNotOptimize and are not checked.
const std::vector<std::string_view>& BenignValues() {
  static const std::vector<std::string_view> v = {
      "john.smith@example.com",
      "42",
      "Hello, I'd like to order 3 items; please call me back.",
      "/products/category/shoes?page=2",
      "2026-12-17T11:43:13Z",
      "O'Reilly & Sons",
      "en-US,en;q=0.9",
      "The quick brown fox jumps over the lazy dog",
  };
  return v;
}

const std::vector<std::string_view>& SqliValues() {
  static const std::vector<std::string_view> v = {
      "1 or 1=1",
      "admin'--",
      "1' UNION SELECT username, password FROM users--",
      "x' or 1=1#",
      "1; DROP TABLE users",
      "' OR (8459 LIKE (SELECT 8459)) * 4906 -- ",
  };
  return v;
}

const std::vector<std::string_view>& XssValues() {
  static const std::vector<std::string_view> v = {
      "<script>alert(1)</script>",
      "\"><img src=x onerror=alert(1)>",
      "<a href=\"ja&#x09;vascript:alert(1)\">x</a>",
      "' onmouseover='alert(1)",
      "<svg/onload=alert(1)>",
  };
  return v;
}

// The sentence has 57 characters, so 72 copies give 4104 and the cut drops the last 8. The size is
// exact, which the byte rates below rely on.
std::string LongText() {
  std::string s;
  while (s.size() < 4096) s += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
  return s.substr(0, 4096);
}

void BM_DetectSQLi_Benign(benchmark::State& state) {
  const auto& values = BenignValues();
  // Declared outside the loop, so its construction is not timed and each call gets the same string
  // to write to.
  std::string fp;
  size_t i = 0;
  for (auto _ : state) {
    // The index wraps by modulo: with 8 benign values, i = 8 reads entry 0 again.
    benchmark::DoNotOptimize(DetectSQLi(values[i++ % values.size()], &fp));
  }
}
BENCHMARK(BM_DetectSQLi_Benign);

void BM_DetectSQLi_Attack(benchmark::State& state) {
  const auto& values = SqliValues();
  std::string fp;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(DetectSQLi(values[i++ % values.size()], &fp));
  }
}
BENCHMARK(BM_DetectSQLi_Attack);

void BM_DetectSQLi_4KiBText(benchmark::State& state) {
  const std::string text = LongText();
  std::string fp;
  for (auto _ : state) benchmark::DoNotOptimize(DetectSQLi(text, &fp));
  // Bytes are iterations times 4096, reported as throughput beside the time per call.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DetectSQLi_4KiBText);

void BM_DetectXSS_Benign(benchmark::State& state) {
  const auto& values = BenignValues();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(DetectXSS(values[i++ % values.size()]));
}
BENCHMARK(BM_DetectXSS_Benign);

void BM_DetectXSS_Attack(benchmark::State& state) {
  const auto& values = XssValues();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(DetectXSS(values[i++ % values.size()]));
}
BENCHMARK(BM_DetectXSS_Attack);

void BM_DetectXSS_4KiBText(benchmark::State& state) {
  const std::string text = LongText();
  for (auto _ : state) benchmark::DoNotOptimize(DetectXSS(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DetectXSS_4KiBText);

}  // namespace
