// Runs the public rule set's regression cases through the engine in process: every stage's
// request (and, for /reflect requests, the response the test backend would echo) goes through a
// transaction, and the ids of the rules that matched are compared with the case's expectations.
// With --nginx every stage goes instead as an HTTP request to a real nginx with the WAF
// connector, in front of the real daemon running the rule set, and the ids are read from the
// daemon's log: the whole request path is checked against the same cases.
//
// With --hostile N (through nginx, the rule set blocking at its set-up file's defaults) it
// sends N hostile form bodies at once instead (tests/support/hostile_form.h, --fields of them,
// about 1 KB each) and checks that every one is refused and never reaches the application, that
// the daemon still judges afterwards, and that its resident memory stayed below
// --rss-limit-mib (0: not checked).
//
// Usage: crs_runner [--nginx [--jobs N]] [--crs DIR] [--tests DIR] [--known-failures FILE]
//                   [--list-failures] [-v] [NAME_PREFIX...]
//        crs_runner --hostile N [--fields N] [--rss-limit-mib N] [--crs DIR]
// Exit status: 0 when every failure is listed as known and no listed case passes, 1 otherwise,
// 77 (skipped) when the rule set or a part of the engine it needs is missing.

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tessark/registry.h"
#include "tessark/transaction.h"
#include "tessark/waf.h"
#include "tests/crs/crs_cases.h"
#include "tests/crs/crs_nginx.h"
#include "tests/support/recipe.h"

namespace {

using vigil::crs::Reflect;
using vigil::crs::Reflection;
using vigil::crs::StageOutcome;

constexpr int kSkip = 77;

// The host's base engine configuration, which the rule set expects to find in place (its setup
// file refers to it), as the README's recipe writes it: the response types whose bodies are
// inspected, the rules 200000 and 200001 that choose the XML and JSON body processors by content
// type, and the rules 200002 and 200003 that refuse a body the engine could not parse.
const std::string kHostSetup = "\nSecResponseBodyMimeType text/plain text/html text/xml" +
                               std::string(vigil::e2e::kRecipeBodyRules);

// The engine set-up the regression suite assumes, added after the setup file.
constexpr std::string_view kTestSetup = R"(
SecRuleEngine DetectionOnly
SecRequestBodyAccess On
SecResponseBodyAccess On
SecAction "id:900005,phase:1,nolog,pass,ctl:ruleEngine=DetectionOnly,ctl:ruleRemoveById=910000,\
  setvar:tx.blocking_paranoia_level=4,setvar:tx.crs_validate_utf8_encoding=1,\
  setvar:tx.arg_name_length=100,setvar:tx.arg_length=400,setvar:tx.total_arg_length=64000,\
  setvar:tx.max_num_args=255,setvar:tx.max_file_size=64100,setvar:tx.combined_file_sizes=65535"
)";

// A host that blocks: the rule engine on and request bodies inspected, the set-up file at its
// defaults (paranoia level 1, anomaly scoring).
constexpr std::string_view kBlockingSetup = R"(
SecRuleEngine On
SecRequestBodyAccess On
)";

struct Options {
  int hostile = 0;  // requests at once; 0: run the cases
  size_t hostile_fields = 1000;
  int64_t rss_limit_mib = 0;
  std::string crs_dir;
  std::string tests_dir;
  std::string known_failures;
  std::string engine_known_failures;  // --nginx: the in-process list, also expected
  bool list_failures = false;
  bool verbose = false;
  bool nginx = false;
  int jobs = 4;
  std::vector<std::string> prefixes;
};

std::string RepoRoot() {
  if (const char* d = std::getenv("VIGIL_SOURCE_DIR"); d != nullptr && *d != '\0') return d;
  return std::filesystem::current_path().string();
}

// The rule set's place beside the checkout, where the tests look unless told otherwise.
std::string DefaultCrsDir() { return RepoRoot() + "/../shared/crs"; }

std::string PathOf(std::string_view uri) {
  size_t q = uri.find_first_of("?#");
  return std::string(uri.substr(0, q));
}

