/*
 * Exercises the splash challenge without a web server: template loading, page building, answer
 * checking, cookies, redirects and the reporting of outcomes. Fixture sets up a Splash on tiny
 * templates in a temporary directory, with hooks that read a settable clock and record reports in
 * memory. A test calls Init with settings from Base, dereferences a request from Make to get its
 * wrapped view, and inspects what calls such as Process, CheckCookie or SkipCheck give back.
 * Fixture::Answer plays the browser and derives from CreateHash the sum that a solved page sends.
 * The OutcomeReporter tests stand apart and cover its queue and background sender.
 */
#include "internal/splash/splash.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "pkg/base/text.h"
#include "pkg/url/url.h"

namespace vigil::splash {
namespace {

namespace fs = std::filesystem;
using msgmodsec::Action;

// A fixed start for the test clock, so that time stamps and expiries can be compared as exact
// text. ReturnTargets spells the same number out in its expected page.
constexpr int64_t kNow = 1700000000;
constexpr std::string_view kCheck = "/z8check";

// Holds the asset directory of one test and deletes it with its contents on destruction. Templates
// go into the src subdirectory, while static_assets_path names the directory above it.
struct TempDir {
  TempDir() {
    // mkdtemp overwrites the XXXXXX in place, so this has to be a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/vigil-splash-XXXXXX";
    path = ::mkdtemp(tmpl);
    fs::create_directories(path + "/src");
  }
  ~TempDir() { fs::remove_all(path); }
  void Write(const std::string& name, const std::string& text) const {
    // The temporary stream closes at the end of the statement, so the text is written out before a
    // following Init reads it.
    std::ofstream(path + "/src/" + name) << text;
  }
  std::string path;
};

// Keeps the raw phase and builds the wrapped view anew on each dereference, so edits made to phase
// after Make, such as another real_ip, reach the next call. emplace destroys the earlier view, so
// a reference from one dereference must not be used after the next.
struct Req {
  msgmodsec::RequestPhase phase;
  std::optional<wraps::WrappedRequestInfo> view;
  const wraps::WrappedRequest& operator*() {
    view.emplace(phase);
    return *view;
  }
};

Req Make(std::string uri, std::vector<msgmodsec::Header> headers = {}, int32_t port = 443,
         std::string host = "example.com") {
  Req r;
  r.phase.client_address = "10.0.0.1";
  r.phase.real_ip = "203.0.113.9";
  r.phase.scheme = port == 80 ? "http" : "https";
  r.phase.server_port = port;
  r.phase.request_host = std::move(host);
  r.phase.unparsed_uri = std::move(uri);
  r.phase.headers = std::move(headers);
  // User-Agent has to stay the last header, because CheckTable changes it through headers.back().
  // Its value also enters the hash that Answer computes.
  r.phase.headers.push_back({"User-Agent", "UA/1.0"});
  r.phase.body = "";
  return r;
}

// The two keys differ, so a cookie made with one does not verify under the other. The 3600 s
// default differs from the lifetimes the tests pass in, so a fallback to it shows up in Max-Age.
Settings Base(const std::string& assets) {
  Settings s;
  s.check_path = std::string(kCheck);
  s.trusted_key = "trusted-key";
  s.untrusted_key = "untrusted-key";
  s.agent_sock_path = "/nonexistent/agent.sock";
  s.static_assets_path = assets;
  s.use_cookie_domain = true;
  s.default_cookie_ttl = 3600;
  return s;
}

// Records what the component reports, on an injected clock.
struct Fixture {
  // Writes the templates but leaves Init to the test, which can change the settings first.
  explicit Fixture(bool marker_only = true, GuessLimits limits = {}) {
    if (marker_only) {
      // One-letter parts and | separators keep the built page short and let a test match a single
      // value with its neighbours, as in |1700000000|600</p>.
      dir.Write("index.html",
                "<head>/* file-include:style.css */</head>"
                "<!-- file-include:spinner.html -->"
                "<p>_index_title_|_west_token_|_east_token_|_payload_|_time_stamp_|"
                "_cookie_ttl_</p>/* file-include:script.js */");
      dir.Write("style.css", "S");
      dir.Write("script.js", "J");
      dir.Write("spinner.html", "P");
    }
    Splash::Hooks h;
    // The hooks capture this, so a Fixture must stay where it was constructed. The clock is read
    // at each call, which lets a test move time on by assigning to now.
    h.now_unix = [this] { return now; };
    h.notify_agent = [this](const std::string& ip, const std::string& path, Outcome o) {
      std::lock_guard l(mu);
      agent.push_back(ip + " " + path + (o == Outcome::kPassed ? " PASSED" : " FAILED"));
    };
    h.add_captcha_event = [this](const std::string& ip, const std::string& e) {
      std::lock_guard l(mu);
      events.push_back(ip + " " + e);
    };
    splash = std::make_unique<Splash>(h, limits);
  }
  // The check request a browser sends for the page built at `page_time` with `ttl`.
  std::string Answer(int64_t page_time, int64_t ttl, std::string_view target,
                     std::string_view extra = "", std::string_view ip = "203.0.113.9") {
    // Time and lifetime are hashed as one text, such as 1700000000:600, together with address and
    // user agent. Changing ts or cttl in a finished request therefore breaks the match with the
    // sum.
    const std::string suffix = std::to_string(page_time) + ":" + std::to_string(ttl);
    const std::string h = CreateHash(ip, "UA/1.0", "trusted-key", suffix);
    // char may be signed; the step through unsigned char keeps each code within 0 to 255 before it
    // is widened.
    auto code = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(h[i])); };
    // Hash characters 0 to 2 and 17 to 19 are each read as a 24-bit number, and the two are added.
    // If all six were '0' (code 48), each group would give 48 * 65536 + 48 * 256 + 48 = 3158064
    // and the sum would be 6316128. Two 24-bit numbers cannot overflow a uint32_t.
    const uint32_t sum =
        code(0) * 65536 + code(1) * 256 + code(2) + code(17) * 65536 + code(18) * 256 + code(19);
    // The target is escaped twice because the page already carries it escaped once and the browser
    // escapes it again as a query value. The check has to undo both levels to get the redirect
    // address back.
    return std::string(kCheck) + "?qxidchk=" + std::to_string(sum) +
           "&ts=" + std::to_string(page_time) + "&cttl=" + std::to_string(ttl) +
           "&pdata=" + url::QueryEscape(url::QueryEscape(target)) + "&id=abc" + std::string(extra);
  }

