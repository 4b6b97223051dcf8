// The certificate cache builder: a rebuild of 10,000 domains from DirectAdmin user files, the
// panel's modification time over those files, the domain check, and "kvz-ssl-cache -a" with
// 10,000 records, read from a file and through a pipe.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <thread>

#include "bench/bench_support.h"
#include "pkg/base/json.h"
#include "sslcache/cli/cli.h"
#include "sslcache/kelvara-edgeveil-ssl-cache/service.h"
#include "sslcache/kelvara-edgeveil-ssl-cache/testing/fixtures.h"
#include "sslcache/level/level.h"
#include "sslcache/sslcache/sslcache.h"

namespace {

using namespace sslcache;

// Builds two large inputs once, on first use, and times the cache code over them. Host() holds a
// temporary directory tree and the panel reading it, for the rebuild and modification-time
// benchmarks; Records() holds the JSON text and its file, for the load and command benchmarks.
// This constant sizes both inputs and is also the record count the load benchmarks expect back, so
// changing it changes the work and the check together.
constexpr int kDomains = 10000;

// One DirectAdmin host with one user file per domain, each naming its key and certificate.
struct DirectAdminHost {
  // The order of the members matters: fs is initialised from root.path(), and env keeps a plain
  // pointer to fs. Members are destroyed in reverse, so the panel goes first and the directory
  // last.
  testing::TempRoot root;
  std::unique_ptr<fsys::FileSystem> fs = fsys::NewOsFileSystem(root.path());
  app::PanelEnv env;
  std::unique_ptr<app::Panel> panel;

