// The certificate cache builder: a rebuild of 10,000 domains from DirectAdmin user files, the
// panel's modification time over those files, and the domain check.

#include <fmt/format.h>
#include <unistd.h>

#include "bench/bench_support.h"
#include "sslcache/kelvara-edgeveil-ssl-cache/service.h"
#include "sslcache/kelvara-edgeveil-ssl-cache/testing/fixtures.h"
#include "sslcache/level/level.h"
#include "sslcache/sslcache/sslcache.h"

namespace {

using namespace sslcache;

constexpr int kDomains = 10000;

// One DirectAdmin host with one user file per domain, each naming its key and certificate.
struct DirectAdminHost {
  testing::TempRoot root;
  std::unique_ptr<fsys::FileSystem> fs = fsys::NewOsFileSystem(root.path());
  app::PanelEnv env;
  std::unique_ptr<app::Panel> panel;

  DirectAdminHost() {
    root.Write("/usr/local/directadmin/custombuild/options.conf", "webserver=apache\n");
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
  env.user = {::getuid(), ::getgid()};
  app::Service service(std::move(env));
  vigil_bench::ResetPeakRss();
  size_t n = 0;
  for (auto _ : state) {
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
    if (++i == names.size()) i = 0;
  }
  state.counters["names_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ValidDomain);

}  // namespace