  TempDir dir;
  int64_t now = kNow;
  std::mutex mu;
  std::vector<std::string> agent, events;
  std::unique_ptr<Splash> splash;
};

TEST(SplashInit, ErrorTableAndTemplateAssembly) {
  struct Case {
    std::map<std::string, std::string> files;
    bool disable_logo;
    std::string want_error;
    std::string want_cause_prefix;
  };
  // The letters a to d stand between the markers, so the assembled text shows where each part
  // landed: S, P and J fill the gaps to give aSbPcJd, and without the logo the spinner marker
  // vanishes to give aSbcJd.
  const std::string ok_index =
      "a/* file-include:style.css */b<!-- file-include:spinner.html -->c/* file-include:script.js "
      "*/d";
  const std::map<std::string, std::string> all = {
      {"index.html", ok_index}, {"style.css", "S"}, {"script.js", "J"}, {"spinner.html", "P"}};
  auto without = [&](const std::string& name) {
    auto m = all;
    m.erase(name);
    return m;
  };
  auto with_index = [&](const std::string& index) {
    auto m = all;
    m["index.html"] = index;
    return m;
  };
  // Marker order matters: the row that puts the spinner marker ahead of the style marker reports a
  // missing spinner include although the marker is there. A missing spinner file is an error only
  // while the logo is enabled.
  const Case cases[] = {
      {all, false, "", ""},
      {without("index.html"), false, "failed to load index template", "open "},
      {without("style.css"), false, "failed to load style template", "open "},
      {without("script.js"), false, "failed to load script template", "open "},
      {without("spinner.html"), false, "failed to load spinner template", "open "},
      {without("spinner.html"), true, "", ""},
      {with_index("x<!-- file-include:spinner.html -->/* file-include:style.css */"
                  "/* file-include:script.js */"),
       false, "index page preparation error: no spinner include", ""},
      {with_index("<!-- file-include:spinner.html -->/* file-include:script.js */"), false,
       "index page preparation error: no style include", ""},
      {with_index("/* file-include:style.css */<!-- file-include:spinner.html -->"), false,
       "index page preparation error: no script include", ""},
      // A missing spinner file matters less than a missing spinner marker.
      {[&] {
         auto m = with_index("/* file-include:style.css *//* file-include:script.js */");
         m.erase("spinner.html");
         return m;
       }(),
       false, "index page preparation error: no spinner include", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_error);
    TempDir dir;
    for (const auto& [name, text] : c.files) dir.Write(name, text);
    // A new Splash for each row, since a failed Init keeps the template of an earlier successful
    // one and could hide the failure.
    Splash s;
    Settings set = Base(dir.path);
    set.disable_logo = c.disable_logo;
    auto st = s.Init(set);
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(s.Template(), c.disable_logo ? "aSbcJd" : "aSbPcJd");
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want_error);
    EXPECT_TRUE(st.error().Is(ErrorKind::kInit));
    if (!c.want_cause_prefix.empty()) {
      ASSERT_NE(st.error().cause(), nullptr);
      EXPECT_TRUE(st.error().cause()->text().starts_with(c.want_cause_prefix));
    }
  }
}

TEST(SplashInit, FailureKeepsTemplateButReplacesSettingsAndIdentifiers) {
  Fixture f;
  ASSERT_TRUE(f.splash->Init(Base(f.dir.path)));
  const std::string tpl = f.splash->Template();
  const auto ids = f.splash->Identifiers();
  // Identifiers are 12 characters long and begin with a lowercase letter.
  for (const auto& id : ids) {
    EXPECT_EQ(id.size(), 12u);
    EXPECT_TRUE(id[0] >= 'a' && id[0] <= 'z') << id;
  }
  // The asset directory does not exist, so this Init fails while loading templates. By then the
  // new settings are already in force: /other is recognised as the check path below, although the
  // page template is still the old one.
  Settings broken = Base(f.dir.path + "/missing");
  broken.check_path = "/other";
  EXPECT_FALSE(f.splash->Init(broken));
  EXPECT_EQ(f.splash->Template(), tpl);
  EXPECT_NE(f.splash->Identifiers(), ids);
  auto r = Make("/other?x=1");
  EXPECT_TRUE(f.splash->IsCheckRequest(*r));
}

TEST(SplashPage, ReplaceTpl) {
  std::vector<std::string> v(15);
  for (size_t i = 0; i < v.size(); ++i) v[i] = "<" + std::to_string(i) + ">";
  v[1] = "_index_title_";  // a value is never scanned again
  // Longer names have to win over their prefixes: _payload_id_ also begins with _payload_, and a
  // shortest match would give <9>id_ instead of <8>. An underscore that opens no known placeholder
  // is copied and the scan goes on behind it, so _a_index_title_ becomes _a<0>. Without its
  // closing underscore, _cookie_ttl stays plain text.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"_index_title_", "<0>"},
      {"a_unknown_b", "a_unknown_b"},
      {"_a_index_title_", "_a<0>"},
      {"_index_message_", "_index_title_"},
      {"_payload__payload_id__payload_arg_", "<9><8><7>"},
      {"__", "__"},
      {"_", "_"},
      {"x_form_id_y_check_id_", "x<10>y<11>"},
      {"_cookie_ttl", "_cookie_ttl"},
  };
  for (const auto& [tpl, want] : cases) {
    SCOPED_TRACE(tpl);
    EXPECT_EQ(ReplaceTpl(tpl, v), want);
  }
}