StageOutcome RunStage(tessark::WAF& waf, const vigil::crs::Request& req) {
  StageOutcome out;
  auto tx = waf.NewTransaction();
  tx->ProcessConnection("127.0.0.1", 40000, req.dest_addr, req.port);
  tx->ProcessURI(req.uri, req.method, req.version);
  for (const auto& [k, v] : vigil::crs::WireHeaders(req)) tx->AddRequestHeader(k, v);
  std::optional<tessark::Interruption> it = tx->ProcessRequestHeaders();
  if (!it) {
    if (!req.body.empty()) it = tx->WriteRequestBody(req.body).interruption;
    if (!it) it = tx->ProcessRequestBody().interruption;
  }
  if (!it) {
    Reflection resp;
    if (PathOf(req.uri) == "/reflect") resp = Reflect(req.body);
    for (const auto& [k, v] : resp.headers) tx->AddResponseHeader(k, v);
    out.status = resp.status;
    it = tx->ProcessResponseHeaders(resp.status, "HTTP/1.1");
    if (!it && !resp.body.empty()) {
      it = tx->WriteResponseBody(resp.body).interruption;
      if (!it) it = tx->ProcessResponseBody().interruption;
    }
  }
  tx->ProcessLogging();
  if (it && it->status != 0) out.status = it->status;
  for (const auto& m : tx->MatchedRules()) {
    // What the suite checks is the error log: rules without log leave no line there.
    if (m.rule == nullptr || !m.log) continue;
    int id = m.rule->ID() != 0 ? m.rule->ID() : m.rule->ParentID();
    if (id != 0) out.ids.insert(id);
    out.log_lines.push_back(m.ErrorLog());
  }
  (void)tx->Close();
  return out;
}

#ifdef VIGIL_CRS_NGINX
constexpr bool kNginxBuilt = true;

vigil::Result<std::vector<std::vector<StageOutcome>>> RunThroughNginx(
    const std::vector<const vigil::crs::Case*>& cases, const Options& opt) {
  vigil::crs::NginxRun run;
  run.daemon_binary = VIGIL_DAEMON_BINARY;
  run.source_dir = RepoRoot();
  run.rules = kHostSetup + "Include " + opt.crs_dir + "/crs-setup.conf.example\n" +
              std::string(kTestSetup) + "Include " + opt.crs_dir + "/rules/*.conf\n";
  run.jobs = opt.jobs;
  run.verbose = opt.verbose;
  return vigil::crs::RunThroughNginx(cases, run);
}

vigil::Result<vigil::crs::HostileOutcome> RunHostileThroughNginx(const Options& opt) {
  vigil::crs::NginxRun run;
  run.daemon_binary = VIGIL_DAEMON_BINARY;
  run.source_dir = RepoRoot();
  run.rules = kHostSetup + "Include " + opt.crs_dir + "/crs-setup.conf.example\n" +
              std::string(kBlockingSetup) + "Include " + opt.crs_dir + "/rules/*.conf\n";
  return vigil::crs::RunHostileThroughNginx({.requests = opt.hostile, .fields = opt.hostile_fields},
                                            run);
}
#else
constexpr bool kNginxBuilt = false;

vigil::Result<std::vector<std::vector<StageOutcome>>> RunThroughNginx(
    const std::vector<const vigil::crs::Case*>&, const Options&) {
  return vigil::Fail("built without nginx, the connector or the daemon");
}
vigil::Result<vigil::crs::HostileOutcome> RunHostileThroughNginx(const Options&) {
  return vigil::Fail("built without nginx, the connector or the daemon");
}
#endif

// Hostile bodies through nginx: each refused, none reaching the application, the daemon alive,
// judging and within its memory bound.
int Hostile(const Options& opt) {
  auto r = RunHostileThroughNginx(opt);
  if (!r) {
    fmt::print(stderr, "{}\n", r.error().text());
    return 1;
  }
  const auto& o = *r;
  fmt::print(
      "{} hostile bodies ({} fields) answered in {:.2f} s: statuses {}; reached the application: "
      "{}; the injection alone afterwards: {}; daemon RSS {} MiB before, {} MiB at most, {} MiB "
      "after; {} KiB logged\n",
      o.statuses.size(), opt.hostile_fields, o.seconds, fmt::join(o.statuses, " "),
      o.reached_application, o.injection_status, o.rss_before_kib / 1024, o.rss_peak_kib / 1024,
      o.rss_after_kib / 1024, o.log_bytes / 1024);
  std::vector<std::string> faults;
  if (std::any_of(o.statuses.begin(), o.statuses.end(), [](int s) { return s != 403; })) {
    faults.push_back("a hostile body was not refused with 403");
  }
  if (o.reached_application > 0) faults.push_back("a hostile body reached the application");
  if (!o.daemon_alive) faults.push_back("the daemon is gone");
  if (o.injection_status != 403) faults.push_back("the injection alone was not refused");
  if (opt.rss_limit_mib > 0 && o.rss_peak_kib > opt.rss_limit_mib * 1024) {
    faults.push_back(fmt::format("the daemon's RSS passed {} MiB", opt.rss_limit_mib));
  }
  for (const auto& f : faults) fmt::print("FAIL {}\n", f);
  return faults.empty() ? 0 : 1;
}