  DirectAdminHost() {
    root.Write("/usr/local/directadmin/custombuild/options.conf", "webserver=apache\n");
    // One key pair serves all the domains, which keeps key generation from being repeated 10,000
    // times during set-up.
    auto cert = testing::MakeCert("bench.test");
    root.Write("/certs/key.pem", cert.key);
    root.Write("/certs/cert.pem", cert.cert);
    for (int i = 0; i < kDomains; ++i) {
      root.Write(fmt::format("/usr/local/directadmin/data/users/u{:05}/httpd.conf", i),
                 fmt::format("<VirtualHost 192.0.2.1:443>\n  ServerName www.d{:05}.bench.test\n"
                             "  ServerAlias d{:05}.bench.test\n"
                             "  SSLCertificateKeyFile /certs/key.pem\n"
                             "  SSLCertificateFile /certs/cert.pem\n</VirtualHost>\n",
                             i, i),
                 1700000000 + i);
    }
    root.MkDir("/var/cache/kelvara-edgeveil");
    env.fs = fs.get();
    // Every command fails at once, so the panel can't start an outside program and the figures
    // don't depend on what is installed.
    env.command = [](const std::string&, const std::vector<std::string>&) {
      app::CommandOutput out;
      out.error = vigil::Error("not here");
      return out;
    };
    panel = app::NewDirectAdmin(env);
  }
};

DirectAdminHost& Host() {
  static DirectAdminHost host;  // its directory goes at exit
  return host;
}

void BM_Rebuild10k(benchmark::State& state) {
  auto& h = Host();
  level::SetLevel(level::kInfo);
  app::ServiceEnv env;
  env.fs = h.fs.get();
  env.panel_env = h.env;
  env.cache_path = h.root.Real("/var/cache/kelvara-edgeveil/ssl.cache");
  env.manually_added_path = h.root.Real("/var/lib/kelvara-edgeveil-ssl-cache/manually_added");
  // The process's own ids, which it may give to a file without being root.
  env.user = {::getuid(), ::getgid()};
  app::Service service(std::move(env));
  // Called after the host and the service exist, so the peak reported below is that of the
  // rebuilds and not of writing the 10,000 files.
  vigil_bench::ResetPeakRss();
  size_t n = 0;
  for (auto _ : state) {
    // Inside the timed loop on purpose: the rebuild takes this time as an argument, so each round
    // pays for both calls. BM_LastModified10k times this part alone.
    auto t = h.panel->LastModified();
    auto r =
        service.MakeSSLCache(*h.panel, *t, h.root.Real("/var/cache/kelvara-edgeveil/ssl.cache"));
    if (!r) state.SkipWithError(r.error().text().c_str());
    n = r ? *r : 0;
  }
  state.counters["entries"] = static_cast<double>(n);
  state.counters["peak_rss_MiB"] = static_cast<double>(vigil_bench::PeakRssKiB()) / 1024.0;
}
BENCHMARK(BM_Rebuild10k)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LastModified10k(benchmark::State& state) {
  auto& h = Host();
  for (auto _ : state) benchmark::DoNotOptimize(h.panel->LastModified());
}
BENCHMARK(BM_LastModified10k)->Unit(benchmark::kMillisecond);

void BM_ValidDomain(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    // Four shapes in equal shares, 250 names each: plain, wildcard, non-ASCII and mixed case. For
    // example, 0 gives shop0.example-hosting.test and 1 gives *.customer1.test.
    switch (i % 4) {
      case 0:
        names.push_back(fmt::format("shop{}.example-hosting.test", i));
        break;
      case 1:
        names.push_back(fmt::format("*.customer{}.test", i));
        break;
      case 2:
        names.push_back(fmt::format("www.bücher{}.test", i));
        break;
      default:
        names.push_back(fmt::format("mail.Site-{}.co.test", i));
        break;
    }
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ValidDomain(names[i]));
    // Wraps from 999 back to 0 with a comparison, which keeps a division out of the short timed
    // loop.
    if (++i == names.size()) i = 0;
  }
  // One iteration checks one name, so iterations divided by the measured time is names per second.
  state.counters["names_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ValidDomain);

// The JSON array of "-a": 10,000 records of a key, a certificate and a chain (about 16 MB).
struct RecordsInput {
  testing::TempRoot root;
  std::string text;
  // Needs root, so it is declared after it. The file itself is written at the end of the
  // constructor.
  std::string path = root.Real("/records.json");

  RecordsInput() {
    auto cert = testing::MakeCert("bench.test");
    // Encoded once, before the loop. The results already carry their quotes, which is why the
    // format string below puts none around these fields.
    std::string key = vigil::base::JsonString(cert.key);
    std::string crt = vigil::base::JsonString(cert.cert);
    std::string chain = vigil::base::JsonString(cert.cert + cert.cert);
    auto out = std::back_inserter(text);
    for (int i = 0; i < kDomains; ++i) {
      // The separator goes in front of each record: "[" for the first and a comma for the rest, so
      // no comma trails the last. The address splits i into two bytes to stay in range: i = 300
      // gives 10.1.44.1.
      fmt::format_to(
          out,
          R"({}{{"domain":"d{:05}.bench.test","key":{},"certificate":{},"chain":{},"ip":"10.{}.{}.1"}})",
          i == 0 ? "[" : ",\n", i, key, crt, chain, i / 256, i % 256);
    }
    fmt::format_to(out, "]\n");
    root.Write("/records.json", text);
  }
};

RecordsInput& Records() {
  static RecordsInput input;
  return input;
}

void BM_LoadCerts10kFromFile(benchmark::State& state) {
  auto& in = Records();
  for (auto _ : state) {
    // Opened anew in each round, because reading moves the file offset and a reused descriptor
    // would start at the end.
    int fd = ::open(in.path.c_str(), O_RDONLY | O_CLOEXEC);
    auto records = cli::LoadCerts(fd);
    ::close(fd);
    // A short or failed read would otherwise show up as a very fast one.
    if (!records || records->size() != kDomains) state.SkipWithError("records not read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.text.size()));
}
BENCHMARK(BM_LoadCerts10kFromFile)->Unit(benchmark::kMillisecond)->MinTime(1);

// A pipe hands the reader at most 64 KiB at a time, as "cat records.json | kvz-ssl-cache -a -".
void BM_LoadCerts10kFromPipe(benchmark::State& state) {
  auto& in = Records();
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    // The text is far larger than a pipe's buffer, so writing it from this thread would block with
    // nobody reading. Closing the write end when done is what gives the reader its end of input.
    std::thread writer([&] {
      std::string_view rest = in.text;
      while (!rest.empty()) {
        ssize_t n = ::write(fds[1], rest.data(), rest.size());
        if (n <= 0) break;
        // A write may take part of the text, so the loop goes on from the first byte not yet
        // accepted.
        rest.remove_prefix(static_cast<size_t>(n));
      }
      ::close(fds[1]);
    });
    auto records = cli::LoadCerts(fds[0]);
    // The writer uses fds by reference, so it must finish before the read end is closed and the
    // array goes out of scope.
    writer.join();
    ::close(fds[0]);
    if (!records || records->size() != kDomains) state.SkipWithError("records not read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.text.size()));
}
BENCHMARK(BM_LoadCerts10kFromPipe)->Unit(benchmark::kMillisecond)->MinTime(1);

// The whole command on a server without a panel: read, check and write 10,000 records into the
// cache and the destinations list.
void BM_AddCommand10k(benchmark::State& state) {
  auto& in = Records();
  level::SetLevel(level::kInfo);
  for (auto _ : state) {
    // Keeps the creation of the directory and the options out of the figure. A new directory each
    // round means that the command starts without a cache or a destinations list left by the round
    // before.
    state.PauseTiming();
    testing::TempRoot root;
    cli::Options opts;
    opts.cache_path = root.Real("/ssl.cache");
    opts.destinations_path = root.Real("/dest.dat");
    opts.manually_added_path = root.Real("/manually_added");
    fsys::StringWriter out;
    opts.out = &out;
    // Answers with the current process's ids for any user name, so the run needs no particular
    // account on the machine.
    opts.get_user = [](const std::string&) -> vigil::Result<cli::UserIds> {
      return cli::UserIds{::getuid(), ::getgid()};
    };
    state.ResumeTiming();
    if (cli::Main({"-a", in.path}, std::move(opts)) != 0) state.SkipWithError("command failed");
  }
}
BENCHMARK(BM_AddCommand10k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