TEST(SplashPage, TokensEvaluateInJavaScript) {
  // Each digit is a sum of ones: +!+[] is 1 and every further !![] adds another, while +![] is 0.
  // The second digit ends in +[], which turns it into a string, so the digits are joined instead
  // of added. For 305 that is 3 + "0" + 5 = "305", and the outermost plus makes it a number again.
  EXPECT_EQ(GenToken(0), "+((+![]))");
  EXPECT_EQ(GenToken(12), "+((+!+[])+(+!+[]+!![]+[]))");
  EXPECT_EQ(GenToken(305), "+((+!+[]+!![]+!![])+(+![]+[])+(+!+[]+!![]+!![]+!![]+!![]))");
  // The exact texts above are checked on every machine; only the evaluation by a real JavaScript
  // engine depends on node being installed.
  if (std::system("node -e 0 >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  // Covers zero, the step from one digit to two, and the largest uint32_t. 6710886 is 102 * 65536
  // + 102 * 256 + 102, what three 'f' characters give in Answer, and 13421772 is twice that.
  std::vector<uint32_t> nums = {0, 1, 9, 10, 12, 305, 4294967295u, 13421772, 6710886};
  // The fixed seed makes the 40 extra numbers the same on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 40; ++i) nums.push_back(rng());
  std::string script;
  for (uint32_t n : nums) script += "console.log(" + GenToken(n) + ");\n";
  // The process id keeps test processes that run at the same time from overwriting each other's
  // script.
  const std::string path = fs::temp_directory_path() / ("vigil-tokens-" + std::to_string(getpid()));
  std::ofstream(path) << script;
  FILE* p = ::popen(("node " + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  fs::remove(path);
  std::string want;
  for (uint32_t v : nums) want += std::to_string(v) + "\n";
  EXPECT_EQ(out, want);
}

TEST(SplashPage, AcceptAndLanguage) {
  Fixture f;
  ASSERT_TRUE(f.splash->Init(Base(f.dir.path)));
  struct Case {
    std::string accept;
    Action action;
    int32_t status;
    std::string content_type;
  };
  const Case cases[] = {
      {"Application/JSON", Action::SPLASH, 403, "application/json"},
      {"text/html;q=0.9, application/json", Action::SPLASH, 403, "application/json"},
      {"TEXT/html", Action::UNSUPPORTED_TYPE, 0, ""},
      {"", Action::SPLASH, 0, "text/html"},
      {"*/*", Action::SPLASH, 0, "text/html"},
      {"*/*;q=0.8", Action::UNSUPPORTED_TYPE, 0, ""},
      {"text/plain", Action::SPLASH, 0, "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    auto r = Make("/page", c.accept.empty() ? std::vector<msgmodsec::Header>{}
                                            : std::vector<msgmodsec::Header>{{"Accept", c.accept}});
    auto res = f.splash->Process(*r, false, 0, false);
    EXPECT_FALSE(res.error);
    EXPECT_EQ(res.response.action, c.action);
    EXPECT_EQ(res.response.status_code, c.status);
    if (c.content_type.empty()) {
      EXPECT_TRUE(res.response.headers.empty());
      EXPECT_TRUE(res.response.data.empty());
      continue;
    }
    ASSERT_EQ(res.response.headers.size(), 3u);
    EXPECT_EQ(res.response.headers[0].key, "Content-Type");
    EXPECT_EQ(res.response.headers[0].value, c.content_type);
    EXPECT_EQ(res.response.headers[1].value,
              "private, no-cache, no-store, must-revalidate, max-age=0");
    EXPECT_EQ(res.response.headers[2].key, "cf-edge-cache");
    if (c.status == 403) {
      EXPECT_EQ(res.response.data,
                "{\n\t\"message\": \"Access denied by Kelvara bot-protection. IPs used for "
                "automation should be whitelisted\"\n}");
    }
  }

  // The first supported language in header order wins and q values carry no weight. Pieces are
  // split at semicolons as well as commas, so q=0.5;ja still finds ja. Matching is case-sensitive,
  // so DE falls back to en, as does a list with no supported language.
  const std::pair<std::string_view, std::string_view> langs[] = {
      {"", "en"},         {"de-DE,en;q=0.9", "de"}, {"en-US", "en"}, {"x-klingon, fr", "fr"},
      {"DE", "en"},       {"pt-BR", "pt"},          {"xx,zz", "en"}, {"q=0.5;ja", "ja"},
      {"sk;q=0.1", "sk"}, {"zh-CN", "zh"},
  };
  for (const auto& [header, want] : langs) {
    SCOPED_TRACE(header);
    EXPECT_EQ(GetLang(header), want);
  }
  auto r = Make("/page", {{"Accept-Language", "de-DE,en;q=0.9"}});
  EXPECT_NE(f.splash->Process(*r, false, 0, false).response.data.find("Einen Moment bitte …"),
            std::string::npos);
}

TEST(SplashPage, ReturnTargets) {
  struct Case {
    int32_t port;
    std::string uri;
    std::string want;
  };
  // Each of these URLs is too long as a whole. Dropping the query is enough for the first, whereas
  // the second has a path of 2101 characters and is cut down to the site root.
  const std::string long_query = "/a?q=" + std::string(3000, 'x');
  const std::string long_path = "/" + std::string(2100, 'p') + "?x=1";
  // Port 52223 yields a URL without a port and 52229 yields port 2083, while 8080 is kept.
  // Removing pdata rebuilds the query, which sorts the parameters and writes %20 as +; a query
  // without pdata stays exactly as received.
  const Case cases[] = {
      {52223, "/p?x=1", "https://example.com/p?x=1"},
      {52229, "/p?x=1", "https://example.com:2083/p?x=1"},
      {8080, "/p", "https://example.com:8080/p"},
      {443, long_query, "https://example.com/a"},
      {443, long_path, "https://example.com/"},
      {443, "/p?b=2&pdata=x&a=1%20", "https://example.com/p?a=1+&b=2"},
      {443, "/p?b=2&a=1%20", "https://example.com/p?b=2&a=1%20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = Make(c.uri, {}, c.port);
    EXPECT_EQ(ReturnTarget(*r), c.want);
  }
  // The page carries the target escaped once as a query component.
  Fixture f;
  ASSERT_TRUE(f.splash->Init(Base(f.dir.path)));
  auto r = Make("/p?x=1&y=2", {}, 52229);
  const std::string page = f.splash->Process(*r, false, 600, false).response.data;
  EXPECT_NE(page.find("|https%3A%2F%2Fexample.com%3A2083%2Fp%3Fx%3D1%26y%3D2|"), std::string::npos)
      << page;
  // These are the page time and the lifetime passed to Process, the two numbers that Answer sends
  // back as ts and cttl.
  EXPECT_NE(page.find("|1700000000|600</p>"), std::string::npos) << page;
}

TEST(SplashCookie, CheckTable) {
  Fixture f;
  ASSERT_TRUE(f.splash->Init(Base(f.dir.path)));
  auto base = Make("/");
  const std::string good = f.splash->CreateCookie(*base, true, 600);
  // The name and its equals sign take 12 characters, and the value ends at the first semicolon.
  // The value itself is a 40-character hash, a dot, the expiry, a dot and a flag that is 1 for
  // trusted and 0 for untrusted.
  const std::string value = good.substr(12, good.find(';') - 12);
  const std::string hash = value.substr(0, 40);
  const std::string untrusted = f.splash->CreateCookie(*base, false, 600);
  const std::string uvalue = untrusted.substr(12, untrusted.find(';') - 12);
  // CookieText takes the lifetime as given, whereas CreateCookie replaces 0 and below by the
  // default. Calling it directly is what produces expiries of kNow - 1, which is refused, and of
  // exactly kNow, which still counts as valid.
  const std::string past =
      CookieText("203.0.113.9", "UA/1.0", "trusted-key", "", -1, true, false, kNow);
  const std::string now_exact =
      CookieText("203.0.113.9", "UA/1.0", "trusted-key", "", 0, true, false, kNow);
  auto value_of = [](const std::string& c) { return c.substr(12, c.find(';') - 12); };
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string cookie;
    std::string ip = "203.0.113.9";
    std::string ua = "UA/1.0";
    CookieKind want;
  };
  constexpr auto kTrusted = CookieKind::kTrusted;
  constexpr auto kNone = CookieKind::kNone;
  // The flag is not part of the hashed text, but it decides which key the hash is checked with.
  // Flipping 1 to 0 or 0 to 1 therefore fails, just like an unknown flag 2, a shortened hash or a
  // fourth field. The case of the hash letters does not matter.
  const Case cases[] = {
      {value, "203.0.113.9", "UA/1.0", kTrusted},
      {uvalue, "203.0.113.9", "UA/1.0", CookieKind::kUntrusted},
      {upper + value.substr(40), "203.0.113.9", "UA/1.0", kTrusted},
      {value_of(now_exact), "203.0.113.9", "UA/1.0", kTrusted},
      {value_of(past), "203.0.113.9", "UA/1.0", kNone},
      {value.substr(0, value.size() - 1) + "2", "203.0.113.9", "UA/1.0", kNone},
      {value.substr(1), "203.0.113.9", "UA/1.0", kNone},
      {value + ".1", "203.0.113.9", "UA/1.0", kNone},
      {value.substr(0, value.size() - 1) + "0", "203.0.113.9", "UA/1.0", kNone},
      {uvalue.substr(0, uvalue.size() - 1) + "1", "203.0.113.9", "UA/1.0", kNone},
      {value, "203.0.113.10", "UA/1.0", kNone},
      {value, "203.0.113.9", "UA/2.0", kNone},
      {"", "203.0.113.9", "UA/1.0", kNone},
      {"-", "203.0.113.9", "UA/1.0", kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookie);
    Req r = Make("/", {{"Cookie", "a=b; qxsplashchk=" + c.cookie}});
    r.phase.real_ip = c.ip;
    // Replaces the User-Agent value, which Make has put last, behind the Cookie header.
    r.phase.headers.back().value = c.ua;
    EXPECT_EQ(f.splash->CheckCookie(*r), c.want);
  }
  // The expiry enters the hash as received: a re-written expiry fails.
  const std::string expiry = value.substr(41, value.size() - 43);
  Req r = Make("/", {{"Cookie", "qxsplashchk=" + hash + ".+" + expiry + ".1"}});
  EXPECT_EQ(f.splash->CheckCookie(*r), kNone);
}

TEST(SplashCookie, Attributes) {
  struct Case {
    std::string host;
    bool use_domain;
    int64_t ttl;
    std::string want_attrs;
  };
  // Domain is left out when the host cannot be a cookie domain, and a leading dot is removed. A
  // negative lifetime gives Max-Age=0, whereas a lifetime of 0 leaves Max-Age out, which makes it
  // a session cookie. The expiry inside the value is still kNow plus the lifetime in both cases.
  const Case cases[] = {
      {"192.0.2.7", true, 600, "; Path=/; Domain=192.0.2.7; Max-Age=600; HttpOnly; SameSite=Lax"},
      {"2001:db8::1", true, 600, "; Path=/; Max-Age=600; HttpOnly; SameSite=Lax"},
      {".example.com", true, 600,
       "; Path=/; Domain=example.com; Max-Age=600; HttpOnly; SameSite=Lax"},
      {"example.com", false, 600, "; Path=/; Max-Age=600; HttpOnly; SameSite=Lax"},
      {"example.com", true, -5, "; Path=/; Domain=example.com; Max-Age=0; HttpOnly; SameSite=Lax"},
      {"example.com", true, 0, "; Path=/; Domain=example.com; HttpOnly; SameSite=Lax"},
      {"bad_host", true, 1, "; Path=/; Max-Age=1; HttpOnly; SameSite=Lax"},
      {"a-.b", true, 1, "; Path=/; Max-Age=1; HttpOnly; SameSite=Lax"},
      {"01.2.3.4", true, 1, "; Path=/; Max-Age=1; HttpOnly; SameSite=Lax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string text =
        CookieText("203.0.113.9", "UA", "k", c.host, c.ttl, false, c.use_domain, kNow);
    const std::string expiry = std::to_string(kNow + c.ttl);
    EXPECT_EQ(text, "qxsplashchk=" + CreateHash("203.0.113.9", "UA", "k", expiry) + "." + expiry +
                        ".0" + c.want_attrs);
  }
  // A lifetime too long for the clock gives the latest expiry instead of wrapping around.
  const std::string far = CookieText("203.0.113.9", "UA", "k", "",
                                     std::numeric_limits<int64_t>::max(), true, false, kNow);
  // The addition to kNow would overflow int64_t, so the expiry stops at the type's maximum, while
  // Max-Age repeats the requested lifetime.
  EXPECT_NE(far.find(".9223372036854775807.1; Path=/; Max-Age=9223372036854775807; HttpOnly"),
            std::string::npos)
      << far;
  // CreateCookie: a TTL of 0 or less takes the default.
  Fixture f;
  ASSERT_TRUE(f.splash->Init(Base(f.dir.path)));
  auto r = Make("/");
  // 3600 comes from default_cookie_ttl in Base.
  EXPECT_NE(f.splash->CreateCookie(*r, true, 0).find("; Max-Age=3600;"), std::string::npos);
  EXPECT_NE(
      f.splash->CreateCookie(*r, true, -1).find(".1; Path=/; Domain=example.com; Max-Age=3600"),
      std::string::npos);
}

TEST(SplashCookie, DomainValidity) {
  struct Case {
    std::string d;
    bool ok;
  };
  const Case cases[] = {{"example.com", true},
                        {".example.com", true},
                        {"a-b.c", true},
                        {"192.0.2.1", true},
                        {"2001:db8::1", false},
                        {"host:8080", false},
                        {"-a.com", false},
                        {"a-.com", false},
                        {"a..com", false},
                        {"123", false},
                        {"01.2.3.4", false},
                        {"1.2.3.4.5", false},
                        {"::ffff:192.0.2.1", false},
                        {"", false},
                        {"ex ample.com", false},
                        {std::string(64, 'a') + ".com", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d);
    EXPECT_EQ(ValidCookieDomain(c.d), c.ok);
  }
}

TEST(SplashCheck, Validation) {
  struct Case {
    std::string_view name;
    int64_t page_time;
    int64_t ttl;
    std::string query_override;  // replaces the whole check request when set
    std::string extra;
    Action want;
    std::string want_error;
  };
  // The rows share one client and a clock that stands still, so wrong sums add up over the table.
  // Ten of them would make later rows fail with "too many wrong answers", which limits how many
  // mismatch rows can be added here.
  Fixture f;
  ASSERT_TRUE(f.splash->Init(Base(f.dir.path)));
  const std::string target = "https://example.com/back?x=1";
  // Swaps one parameter in an otherwise right request for kNow and 600. The value goes in
  // unescaped by this helper, so a row has to pass it ready for the URL: %2B5 reaches the check as
  // +5.
  auto with = [&](std::string_view key, std::string_view value) {
    std::string q = f.Answer(kNow, 600, target);
    const size_t at = q.find(std::string(key) + "=");
    const size_t end = q.find('&', at);
    return q.substr(0, at) + std::string(key) + "=" + std::string(value) +
           (end == std::string::npos ? "" : q.substr(end));
  };
  // An age of 60 s is still accepted and 61 s is not. Lifetimes end at 3 * 24 * 3600 = 259200 s,
  // so 259201 is refused even though its sum is right. The smallest int64_t as time stamp must
  // read as expired, not overflow when the age is worked out. In the bad escape row, %2541%25zz
  // becomes %41%zz after one decoding, and the second stops at %zz.
  const Case cases[] = {
      {"passes", kNow, 600, "", "", Action::SPLASH_PASS, ""},
      {"60 s old", kNow - 60, 600, "", "", Action::SPLASH_PASS, ""},
      {"61 s old", kNow - 61, 600, "", "", Action::NOTFOUND, "timestamp expired"},
      {"within the clock skew", kNow + 5, 600, "", "", Action::SPLASH_PASS, ""},
      {"future", kNow + 500, 600, "", "", Action::NOTFOUND, "timestamp is in the future"},
      {"oldest time stamp", std::numeric_limits<int64_t>::min(), 600, "", "", Action::NOTFOUND,
       "timestamp expired"},
      {"longest lifetime offered", kNow, 3 * 24 * 3600, "", "", Action::SPLASH_PASS, ""},
      {"a lifetime never offered", kNow, 3 * 24 * 3600 + 1, "", "", Action::NOTFOUND,
       "cookie lifetime 259201 is not offered"},
      {"largest lifetime", kNow, std::numeric_limits<int64_t>::max(), "", "", Action::NOTFOUND,
       "cookie lifetime 9223372036854775807 is not offered"},
      {"negative lifetime", kNow, -1, "", "", Action::NOTFOUND,
       "cookie lifetime -1 is not offered"},
      {"bot", kNow, 600, "", "&failedChecks=webdriver&failedChecks=plugins", Action::NOTFOUND,
       "following bot activities detected: webdriver | plugins"},
      {"too big", kNow, 600, with("qxidchk", "4294967296"), "", Action::NOTFOUND,
       "strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {"negative", kNow, 600, with("qxidchk", "-1"), "", Action::NOTFOUND,
       "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"plus", kNow, 600, with("qxidchk", "%2B5"), "", Action::NOTFOUND,
       "strconv.ParseUint: parsing \"+5\": invalid syntax"},
      {"changed ts", kNow, 600, with("ts", std::to_string(kNow - 1)), "", Action::NOTFOUND,
       "challenge does not match"},
      {"changed cttl", kNow, 600, with("cttl", "601"), "", Action::NOTFOUND,
       "challenge does not match"},
      {"empty pdata", kNow, 600, with("pdata", ""), "", Action::NOTFOUND, ""},
      {"bad escape", kNow, 600, with("pdata", "%2541%25zz"), "", Action::NOTFOUND,
       "redirect URI retrieval error: invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string q =
        c.query_override.empty() ? f.Answer(c.page_time, c.ttl, target) : c.query_override;
    // failedChecks is sent together with the bot marker as id, so the 7 characters of &id=abc make
    // way for it. The names of the failed checks come back joined by a bar.
    if (c.name == "bot") {
      q.replace(q.find("&id=abc"), 7, "&id=" + std::string(BotMarker()));
    }
    auto r = Make(q + c.extra);
    f.agent.clear();
    f.events.clear();
    auto res = f.splash->Process(*r, true, 0, false);
    EXPECT_EQ(res.response.action, c.want);
    EXPECT_EQ(res.response.status_code, 0);
    EXPECT_TRUE(res.response.headers.empty());
    if (c.want_error.empty()) {
      EXPECT_FALSE(res.error) << res.error->text();
    } else {
      ASSERT_TRUE(res.error);
      EXPECT_EQ(res.error->text(), c.want_error);
      // A redirect target that cannot be decoded is the one failure in this table that is not a
      // validation error.
      EXPECT_EQ(res.error->Is(ErrorKind::kValidation), c.name != "bad escape");
    }
    const bool passed = c.want == Action::SPLASH_PASS;
    if (passed) {
      EXPECT_EQ(res.response.data, target);
      EXPECT_NE(res.response.splash_cookie.find(
                    ".1; Path=/; Domain=example.com; Max-Age=" + std::to_string(c.ttl) + ";"),
                std::string::npos)
          << res.response.splash_cookie;
    }
    // In captcha mode each check is reported exactly once to both hooks, whether it passed or
    // failed, including the empty pdata row that returns no error.
    EXPECT_EQ(f.agent, std::vector<std::string>{"203.0.113.9 /nonexistent/agent.sock " +
                                                std::string(passed ? "PASSED" : "FAILED")});
    EXPECT_EQ(f.events,
              std::vector<std::string>{"203.0.113.9 " + std::string(passed ? "PASSED" : "FAILED")});
  }
  // Outside captcha mode nothing is reported; a page built with TTL 0 gives the default.
  f.agent.clear();
  f.events.clear();
  auto r = Make(f.Answer(kNow, 0, target));
  auto res = f.splash->Process(*r, false, 0, false);
  EXPECT_EQ(res.response.action, Action::SPLASH_PASS);
  EXPECT_NE(res.response.splash_cookie.find("; Max-Age=3600;"), std::string::npos);
  EXPECT_TRUE(f.agent.empty());
  EXPECT_TRUE(f.events.empty());
  // A valid cookie passes; a request without gets the page.
  Req with_cookie = Make(
      "/page", {{"Cookie", "qxsplashchk=" + res.response.splash_cookie.substr(
                                                12, res.response.splash_cookie.find(';') - 12)}});
  EXPECT_EQ(f.splash->CheckCookie(*with_cookie), CookieKind::kTrusted);
  // The cookie issued for the solved check now lets an ordinary request through, which closes the
  // loop from answer to access.
  EXPECT_EQ(f.splash->Process(*with_cookie, false, 0, true).response.action, Action::ALLOW);
  auto page = Make("/page");
  EXPECT_EQ(f.splash->Process(*page, false, 0, false).response.action, Action::SPLASH);
}

// Blind guessing costs more than solving: after ten wrong answers within ten minutes a client's
// checks are refused unseen, a right answer included, until the window has passed. Other clients
// are not affected; the addresses of one IPv6 /64 count as one client.
TEST(SplashCheck, WrongAnswersAreBoundedPerClient) {
  Fixture f;
  ASSERT_TRUE(f.splash->Init(Base(f.dir.path)));
  const std::string target = "https://example.com/back";
  // Signs the answer for the same address that the request comes from, so a refusal stems from the
  // wrong number or from the limit and not from a foreign hash.
  auto check = [&](std::string_view ip, bool right) {
    std::string q = f.Answer(f.now, 600, target, "", ip);
    if (!right) {
      // 8 is the length of qxidchk= and moves the position to the start of the number. The
      // replacement 1 lies far below any sum that six printable characters can give, so it cannot
      // be right by chance.
      const size_t at = q.find("qxidchk=") + 8;
      q.replace(at, q.find('&', at) - at, "1");
    }
    Req r = Make(q);
    r.phase.real_ip = std::string(ip);
    return f.splash->Process(*r, false, 0, false);
  };
  for (int i = 0; i < 10; ++i) {
    const auto res = check("203.0.113.9", false);
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->text(), "challenge does not match");
  }
  // The tenth wrong answer still got the ordinary mismatch error; from the eleventh check on, even
  // a right answer gets this one and no cookie.
  auto res = check("203.0.113.9", true);
  EXPECT_EQ(res.response.action, Action::NOTFOUND);
  ASSERT_TRUE(res.error);
  EXPECT_TRUE(res.error->Is(ErrorKind::kValidation));
  EXPECT_EQ(res.error->text(), "too many wrong answers");
  EXPECT_TRUE(res.response.splash_cookie.empty());
  EXPECT_EQ(check("203.0.113.10", true).response.action, Action::SPLASH_PASS);

  // ::1 and ::ff share the prefix 2001:db8:1:2::/64 and so one count, while 2001:db8:1:3::1 lies
  // in the next /64 and starts afresh.
  for (int i = 0; i < 10; ++i) check("2001:db8:1:2::1", false);
  EXPECT_EQ(check("2001:db8:1:2::ff", true).response.action, Action::NOTFOUND);
  EXPECT_EQ(check("2001:db8:1:3::1", true).response.action, Action::SPLASH_PASS);

  // One second past the 600 s window, after which the first client's right answer is accepted
  // again.
  f.now += 601;
  EXPECT_EQ(check("203.0.113.9", true).response.action, Action::SPLASH_PASS);

  // A flood of wrong answers from many addresses cannot grow the table past its bound.
  Fixture small(true, GuessLimits{10, std::chrono::seconds(600), 64});
  ASSERT_TRUE(small.splash->Init(Base(small.dir.path)));
  for (int i = 0; i < 1000; ++i) {
    Req r = Make(small.Answer(small.now, 600, target));  // answered for another address
    r.phase.real_ip = "198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    ASSERT_EQ(small.splash->Process(*r, false, 0, false).response.action, Action::NOTFOUND);
  }
  // An exact match shows that the table fills up to its bound of 64 and stays there after 1000
  // different clients.
  EXPECT_EQ(small.splash->RememberedGuessers(), 64u);
}

TEST(SplashCheck, CheckRequestsAndTargets) {
  Fixture f;
  ASSERT_TRUE(f.splash->Init(Base(f.dir.path)));
  // Repeated and trailing slashes are ignored, but the rest of the path has to match in full. A
  // check path that appears in the query or as the start of a longer path does not count.
  const std::pair<std::string, bool> cases[] = {
      {"/z8check?a=1", true},
      {"//z8check//?a=1", true},
      {"/z8check/", true},
      {"/page?next=/z8check", false},
      {"/z8check/more", false},
      {"/%7A8check", false},  // escaped: the raw URL does not hold the path
  };
  for (const auto& [uri, want] : cases) {
    SCOPED_TRACE(uri);
    auto r = Make(uri);
    EXPECT_EQ(f.splash->IsCheckRequest(*r), want);
  }
  // The result is path and query without scheme and host, with both levels of escaping removed,
  // hence the plain space. A request without pdata or on another path gives an empty string.
  auto r = Make(f.Answer(kNow, 0, "https://example.com/wp-login.php?a=b c"));
  EXPECT_EQ(f.splash->CheckRequestTarget(*r), "/wp-login.php?a=b c");
  auto none = Make("/z8check?x=1");
  EXPECT_EQ(f.splash->CheckRequestTarget(*none), "");
  auto other = Make("/page?pdata=x");
  EXPECT_EQ(f.splash->CheckRequestTarget(*other), "");
}

TEST(SplashCheck, RandomQueryParameter) {
  // Only a parameter shaped like an appended one, with eight characters after __kv-, is taken out.
  // The shorter __kv-abc and the empty piece between the ampersands survive, and the new parameter
  // goes to the end.
  const std::string a = AppendToQuery("https://h/p?__kv-abcd1234=42&x=1&__kv-abc=1&&y");
  const std::string_view prefix = "https://h/p?x=1&__kv-abc=1&&y&__kv-";
  ASSERT_TRUE(a.starts_with(prefix)) << a;
  // Steps back over the 5 characters of __kv- so that param starts with its own name. That name is
  // 5 + 8 = 13 characters long, which puts the equals sign at index 13 and the first random
  // character at index 5.
  const std::string param = a.substr(prefix.size() - 5);
  EXPECT_EQ(param.size() > 15, true);
  EXPECT_EQ(param[13], '=');
  EXPECT_TRUE(param[5] >= 'a' && param[5] <= 'z');
  EXPECT_EQ(AppendToQuery("https://h/p#frag").find("https://h/p?__kv-"), 0u);
  // An address that does not parse is returned unchanged.
  EXPECT_EQ(AppendToQuery("http://bad host/"), "http://bad host/");

  Fixture f;
  Settings s = Base(f.dir.path);
  s.append_random_query = true;
  ASSERT_TRUE(f.splash->Init(s));
  // The target already carries a parameter from an earlier pass. It must be replaced, or the
  // address would grow with each challenge.
  auto r = Make(f.Answer(kNow, 0, "https://example.com/back?__kv-abcd1234=42"));
  const auto res = f.splash->Process(*r, false, 0, false);
  ASSERT_EQ(res.response.action, Action::SPLASH_PASS);
  EXPECT_TRUE(res.response.data.starts_with("https://example.com/back?__kv-")) << res.response.data;
  EXPECT_EQ(res.response.data.find("abcd1234"), std::string::npos);
}

TEST(SplashCheck, SkipCheck) {
  Fixture f;
  Settings s = Base(f.dir.path);
  ASSERT_TRUE(f.splash->Init(s));
  struct Case {
    std::string uri;
    std::string want_data;
    std::string want_max_age;
  };
  // A check request leads to the site root, not to its pdata target, and its cttl is used only
  // while the time stamp is fresh: 100 s is past the 60 s limit, so the default applies. Another
  // path is kept but loses its query.
  const Case cases[] = {
      {f.Answer(kNow, 900, "https://example.com/x"), "https://example.com/", "900"},
      {f.Answer(kNow - 100, 900, "https://example.com/x"), "https://example.com/", "3600"},
      {"/other/page?a=1", "https://example.com/other/page", "3600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // The host carries a port here, which must appear neither in the redirect address nor in the
    // cookie's Domain.
    auto r = Make(c.uri, {}, 443, "example.com:443");
    msgmodsec::Response out;
    ASSERT_TRUE(f.splash->SkipCheck(*r, out));
    EXPECT_EQ(out.action, Action::SPLASH_PASS);
    EXPECT_EQ(out.data, c.want_data);
    // The flag .0 marks the cookie as untrusted, since the client has not solved anything.
    EXPECT_NE(out.splash_cookie.find(".0; Path=/; Domain=example.com; Max-Age=" + c.want_max_age),
              std::string::npos)
        << out.splash_cookie;
  }
  s.append_random_query = true;
  ASSERT_TRUE(f.splash->Init(s));
  auto r = Make("/z8check?a=1");
  msgmodsec::Response out;
  ASSERT_TRUE(f.splash->SkipCheck(*r, out));
  EXPECT_TRUE(out.data.starts_with("https://example.com/?__kv-")) << out.data;
  EXPECT_TRUE(f.agent.empty());
  EXPECT_TRUE(f.events.empty());
}

TEST(SplashCheck, UnparsableUrlNeedsACookie) {
  Fixture f;
  ASSERT_TRUE(f.splash->Init(Base(f.dir.path)));
  // The space makes the host, and with it the whole URL, impossible to parse. Even in captcha mode
  // such a request is refused without a report to the agent.
  auto bad = Make("/p", {}, 443, "bad host");
  auto res = f.splash->Process(*bad, true, 0, false);
  EXPECT_EQ(res.response.action, Action::NOTFOUND);
  ASSERT_TRUE(res.error);
  EXPECT_TRUE(res.error->Is(ErrorKind::kValidation));
  EXPECT_TRUE(res.error->text().starts_with("failed URL parsing: parse ")) << res.error->text();
  EXPECT_TRUE(res.response.splash_cookie.empty());
  EXPECT_TRUE(f.agent.empty());
  // Making and checking a cookie does not depend on the URL, so a client holding a valid one is
  // still let through.
  const std::string cookie = f.splash->CreateCookie(*bad, false, 60);
  auto with = Make("/p", {{"Cookie", "qxsplashchk=" + cookie.substr(12, cookie.find(';') - 12)}},
                   443, "bad host");
  res = f.splash->Process(*with, true, 0, true);
  EXPECT_EQ(res.response.action, Action::ALLOW);
  EXPECT_FALSE(res.error);
  msgmodsec::Response out;
  // On failure SkipCheck leaves the response as it was, so the caller can go on using it.
  EXPECT_FALSE(f.splash->SkipCheck(*bad, out));
  EXPECT_EQ(out, msgmodsec::Response{});
}

TEST(SplashPage, ProjectTemplates) {
  TempDir unused;
  Splash s;
  // Runs on the project's real templates, whose directory the build supplies as a macro, and so
  // catches a template edit that breaks an include marker or leaves a placeholder unfilled.
  Settings set = Base(VIGIL_STATIC_DIR);
  ASSERT_TRUE(s.Init(set));
  const std::string tpl = s.Template();
  // The template has to contain the marker that the bot row of Validation sends as id; otherwise a
  // page could not announce failed browser checks.
  EXPECT_NE(tpl.find(std::string(BotMarker())), std::string::npos);
  EXPECT_EQ(tpl.find("file-include:"), std::string::npos);
  auto r = Make("/page");
  const std::string page = s.Process(*r, false, 0, false).response.data;
  for (const char* placeholder : {"_index_title_", "_west_token_", "_payload_", "_form_id_",
                                  "_validate_path_", "_time_stamp_", "_cookie_ttl_"}) {
    EXPECT_EQ(page.find(placeholder), std::string::npos) << placeholder;
  }
  EXPECT_LT(page.size(), 32768u);
  set.disable_logo = true;
  ASSERT_TRUE(s.Init(set));
  EXPECT_EQ(s.Template().find("kv-spinner\""), std::string::npos);
}

TEST(Splash, NothingIsACheckRequestBeforeInit) {
  Splash s;
  // The root path must not pass for the check path while no settings have been loaded. Process
  // still answers with the splash action.
  auto r = Make("/");
  EXPECT_FALSE(s.IsCheckRequest(*r));
  EXPECT_EQ(s.Process(*r, false, 0, false).response.action, Action::SPLASH);
}

TEST(Splash, NormalizePath) {
  // Runs of slashes shrink to one and a trailing slash is dropped, except when the path is just
  // the root. A missing leading slash is not added.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"//a///b/", "/a/b"}, {"/", "/"}, {"a/", "a"}, {"", ""}, {"/a", "/a"}, {"a//b", "a/b"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizePath(in), want) << in;
}

TEST(OutcomeReporter, ReportWithoutAgentReturnsAtOnceAndStopDrains) {
  const auto start = std::chrono::steady_clock::now();
  // Nothing listens on this path, so sending fails. The time limit covers both the four calls and
  // the Stop that drains them.
  for (int i = 0; i < 4; ++i) NotifyAgent("192.0.2.1", "/nonexistent/agent.sock", Outcome::kPassed);
  Reporter().Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// Under a flood the queue stays bounded: reports beyond it are dropped and counted. Stop sends
// what is queued and joins the sender; a later report starts a new one.
TEST(OutcomeReporter, BoundedQueueAndStop) {
  std::mutex mu;
  std::condition_variable cv;
  // taken tells the test that the sender has picked up the first report, and release lets the
  // blocked send calls finish. Both are guarded by mu, and they take chance out of the drop count.
  bool taken = false, release = false;
  std::vector<std::string> sent;
  OutcomeReporter::Options o;
  o.capacity = 3;
  o.send = [&](const std::string& ip, const std::string&, Outcome, std::chrono::milliseconds) {
    std::unique_lock l(mu);
    taken = true;
    cv.notify_all();
    // Waiting gives up mu, so the test can set release while the sender is held here.
    cv.wait(l, [&] { return release; });
    sent.push_back(ip);
  };
  // Declared after everything the send function captures by reference, so it is destroyed first.
  OutcomeReporter r(o);
  r.Report("a", "", Outcome::kPassed);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return taken; }));
  }
  // With "a" already in the sender's hands, the queue is empty and its three places go to b, c and
  // d, while e and f are dropped. Without the wait above, "a" could still occupy a place and the
  // count would vary.
  for (const char* ip : {"b", "c", "d", "e", "f"}) r.Report(ip, "", Outcome::kFailed);
  EXPECT_EQ(r.Dropped(), 2u);
  {
    std::lock_guard l(mu);
    // Has to come before Stop, which joins the sender; a send still waiting for release would
    // never return.
    release = true;
  }
  cv.notify_all();
  r.Stop();
  // Reading sent without the lock is fine here because the sender thread has been joined.
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "b", "c", "d"}));
  r.Report("g", "", Outcome::kPassed);
  r.Stop();
  EXPECT_EQ(sent.back(), "g");
  // The drop count carries over a stop and restart, and the late report added nothing to it.
  EXPECT_EQ(r.Dropped(), 2u);
}

// A stuck agent cannot hold a stop up for longer than its drain limit.
TEST(OutcomeReporter, StopIsBoundedByTheDrainLimit) {
  OutcomeReporter::Options o;
  // Fifty sends of 40 ms would take about 2 s, far beyond this limit, so Stop has to give up on
  // part of the queue.
  o.drain_limit = std::chrono::milliseconds(100);
  std::atomic<int> sent{0};
  o.send = [&](const std::string&, const std::string&, Outcome, std::chrono::milliseconds t) {
    // Respects the time allowed for this send, which is what keeps a slow agent within the drain
    // limit.
    std::this_thread::sleep_for(std::min(t, std::chrono::milliseconds(40)));
    ++sent;
  };
  OutcomeReporter r(o);
  for (int i = 0; i < 50; ++i) r.Report("192.0.2.1", "", Outcome::kPassed);
  const auto start = std::chrono::steady_clock::now();
  r.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_GT(r.Dropped(), 0u);
  // No report gets lost unnoticed: each is either sent or counted as dropped, including those
  // abandoned by Stop.
  EXPECT_EQ(sent.load() + static_cast<int>(r.Dropped()), 50);
}

}  // namespace
}  // namespace vigil::splash