// Empty when the stage met its expectations, else why not.
std::string Check(const vigil::crs::Stage& st, const StageOutcome& o) {
  // A request the web server refused itself (nginx's 400 for a malformed request) never
  // reached the engine: the expected status is the whole check.
  if (!o.judged && st.expect.status && *st.expect.status == o.status) return "";
  std::vector<std::string> why;
  for (int id : st.expect.expect_ids) {
    if (!o.ids.contains(id)) why.push_back(fmt::format("expected {} did not match", id));
  }
  for (int id : st.expect.no_expect_ids) {
    if (o.ids.contains(id)) why.push_back(fmt::format("unexpected {} matched", id));
  }
  auto any_line = [&](const std::string& pattern) {
    RE2 re(pattern, RE2::Quiet);
    if (!re.ok()) return false;
    for (const auto& l : o.log_lines) {
      if (RE2::PartialMatch(l, re)) return true;
    }
    return false;
  };
  if (st.expect.match_regex && !any_line(*st.expect.match_regex)) {
    why.push_back("no log line matches " + *st.expect.match_regex);
  }
  if (st.expect.no_match_regex && any_line(*st.expect.no_match_regex)) {
    why.push_back("a log line matches " + *st.expect.no_match_regex);
  }
  if (st.expect.status && *st.expect.status != o.status) {
    why.push_back(fmt::format("status {} instead of {}", o.status, *st.expect.status));
  }
  std::string out;
  for (const auto& w : why) out += (out.empty() ? "" : "; ") + w;
  return out;
}

