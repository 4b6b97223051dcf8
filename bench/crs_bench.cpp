// The engine with the whole public rule set loaded, at paranoia levels 1 and 4: the time to
// build an instance (and to build it again with the compiled patterns cached), and the time per
// transaction for a typical GET, an attack GET, a 4 KiB form POST and a 16 KiB JSON POST, on one
// thread and on every hardware thread (single-threaded runs also report the instructions per
// transaction, "instr"; the first three also run without the prefilter, "NoPrefilter"), the heap
// one open transaction holds while it waits for its log phase ("heap_KiB"), a form POST with one
// large value (peak memory as "peak_MiB"), and a hostile 1 MiB form whose values match many
// rules, under three audit settings. Skips when ../shared/crs is absent. Beside them, the body
// processors alone on large bodies (1 MiB JSON documents: wide, nested with escapes, wide in
// UTF-16, and too deep; and a multipart upload).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <tuple>

#include "bench/bench_support.h"
#include "tessark/collections.h"
#include "tessark/internal/bodyprocessors/bodyprocessors.h"
#include "tessark/internal/bodyprocessors/json_flatten.h"
#include "tessark/registry.h"
#include "tessark/transaction.h"
#include "tessark/transaction_variables.h"
#include "tessark/waf.h"
#include "tests/support/hostile_form.h"

