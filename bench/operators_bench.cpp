// Operators and transformations on the values a rule set sees: the rx patterns of the public rule
// set on short and 4 KiB values, phrase matching with its largest list, the injection detectors
// on typical argument values, and the usual transformation chains.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tessark/internal/operators/aho_corasick.h"
#include "tessark/internal/operators/operators.h"
#include "tessark/internal/operators/test_support.h"
#include "tessark/internal/transformations/transformations.h"

namespace {

using tessark::OperatorOptions;
using tessark::operators::testing::FakeState;

// Times operators and transformations taken from one shared registry, and an Aho-Corasick
// automaton built directly. Each benchmark prepares its operator and its input before the timed
// loop, then evaluates the same input on every iteration and reports bytes per second. Generated
// text comes from fixed seeds, so runs see identical data. Rule files are looked up under
// ../shared, relative to VIGIL_SOURCE_DIR if that is set and to the working directory otherwise;
// the benchmarks that read them are skipped when they yield nothing.
std::string SharedPath(const std::string& rel) {
  const char* src = std::getenv("VIGIL_SOURCE_DIR");
  return (src != nullptr ? std::string(src) + "/" : std::string()) + "../shared/" + rel;
}

// A file that cannot be opened gives an empty string, not an error. CrsPatterns then finds no
// pattern, and its caller reports the rule set as unavailable.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Built once on first use and never deleted, so it stays valid until the process ends. Both
// Register calls have to come before Freeze, which closes the set-up.
tessark::Registry& Reg() {
  static tessark::Registry* r = [] {
    auto* reg = new tessark::Registry();
    tessark::operators::Register(*reg);
    tessark::transformations::Register(*reg);
    reg->Freeze();
    return reg;
  }();
  return *r;
}

// Turns a failed lookup or construction into a null pointer, which the benchmarks that depend on
// rule files test for before they run.
std::unique_ptr<tessark::Operator> Op(std::string_view name, std::string args,
                                      std::vector<std::string> path = {}) {
  OperatorOptions o;
  o.arguments = std::move(args);
  o.path = std::move(path);
  auto op = Reg().GetOperator(name, o);
  return op ? std::move(*op) : nullptr;
}

// The @rx arguments of one rule file, unescaped as the rule parser reads them.
std::vector<std::string> CrsPatterns(const std::string& file) {
  std::string text = ReadText(SharedPath("crs/rules/" + file));
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = text.find("\"@rx ", pos)) != std::string::npos) {
    // Skips the five characters of the search text, quote and trailing space included. As the
    // quote must stand directly before the @, negated "!@rx arguments are not collected.
    pos += 5;
    std::string p;
    for (; pos < text.size() && text[pos] != '"'; ++pos) {
      // Drops a backslash only when a quote follows, so \" becomes a plain quote and does not end
      // the pattern. Other escapes, such as \d, reach the regular expression engine unchanged.
      if (text[pos] == '\\' && pos + 1 < text.size() && text[pos + 1] == '"') ++pos;
      p.push_back(text[pos]);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Form-like text without attacks: what most argument values look like.
std::string BenignValue(size_t n) {
  static const char* words[] = {"customer", "order", "id",     "12345", "name", "John",
                                "Smith",    "city",  "Berlin", "qty",   "3",    "ok"};
  // The fixed seed makes the text depend on n alone; the 32-byte value is the start of the
  // 4096-byte one.
  std::mt19937 rng(1);
  std::string s;
  while (s.size() < n) {
    s += words[rng() % std::size(words)];
    s += (rng() % 3 == 0) ? "&" : " ";
  }
  // The loop stops at n or beyond, so this cuts the last word and never pads.
  s.resize(n);
  return s;
}

void BM_RxCrsSqliRules(benchmark::State& state) {
  std::vector<std::unique_ptr<tessark::Operator>> ops;
  for (const auto& p : CrsPatterns("REQUEST-942-APPLICATION-ATTACK-SQLI.conf")) {
    // A pattern that yields no operator is left out; the "patterns" counter shows how many took
    // part.
    if (auto op = Op("rx", p)) ops.push_back(std::move(op));
  }
  if (ops.empty()) {
    state.SkipWithError("../shared/crs is not available");
    return;
  }
  const std::string value = BenignValue(static_cast<size_t>(state.range(0)));
  FakeState st;
  for (auto _ : state) {
    for (const auto& op : ops) benchmark::DoNotOptimize(op->Evaluate(st, value));
  }
  // One iteration runs every pattern over the whole value, so the bytes are multiplied by the
  // number of operators as well.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ops.size() * value.size()));
  state.counters["patterns"] = static_cast<double>(ops.size());
}
BENCHMARK(BM_RxCrsSqliRules)->Arg(32)->Arg(4096);

void BM_RxWithCapture(benchmark::State& state) {
  auto op = Op("rx", "(?i)(union)[\\s/*]+(select)");
  // The match sits at the very end, after 4096 bytes in which the word "union" does not occur, so
  // the search has to pass the benign text first. The value is 4111 bytes in all.
  const std::string value = BenignValue(4096) + " UNION SELECT 1";
  FakeState st(true);
  for (auto _ : state) benchmark::DoNotOptimize(op->Evaluate(st, value));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_RxWithCapture);

void BM_PmFromFileLargestCrsList(benchmark::State& state) {
  auto op = Op("pmFromFile", "php-errors.data", {SharedPath("crs/rules")});
  if (!op) {
    state.SkipWithError("../shared/crs is not available");
    return;
  }
  const std::string value = BenignValue(static_cast<size_t>(state.range(0)));
  FakeState st;
  for (auto _ : state) benchmark::DoNotOptimize(op->Evaluate(st, value));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_PmFromFileLargestCrsList)->Arg(64)->Arg(4096);

void BM_PmInline(benchmark::State& state) {
  auto op = Op("pm",
               "document.cookie document.domain document.querySelector document.body.appendChild "
               "document.write .parentnode .innerhtml window.location -moz-binding <!-- <![cdata[");
  // Every listed phrase contains a dot, hyphen or angle bracket, and BenignValue writes none of
  // these, so no match can end the scan early.
  const std::string value = BenignValue(4096);
  FakeState st;
  for (auto _ : state) benchmark::DoNotOptimize(op->Evaluate(st, value));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_PmInline);

// 50000 phrases, the size of a large operator-supplied list: speed and the automaton's memory.
void BM_Pm50000Phrases(benchmark::State& state) {
  std::mt19937 rng(5);
  std::vector<std::string> phrases;
  for (int i = 0; i < 50000; ++i) {
    // Lengths run from 6 to 15 letters. The fixed seed gives both variants the same phrases, so
    // their speed and memory can be compared.
    std::string p(6 + rng() % 10, 'a');
    for (char& c : p) c = static_cast<char>('a' + rng() % 26);
    phrases.push_back(std::move(p));
  }
  // dense:0 passes 0 as the second argument and dense:1 passes SIZE_MAX; nothing else differs
  // between the two runs.
  tessark::operators::AhoCorasick ac(phrases, state.range(0) != 0 ? SIZE_MAX : 0);
  const std::string value = BenignValue(4096);
  for (auto _ : state) benchmark::DoNotOptimize(ac.Contains(value));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
  state.counters["MiB"] = static_cast<double>(ac.MemoryBytes()) / (1 << 20);
}
BENCHMARK(BM_Pm50000Phrases)->ArgName("dense")->Arg(0)->Arg(1);

const std::vector<std::string>& ArgumentValues() {
  static const std::vector<std::string> v = {
      "john.smith@example.com",
      "Please deliver to the back door after 5pm, thanks!",
      "1' OR '1'='1",
      "<script>alert(document.cookie)</script>",
      "/products/list?page=3&sort=price_desc",
      "SELECT name FROM users WHERE id = 42 -- find the account",
  };
  return v;
}

void BM_Detector(benchmark::State& state, const char* name) {
  auto op = Op(name, "");
  FakeState st(true);
  const auto& values = ArgumentValues();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& v : values) benchmark::DoNotOptimize(op->Evaluate(st, v));
  }
  // Summed after the loop to keep it out of the timing. One iteration covers all the values, so
  // both items and bytes are scaled by the whole list.
  for (const auto& v : values) bytes += v.size();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK_CAPTURE(BM_Detector, detectSQLi, "detectSQLi");
BENCHMARK_CAPTURE(BM_Detector, detectXSS, "detectXSS");

// Repeats the sample in whole units until it has at least 1024 bytes, so no escape sequence is cut
// in half. The 16-byte urlDecodeUni sample gives exactly 1024 bytes, the 17-byte plain one 1037.
void BM_Transformation(benchmark::State& state, const char* name, const char* encoded) {
  auto fn = *tessark::transformations::GetTransformation(name);
  std::string value = encoded;
  while (value.size() < 1024) value += encoded;
  std::string buf;
  for (auto _ : state) benchmark::DoNotOptimize(fn(value, buf));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK_CAPTURE(BM_Transformation, urlDecodeUni, "urlDecodeUni", "a%20b%u0041+c%2F");
// The _plain variants give the same transformation nothing to decode, which shows the cost of
// scanning alone.
BENCHMARK_CAPTURE(BM_Transformation, urlDecodeUni_plain, "urlDecodeUni", "plain text value ");
BENCHMARK_CAPTURE(BM_Transformation, htmlEntityDecode, "htmlEntityDecode",
                  "&lt;b&gt; &amp; &#x41; &quot;q&quot; ");
BENCHMARK_CAPTURE(BM_Transformation, htmlEntityDecode_plain, "htmlEntityDecode", "plain text ");
BENCHMARK_CAPTURE(BM_Transformation, lowercase, "lowercase", "Mixed Case Value ");
// The literal is split because a hex escape takes every hex digit that follows: joined up, the E
// would become part of \x9f.
BENCHMARK_CAPTURE(BM_Transformation, lowercase_utf8, "lowercase",
                  "Gr\xc3\x9c\xc3\x9f"
                  "E ");
BENCHMARK_CAPTURE(BM_Transformation, cmdLine, "cmdLine", "C^M^D /c \"who\"am\\i , ");
BENCHMARK_CAPTURE(BM_Transformation, jsDecode, "jsDecode", "\\u0041\\x42\\101 text ");

// A rule's typical chain: every step on the previous result.
void BM_CommonChain(benchmark::State& state) {
  std::vector<tessark::transformations::Transformation> chain;
  for (const char* n : {"urlDecodeUni", "htmlEntityDecode", "jsDecode", "cmdLine", "lowercase"}) {
    chain.push_back(*tessark::transformations::GetTransformation(n));
  }
  std::string value;
  while (value.size() < 1024) value += "q=%3Cscript%3E&amp;name=Bob\\x20 ";
  // Two buffers take turns, so that a step does not write over the text it is reading.
  std::string a, b;
  for (auto _ : state) {
    std::string_view cur = value;
    bool use_a = true;
    for (auto fn : chain) {
      auto res = fn(cur, use_a ? a : b);
      // A result at a new address lies in the buffer just written, so the next step gets the other
      // one. If step 1 writes a, step 2 reads a and writes b. A step that returns its input leaves
      // the choice as it was, because the current text has not moved.
      if (res && res->text.data() != cur.data()) use_a = !use_a;
      // A step that fails is passed over, and the next one works on the previous text.
      if (res) cur = res->text;
    }
    benchmark::DoNotOptimize(cur);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_CommonChain);

}  // namespace