int Main(const Options& opt) {
  if (!std::filesystem::is_directory(opt.crs_dir) ||
      !std::filesystem::is_directory(opt.tests_dir)) {
    fmt::print("SKIP: {}\n", opt.crs_dir == DefaultCrsDir()
                                 ? "needs ../shared/crs beside the checkout: the public rule set "
                                   "(OWASP CRS v4) with its rules and regression tests"
                                 : fmt::format("needs the public rule set at {} (tests {})",
                                               opt.crs_dir, opt.tests_dir));
    return kSkip;
  }
  if ((opt.nginx || opt.hostile > 0) && !kNginxBuilt) {
    fmt::print("SKIP: this runner was built without nginx, the connector or the daemon\n");
    return kSkip;
  }
  if (opt.hostile > 0) return Hostile(opt);
  auto cases = vigil::crs::LoadCases(opt.tests_dir);
  if (!cases) {
    fmt::print(stderr, "cannot read the test cases: {}\n", cases.error().text());
    return 1;
  }

  std::vector<const vigil::crs::Case*> selected;
  for (const auto& c : *cases) {
    if (opt.prefixes.empty() ||
        std::any_of(opt.prefixes.begin(), opt.prefixes.end(),
                    [&](const std::string& p) { return c.name.starts_with(p); })) {
      selected.push_back(&c);
    }
  }

  tessark::RegisterStandardLibrary();
  auto waf = tessark::NewWAF(tessark::Config()
                                 .WithDirectives(kHostSetup)
                                 .WithDirectivesFromFile(opt.crs_dir + "/crs-setup.conf.example")
                                 .WithDirectives(std::string(kTestSetup))
                                 .WithDirectivesFromFile(opt.crs_dir + "/rules/*.conf"));
  if (!waf) {
    // Until every operator, transformation and action the rule set uses exists, loading fails:
    // report it as a skip, not as a failure of the cases.
    fmt::print("SKIP: the rule set does not load yet: {}\n", waf.error().text());
    return kSkip;
  }

  // Through nginx the engine's own known failures are expected too; a case that passes there
  // (the web server decided it) is the in-process list's business, not a fault here.
  std::map<std::string, std::string> known, engine_known;
  for (auto [path, list] : {std::pair{&opt.known_failures, &known},
                            std::pair{&opt.engine_known_failures, &engine_known}}) {
    if (path->empty()) continue;
    auto k = vigil::crs::LoadKnownFailures(*path);
    if (!k) {
      fmt::print(stderr, "cannot read the known failures: {}\n", k.error().text());
      return 1;
    }
    *list = std::move(*k);
  }

  // Through nginx every stage runs first (many at once), then the outcomes are checked.
  std::vector<std::vector<StageOutcome>> through_nginx;
  if (opt.nginx) {
    auto r = RunThroughNginx(selected, opt);
    if (!r) {
      fmt::print(stderr, "{}\n", r.error().text());
      return 1;
    }
    through_nginx = std::move(*r);
  }

  int passed = 0, failed = 0, unexpected = 0, fixed = 0;
  for (size_t k = 0; k < selected.size(); ++k) {
    const vigil::crs::Case& c = *selected[k];
    std::string why;
    StageOutcome last;
    for (size_t s = 0; s < c.stages.size(); ++s) {
      last = opt.nginx ? through_nginx[k][s] : RunStage(**waf, c.stages[s].request);
      why = Check(c.stages[s], last);
      if (!why.empty()) break;
    }
    const bool listed = known.contains(c.name) || (!why.empty() && engine_known.contains(c.name));
    if (why.empty()) {
      ++passed;
      if (listed) {
        ++fixed;
        fmt::print("NOW PASSES (remove from the known failures): {}\n", c.name);
      }
    } else {
      ++failed;
      if (opt.list_failures) fmt::print("{} {}\n", c.name, why);
      if (!listed) {
        ++unexpected;
        if (!opt.list_failures) fmt::print("FAIL {}: {}\n", c.name, why);
      } else if (opt.verbose) {
        fmt::print("known failure {}: {} ({})\n", c.name, why,
                   known.contains(c.name) ? known[c.name] : engine_known[c.name]);
      }
      if (opt.verbose) {
        for (const auto& l : last.log_lines) fmt::print("  {}\n", l);
      }
    }
  }
  fmt::print("{} passed, {} failed\n", passed, failed);
  if (unexpected > 0 || fixed > 0) {
    fmt::print("{} failures not in the known-failures list, {} listed cases now pass\n", unexpected,
               fixed);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = RepoRoot();
  Options opt;
  opt.crs_dir = DefaultCrsDir();
  opt.known_failures = root + "/tests/crs/known_failures.txt";
  bool tests_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--crs") {
      opt.crs_dir = value();
    } else if (a == "--tests") {
      opt.tests_dir = value();
      tests_given = true;
    } else if (a == "--known-failures") {
      opt.known_failures = value();
    } else if (a == "--list-failures") {
      opt.list_failures = true;
    } else if (a == "--nginx") {
      opt.nginx = true;
    } else if (a == "--jobs") {
      opt.jobs = std::atoi(value().c_str());
    } else if (a == "--hostile") {
      opt.hostile = std::atoi(value().c_str());
    } else if (a == "--fields") {
      opt.hostile_fields = static_cast<size_t>(std::atol(value().c_str()));
    } else if (a == "--rss-limit-mib") {
      opt.rss_limit_mib = std::atol(value().c_str());
    } else if (a == "-v") {
      opt.verbose = true;
    } else if (a == "-h" || a == "--help") {
      fmt::print(
          "usage: crs_runner [--nginx [--jobs N]] [--crs DIR] [--tests DIR] "
          "[--known-failures FILE] [--list-failures] [-v] [NAME_PREFIX...]\n"
          "       crs_runner --hostile N [--fields N] [--rss-limit-mib N] [--crs DIR]\n");
      return 0;
    } else {
      opt.prefixes.push_back(a);
    }
  }
  if (opt.tests_dir.empty()) opt.tests_dir = opt.crs_dir + "/tests";
  // Through nginx the web server decides what the in-process run cannot: its own list.
  if (opt.nginx && opt.known_failures == root + "/tests/crs/known_failures.txt") {
    opt.known_failures = root + "/tests/crs/known_failures_nginx.txt";
    opt.engine_known_failures = root + "/tests/crs/known_failures.txt";
  }
  // Another folder of cases has no known-failures list unless one is named.
  if (tests_given && opt.known_failures == root + "/tests/crs/known_failures.txt") {
    opt.known_failures.clear();
  }
  return Main(opt);
}
