/*
 * Runs the rule checker with real rule files in a temporary directory and checks its answer to
 * each crafted request. A Site holds the files, the config, a hand-fired file watcher and the
 * keeper shared by the checkers built from it. A test may rewrite files, then builds a checker,
 * calls Init and sends requests through Exchange, which covers one request from opening the
 * transaction to closing it. Later rule changes are picked up by building another checker on the
 * same Site, filter changes by firing the watcher. The rules count hits per client address in a
 * store that outlives a checker, so the choice of address matters in each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/modsecurity/tessark_checker.h"

// The rule checker over the real engine and rule library.
namespace vigil::modsecurity {
namespace {

// Replaces file notification with direct calls, so a test decides when a reload happens and need
// not wait for a watcher thread.
class SyncWatcher final : public file_watch::IFileWatcher {
 public:
  void Stop() override {}
  Status WatchFiles(file_watch::ActionOnAdd action, file_watch::EventCallback cb,
                    const std::vector<std::string>&) override {
    // Kept whatever the action is, so that FireAll can later replay this watch. The path list is
    // ignored, which means every registered callback runs on each FireAll, whichever file was
    // changed.
    callbacks.push_back(cb);
    // A blocking watch runs its callback before WatchFiles returns, so the first load happens
    // inside the registration call.
    if (action == file_watch::kActionBlocking) cb();
    return {};
  }
  // Runs the callbacks on the caller's thread in registration order. A callback must not register
  // a new watch from here, because growing the vector would invalidate the loop.
  void FireAll() {
    for (auto& cb : callbacks) cb();
  }
  std::vector<file_watch::EventCallback> callbacks;
};

// Owns a unique directory and removes it with everything in it on destruction. Do not copy one:
// both destructors would remove the same path.
class TempDir {
 public:
  TempDir() {
    // This must be a writable array and not a pointer to a literal, because mkdtemp replaces the X
    // characters in place.
    char tmpl[] = "/tmp/checker-engine-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Creates missing parent directories first, so names such as "modsecurity.d/extra.conf" work. An
  // existing file is truncated, which is how tests replace a rule file.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the path is returned.
    std::ofstream(p) << content;
    return p;
  }
  // Only builds the name and creates nothing, so it also serves for files that must be absent at
  // first.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Six rules, in an order that matters for the last two: 1005 adds one to the address's hit count,
// then 1006 compares it. With "@gt 3" the counts 1, 2 and 3 pass and the fourth request from an
// address gets 429. Each refusing rule is told apart by its status or by the input that triggers
// it.
constexpr char kRules[] = R"(SecRuleEngine On
SecRequestBodyAccess On
SecResponseBodyAccess On
SecRule ARGS "@detectSQLi" "id:1001,phase:2,deny,status:403,log,severity:CRITICAL,msg:'SQL injection',tag:attack-sqli"
SecRule ARGS "@detectXSS" "id:1002,phase:2,deny,status:403,log,tag:attack-xss"
SecRule REQUEST_HEADERS:User-Agent "@pm nikto sqlmap" "id:1003,phase:1,deny,status:403,t:lowercase,tag:scanner"
SecRule REQUEST_URI "@rx ^/go-away" "id:1004,phase:1,redirect:https://example.test/,status:302"
SecAction "id:1005,phase:1,nolog,pass,initcol:ip=%{REMOTE_ADDR},setvar:ip.hits=+1"
SecRule IP:HITS "@gt 3" "id:1006,phase:1,deny,status:429"
)";

// Everything one checker needs. Member order counts: state comes before keeper, which holds a
// pointer to it, and so is destroyed after it. Tests declare their checkers after the Site, so the
// files and state outlive them.
struct Site {
  TempDir dir;
  std::shared_ptr<SyncWatcher> watcher = std::make_shared<SyncWatcher>();
  RuleSetState state;
  // One keeper per site, as the daemon has one per process: its passes share it.
  std::shared_ptr<RuleSetKeeper> keeper = std::make_shared<RuleSetKeeper>(&state);
  Config cfg;

  Site() {
    cfg.RulesPath = dir.Write("main.conf", kRules);
    // Neither JSON file is written here. Init has to succeed without them, and the filter test
    // creates them later.
    cfg.AppSpecificRulePath = dir.Path("app.json");
    cfg.DisabledIdsRulePath = dir.Path("ids.json");
    // Adds a seventh rule through the rule-set directory. Its status 406 occurs nowhere in kRules,
    // so that answer proves the directory was read.
    dir.Write("modsecurity.d/extra.conf",
              R"(SecRule ARGS:probe "@streq included" "id:2001,phase:1,deny,status:406")");
  }
  // Each call makes a new checker from the current cfg and the same watcher and keeper, so changes
  // to cfg must come before the call. The "none" directory is never created, so the versioned rule
  // pattern matches no file.
  std::shared_ptr<RulesChecker> Checker() const {
    return NewTessarkRulesChecker(
        cfg, watcher, CheckerPaths{dir.Path("none/qx-*.*.*.rules"), dir.Path("modsecurity.d")},
        keeper);
  }
};

// Builds a clean GET that tests then alter. Pass an address of its own to any request that runs
// under kRules, or its hits add up with those of other tests.
msgmodsec::RequestPhase Get(std::string uri, std::string ip = "198.51.100.1") {
  msgmodsec::RequestPhase r;
  r.id = "req-1";
  r.client_address = std::move(ip);
  r.client_port = 40000;
  r.server_address = "127.0.0.1";
  r.server_port = 80;
  r.http_version = "HTTP/1.1";
  r.method = "GET";
  r.unparsed_uri = uri;
  // The path without the query: "/index.php?page=2" gives "/index.php". Without a question mark
  // find returns npos and substr keeps the whole string.
  r.uri = uri.substr(0, uri.find('?'));
  r.server_name = "site.test";
  // Tests overwrite these by position: index 0 must stay Host and index 1 User-Agent.
  r.headers = {{"Host", "site.test"}, {"User-Agent", "Mozilla/5.0"}};
  r.body = "";
  return r;
}

// Plays one full exchange and returns the request verdict. An allowed request also goes through
// the log phase with a made-up 200 page; a refused or redirected one skips it. EXPECT is used
// throughout because the ASSERT macros need a function that returns void.
msgmodsec::Response Exchange(RulesChecker& checker, const msgmodsec::RequestPhase& req) {
  auto tx = checker.NewTransactionWithID(req.id);
  EXPECT_NE(tx, nullptr);
  auto r = checker.ProcessRequest(req, tx.get(), {});
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r && r->has_value());
  // Falls back to a default Response when the call failed or gave no answer, so the expectations
  // above report the failure and nothing empty is dereferenced.
  msgmodsec::Response out = (r && *r) ? **r : msgmodsec::Response{};
  if (out.action == msgmodsec::Action::ALLOW) {
    msgmodsec::LogPhase log;
    log.id = req.id;
    log.server_status_code = 200;
    log.http_version = "HTTP/1.1";
    log.headers = {{"Content-Type", "text/html"}};
    log.body = "<html>ok</html>";
    auto l = checker.ProcessLog(log, tx.get());
    EXPECT_TRUE(l) << l.error().text();
  }
  // Closed on both paths, after the log phase, which still needs the transaction.
  tx->Close();
  return out;
}

TEST(TessarkEngineChecker, AnswersFromRules) {
  Site site;
  auto checker = site.Checker();
  ASSERT_TRUE(checker->Init("1.46.0"));

  auto post = Get("/form.php", "198.51.100.2");
  post.method = "POST";
  post.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  post.body = "comment=%3Cscript%3Ealert(1)%3C%2Fscript%3E";

  auto scanner = Get("/", "198.51.100.3");
  // Mixed case on purpose: the pattern list of rule 1003 holds "nikto", so this matches only
  // through t:lowercase.
  scanner.headers[1].value = "Mozilla/5.00 (Nikto/2.1.6)";

  auto forwarded = Get("/index.php", "127.0.0.1");
  forwarded.real_ip = "198.51.100.4";

  struct Case {
    std::string name;
    msgmodsec::RequestPhase req;
    msgmodsec::Action action;
    int32_t status;
    std::string data, ip;
  };
  // Expected values follow the verdict: an allowed request has status 0 and names the client
  // address, a refusal has the rule's status and an empty ip, and a redirect carries its target in
  // data. Each row has its own address, so no hit count passes 1 and rule 1006 stays out of the
  // results.
  const Case cases[] = {
      {"clean", Get("/index.php?page=2", "198.51.100.5"), msgmodsec::Action::ALLOW, 0, "",
       "198.51.100.5"},
      {"SQL injection in the query", Get("/index.php?id=1'%20OR%20'1'='1", "198.51.100.6"),
       msgmodsec::Action::DROP, 403, "", ""},
      {"SQL injection followed by a control character",
       Get("/index.php?id=1'%20OR%20'1'='1\x01", "198.51.100.9"), msgmodsec::Action::DROP, 403, "",
       ""},
      {"XSS in a form body", post, msgmodsec::Action::DROP, 403, "", ""},
      {"scanner User-Agent", scanner, msgmodsec::Action::DROP, 403, "", ""},
      {"redirect", Get("/go-away", "198.51.100.7"), msgmodsec::Action::REDIRECT, 302,
       "https://example.test/", ""},
      {"rule-set directory included", Get("/x?probe=included", "198.51.100.8"),
       msgmodsec::Action::DROP, 406, "", ""},
      {"real client address answered", forwarded, msgmodsec::Action::ALLOW, 0, "", "198.51.100.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Exchange(*checker, c.req);
    EXPECT_EQ(r.action, c.action);
    EXPECT_EQ(r.status_code, c.status);
    EXPECT_EQ(r.data, c.data);
    EXPECT_EQ(r.ip, c.ip);
    EXPECT_EQ(r.id, "req-1");
  }
}

TEST(TessarkEngineChecker, PersistentCollectionsSurviveReload) {
  Site site;
  // The last octet is 10 to 209 depending on the process id, so it can never equal the 250 used
  // below as the untouched address.
  const std::string ip = "192.0.2." + std::to_string(10 + getpid() % 200);
  {
    auto first = site.Checker();
    ASSERT_TRUE(first->Init("1.46.0"));
    // Brings the count to 3, the highest value that "@gt 3" still lets through.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Exchange(*first, Get("/", ip)).action, msgmodsec::Action::ALLOW) << i;
    }
    first->Close();
  }
  // A new pass builds a new engine over the same process-wide store.
  auto second = site.Checker();
  ASSERT_TRUE(second->Init("1.46.0"));
  // The fourth hit overall. Had the count started again with the new engine it would be 1 and the
  // request would pass, so 429 shows that the value carried over.
  auto r = Exchange(*second, Get("/", ip));
  EXPECT_EQ(r.action, msgmodsec::Action::DROP);
  EXPECT_EQ(r.status_code, 429);
  // Another address has a count of its own, so the refusal above is not a general one.
  EXPECT_EQ(Exchange(*second, Get("/", "192.0.2.250")).action, msgmodsec::Action::ALLOW);
}

TEST(TessarkEngineChecker, DomainFilterReloadedOnChange) {
  Site site;
  auto checker = site.Checker();
  ASSERT_TRUE(checker->Init("1.46.0"));
  auto sqli = Get("/index.php?id=1'%20OR%20'1'='1", "198.51.100.20");
  EXPECT_EQ(Exchange(*checker, sqli).action, msgmodsec::Action::DROP);

  site.dir.Write("ids.json", R"([{"domain":"site.test","disabled_ids":[1001]}])");
  // The same checker stays in use: firing the callbacks is enough to apply the new filter, with no
  // second Init.
  site.watcher->FireAll();
  EXPECT_EQ(Exchange(*checker, sqli).action, msgmodsec::Action::ALLOW);
  auto other_host = sqli;
  // Only the Host header changes while server_name stays site.test, so the block shows that the
  // exemption does not go by server_name alone.
  other_host.headers[0].value = "other.test";
  EXPECT_EQ(Exchange(*checker, other_host).action, msgmodsec::Action::DROP);

  // An app-specific entry that enables only scanner rules under the document root.
  site.dir.Write("ids.json", "[]");
  // The exemption list was emptied just before, so the pass below can come only from this entry.
  // Rule 1001 is tagged attack-sqli and falls outside the enabled tags.
  site.dir.Write("app.json", R"([{"path":"/srv/www","enabled_tags":["scanner"]}])");
  site.watcher->FireAll();
  auto scoped = sqli;
  scoped.filename = "/srv/www/index.php";
  // This is the address's fourth request. It passes only because the untagged rule 1006 is left
  // out as well, not just the SQL injection rule.
  EXPECT_EQ(Exchange(*checker, scoped).action, msgmodsec::Action::ALLOW);
  // Get sets no filename, so this request is not under /srv/www and the path entry does not apply
  // to it.
  EXPECT_EQ(Exchange(*checker, sqli).action, msgmodsec::Action::DROP);
}

// A rule set that fails to build gives an error of the ignorable kind, and the checker must still
// answer calls made after it.
TEST(TessarkEngineChecker, RuleFileErrorIsIgnorable) {
  Site site;
  site.dir.Write("main.conf", "SecRuleEngine On\nSecNoSuchDirective x\n");
  auto checker = site.Checker();
  auto st = checker->Init("1.46.0");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kIgnorableInit));
  EXPECT_TRUE(
      st.error().text().starts_with("failed to initialize Tessark: invalid WAF config from file"))
      << st.error().text();
  // With no engine there is no transaction, and ProcessRequest must accept that null pointer. It
  // answers ENGINE_OFF and still echoes the request id.
  EXPECT_EQ(checker->NewTransactionWithID("x"), nullptr);
  auto r = checker->ProcessRequest(Get("/"), nullptr, {});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->action, msgmodsec::Action::ENGINE_OFF);
  EXPECT_EQ((*r)->id, "req-1");
}

// A rule file with a typo dropped next to a working rule set: the next pass keeps judging with
// the rule set that built, says where the typo is, and recovers once the file is mended.
TEST(TessarkEngineChecker, ReloadWithBrokenRuleFileKeepsLastGoodRuleSet) {
  Site site;
  auto sqli = Get("/?q=1%27%20OR%20%271%27=%271", "203.0.113.41");
  auto first = site.Checker();
  ASSERT_TRUE(first->Init("1.46.0"));
  EXPECT_EQ(Exchange(*first, sqli).action, msgmodsec::Action::DROP);
  const RuleSetStatus ok = site.state.Get();
  EXPECT_EQ(ok.state, "ok");
  // Six rules from kRules and one from modsecurity.d/extra.conf.
  EXPECT_EQ(ok.rules_loaded, 7u);
  first->Close();

  // The misspelt directive stands on the second line, after a comment, so the reported position
  // ":2:" is told apart from a default of 1.
  const std::string typo = site.dir.Write("modsecurity.d/zz-typo.conf",
                                          "# added by hand\nSecRuel ARGS \"@rx x\" \"id:3001\"\n");
  auto second = site.Checker();
  auto st = second->Init("1.46.0");
  // Init succeeds although the files on disk do not parse, because the keeper shared through the
  // Site still has the set built by the first checker.
  ASSERT_TRUE(st) << st.error().text();
  auto sqli2 = sqli;
  sqli2.client_address = "203.0.113.42";
  EXPECT_EQ(Exchange(*second, sqli2).action, msgmodsec::Action::DROP);
  // Checks that the kept set is complete, with the rule from the directory and not only those of
  // the main file.
  EXPECT_EQ(Exchange(*second, Get("/?probe=included", "203.0.113.43")).status_code, 406);
  const RuleSetStatus kept = site.state.Get();
  EXPECT_EQ(kept.state, "kept last good rule set");
  EXPECT_EQ(kept.rules_loaded, 7u);
  EXPECT_TRUE(kept.last_error.starts_with(typo + ":2: invalid WAF config from")) << kept.last_error;
  // The directive is reported in lower case, not as it is spelt in the file.
  EXPECT_NE(kept.last_error.find("unknown directive \"secruel\""), std::string::npos);
  second->Close();

  // The very first build of a process has nothing to keep: no rules, as before.
  {
    // A separate Site has its own keeper and state, so the good set built above cannot be reused
    // here.
    Site fresh;
    fresh.dir.Write("modsecurity.d/zz-typo.conf", "SecRuel x\n");
    auto st = fresh.Checker()->Init("1.46.0");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrorKind::kIgnorableInit));
    EXPECT_EQ(fresh.state.Get().state, "no rules");
    EXPECT_EQ(fresh.state.Get().rules_loaded, 0u);
  }

  std::filesystem::remove(typo);
  // The status goes from 406 to 407 so that the answer tells a newly built set from the kept one,
  // which would still give 406.
  site.dir.Write("modsecurity.d/extra.conf",
                 R"(SecRule ARGS:probe "@streq included" "id:2001,phase:1,deny,status:407")");
  auto third = site.Checker();
  ASSERT_TRUE(third->Init("1.46.0"));
  EXPECT_EQ(Exchange(*third, Get("/?probe=included", "203.0.113.44")).status_code, 407);
  EXPECT_EQ(site.state.Get().state, "ok");
  // A successful build must also clear the error left by the failed one.
  EXPECT_EQ(site.state.Get().last_error, "");
}

// The no-files limit refuses a body without files over it, and counts only what is not file
// content in a multipart body.
TEST(TessarkEngineChecker, RequestBodyNoFilesLimit) {
  Site site;
  // Replaces the main file that Site wrote. The rules stay the same and only the limit directive
  // is added.
  site.dir.Write("main.conf", std::string(kRules) + "SecRequestBodyNoFilesLimit 1000\n");
  auto checker = site.Checker();
  ASSERT_TRUE(checker->Init("1.46.0"));
  // One address per request, none that another test of this process uses: the rules count hits
  // per address in the process-wide persistent store.
  int client = 200;
  auto post = [&](std::string content_type, std::string body) {
    auto r = Get("/form.php", "198.51.100." + std::to_string(client++));
    r.method = "POST";
    r.headers.push_back({"Content-Type", std::move(content_type)});
    r.body = std::move(body);
    return r;
  };
  // Builds a body with one upload and one plain field of the given sizes, so each side can be made
  // large on its own.
  auto multipart = [&](size_t file, size_t field) {
    return post("multipart/form-data; boundary=B",
                "--B\r\nContent-Disposition: form-data; name=\"up\"; filename=\"a.bin\"\r\n\r\n" +
                    std::string(file, 'u') +
                    "\r\n--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" +
                    std::string(field, 'v') + "\r\n--B--\r\n");
  };
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    std::string name;
    msgmodsec::RequestPhase req;
    msgmodsec::Action action;
    int32_t status;
  };
  // The limit is 1000. The first form has 902 bytes with its "a=" and passes, the second has 1202
  // and gets 413. An upload of 20000 bytes passes because file content is not counted, while a
  // field of 2000 is refused.
  const Case cases[] = {
      {"form below", post(form, "a=" + std::string(900, 'x')), msgmodsec::Action::ALLOW, 0},
      {"form over", post(form, "a=" + std::string(1200, 'x')), msgmodsec::Action::DROP, 413},
      {"raw over", post("text/plain", std::string(1200, 'x')), msgmodsec::Action::DROP, 413},
      {"large upload, small fields", multipart(20000, 10), msgmodsec::Action::ALLOW, 0},
      {"large field beside an upload", multipart(10, 2000), msgmodsec::Action::DROP, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Exchange(*checker, c.req);
    EXPECT_EQ(r.action, c.action);
    EXPECT_EQ(r.status_code, c.status);
  }

  // A field and a 70-byte upload: 108 bytes count (the part headers and the field) of a body of
  // 207; the boundary lines and the upload do not.
  const std::string form_with_upload =
      "--B\r\n"
      "Content-Disposition: form-data; name=\"name\"\r\n"
      "\r\n"
      "test\r\n"
      "--B\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"f.txt\"\r\n"
      "\r\n" +
      std::string(70, 'u') +
      "\r\n"
      "--B--\r\n";
  // Limits 109 and 108 stand on either side of the count: 108 bytes pass under 109 but are refused
  // at 108, so reaching the limit is enough. Only the first element names std::pair; the list's
  // type is deduced from it.
  for (const auto& [limit, status] : {std::pair{120, 0}, {109, 0}, {108, 413}, {80, 413}}) {
    SCOPED_TRACE(limit);
    site.dir.Write("main.conf", std::string(kRules) + "SecRequestBodyNoFilesLimit " +
                                    std::to_string(limit) + "\n");
    auto limited = site.Checker();
    ASSERT_TRUE(limited->Init("1.46.0"));
    auto r = Exchange(*limited, post("multipart/form-data; boundary=B", form_with_upload));
    EXPECT_EQ(r.action, status == 0 ? msgmodsec::Action::ALLOW : msgmodsec::Action::DROP);
    EXPECT_EQ(r.status_code, status);
  }
}

// An engine switched off by its rules still hands out a transaction, which reports the off state
// and has to be closed. A failed build gives a null pointer instead.
TEST(TessarkEngineChecker, EngineOffTransaction) {
  Site site;
  site.dir.Write("main.conf", "SecRuleEngine Off\n");
  auto checker = site.Checker();
  ASSERT_TRUE(checker->Init("1.46.0"));
  auto tx = checker->NewTransactionWithID("off-1");
  ASSERT_NE(tx, nullptr);
  EXPECT_TRUE(tx->IsRuleEngineOff());
  tx->Close();
}

}  // namespace
}  // namespace vigil::modsecurity

namespace vigil::modsecurity {
namespace {

// The rule set shipped for hosts without a fuller one.
TEST(DefaultRuleSet, BlocksAttacksAndPassesCleanRequests) {
  const std::string rules = "rules/default/modsecurity.conf";
  if (!std::filesystem::exists(rules)) GTEST_SKIP() << "run from the repository root";
  Site site;
  // Must be set before Checker reads cfg. It takes the place of kRules, so the hit limit of rule
  // 1006 is not loaded and the helpers below can reuse one address for several requests.
  site.cfg.RulesPath = std::filesystem::absolute(rules).string();
  auto checker = site.Checker();
  auto st = checker->Init("1.46.0");
  ASSERT_TRUE(st) << st.error().text();

  auto with_ua = [](std::string ua) {
    auto r = Get("/", "198.51.100.30");
    r.headers[1].value = std::move(ua);
    return r;
  };
  auto form = [](std::string body) {
    auto r = Get("/contact.php", "198.51.100.31");
    r.method = "POST";
    r.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    r.body = std::move(body);
    return r;
  };
  auto cookie = Get("/", "198.51.100.32");
  cookie.headers.push_back({"Cookie", "session=abc; pref=1' OR '1'='1"});
  auto multipart = [](std::string content_type, std::string body) {
    auto r = Get("/upload.php", "198.51.100.33");
    r.method = "POST";
    r.headers.push_back({"Content-Type", std::move(content_type)});
    r.body = std::move(body);
    return r;
  };
  // A complete body for the boundary "zzz" with one field. The cases reuse it with a wrong header
  // or with its end cut off.
  const std::string part =
      "--zzz\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n5\r\n--zzz--\r\n";
  auto typed = [](std::string content_type, std::string body) {
    auto r = Get("/api.php", "198.51.100.34");
    r.method = "POST";
    r.headers.push_back({"Content-Type", std::move(content_type)});
    r.body = std::move(body);
    return r;
  };
  struct Case {
    std::string name;
    msgmodsec::RequestPhase req;
    bool blocked;
    // Most blocked cases expect 403, so only the unreadable bodies spell out their 400.
    int status = 403;
  };
  // Pairs attacks with harmless input that resembles them, such as a search for "select the best
  // union jack". The JSON and XML attacks sit inside values and also come under types such as
  // application/vnd.api+json, so the body has to be parsed for those types too.
  const Case cases[] = {
      {"plain page", Get("/index.php?page=2&sort=asc"), false},
      {"multipart form", multipart("multipart/form-data; boundary=zzz", part), false},
      // A body the engine cannot read is refused whatever it holds.
      {"two boundaries", multipart("multipart/form-data; boundary=zzz; boundary=yyy", part), true,
       400},
      {"unterminated multipart",
       multipart("multipart/form-data; boundary=zzz", part.substr(0, part.size() - 9)), true, 400},
      {"search words", Get("/search?q=select%20the%20best%20union%20jack"), false},
      {"form post", form("name=Ann&message=Hello%2C+see+you+at+5"), false},
      {"browser", with_ua("Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"), false},
      {"tautology in the query", Get("/index.php?id=1'%20OR%20'1'='1"), true},
      {"union select", Get("/item.php?id=1%20UNION%20SELECT%20password%20FROM%20users--"), true},
      {"SQL injection in a form", form("user=admin'--&pass=x"), true},
      {"SQL injection in a cookie", cookie, true},
      {"script tag", Get("/?q=%3Cscript%3Ealert(1)%3C/script%3E"), true},
      {"event handler in a form", form("c=%3Cimg+src%3Dx+onerror%3Dalert(1)%3E"), true},
      {"scanner", with_ua("sqlmap/1.7.2#stable (https://sqlmap.org)"), true},
      {"path traversal", Get("/download.php/../../../etc/passwd"), true},
      {"system file in an argument", Get("/view.php?file=%2Fetc%2Fpasswd"), true},
      {"command injection", Get("/ping.php?host=127.0.0.1%7Ccurl%20x.test"), true},
      {"JSON document", typed("application/json", R"({"id":5,"tags":["a","b"]})"), false},
      {"SQL injection in JSON",
       typed("application/json; charset=utf-8", R"({"id":"1' OR '1'='1"})"), true},
      {"SQL injection in a JSON API type", typed("application/vnd.api+json", R"(["1' OR '1'='1"])"),
       true},
      {"XML document", typed("text/xml", "<order><id>5</id><note>two boxes</note></order>"), false},
      {"SQL injection in XML", typed("application/xml", "<q><id>1' OR '1'='1</id></q>"), true},
      {"SQL injection in an XML attribute",
       typed("application/soap+xml", R"(<q id="1' UNION SELECT password FROM users-- -"/>)"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Exchange(*checker, c.req);
    if (c.blocked) {
      EXPECT_EQ(r.action, msgmodsec::Action::DROP);
      EXPECT_EQ(r.status_code, c.status);
    } else {
      // No status is compared here, so the 403 default in the clean rows has no effect.
      EXPECT_EQ(r.action, msgmodsec::Action::ALLOW);
    }
  }
}

}  // namespace
}  // namespace vigil::modsecurity