namespace {

std::string CrsDir() {
  const char* root = std::getenv("VIGIL_SOURCE_DIR");
  return (std::filesystem::path(root ? root : ".") / "../shared/crs").string();
}

// Audit settings on top of the set-up file: its defaults (the audit engine on, no audit log), the
// README's (relevant transactions only, parts ABFHZ), or every transaction written with the
// README's parts in the native format to /dev/null (the record and its formatting).
enum class Audit { kDefault = 0, kReadme = 1, kWritten = 2 };

tessark::Config CrsConfig(int paranoia, Audit audit = Audit::kDefault) {
  const std::string dir = CrsDir();
  std::string settings = fmt::format(
      "SecRuleEngine On\nSecRequestBodyAccess On\nSecResponseBodyAccess On\n"
      "SecAction \"id:900000,phase:1,pass,nolog,setvar:tx.blocking_paranoia_level={}\"\n",
      paranoia);
  if (audit == Audit::kReadme) settings += "SecAuditEngine RelevantOnly\nSecAuditLogParts ABFHZ\n";
  if (audit == Audit::kWritten) settings += "SecAuditLogParts ABFHZ\nSecAuditLog /dev/null\n";
  return tessark::Config()
      .WithDirectivesFromFile(dir + "/crs-setup.conf.example")
      .WithDirectives(settings)
      .WithDirectivesFromFile(dir + "/rules/*.conf");
}

// One instance per paranoia level, audit setting and prefilter switch, built on first use and
// shared by every benchmark thread.
std::shared_ptr<tessark::WAF> Instance(int paranoia, std::string* error,
                                       Audit audit = Audit::kDefault, bool prefilter = true) {
  static std::mutex mu;
  static std::map<std::tuple<int, Audit, bool>, std::shared_ptr<tessark::WAF>> built;
  std::lock_guard lock(mu);
  if (auto it = built.find({paranoia, audit, prefilter}); it != built.end()) return it->second;
  tessark::RegisterStandardLibrary();
  auto waf = tessark::NewWAF(CrsConfig(paranoia, audit).WithPrefilter(prefilter));
  if (!waf) {
    *error = waf.error().text();
    return nullptr;
  }
  built[{paranoia, audit, prefilter}] = *waf;
  return *waf;
}

bool Available(benchmark::State& state) {
  if (!std::filesystem::is_directory(CrsDir())) {
    state.SkipWithError("../shared/crs is not available");
    return false;
  }
  return true;
}

void BM_BuildRuleSet(benchmark::State& state) {
  if (!Available(state)) return;
  tessark::RegisterStandardLibrary();
  for (auto _ : state) {
    auto waf = tessark::NewWAF(CrsConfig(static_cast<int>(state.range(0))));
    if (!waf) {
      state.SkipWithError(waf.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(waf);
  }
}
BENCHMARK(BM_BuildRuleSet)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3);

// A restart or reload with unchanged patterns: the compiled pattern databases come from the
// cache directory (filled once before timing).
void BM_BuildRuleSetCached(benchmark::State& state) {
  if (!Available(state)) return;
  tessark::RegisterStandardLibrary();
  std::string dir = std::filesystem::temp_directory_path().string() + "/crs_bench_cacheXXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const auto config = CrsConfig(static_cast<int>(state.range(0))).WithPatternCacheDir(dir);
  if (auto warm = tessark::NewWAF(config); !warm) {
    state.SkipWithError(warm.error().text().c_str());
    std::filesystem::remove_all(dir);
    return;
  }
  for (auto _ : state) {
    auto waf = tessark::NewWAF(config);
    benchmark::DoNotOptimize(waf);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BuildRuleSetCached)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

struct Request {
  std::string method, uri, content_type, body;
};

const Request& Get() {
  static const Request r{"GET", "/shop/products/list.php?category=books&page=3&sort=price_desc", "",
                         ""};
  return r;
}

// A GET carrying SQL injection and XSS in its arguments: many rules match, and the request is
// blocked by the anomaly score at the end of the request phases.
const Request& AttackGet() {
  static const Request r{"GET",
                         "/search.php?q=1%27+UNION+SELECT+password+FROM+users--&next=%3Cscript%3E"
                         "alert(document.cookie)%3C/script%3E&file=../../../../etc/passwd",
                         "", ""};
  return r;
}

const Request& FormPost() {
  static const Request r = [] {
    Request q{"POST", "/account/profile/update", "application/x-www-form-urlencoded", ""};
    for (int i = 0; q.body.size() < 4096; ++i) {
      q.body += fmt::format("{}field{}=some+ordinary+profile+text+number+{}", i ? "&" : "", i, i);
    }
    q.body.resize(4096);
    return q;
  }();
  return r;
}

const Request& JSONPost() {
  static const Request r = [] {
    Request q{"POST", "/api/v2/orders", "application/json", "{\"items\":["};
    for (int i = 0; q.body.size() < 16 * 1024 - 64; ++i) {
      q.body += fmt::format(
          "{}{{\"sku\":\"AB-{}\",\"name\":\"Blue cotton shirt size "
          "{}\",\"qty\":{},\"price\":19.90}}",
          i ? "," : "", 10000 + i, i % 5, i % 3 + 1);
    }
    q.body += "],\"note\":\"leave at the door\"}";
    return q;
  }();
  return r;
}

// The request's phases, up to the answer to the web server.
tessark::TransactionPtr OpenTransaction(tessark::WAF& waf, const Request& req) {
  auto tx = waf.NewTransaction();
  tx->ProcessConnection("203.0.113.7", 52344, "10.0.0.2", 443);
  tx->ProcessURI(req.uri, req.method, "HTTP/1.1");
  tx->AddRequestHeader("Host", "www.example.com");
  tx->AddRequestHeader("User-Agent",
                       "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0");
  tx->AddRequestHeader("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  tx->AddRequestHeader("Accept-Language", "en-GB,en;q=0.5");
  tx->AddRequestHeader("Accept-Encoding", "gzip, deflate, br");
  tx->AddRequestHeader("Connection", "keep-alive");
  tx->AddRequestHeader("Referer", "https://www.example.com/shop/");
  tx->AddRequestHeader("Cookie", "session=8f14e45fceea167a5a36dedd4bea2543; theme=light");
  tx->AddRequestHeader("Upgrade-Insecure-Requests", "1");
  tx->AddRequestHeader("Cache-Control", "max-age=0");
  if (!req.body.empty()) {
    tx->AddRequestHeader("Content-Type", req.content_type);
    tx->AddRequestHeader("Content-Length", std::to_string(req.body.size()));
  }
  auto it = tx->ProcessRequestHeaders();
  if (!it && !req.body.empty()) it = tx->WriteRequestBody(req.body).interruption;
  if (!it) it = tx->ProcessRequestBody().interruption;
  benchmark::DoNotOptimize(it);
  return tx;
}

void RunTransaction(tessark::WAF& waf, const Request& req) {
  auto tx = OpenTransaction(waf, req);
  tx->ProcessLogging();
  (void)tx->Close();
}

template <const Request& (*kRequest)(), bool kPrefilter = true>
void BM_Transaction(benchmark::State& state) {
  if (!Available(state)) return;
  std::string error;
  auto waf = Instance(static_cast<int>(state.range(0)), &error, Audit::kDefault, kPrefilter);
  if (!waf) {
    state.SkipWithError(error.c_str());
    return;
  }
  const Request& req = kRequest();
  vigil_bench::InstructionReport instr(state);
  instr.Start();
  for (auto _ : state) RunTransaction(*waf, req);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(req.body.size()));
}

#define CRS_TX_BENCH(fn)                     \
  BENCHMARK_TEMPLATE(BM_Transaction, fn)     \
      ->Name("BM_Transaction" #fn)           \
      ->Arg(1)                               \
      ->Arg(4)                               \
      ->Apply(vigil_bench::OneAndAllThreads) \
      ->UseRealTime()                        \
      ->Unit(benchmark::kMicrosecond)

CRS_TX_BENCH(Get);
CRS_TX_BENCH(AttackGet);
CRS_TX_BENCH(FormPost);
CRS_TX_BENCH(JSONPost);

// The same requests with the prefilter switched off, on one thread: what it saves, beside the
// runs above.
#define CRS_TX_BENCH_NO_PREFILTER(fn)            \
  BENCHMARK_TEMPLATE(BM_Transaction, fn, false)  \
      ->Name("BM_Transaction" #fn "NoPrefilter") \
      ->Arg(1)                                   \
      ->Arg(4)                                   \
      ->UseRealTime()                            \
      ->Unit(benchmark::kMicrosecond)

CRS_TX_BENCH_NO_PREFILTER(Get);
CRS_TX_BENCH_NO_PREFILTER(AttackGet);
CRS_TX_BENCH_NO_PREFILTER(FormPost);

// Heap held by one transaction between the answer and the log phase (the daemon holds one per
// connection waiting for its log phase), as "heap_KiB": the growth from 1,000 to 2,000 open
// GETs, past what the instance's pool of idle transactions provides.
void BM_OpenTransactionHeap(benchmark::State& state) {
  if (!Available(state)) return;
  std::string error;
  auto waf = Instance(1, &error);
  if (!waf) {
    state.SkipWithError(error.c_str());
    return;
  }
  constexpr size_t kOpen = 1000;
  double kib = 0;
  for (auto _ : state) {
    std::vector<tessark::TransactionPtr> open;
    open.reserve(2 * kOpen);
    for (size_t i = 0; i < kOpen; ++i) open.push_back(OpenTransaction(*waf, Get()));
    const size_t before = mallinfo2().uordblks;
    for (size_t i = 0; i < kOpen; ++i) open.push_back(OpenTransaction(*waf, Get()));
    kib = static_cast<double>(mallinfo2().uordblks - before) / 1024.0 / kOpen;
  }
  state.counters["heap_KiB"] = kib;
}
BENCHMARK(BM_OpenTransactionHeap)->Unit(benchmark::kMillisecond)->Iterations(1);

// A form POST whose one value is range(0) KiB of ordinary text: the cost must grow linearly.
void BM_TransactionLargeValue(benchmark::State& state) {
  if (!Available(state)) return;
  std::string error;
  auto waf = Instance(1, &error);
  if (!waf) {
    state.SkipWithError(error.c_str());
    return;
  }
  Request req{"POST", "/comments/new", "application/x-www-form-urlencoded", "comment="};
  const size_t size = static_cast<size_t>(state.range(0)) * 1024;
  static constexpr std::string_view kText =
      "Lorem+ipsum+dolor+sit+amet%2C+consectetur+adipiscing+elit%3A+0123456789.+";
  while (req.body.size() < size) req.body += kText;
  req.body.resize(size);
  RunTransaction(*waf, req);  // warm the pooled transaction
  vigil_bench::ResetPeakRss();
  const int64_t base = vigil_bench::PeakRssKiB();
  for (auto _ : state) RunTransaction(*waf, req);
  state.counters["peak_MiB"] = static_cast<double>(vigil_bench::PeakRssKiB() - base) / 1024.0;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(req.body.size()));
}
BENCHMARK(BM_TransactionLargeValue)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->Arg(20 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The hostile form of about 1 MB: 1,000 fields of attack-looking tokens and one small injection.
const Request& HostileForm() {
  static const Request r{"POST", "/index.php", "application/x-www-form-urlencoded",
                         vigil::e2e::HostileForm()};
  return r;
}

// The hostile form on one thread, per audit setting (and once without the prefilter): time per
// transaction, the process's peak RSS ("peak_MiB", rule set included), the most memory the
// transaction counted against its limit ("tx_MiB") and whether it was refused ("refused", 1 when
// it was).
void BM_TransactionHostileForm(benchmark::State& state) {
  if (!Available(state)) return;
  std::string error;
  const auto audit = static_cast<Audit>(state.range(0));
  auto waf = Instance(1, &error, audit, state.range(1) != 0);
  if (!waf) {
    state.SkipWithError(error.c_str());
    return;
  }
  const Request& req = HostileForm();
  bool refused = true;
  int64_t tx_peak = 0;
  vigil_bench::ResetPeakRss();
  vigil_bench::InstructionReport instr(state);
  instr.Start();
  for (auto _ : state) {
    auto tx = OpenTransaction(*waf, req);
    refused = refused && tx->IsInterrupted() && !tx->Failure();
    tx_peak = std::max(tx_peak, tx->PeakMemoryInUse());
    tx->ProcessLogging();
    (void)tx->Close();
  }
  state.counters["peak_MiB"] = static_cast<double>(vigil_bench::PeakRssKiB()) / 1024.0;
  state.counters["refused"] = refused ? 1 : 0;
  state.counters["tx_MiB"] = static_cast<double>(tx_peak) / (1 << 20);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(req.body.size()));
}
BENCHMARK(BM_TransactionHostileForm)
    ->ArgNames({"audit", "prefilter"})
    ->Args({static_cast<int>(Audit::kDefault), 1})
    ->Args({static_cast<int>(Audit::kReadme), 1})
    ->Args({static_cast<int>(Audit::kWritten), 1})
    ->Args({static_cast<int>(Audit::kReadme), 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

class StringReader : public tessark::BodyReader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  vigil::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

void RunProcessor(benchmark::State& state, std::unique_ptr<tessark::BodyProcessor> (*make)(),
                  const std::string& body, const std::string& mime) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  for (auto _ : state) {
    tessark::TransactionVariables vars(tessark::collections::NoopEngine());
    StringReader reader(body);
    auto st = make()->ProcessRequest(
        reader, vars, tessark::BodyProcessorOptions{.mime = mime, .storage_path = dir});
    benchmark::DoNotOptimize(st);
    for (const auto& f : vars.FilesTmpNames().Get("")) std::filesystem::remove(f);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

const std::string& WideJSON() {
  static const std::string body = [] {
    std::string b = "{";
    for (int i = 0; b.size() < (1 << 20) - 64; ++i) {
      b += fmt::format("{}\"key{}\":[\"value {}\",{},true,null]", i ? "," : "", i, i, i);
    }
    return b + "}";
  }();
  return body;
}

void BM_JSONBodyWide1MiB(benchmark::State& state) {
  RunProcessor(state, tessark::bodyprocessors::NewJSON, WideJSON(), "application/json");
}
BENCHMARK(BM_JSONBodyWide1MiB)->Unit(benchmark::kMillisecond);

// The flattening alone, without the transaction's collections.
void Flatten(benchmark::State& state, const std::string& doc) {
  size_t pairs = 0;
  for (auto _ : state) {
    auto st = tessark::bodyprocessors::FlattenJSON(
        doc, [&](std::string_view, std::string_view) -> vigil::Status {
          ++pairs;
          return {};
        });
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
  }
  benchmark::DoNotOptimize(pairs);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}

void BM_JSONFlattenWide1MiB(benchmark::State& state) { Flatten(state, WideJSON()); }
BENCHMARK(BM_JSONFlattenWide1MiB)->Unit(benchmark::kMillisecond);

// Records nested 24 deep whose strings hold escapes, surrogate pairs and text beyond ASCII.
void BM_JSONFlattenNestedEscapes1MiB(benchmark::State& state) {
  static const std::string doc = [] {
    std::string b = "[";
    for (int i = 0; b.size() < (1 << 20) - 1024; ++i) {
      if (i) b += ',';
      for (int d = 0; d < 24; ++d) b += fmt::format("{{\"level{}\":", d);
      b += fmt::format(
          "[\"a \\\"quoted\\\" value\\n{}\",\"caf\\u00e9 \\ud83d\\ude00 \xc3\xa9\",-1.5e3,null]",
          i);
      b += std::string(24, '}');
    }
    return b + "]";
  }();
  Flatten(state, doc);
}
BENCHMARK(BM_JSONFlattenNestedEscapes1MiB)->Unit(benchmark::kMillisecond);

// The wide document sent as UTF-16LE: detected by its zero bytes and transcoded first.
void BM_JSONFlattenWideUTF16(benchmark::State& state) {
  static const std::string doc = [] {
    std::string b;
    for (char c : WideJSON()) b += std::string{c, '\0'};
    return b;
  }();
  Flatten(state, doc);
}
BENCHMARK(BM_JSONFlattenWideUTF16)->Unit(benchmark::kMillisecond);

void BM_JSONBodyDeep1MiB(benchmark::State& state) {
  // Far past the depth cap: refused quickly, never a crash.
  static const std::string body = [] {
    std::string b(size_t{1} << 20, ']');
    std::fill_n(b.begin(), b.size() / 2, '[');
    return b;
  }();
  RunProcessor(state, tessark::bodyprocessors::NewJSON, body, "application/json");
}
BENCHMARK(BM_JSONBodyDeep1MiB)->Unit(benchmark::kMillisecond);

void BM_MultipartUpload16MiB(benchmark::State& state) {
  static const std::string body = [] {
    std::string b =
        "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"big.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n";
    b.append(16 << 20, 'a');
    return b + "\r\n--XyZ--\r\n";
  }();
  RunProcessor(state, tessark::bodyprocessors::NewMultipart, body,
               "multipart/form-data; boundary=XyZ");
}
BENCHMARK(BM_MultipartUpload16MiB)->Unit(benchmark::kMillisecond);

}  // namespace
