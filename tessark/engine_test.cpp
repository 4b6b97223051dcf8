// Transactions, rule evaluation, phases, matched rules, bodies and the audit decision, driven
// through rule text and the fake plug-in kit.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tessark/macro.h"
#include "tessark/testing/fake_plugins.h"
#include "tessark/testing/inspect.h"
#include "tessark/transaction.h"
#include "tessark/waf.h"

namespace tessark {
namespace {

// Adds the fake registry and the rule text on top of whatever base already holds, so a test can
// pass limits or callbacks of its own; directives in base stay and are applied too, which the
// Config tests rely on. A configuration that does not build marks the test as failed but does not
// stop it: the caller gets nullptr, so a test that expects trouble here asserts on the pointer
// before using it.
std::shared_ptr<WAF> Build(std::string_view rules, Config base = Config()) {
  auto waf = NewWAF(base.WithRegistry(&testing::FakeRegistry()).WithDirectives(std::string(rules)));
  EXPECT_TRUE(waf.has_value()) << (waf ? "" : waf.error().text());
  return waf ? *waf : nullptr;
}

using testing::Values;

std::string One(Transaction& tx, RuleVariable v, std::string_view key = "") {
  auto vals = Values(tx, v, key);
  return vals.empty() ? "<none>" : vals.front();
}

// One id per recorded match, in the order the rules matched, so a phase 2 rule follows the phase 1
// rules even if its id is lower. A chain adds a single entry under the id of its head, and a rule
// without a match adds none.
std::vector<int> MatchedIDs(Transaction& tx) {
  std::vector<int> ids;
  for (const auto& m : tx.MatchedRules()) ids.push_back(m.rule->ID());
  return ids;
}

// Runs all five phases of a simple GET.
void RunGet(Transaction& tx, std::string_view uri = "/") {
  // Connection, URI and headers have to be in place before ProcessRequestHeaders, since that call
  // runs the phase 1 rules over them. The logging phase is not part of this helper: tests that
  // need phase 5 call ProcessLogging themselves afterwards.
  tx.ProcessConnection("10.0.0.1", 1234, "10.0.0.2", 80);
  tx.ProcessURI(uri, "GET", "HTTP/1.1");
  tx.AddRequestHeader("Host", "example.com");
  // Each phase call hands back an interruption if there is one, and the walk ends there as a
  // server would end it. After a deny in phase 2, for instance, the response calls are never made.
  if (tx.ProcessRequestHeaders()) return;
  if (tx.ProcessRequestBody().interruption) return;
  if (tx.ProcessResponseHeaders(200, "HTTP/1.1")) return;
  tx.ProcessResponseBody();
}

// Checks the two steps of a macro apart: first which texts compile and with which message the
// others are refused, then what the compiled ones expand to against a live transaction.
TEST(Macro, CompileAndExpand) {
  struct Case {
    std::string_view text;
    std::string_view want_error;  // empty: compiles
  };
  // A percent sign alone is plain text; only "%{" opens a variable. The message for a malformed
  // name quotes the text up to the character that broke it, so "%{tx.a b}" is reported as
  // "%{tx.a". A name with a dot but no key and a name that is not a variable get different
  // messages.
  const Case cases[] = {
      {"100%", ""},
      {"50%% off", ""},
      {"%{tx.a", "malformed variable: no closing braces"},
      {"%{tx.a b}", "malformed variable starting with \"%{tx.a\""},
      {"%{tx.}", "empty variable name"},
      {"%{foo}", "unknown variable \"foo\""},
      {"%{}", "unknown variable \"\""},
      {"", "empty data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = Macro::New(c.text);
    // An empty want_error means that the text must compile, which is why the row with the empty
    // text carries a message of its own. String() returns the source unchanged, so "50%% off"
    // keeps both percent signs.
    if (c.want_error.empty()) {
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ((*m)->String(), c.text);
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().text(), c.want_error);
    }
  }
  auto waf = Build("");
  auto tx = waf->NewTransaction();
  tx->ProcessConnection("1.2.3.4", 1, "5.6.7.8", 2);
  tx->Variables().TX().Set("score", {"7"});
  // Dereferences the compile result without a check, so it may be used only with texts that are
  // known to compile.
  auto expand = [&](std::string_view t) { return (*Macro::New(t))->Expand(*tx); };
  EXPECT_EQ(expand("%{tx.score}"), "7");
  // Collection and key are both found regardless of case: the entry was stored as "score".
  EXPECT_EQ(expand("%{TX.Score}"), "7");
  // A key that does not exist expands to the text between the braces, not to an empty string.
  // Rules that build up a variable by appending to it must therefore set it first.
  EXPECT_EQ(expand("%{tx.missing}"), "tx.missing");
  EXPECT_EQ(expand("a %{REMOTE_ADDR} b %{tx.score}!"), "a 1.2.3.4 b 7!");
  // A collection named without a key has no single value, so its name is put in. The two lines
  // below cover a stray percent sign, which stays, and a text that ends right after "%{", where
  // the opener is dropped and "x" remains.
  EXPECT_EQ(expand("%{ARGS}"), "ARGS");
  EXPECT_EQ(expand("100%"), "100%");
  EXPECT_EQ(expand("x%{"), "x");
}

TEST(Transaction, URITable) {
  auto waf = Build("");
  struct Case {
    std::string_view uri, request_uri, filename, basename, query;
    bool error;
  };
  // In the rows that parse, the fragment is gone from REQUEST_URI, the file name is decoded
  // ("/p%20q" gives "/p q") and a raw space is encoded in REQUEST_URI. In the rows marked as
  // errors, the whole target serves as file name, query included, and the base name is what
  // follows the last slash: "relative/x?a=1" gives "x?a=1". The query is still split off at the
  // question mark.
  const Case cases[] = {
      {"/a/b.php?x=1&x=2&y#frag", "/a/b.php?x=1&x=2&y", "/a/b.php", "b.php", "x=1&x=2&y", false},
      {"/a/", "/a/", "/a/", "/a/", "", false},
      {"/", "/", "/", "/", "", false},
      {"/p%20q?", "/p%20q?", "/p q", "p q", "", false},
      {"/p q", "/p%20q", "/p q", "p q", "", false},
      {"http://Host.example/x?a=b", "http://Host.example/x?a=b", "/x", "x", "a=b", false},
      {"relative/x?a=1", "relative/x?a=1", "relative/x?a=1", "x?a=1", "a=1", true},
      {"/bad%zz", "/bad%zz", "/bad%zz", "bad%zz", "", true},
      {"/x?id=1'--\x01", "/x?id=1'--\x01", "/x?id=1'--\x01", "x?id=1'--\x01", "id=1'--\x01", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto tx = waf->NewTransaction();
    tx->ProcessURI(c.uri, "GET", "HTTP/1.1");
    EXPECT_EQ(One(*tx, RuleVariable::kRequestURI), c.request_uri);
    EXPECT_EQ(One(*tx, RuleVariable::kRequestFilename), c.filename);
    EXPECT_EQ(One(*tx, RuleVariable::kRequestBasename), c.basename);
    EXPECT_EQ(One(*tx, RuleVariable::kQueryString), c.query);
    // The raw variable holds the target exactly as it came, fragment and bad escapes included, in
    // all rows.
    EXPECT_EQ(One(*tx, RuleVariable::kRequestURIRaw), c.uri);
    // Compared with "0" and not with a given code, so the test does not depend on which nonzero
    // value reports the error.
    EXPECT_EQ(One(*tx, RuleVariable::kUrlencodedError) != "0", c.error);
  }
  auto tx = waf->NewTransaction();
  tx->ProcessURI("/a/b.php?x=1&x=2&y#frag", "GET", "HTTP/1.1");
  // The request line is put together from the raw target, so the fragment that REQUEST_URI loses
  // is still in it.
  EXPECT_EQ(One(*tx, RuleVariable::kRequestLine), "GET /a/b.php?x=1&x=2&y#frag HTTP/1.1");
  EXPECT_EQ(Values(*tx, RuleVariable::kArgsGet, "x"), (std::vector<std::string>{"1", "2"}));
  // A parameter without an equals sign counts as present with an empty value; Values would return
  // an empty list if it had been dropped.
  EXPECT_EQ(Values(*tx, RuleVariable::kArgsGet, "y"), (std::vector<std::string>{""}));

  // A target the parser refuses still hands its arguments to the rules.
  for (std::string_view uri :
       {"/x?id=1'--\x01&b=%41", "relative?id=1'--&b=A", "/%zz?id=1'--&b=A#f"}) {
    SCOPED_TRACE(uri);
    auto bad = waf->NewTransaction();
    bad->ProcessURI(uri, "GET", "HTTP/1.1");
    EXPECT_NE(One(*bad, RuleVariable::kUrlencodedError), "0");
    // Arguments of a refused target are decoded as usual: "%41" becomes "A". In the last target
    // the fragment "#f" must not end up in the value of b.
    EXPECT_EQ(Values(*bad, RuleVariable::kArgsGet, "b"), (std::vector<std::string>{"A"}));
    // Compares four characters because the first target has a control byte after them. at(0)
    // throws when the argument is missing, which fails the test instead of reading past the end.
    EXPECT_EQ(Values(*bad, RuleVariable::kArgsGet, "id").at(0).substr(0, 4), "1'--");
  }
}

TEST(Transaction, QueryCookiesContentTypeAndArgumentLimit) {
  auto waf = Build("SecArgumentsLimit 2");
  auto tx = waf->NewTransaction();
  // The limit of 2 is just met by this query. In the value "%41%2" the complete escape is decoded
  // and the cut-off one stays as text, giving "A%2"; a plus sign becomes a space in names as well
  // as in values.
  tx->ProcessURI("/?a=%41%2&a+b=c+d", "GET", "HTTP/1.1");
  EXPECT_EQ(One(*tx, RuleVariable::kArgsGet, "a"), "A%2");
  EXPECT_EQ(One(*tx, RuleVariable::kArgsGet, "a b"), "c d");

  // Three different names against a limit of 2 leave two arguments. In the next request a, A and a
  // all stay although there are three values, because they share one key: the limit counts keys
  // with case folded, not values.
  auto limited = waf->NewTransaction();
  limited->ProcessURI("/?a=1&b=2&c=3", "GET", "HTTP/1.1");
  EXPECT_EQ(Values(*limited, RuleVariable::kArgsGet).size(), 2u);
  auto same = waf->NewTransaction();
  same->ProcessURI("/?a=1&A=2&a=3", "GET", "HTTP/1.1");
  EXPECT_EQ(Values(*same, RuleVariable::kArgsGet).size(), 3u);

  // Pairs are split at semicolons. Spaces around a name go, but a value keeps its leading space,
  // so "b = 2" gives b with " 2". The empty piece between ";;" and the nameless "=x" add nothing,
  // while "c=" and "d" count with an empty value, which makes four.
  tx->AddRequestHeader("Cookie", "  a=1; b = 2 ;;c=; =x; d");
  EXPECT_EQ(Values(*tx, RuleVariable::kRequestCookies, "a"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(Values(*tx, RuleVariable::kRequestCookies, "b"), (std::vector<std::string>{" 2"}));
  EXPECT_EQ(Values(*tx, RuleVariable::kRequestCookies, "c"), (std::vector<std::string>{""}));
  EXPECT_EQ(Values(*tx, RuleVariable::kRequestCookies, "d"), (std::vector<std::string>{""}));
  EXPECT_EQ(Values(*tx, RuleVariable::kRequestCookies).size(), 4u);

  struct CT {
    std::string_view value, want;
  };
  // Setting the Content-Type header is enough to choose the body processor; no phase has to run.
  // The header name and media type are compared without regard to case, and parameters after the
  // semicolon, with or without a space before it, do not matter. One extra letter at the end of
  // the type is no match and leaves the variable empty.
  for (auto c : {CT{"multipart/form-data; boundary=x", "MULTIPART"},
                 CT{"Application/X-WWW-Form-Urlencoded", "URLENCODED"},
                 CT{"application/x-www-form-urlencoded; charset=utf-8", "URLENCODED"},
                 CT{"application/x-www-form-urlencoded ;charset=UTF-8", "URLENCODED"},
                 CT{"application/x-www-form-urlencodedx", ""}, CT{"text/plain", ""}}) {
    auto t = waf->NewTransaction();
    t->AddRequestHeader("content-TYPE", c.value);
    EXPECT_EQ(One(*t, RuleVariable::kReqbodyProcessor), c.want) << c.value;
  }
}

// Fills a transaction with state that would matter to the next client, lets it go back to the
// pool, and checks that the same object starts again without it.
TEST(Transaction, FreshAndReusedStartClean) {
  auto waf = Build("");
  Transaction* first;
  {
    auto tx = waf->NewTransactionWithID("  abc \t");
    // Kept only to compare addresses after the object has gone back to the pool; it is not
    // dereferenced.
    first = tx.get();
    EXPECT_EQ(tx->ID(), "abc");
    EXPECT_EQ(One(*tx, RuleVariable::kTX, "0"), "");
    EXPECT_EQ(One(*tx, RuleVariable::kTX, "10"), "");
    EXPECT_EQ(One(*tx, RuleVariable::kHighestSeverity), "0");
    EXPECT_EQ(One(*tx, RuleVariable::kUniqueID), "abc");
    EXPECT_TRUE(Values(*tx, RuleVariable::kArgs).empty());
    tx->Variables().IP().Init("1.2.3.4");
    tx->SetForceRequestBodyVariable(true);
    tx->ProcessURI("/?q=1", "GET", "HTTP/1.1");
  }
  // An id made of blanks counts as no id: after trimming nothing is left and 19 random letters are
  // generated. Above, "  abc \t" was trimmed to "abc" in the same way.
  auto again = waf->NewTransactionWithID(" ");
  ASSERT_EQ(again.get(), first);  // pooled object
  EXPECT_EQ(again->ID().size(), 19u);
  // The cast is needed because isalpha has undefined behaviour for negative values, and plain char
  // may be signed.
  for (char c : again->ID()) EXPECT_TRUE(isalpha(static_cast<unsigned char>(c)));
  // A reused transaction never reaches the previous client's persistent record.
  EXPECT_EQ(again->Variables().IP().CollectionKey(), "");
  EXPECT_TRUE(Values(*again, RuleVariable::kArgsGet).empty());
  EXPECT_EQ(One(*again, RuleVariable::kUniqueID), std::string(again->ID()));
}

TEST(Transaction, CloseRemovesUploadFilesAndReportsFailures) {
  auto waf = Build("");
  auto tx = waf->NewTransaction();
  char path[] = "/tmp/uploadXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The test needs the file on disk, not the descriptor, so the descriptor is closed before the
  // path is handed over.
  close(fd);
  tx->Variables().FilesTmpNames().Add("", path);
  // A path that cannot be removed makes Close report an error with the path and the system's
  // reason. The real file listed before it must be gone all the same, which the access check at
  // the end confirms.
  tx->Variables().FilesTmpNames().Add("", "/nonexistent/dir/file");
  auto st = tx->Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "transaction close failed: removing temporary file: remove /nonexistent/dir/file: no "
            "such file or directory");
  EXPECT_NE(access(path, F_OK), 0);
}

TEST(Transaction, EngineOffRecordsButEvaluatesNothing) {
  auto waf = Build(
      "SecRuleEngine Off\n"
      "SecRule REQUEST_URI \"@rx .\" \"id:1,phase:1,deny\"");
  auto tx = waf->NewTransaction();
  // No rule can interrupt here, so RunGet goes through all its phase calls. The variables are
  // filled along the way even though no rule looks at them, because audit logging can still be on
  // while the engine is off.
  RunGet(*tx, "/x");
  EXPECT_FALSE(tx->IsInterrupted());
  EXPECT_TRUE(tx->MatchedRules().empty());
  EXPECT_TRUE(tx->IsRuleEngineOff());
  EXPECT_EQ(One(*tx, RuleVariable::kRequestURI), "/x");
  EXPECT_EQ(One(*tx, RuleVariable::kRequestHeaders, "host"), "example.com");
}

TEST(Rules, DenyAndRepeatedPhaseCall) {
  auto waf = Build("SecRule REQUEST_URI \"@rx attack\" \"id:1,phase:1,deny,status:406\"");
  auto tx = waf->NewTransaction();
  tx->ProcessURI("/attack", "GET", "HTTP/1.1");
  auto it = tx->ProcessRequestHeaders();
  ASSERT_TRUE(it.has_value());
  // The fields are the rule id, the action, the status and the action's data, which is empty for a
  // deny.
  EXPECT_EQ(*it, (Interruption{1, "deny", 406, ""}));
  // A second call for the same phase returns the stored interruption and does not evaluate again,
  // so the rule stays recorded once. A caller that repeats the call gets the same answer.
  EXPECT_EQ(tx->ProcessRequestHeaders(), it);
  EXPECT_EQ(tx->MatchedRules().size(), 1u);
}

TEST(Rules, DetectionOnlyRecordsWithoutInterrupting) {
  auto waf = Build(
      "SecRuleEngine DetectionOnly\n"
      "SecRule REQUEST_URI \"@rx .\" \"id:1,phase:1,deny\"");
  auto tx = waf->NewTransaction();
  RunGet(*tx);
  EXPECT_FALSE(tx->IsInterrupted());
  ASSERT_EQ(tx->MatchedRules().size(), 1u);
  // The match is recorded but marked as not disruptive, which is how a log reader can tell that
  // nothing was blocked. A direct call to Interrupt is ignored in this mode as well.
  EXPECT_FALSE(tx->MatchedRules()[0].disruptive);
  tx->Interrupt({9, "deny", 403, ""});
  EXPECT_FALSE(tx->IsInterrupted());
}

TEST(Rules, KeysExceptionsAndCounting) {
  auto waf = Build(
      "SecRule ARGS:/^Foo/ \"@rx .\" \"id:1,phase:1,pass\"\n"
      "SecRule ARGS|!ARGS:Id \"@rx secret\" \"id:2,phase:1,pass\"\n"
      "SecRule &ARGS \"@eq 0\" \"id:3,phase:1,pass\"\n"
      "SecRule &ARGS:a \"@eq 2\" \"id:4,phase:1,pass\"\n"
      "SecRule &JSON \"@eq 0\" \"id:5,phase:1,pass\"\n"
      "SecRule &AUTH_TYPE \"@eq 0\" \"id:6,phase:1,pass\"\n"
      "SecRule ARGS:/^fo/ \"@rx .\" \"id:7,phase:1,pass\"\n"
      // Key patterns written with capitals match the folded keys, in selections and exclusions.
      "SecRule ARGS|!ARGS:/^I[D]$/ \"@rx secret\" \"id:8,phase:1,pass\"\n"
      "SecRule REQUEST_COOKIES:/\\x22?\\x24Version/ \"@rx 1\" \"id:9,phase:1,pass\"\n"
      "SecRule ARGS:/^BAR/ \"@rx .\" \"id:10,phase:1,pass\"\n");
  auto tx = waf->NewTransaction();
  tx->ProcessURI("/?foo=1&id=secret&a=1&a=2", "GET", "HTTP/1.1");
  tx->AddRequestHeader("Cookie", "$Version=1; other=2");
  tx->ProcessRequestHeaders();
  // Rule 2 drops out since the only value with "secret" sits under the excluded key id, and rule 8
  // does the same through a pattern. Rule 3 sees four arguments, not zero; rule 4 counts the two
  // values of a. Rule 10 finds no key that starts with bar.
  EXPECT_EQ(MatchedIDs(*tx), (std::vector<int>{1, 4, 6, 7, 9}));

  auto empty = waf->NewTransaction();
  empty->ProcessURI("/", "GET", "HTTP/1.1");
  empty->ProcessRequestHeaders();
  // Without arguments the count in rule 3 is 0 and matches. In both requests counting AUTH_TYPE
  // gives 0 and matches, while counting JSON gives no match for rule 5.
  EXPECT_EQ(MatchedIDs(*empty), (std::vector<int>{3, 6}));
}

// A key in quotes may hold an expression with "|": it selects every header it names.
TEST(Rules, QuotedKeyPatternWithAlternation) {
  auto waf = Build(
      "SecRule REQUEST_HEADERS:'/(Content-Length|Transfer-Encoding)/' \"@rx .\" "
      "\"id:1,phase:1,pass,log\"\n"
      "SecRule REQUEST_HEADERS:/(Content-Length|Transfer-Encoding)/ \"@rx .\" "
      "\"id:2,phase:1,pass,log\"\n");
  ASSERT_TRUE(waf);
  auto tx = waf->NewTransaction();
  tx->ProcessURI("/", "POST", "HTTP/1.1");
  tx->AddRequestHeader("Content-Length", "3");
  tx->AddRequestHeader("Transfer-Encoding", "chunked");
  tx->AddRequestHeader("Host", "example.com");
  tx->ProcessRequestHeaders();
  ASSERT_EQ(MatchedIDs(*tx), (std::vector<int>{1, 2}));
  for (const auto& m : tx->MatchedRules()) {
    std::vector<std::string> keys;
    for (const auto& d : m.matched_datas) keys.emplace_back(d.key);
    // The keys come back in the spelling of the request, in the order the headers were added, and
    // Host is not among them. The quoted and the unquoted form must select the same two headers.
    EXPECT_EQ(keys, (std::vector<std::string>{"Content-Length", "Transfer-Encoding"}));
  }
}

// The prefilter only ever answers "cannot match": shared selections, negation, transformations,
// a second phase, characters outside ASCII and chained rules all judge as without it.
TEST(Rules, PrefilterAnswersOnlyCannotMatch) {
  const std::string rules =
      "SecRequestBodyAccess On\n"
      "SecRule ARGS \"@rx attack\" \"id:1,phase:1,pass\"\n"
      "SecRule ARGS|!ARGS:skip \"@rx attack\" \"id:2,phase:1,pass\"\n"
      "SecRule ARGS \"!@rx attack\" \"id:3,phase:1,pass\"\n"
      "SecRule ARGS \"@rx attack\" \"id:4,phase:2,pass\"\n"
      "SecRule ARGS \"@rx xx\" \"id:5,phase:1,pass,t:lowercase\"\n"
      "SecRule ARGS \"@rx caf\xc3\xa9\" \"id:6,phase:1,pass\"\n"
      "SecRule ARGS \"@rx (?i)kk1\" \"id:7,phase:1,pass\"\n"
      "SecRule ARGS \"@rx ab\" \"id:8,phase:1,pass,chain\"\n"
      "SecRule MATCHED_VARS \"@rx zz\" \"\"\n"
      // A multi-match rule tests every intermediate text: here only the middle one matches.
      "SecRule ARGS \"@rx ^ ab\" \"id:11,phase:1,pass,t:lowercase\"\n"
      "SecRule ARGS \"@rx ^ ab\" \"id:10,phase:1,pass,t:lowercase,t:trim,multiMatch\"\n"
      "SecRule ARGS \"@rx nowhere\" \"id:9,phase:2,pass\"\n";
  // Turns every match into a line "id key=value", so that two runs can be compared as whole lists:
  // a missing match, an extra one or a changed order all show up.
  auto run = [&](Config base) {
    auto waf = Build(rules, base);
    auto tx = waf->NewTransaction();
    tx->ProcessURI("/?a=hello&skip=attack&b=XX&c=caf%C3%A9&d=k%E2%84%AA1&e=ab+zz&g=+AB", "POST",
                   "HTTP/1.1");
    tx->AddRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    tx->ProcessRequestHeaders();
    tx->WriteRequestBody("p=attack");
    tx->ProcessRequestBody();
    std::vector<std::string> out;
    for (const auto& m : tx->MatchedRules()) {
      for (const auto& d : m.matched_datas) {
        out.push_back(fmt::format("{} {}={}", m.rule->ID(), d.key, d.value));
      }
    }
    return out;
  };
  const auto got = run(Config());
  EXPECT_EQ(got, run(Config().WithPrefilter(false)));
  // Equal results with and without the filter would prove little if the filter took no part, so
  // this checks that the multi-match rule really was given a slot in it.
  EXPECT_GE(Build(rules, Config())->rules.FindByID(10)->PrefilterPlace().slot, 0);
  // Rule 3 is negated and so matches every argument but skip. Rule 11 comes before rule 10 because
  // order follows the rule text, and rule 4 is last because it runs in phase 2. Of the texts "
  // AB", " ab" and "ab", rule 10 matches only the middle one. The literals with the KELVIN SIGN
  // are split because a hex escape would otherwise take in the digit 1 that follows.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "1 skip=attack",
                     "3 a=hello",
                     "3 b=XX",
                     "3 c=caf\xc3\xa9",
                     "3 d=k\xe2\x84\xaa"
                     "1",
                     "3 e=ab zz",
                     "3 g= AB",
                     "5 b=xx",
                     "6 c=caf\xc3\xa9",
                     "7 d=k\xe2\x84\xaa"
                     "1",
                     "8 e=ab zz",
                     "8 ARGS:e=ab zz",
                     "11 g= ab",
                     "10 g= ab",
                     "4 skip=attack",
                 }));
}

// Case-insensitive, a character whose case maps to an ASCII letter (KELVIN SIGN, LONG S) matches
// ASCII text: the prefilter lets such a pattern run, written as itself, escaped, in a class or a
// range, with the flag at the start or in the middle.
TEST(Rules, PrefilterKeepsCharactersWhoseCaseMapsToAscii) {
  // In rule 2 the character is in the pattern as raw bytes, and the literal is split since the "e"
  // that follows is a hex digit. Rule 4 reaches LONG S through a range: U+017F lies between U+0100
  // and U+0200, so "goSip" matches, with "go" still compared exactly. The last rule denies, so a
  // pattern wrongly ruled out would show as a lost block and not just as a missing log entry.
  const std::string rules =
      "SecRule ARGS \"@rx (?i)\\x{212A}ill\" \"id:1,phase:2,pass,log\"\n"
      "SecRule ARGS \"@rx (?i)\xc5\xbf"
      "elect\" \"id:2,phase:2,pass,log\"\n"
      "SecRule ARGS \"@rx (?i)[\\x{17F}]ystem\" \"id:3,phase:2,pass,log\"\n"
      "SecRule ARGS \"@rx go(?i)[\\x{100}-\\x{200}]ip\" \"id:4,phase:2,pass,log\"\n"
      "SecRule ARGS \"@rx (?i)\\x{212A}ill\" \"id:1001,phase:2,deny,status:403,log\"\n";
  for (bool prefilter : {true, false}) {
    SCOPED_TRACE(prefilter);
    auto waf = Build(rules, Config().WithPrefilter(prefilter));
    ASSERT_TRUE(waf);
    auto tx = waf->NewTransaction();
    RunGet(*tx, "/?a=kill&b=SELECT&c=system&d=goSip");
    EXPECT_EQ(MatchedIDs(*tx), (std::vector<int>{1, 2, 3, 4, 1001}));
    ASSERT_TRUE(tx->GetInterruption());
    EXPECT_EQ(tx->GetInterruption()->status, 403);
  }
}

TEST(Rules, RemovedTargetsAndRules) {
  auto waf = Build(
      "SecRule REQUEST_URI|ARGS \"@rx x\" \"id:1,phase:1,pass\"\n"
      "SecRule ARGS \"@rx x\" \"id:2,phase:1,pass\"");
  auto tx = waf->NewTransaction();
  // The URI contains "x" and so does the argument, so rule 1 would match through either target if
  // one of the two removals below did not take effect.
  tx->ProcessURI("/?a=x", "GET", "HTTP/1.1");
  tx->RemoveRuleTargetByID(1, RuleVariable::kArgs, "a");
  tx->RemoveRuleTargetByID(1, RuleVariable::kRequestURI, "");
  tx->RemoveRuleByID(2);
  // Removing the same rule again is allowed and changes nothing.
  tx->RemoveRuleByID(2);
  tx->ProcessRequestHeaders();
  EXPECT_TRUE(tx->MatchedRules().empty());
}

TEST(Rules, ChainRunsHeadSetvarEvenWhenALinkFails) {
  auto waf = Build(
      "SecRule ARGS \"@rx a\" \"id:1,phase:1,deny,chain,setvar:tx.head=+1,msg:'m "
      "%{MATCHED_VAR}'\"\n"
      "SecRule REQUEST_URI \"@rx nomatch\" \"\"\n"
      "SecRule ARGS \"@rx a\" \"id:2,phase:1,pass,chain,msg:'head %{MATCHED_VAR}'\"\n"
      "SecRule REQUEST_METHOD \"@rx GET\" \"logdata:'d'\"");
  auto tx = waf->NewTransaction();
  tx->ProcessURI("/?p=a&q=aa", "GET", "HTTP/1.1");
  // The head of rule 1 matches, but its second rule does not, so the deny must not fire and the
  // chain must not be recorded.
  EXPECT_FALSE(tx->ProcessRequestHeaders().has_value());
  // The head matched both p and q, and setvar ran at each match before the link was tried, hence 2
  // although the chain failed.
  EXPECT_EQ(One(*tx, RuleVariable::kTX, "head"), "2");
  ASSERT_EQ(MatchedIDs(*tx), (std::vector<int>{2}));
  const auto& mr = tx->MatchedRules()[0];
  // Two matches from the head (p and q) and one from the link, in that order.
  ASSERT_EQ(mr.matched_datas.size(), 3u);
  // The head's msg is expanded once, after the chain, into the first match only.
  EXPECT_EQ(mr.matched_datas[0].message, "head GET");
  EXPECT_EQ(mr.matched_datas[1].message, "");
  EXPECT_EQ(mr.matched_datas[2].data, "d");
  EXPECT_EQ(mr.matched_datas[2].chain_level, 1);
}

TEST(Rules, MultiMatchSeesChangedIntermediates) {
  auto waf = Build(
      "SecRule ARGS:v \"@rx .\" \"id:1,phase:1,pass,multiMatch,t:lowercase,t:trim,t:lowercase,"
      "setvar:tx.n=+1\"");
  auto tx = waf->NewTransaction();
  tx->ProcessURI("/?v=+A", "GET", "HTTP/1.1");
  tx->ProcessRequestHeaders();
  // The texts tested are the input " A", then " a" after lowercase, then "a" after trim. The
  // second lowercase changes nothing, so its result is not tested again; otherwise the counter
  // would be 4.
  EXPECT_EQ(One(*tx, RuleVariable::kTX, "n"), "3");
  std::vector<std::string> seen;
  for (auto& m : tx->MatchedRules()[0].matched_datas) seen.push_back(m.value);
  EXPECT_EQ(seen, (std::vector<std::string>{" A", " a", "a"}));
}

TEST(Rules, TransformationCacheIsKeyedByContent) {
  // Two values under one key, selected in different orders by two rules with the same chain.
  auto waf = Build(
      "SecRule ARGS:a \"@rx ^x$\" \"id:1,phase:1,pass,t:lowercase,setvar:tx.first=+1\"\n"
      "SecRule ARGS_GET:a \"@rx ^x$\" \"id:2,phase:1,pass,t:lowercase,setvar:tx.second=+1\"\n"
      "SecRule ARGS:a \"@rx ^Y$\" \"id:3,phase:1,pass,t:trim,setvar:tx.m=%{MATCHED_VAR}\"\n"
      "SecRule MATCHED_VAR \"@rx ^Y$\" \"id:4,phase:1,pass,t:trim\"\n"
      "SecRule ARGS:b \"@rx ^Z$\" \"id:5,phase:1,pass,t:trim,setvar:tx.z=1\"\n"
      "SecRule MATCHED_VAR \"@rx ^Y$\" \"id:6,phase:1,pass,t:trim\"\n");
  auto tx = waf->NewTransaction();
  tx->ProcessURI("/?a=X&a=Y&b=Z", "GET", "HTTP/1.1");
  tx->ProcessRequestHeaders();
  // Exactly one of X and Y lowercases to "x", so each counter must be 1. A cached result handed to
  // the wrong value under the shared key a would give 0 or 2.
  EXPECT_EQ(One(*tx, RuleVariable::kTX, "first"), "1");
  EXPECT_EQ(One(*tx, RuleVariable::kTX, "second"), "1");
  // MATCHED_VAR changes within the phase: rule 6 must see Z, not the cached Y of rule 4.
  EXPECT_EQ(MatchedIDs(*tx), (std::vector<int>{1, 2, 3, 4, 5}));
}

// The matched-value variables are kept up to date only when something reads them: a match
// nobody read yet, one read halfway through a rule and one kept from an earlier rule must each
// reach the later readers as if every match had been written at once.
TEST(Rules, MatchedValuesReachLaterReaders) {
  // The first action sets tx.seen to an empty value because a missing key would expand to its own
  // name, and that text would then stand at the front of everything rule 5 collects.
  auto waf = Build(
      "SecAction \"id:10,phase:1,pass,setvar:tx.seen=\"\n"
      // Three matches nobody reads (ARGS yields a=1, a=3, b=2); the rule after it matches
      // nothing.
      "SecRule ARGS \"@rx .\" \"id:1,phase:1,pass\"\n"
      "SecRule ARGS:none \"@rx .\" \"id:2,phase:1,pass\"\n"
      // MATCHED_VAR keeps rule 1's last match; MATCHED_VARS empties for every rule.
      "SecRule MATCHED_VAR \"@rx ^2$\" \"id:3,phase:1,pass,setvar:tx.r3=%{MATCHED_VAR_NAME}\"\n"
      "SecRule &MATCHED_VARS \"@eq 0\" \"id:4,phase:1,pass\"\n"
      // Read after every match of the head; the chained rule then sees all of them, grouped by
      // name as MATCHED_VARS keeps them.
      "SecRule ARGS:a|ARGS:b|ARGS:a \"@rx .\" "
      "\"id:5,phase:1,pass,chain,setvar:'tx.seen=%{tx.seen}%{MATCHED_VAR_NAME}=%{MATCHED_VAR} '\"\n"
      "SecRule MATCHED_VARS \"@rx .\" \"setvar:tx.link=%{MATCHED_VAR}\"\n"
      "SecRule ARGS:b \"@rx .\" \"id:6,phase:1,pass,chain\"\n"
      "SecRule MATCHED_VARS_NAMES \"@rx ^ARGS:b$\" \"\"\n"
      // The last rule's matches stay for whoever reads them after the phase.
      "SecRule REQUEST_METHOD \"@rx GET\" \"id:7,phase:1,pass\"\n");
  auto tx = waf->NewTransaction();
  tx->ProcessURI("/?a=1&b=2&a=3", "GET", "HTTP/1.1");
  tx->ProcessRequestHeaders();
  EXPECT_EQ(MatchedIDs(*tx), (std::vector<int>{10, 1, 3, 4, 5, 6, 7}));
  // Rule 3 matched on the variable MATCHED_VAR itself, so that is the name its setvar sees, not
  // ARGS:b, where the value came from.
  EXPECT_EQ(One(*tx, RuleVariable::kTX, "r3"), "MATCHED_VAR");
  // The selection lists a twice, so its two values come again after b. Each step of setvar must
  // see its own match, which fails if the variables are brought up to date only once per rule.
  EXPECT_EQ(One(*tx, RuleVariable::kTX, "seen"), "ARGS:a=1 ARGS:a=3 ARGS:b=2 ARGS:a=1 ARGS:a=3 ");
  // The link walks all matches of the head, and b=2 is the last one in its grouped order, so its
  // value is what remains.
  EXPECT_EQ(One(*tx, RuleVariable::kTX, "link"), "2");
  std::vector<std::string> link;
  // Index 4 is rule 5 in the list of ids checked above. Chain level 0 is the head and 1 the rule
  // chained to it. In the link the four entries for a come before the one for b, although the head
  // matched b in the middle.
  for (const auto& d : tx->MatchedRules()[4].matched_datas) {
    if (d.chain_level == 1) link.push_back(d.key + "=" + d.value);
  }
  EXPECT_EQ(link,
            (std::vector<std::string>{"ARGS:a=1", "ARGS:a=3", "ARGS:a=1", "ARGS:a=3", "ARGS:b=2"}));
  // Rule 7 is the last to match, so its match is what the variables hold once the phase is over.
  EXPECT_EQ(One(*tx, RuleVariable::kMatchedVar), "GET");
  EXPECT_EQ(One(*tx, RuleVariable::kMatchedVarName), "REQUEST_METHOD");
  EXPECT_EQ(Values(*tx, RuleVariable::kMatchedVars), (std::vector<std::string>{"GET"}));
  EXPECT_EQ(Values(*tx, RuleVariable::kMatchedVarsNames),
            (std::vector<std::string>{"REQUEST_METHOD"}));
}

TEST(Rules, TransformationResultCountsWithoutTheChangedFlag) {
  // Only multiMatch reads the changed flag; a plain chain uses the result as it is.
  auto waf = Build(
      "SecRule ARGS:a \"@rx ^x!$\" \"id:1,phase:1,pass,t:quietrewrite\"\n"
      "SecRule ARGS:a \"@rx ^x!$\" \"id:2,phase:1,pass,t:quietrewrite,multiMatch\"\n");
  auto tx = waf->NewTransaction();
  tx->ProcessURI("/?a=x", "GET", "HTTP/1.1");
  tx->ProcessRequestHeaders();
  // The transformation turns "x" into "x!" but reports no change. Rule 1 tests the result and
  // matches. Rule 2 adds a text to its tests only if the step says that it changed something, so
  // it is left with "x".
  EXPECT_EQ(MatchedIDs(*tx), (std::vector<int>{1}));
}

TEST(Rules, SecActionAndHighestSeverity) {
  auto waf = Build(
      "SecAction \"id:1,phase:1,pass,setvar:tx.x=+1,severity:notice\"\n"
      "SecRule REQUEST_URI \"@rx .\" \"id:2,phase:1,pass,severity:critical\"\n"
      "SecRule REQUEST_URI \"@rx .\" \"id:3,phase:1,pass,capture\"");
  auto tx = waf->NewTransaction();
  tx->ProcessURI("/", "GET", "HTTP/1.1");
  tx->ProcessRequestHeaders();
  EXPECT_EQ(One(*tx, RuleVariable::kTX, "x"), "1");
  EXPECT_EQ(One(*tx, RuleVariable::kHighestSeverity), "5");
  EXPECT_EQ(One(*tx, RuleVariable::kMatchedVarName), "REQUEST_URI");

  auto waf2 = Build("SecAction \"id:1,phase:1,pass\"");
  auto tx2 = waf2->NewTransaction();
  tx2->ProcessRequestHeaders();
  // SecAction has no variable to name, so its match is recorded under "UNKNOWN" with an empty
  // value. The transaction has no URI at all, which an action without a target does not need.
  EXPECT_EQ(One(*tx2, RuleVariable::kMatchedVarName), "UNKNOWN");
  EXPECT_EQ(One(*tx2, RuleVariable::kMatchedVar), "");
}

// RULE shows the rule being evaluated; msg and logdata stay from the last rule that had them, and
// keys keep the order in which they first appeared.
TEST(Rules, RuleCollectionFollowsTheEvaluatedRule) {
  auto waf = Build(
      "SecAction \"id:1,phase:1,pass,severity:notice\"\n"
      "SecAction \"id:2,phase:1,pass,msg:'second',logdata:'d2'\"\n"
      "SecAction \"id:3,phase:1,pass,"
      "setvar:tx.seen=%{rule.id}/%{rule.msg}/%{rule.logdata}/%{rule.severity}\"");
  auto tx = waf->NewTransaction();
  tx->ProcessRequestHeaders();
  // Message and log data come from rule 2, as rule 3 has none. Severity does not carry over: rule
  // 3 sets none and shows "emergency", not the notice of rule 1.
  EXPECT_EQ(One(*tx, RuleVariable::kTX, "seen"), "3/second/d2/emergency");
  // Id, an empty entry and severity were there from rule 1 on, so they come first; msg and logdata
  // joined with rule 2 and stay behind them.
  EXPECT_EQ(Values(*tx, RuleVariable::kRule),
            (std::vector<std::string>{"3", "", "emergency", "second", "d2"}));
}

// A rule over TX that rewrites and adds TX entries for each match sees the values as selected
// (the selection copies collections that the rule's own actions change).
TEST(Rules, SelectionSurvivesTheRulesOwnWrites) {
  std::string rules =
      "SecAction \"id:1,phase:1,pass,setvar:tx.a=1,setvar:tx.b=22\"\n"
      "SecRule TX \"@rx ^[0-9]+$\" \"id:2,phase:1,pass";
  // Forty new keys per match make the collection grow while the rule is still working through its
  // selection, and the long replacement values for a and b do not fit inside a string object. A
  // selection that pointed into TX would then read moved or freed memory.
  for (int i = 0; i < 40; ++i) rules += ",setvar:tx.k" + std::to_string(i) + "=x";
  rules +=
      ",setvar:tx.a=a-long-value-stored-outside-the-string-object,"
      "setvar:tx.b=b-long-value-stored-outside-the-string-object,setvar:tx.n=+1\"";
  auto waf = Build(rules);
  auto tx = waf->NewTransaction();
  tx->ProcessRequestHeaders();
  // Only "1" and "22" are made up of digits; the empty capture slots are not matched. So the rule
  // fires twice, and both matches below must show the values from before the writes.
  EXPECT_EQ(One(*tx, RuleVariable::kTX, "n"), "2");
  ASSERT_EQ(tx->MatchedRules().size(), 2u);
  const auto& m = tx->MatchedRules().back().matched_datas;
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].value, "1");
  EXPECT_EQ(m[1].value, "22");
}

// Cached results belong to the transformations actually applied: "t:lowercase,t:none,t:trim"
// applies trim alone (its chain id still counts lowercase) and must not hand its result to a
// rule that applies lowercase then trim.
TEST(Rules, CachedTransformationsFollowTheAppliedChain) {
  auto waf = Build(
      "SecRule ARGS \"@rx ^ AB $\" \"id:1,phase:1,pass,t:lowercase,setvar:tx.x=1\"\n"
      "SecRule ARGS \"@rx ^AB$\" \"id:2,phase:1,pass,t:lowercase,t:none,t:trim,setvar:tx.a=1\"\n"
      "SecRule ARGS \"@rx ^ab$\" \"id:3,phase:1,pass,t:lowercase,t:trim,setvar:tx.b=1\"\n"
      "SecRule ARGS \"@rx ^ ab $\" \"id:4,phase:1,pass,t:lowercase,setvar:tx.c=1\"");
  auto tx = waf->NewTransaction();
  tx->ProcessURI("/?v=+AB+", "GET", "HTTP/1.1");
  tx->ProcessRequestHeaders();
  // Rule 1 lowercases to " ab ", so its pattern in capitals cannot match; it is there to put the
  // lowercase result into the cache. Rules 2, 3 and 4 then each need a different text from the
  // same input: "AB", "ab" and " ab ".
  EXPECT_EQ(One(*tx, RuleVariable::kTX, "x"), "<none>");
  EXPECT_EQ(One(*tx, RuleVariable::kTX, "a"), "1");
  EXPECT_EQ(One(*tx, RuleVariable::kTX, "b"), "1");
  EXPECT_EQ(One(*tx, RuleVariable::kTX, "c"), "1");
}

// Evaluation scratch (transformation cache, selections) belongs to the thread while a phase
// runs: transactions whose phases interleave on one thread never see each other's values.
TEST(Rules, InterleavedTransactionsKeepTheirOwnValues) {
  auto waf = Build(
      "SecRule ARGS|REQUEST_HEADERS:X \"@rx ^attack$\" "
      "\"id:1,phase:1,pass,t:lowercase,t:trim,setvar:tx.p1=%{MATCHED_VAR}\"\n"
      "SecRule ARGS|REQUEST_HEADERS:X \"@rx ^attack$\" "
      "\"id:2,phase:2,pass,t:lowercase,t:trim,setvar:tx.p2=%{MATCHED_VAR_NAME}\"");
  auto a = waf->NewTransaction();
  auto b = waf->NewTransaction();
  // The two requests mirror each other: a carries the attack in its argument and b in its header.
  // If one saw the other's values, the matched name stored in tx.p2 would be the wrong one.
  a->ProcessURI("/?v=+ATTACK+", "GET", "HTTP/1.1");
  b->ProcessURI("/?v=benign", "GET", "HTTP/1.1");
  b->AddRequestHeader("X", "Attack");
  a->AddRequestHeader("X", "benign");
  a->ProcessRequestHeaders();
  b->ProcessRequestHeaders();
  (void)b->ProcessRequestBody();
  (void)a->ProcessRequestBody();
  EXPECT_EQ(One(*a, RuleVariable::kTX, "p1"), "attack");
  EXPECT_EQ(One(*a, RuleVariable::kTX, "p2"), "ARGS:v");
  EXPECT_EQ(One(*b, RuleVariable::kTX, "p1"), "attack");
  EXPECT_EQ(One(*b, RuleVariable::kTX, "p2"), "REQUEST_HEADERS:X");
}

TEST(Rules, CaptureOnlyWhileCapturing) {
  auto waf = Build(
      "SecRule REQUEST_URI \"@rx /(a)(b)\" \"id:1,phase:1,pass,capture\"\n"
      "SecRule REQUEST_URI \"@rx /(ab)\" \"id:2,phase:1,pass\"");
  auto tx = waf->NewTransaction();
  tx->ProcessURI("/ab", "GET", "HTTP/1.1");
  tx->ProcessRequestHeaders();
  EXPECT_EQ(One(*tx, RuleVariable::kTX, "0"), "/ab");
  EXPECT_EQ(One(*tx, RuleVariable::kTX, "1"), "a");
  // Rule 2 matches as well but does not ask for capture, so it must leave the slots alone; with
  // capture, slot 1 would now hold "ab". The flag is off again once the phase is over.
  EXPECT_EQ(One(*tx, RuleVariable::kTX, "2"), "b");
  EXPECT_FALSE(tx->Capturing());
}

TEST(Phases, WalkOrderSkipsAndAllows) {
  struct Case {
    std::string_view name, rules;
    std::vector<int> want;
  };
  // Each row lists the ids in the order they should match. A skipAfter whose marker never appears
  // goes on through all later phases, whereas skip:2 loses what is left of its count at the end of
  // its phase. A plain allow also covers logging; allow:request does not. In the deny row RunGet
  // returns at phase 2, and ProcessLogging still runs its rules.
  const Case cases[] = {
      // Markers belong to every phase, so the phase-1 walk meets END and clears the skip.
      {"skipAfter ends at its marker",
       "SecAction \"id:1,phase:1,pass,skipAfter:END\"\n"
       "SecAction \"id:2,phase:1,pass\"\nSecAction \"id:3,phase:2,pass\"\n"
       "SecMarker END\nSecAction \"id:4,phase:1,pass\"",
       {1, 4, 3}},
      {"missing marker skips everything after, logging included",
       "SecAction \"id:1,phase:1,pass,skipAfter:NOPE\"\nSecAction \"id:2,phase:5,pass\"",
       {1}},
      {"skip stays in its phase",
       "SecAction \"id:1,phase:1,pass,skip:2\"\nSecAction \"id:2,phase:1,pass\"\n"
       "SecAction \"id:3,phase:2,pass\"",
       {1, 3}},
      {"allow stops every phase",
       "SecAction \"id:1,phase:1,allow\"\nSecAction \"id:2,phase:1,pass\"\n"
       "SecAction \"id:3,phase:2,pass\"\nSecAction \"id:4,phase:5,pass\"",
       {1}},
      {"allow:request skips phase 2 only",
       "SecAction \"id:1,phase:1,allow:request\"\nSecAction \"id:2,phase:2,pass\"\n"
       "SecAction \"id:3,phase:3,pass\"\nSecAction \"id:4,phase:5,pass\"",
       {1, 3, 4}},
      {"allow:phase skips the rest of its phase",
       "SecAction \"id:1,phase:1,allow:phase\"\nSecAction \"id:2,phase:1,pass\"\n"
       "SecAction \"id:3,phase:2,pass\"",
       {1, 3}},
      {"interruption stops later phases but not logging",
       "SecAction \"id:1,phase:2,deny\"\nSecAction \"id:2,phase:2,pass\"\n"
       "SecAction \"id:3,phase:3,pass\"\nSecAction \"id:4,phase:5,pass\"",
       {1, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto waf = Build(c.rules);
    auto tx = waf->NewTransaction();
    RunGet(*tx);
    tx->ProcessLogging();
    EXPECT_EQ(MatchedIDs(*tx), c.want);
  }
}

// Returns true for the rules to leave out. The counter is mutable because ShouldIgnore is const,
// and it shows how often the engine asked.
class IgnoreOdd : public RuleFilter {
 public:
  mutable int calls = 0;
  bool ShouldIgnore(const RuleMetadata& r) const override {
    ++calls;
    return r.ID() % 2 == 1;
  }
};

TEST(Phases, RuleFilterAndStopwatch) {
  auto waf = Build("SecAction \"id:1,phase:1,pass\"\nSecAction \"id:2,phase:2,pass\"");
  auto tx = waf->NewTransaction();
  auto filter = std::make_shared<IgnoreOdd>();
  // The filter has to be set before the first phase runs, or rule 1 would already have been
  // evaluated.
  tx->SetRuleFilter(filter);
  tx->ProcessURI("/", "GET", "HTTP/1.1");
  tx->ProcessRequestHeaders();
  tx->ProcessRequestBody();
  EXPECT_EQ(MatchedIDs(*tx), (std::vector<int>{2}));
  // Two rules and two phase calls, yet one question per rule: the engine does not ask again about
  // a rule it has an answer for.
  EXPECT_EQ(filter->calls, 2);  // memoised per transaction
  std::string sw = tx->GetStopWatch();
  // Phases that were not run are listed with a time of 0, so a reader of the line finds the same
  // fields every time.
  EXPECT_NE(sw.find("p3=0, p4=0, p5=0"), std::string::npos) << sw;
}

TEST(MatchedRule, ErrorLogLines) {
  std::vector<std::string> lines;
  auto build = [&](std::string_view mode, std::string_view rules) {
    return Build(
        std::string("SecRuleEngine ") + std::string(mode) + "\n" + std::string(rules),
        Config().WithErrorCallback([&](const MatchedRule& m) { lines.push_back(m.ErrorLog()); }));
  };
  const std::string deny =
      "SecRule ARGS:a \"@rx x\" \"id:7,phase:2,deny,log,msg:'bad',logdata:'%{MATCHED_VAR}',"
      "tag:t1,tag:t2,rev:3,severity:2,ver:v1,maturity:4\"";
  for (auto mode : {"On", "DetectionOnly"}) {
    auto waf = build(mode, deny);
    auto tx = waf->NewTransactionWithID("tid");
    tx->ProcessConnection("1.1.1.1", 1, "2.2.2.2", 80);
    tx->ProcessURI("/p?a=x", "GET", "HTTP/1.1");
    tx->ProcessRequestHeaders();
    tx->ProcessRequestBody();
  }
  // Both modes log the match once. The lines differ only in the opening, "Access denied (phase 2)"
  // against "Warning"; everything after it is the same text.
  ASSERT_EQ(lines.size(), 2u);
  // The fields have a fixed order, and one that the rule did not set is still printed, as with the
  // accuracy of 0. Severity 2 is shown by its name.
  const std::string tail =
      "bad [file \"_inline_\"] [line \"2\"] [id \"7\"] [rev \"3\"] [msg \"bad\"] [data \"x\"] "
      "[severity \"critical\"] [ver \"v1\"] [maturity \"4\"] [accuracy \"0\"] [tag \"t1\"] "
      "[tag \"t2\"] [hostname \"2.2.2.2\"] [uri \"/p?a=x\"] [unique_id \"tid\"]";
  EXPECT_EQ(lines[0], "[client \"1.1.1.1\"] Tessark: Access denied (phase 2). " + tail);
  EXPECT_EQ(lines[1], "[client \"1.1.1.1\"] Tessark: Warning. " + tail);

  lines.clear();
  // 279 letters and a two-byte character make 281 bytes. The message is cut at 280, in the middle
  // of that character: the first byte stands raw in the opening text and as the escape \xc3 in the
  // quoted msg field.
  std::string long_msg = std::string(279, 'm') + "\xc3\xa9";
  auto waf = build("On", "SecRule REQUEST_URI \"@rx .\" \"id:8,phase:1,pass,log,msg:'" + long_msg +
                             "',chain\"\nSecRule ARGS \"@rx .\" \"logdata:'d %{MATCHED_VAR}'\"");
  auto tx = waf->NewTransactionWithID("t2");
  tx->ProcessURI("/?a=1&b=2", "GET", "HTTP/1.1");
  tx->ProcessRequestHeaders();
  ASSERT_EQ(lines.size(), 1u);
  std::string cut = std::string(279, 'm') + "\\xc3";
  EXPECT_NE(lines[0].find("Tessark: Warning. " + std::string(279, 'm') + "\xc3 [file"),
            std::string::npos);
  EXPECT_NE(lines[0].find("[msg \"" + cut + "\"] [data \"\"]"), std::string::npos);
  EXPECT_NE(lines[0].find("[rev \"\"]"), std::string::npos);
  // The head has no logdata, so the data field of the main part is empty. The link's two matches
  // follow the closing part, numbered from 1, with "d 1" and "d 2" from the arguments a and b.
  EXPECT_NE(lines[0].find("[unique_id \"t2\"][msg_match_1 \"\"] [data_match_1 \"d 1\"]"
                          "[msg_match_2 \"\"] [data_match_2 \"d 2\"]"),
            std::string::npos)
      << lines[0];
}

// A rule matching every one of many values: its line keeps the fixed part, lists the matches that
// fit within a few KiB and says how many it left out; a long URI is cut, visibly.
TEST(MatchedRule, ErrorLogLineIsBounded) {
  std::vector<std::string> lines;
  auto waf = Build(
      "SecRule ARGS \"@rx x\" \"id:9,phase:1,pass,log,msg:'m %{MATCHED_VAR_NAME}',"
      "logdata:'%{MATCHED_VAR}'\"",
      Config().WithErrorCallback([&](const MatchedRule& m) { lines.push_back(m.ErrorLog()); }));
  // The first parameter has a name of 3000 letters to make the URI too long, and its value does
  // not match. Each of the 900 others matches, so their names and values alone are far more than
  // one line may hold.
  std::string query = std::string(3000, 'q') + "=1";
  for (int i = 0; i < 900; ++i) query += fmt::format("&a{}={}", i, std::string(300, 'x'));
  auto tx = waf->NewTransactionWithID("big");
  tx->ProcessURI("/p?" + query, "GET", "HTTP/1.1");
  tx->ProcessRequestHeaders();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // The slack of 512 bytes is for what follows once the limit is reached, such as the count of
  // omitted matches.
  EXPECT_LE(line.size(), kErrorLogLineLimit + 512);
  EXPECT_TRUE(line.starts_with("[client \"\"] Tessark: Warning. m ARGS:a0 [file \"_inline_\"]"))
      << line.substr(0, 200);
  // The limit applies to the URI text before the dots: three characters of "/p?" and the rest in
  // letters q, then "..." to show the cut.
  EXPECT_NE(line.find("[uri \"/p?" + std::string(kErrorLogURILimit - 3, 'q') + "...\"]"),
            std::string::npos);
  EXPECT_NE(line.find("[unique_id \"big\"][msg_match_1 \"m ARGS:a1\"]"), std::string::npos);
  const size_t marker = line.rfind("[matches_omitted \"");
  ASSERT_NE(marker, std::string::npos);
  // The search text `[matches_omitted "` is 18 characters long, so the number starts there, and
  // stoi stops at the closing quote.
  int omitted = std::stoi(line.substr(marker + 18));
  int shown = 0;
  for (size_t p = line.find("[msg_match_"); p != std::string::npos;
       p = line.find("[msg_match_", p + 1)) {
    ++shown;
  }
  EXPECT_GT(shown, 0);
  // Of the 900 matches the first is already in the main part of the line, which leaves 899 to be
  // either listed or counted as omitted.
  EXPECT_EQ(shown + omitted, 899);
  EXPECT_TRUE(line.ends_with("\"]"));
}

TEST(Bodies, RequestLimits) {
  struct Case {
    std::string name;
    std::string rules;
    std::vector<std::string> writes;
    bool interrupted;
    int64_t stored;
    std::string processor = "";
  };
  const std::string base = "SecRequestBodyAccess On\nSecRequestBodyLimit 10\n";
  const std::string no_files = base + "SecRequestBodyNoFilesLimit 5\n";
  // Reaching the limit already counts as going over it: 10 bytes are refused and none of them
  // stored, 9 pass. Without files the smaller limit applies, so after "0123" the write of "45"
  // would make 6 against 5 and is refused, leaving 4. ProcessPartial keeps bytes up to the limit
  // instead, 10 or 5. For a multipart body only the overall limit counts at this point.
  const Case cases[] = {
      {"exact limit is over it", base, {"0123456789"}, true, 0},
      {"one below", base, {"012345678"}, false, 9},
      {"detection only still rejects",
       base + "SecRuleEngine DetectionOnly",
       {"0123456789"},
       true,
       0},
      {"process partial",
       base + "SecRequestBodyLimitAction ProcessPartial",
       {"012345", "678901"},
       false,
       10},
      {"no-files limit refuses a body without files", no_files, {"0123", "45"}, true, 4},
      {"no-files limit, one below", no_files, {"0123"}, false, 4, "URLENCODED"},
      {"no-files limit, process partial",
       no_files + "SecRequestBodyLimitAction ProcessPartial",
       {"0123", "4567"},
       false,
       5},
      {"a multipart body's files are its processor's to tell",
       no_files,
       {"012345678"},
       false,
       9,
       "MULTIPART"},
      {"no-files limit above the body limit",
       base + "SecRequestBodyNoFilesLimit 50",
       {"012345678"},
       false,
       9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto waf = Build(c.rules);
    auto tx = waf->NewTransaction();
    tx->ProcessURI("/", "POST", "HTTP/1.1");
    tx->ProcessRequestHeaders();
    // Chosen after the header phase and before the first write, because the write has to know
    // whether the no-files limit applies.
    if (!c.processor.empty()) tx->SetRequestBodyProcessor(c.processor);
    BodyWriteResult last;
    for (const auto& w : c.writes) last = tx->WriteRequestBody(w);
    EXPECT_EQ(tx->IsInterrupted(), c.interrupted);
    if (c.interrupted) {
      // Rule id 0, as the refusal comes from the limit and not from a rule. It also happens with
      // DetectionOnly, where a rule's deny would not interrupt.
      EXPECT_EQ(*tx->GetInterruption(), (Interruption{0, "deny", 413, ""}));
      EXPECT_EQ(One(*tx, RuleVariable::kInboundDataError), "1");
    }
    EXPECT_EQ(ReadAll(*tx->RequestBodyReader())->size(), static_cast<size_t>(c.stored));
    // Picks its rows by the end of their name, so a row that is renamed or added must keep this
    // ending to be checked here.
    if (c.name.ends_with("process partial")) {
      EXPECT_EQ(tx->LastPhase(), 2);  // phase 2 ran inside the write
      EXPECT_EQ(One(*tx, RuleVariable::kInboundDataError), "1");
    }
  }
}

TEST(Bodies, ProcessorsAndErrors) {
  auto waf = Build(
      "SecRequestBodyAccess On\n"
      "SecRule REQBODY_ERROR \"@eq 1\" \"id:1,phase:2,pass\"\n"
      "SecRule REQUEST_BODY \"@rx hello\" \"id:2,phase:2,pass\"");
  // Returns the matched ids and the stored error message together, so one comparison shows both
  // whether the body reached the rules and why it did not.
  auto run = [&](std::string_view processor, std::string_view body) {
    auto tx = waf->NewTransaction();
    tx->ProcessURI("/", "POST", "HTTP/1.1");
    tx->ProcessRequestHeaders();
    tx->SetRequestBodyProcessor(processor);
    tx->WriteRequestBody(body);
    tx->ProcessRequestBody();
    return std::make_pair(MatchedIDs(*tx), One(*tx, RuleVariable::kReqbodyErrorMsg));
  };
  EXPECT_EQ(run("ECHO", "hello"), std::make_pair(std::vector<int>{2}, std::string()));
  // An unknown processor is not a failure of the call: REQBODY_ERROR is set, rule 1 sees it, and
  // the body never reaches REQUEST_BODY, so rule 2 stays out although the text is "hello". The
  // message begins with the processor name as it was given.
  EXPECT_EQ(run("Nope", "hello"),
            std::make_pair(std::vector<int>{1}, std::string("Nope: invalid body processor")));
  EXPECT_EQ(run("echo", "fail"),
            std::make_pair(std::vector<int>{1}, std::string("echo: echo refused the body")));

  // Out of order: nothing evaluated.
  auto tx = waf->NewTransaction();
  // The body phase is called before the header phase, so it does nothing: no interruption, and the
  // last phase stays at 0.
  tx->WriteRequestBody("x");
  EXPECT_FALSE(tx->ProcessRequestBody().interruption.has_value());
  EXPECT_EQ(tx->LastPhase(), 0);
}

TEST(Bodies, ResponseBodyByMimeType) {
  auto waf = Build(
      "SecResponseBodyAccess On\nSecResponseBodyMimeType text/html text/plain\n"
      "SecRule RESPONSE_BODY \"@rx secret\" \"id:1,phase:4,pass\"");
  // A parameter after the type does not matter, while a spelling other than the configured one is
  // not selected. Phase 4 runs in both cases; the difference is only whether RESPONSE_BODY is
  // filled for the rules.
  for (auto [ct, want] : {std::pair{"text/html; charset=x", true}, {"Text/HTML", false}}) {
    auto tx = waf->NewTransaction();
    tx->ProcessURI("/", "GET", "HTTP/1.1");
    tx->ProcessRequestHeaders();
    tx->ProcessRequestBody();
    tx->AddResponseHeader("Content-Type", ct);
    tx->ProcessResponseHeaders(200, "HTTP/1.1");
    tx->WriteResponseBody("the secret");
    tx->ProcessResponseBody();
    EXPECT_EQ(!tx->MatchedRules().empty(), want) << ct;
    EXPECT_EQ(tx->LastPhase(), 4);
    if (want) {
      // "the secret" has ten bytes.
      EXPECT_EQ(One(*tx, RuleVariable::kResponseContentLength), "10");
    }
  }
}

TEST(Bodies, LargeBodySpillsAndIsRemovedOnClose) {
  char tmpl[] = "/tmp/spillXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // TMPDIR belongs to the whole process, so it is set just for the build and removed straight
  // after, or later tests would get a directory that no longer exists.
  setenv("TMPDIR", tmpl, 1);
  auto waf = Build(
      "SecRequestBodyAccess On\nSecRequestBodyInMemoryLimit 16\n"
      "SecRule REQUEST_BODY \"@rx tail$\" \"id:1,phase:2,pass\"");
  unsetenv("TMPDIR");
  {
    auto tx = waf->NewTransaction();
    tx->ProcessURI("/", "POST", "HTTP/1.1");
    tx->ProcessRequestHeaders();
    tx->SetRequestBodyProcessor("echo");
    // 100 bytes are past the 16 allowed in memory, so the body moves to a file, and the next write
    // has to go on there. The rule looks for "tail" at the very end and so fails if the two writes
    // are not joined in order.
    tx->WriteRequestBody(std::string(100, 'x'));
    tx->WriteRequestBody("tail");
    tx->ProcessRequestBody();
    EXPECT_EQ(MatchedIDs(*tx), (std::vector<int>{1}));
  }
  // rmdir succeeds only on an empty directory. The block above ends the transaction first, which
  // has to delete its file.
  EXPECT_EQ(rmdir(tmpl), 0) << "temporary body file left behind";
}

TEST(Logging, AuditDecision) {
  // The capture is shared by all tests in the process and is never cleared here, so the count is
  // taken before and after each run, under its lock.
  auto& capture = testing::FakeAuditCapture();
  auto count = [&] {
    std::lock_guard lock(capture.mu);
    return capture.records.size();
  };
  struct Case {
    std::string name, rules;
    bool written;
  };
  // With RelevantOnly the last matching rule decides, so a later noauditlog outweighs an earlier
  // auditlog. In the row with a relevant status, the deny comes in phase 1 and there is no
  // response yet, so the status of the interruption is the one compared with the pattern.
  const Case cases[] = {
      {"on without matches", "SecAuditEngine On", true},
      {"off", "SecAuditEngine Off\nSecAction \"id:1,phase:1,pass\"", false},
      {"relevant, last rule noauditlog",
       "SecAuditEngine RelevantOnly\nSecAction \"id:1,phase:1,pass,auditlog\"\n"
       "SecAction \"id:2,phase:1,pass,noauditlog\"",
       false},
      {"relevant status against the interruption",
       "SecAuditEngine RelevantOnly\nSecAuditLogRelevantStatus ^5\n"
       "SecAction \"id:1,phase:1,deny\"",
       false},
      {"engine off still audits", "SecRuleEngine Off\nSecAuditEngine On", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto waf = Build(c.rules);
    auto tx = waf->NewTransaction();
    size_t before = count();
    RunGet(*tx);
    tx->ProcessLogging();
    EXPECT_EQ(count() - before, c.written ? 1u : 0u);
  }
}

TEST(Logging, PartsDecideErrorLines) {
  auto& capture = testing::FakeAuditCapture();
  struct Case {
    std::string parts;
    bool messages, error_lines;
  };
  // Either H or K brings in messages. Error lines need H, and the order counts: H before K gives
  // them, K before H does not, though both texts contain the same two letters.
  const Case cases[] = {
      {"ABCFHZ", true, true}, {"ABKHZ", true, false}, {"AHKZ", true, true}, {"ABZ", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts);
    auto waf =
        Build("SecAuditLogParts " + c.parts + "\nSecAction \"id:1,phase:1,pass,log,msg:'hi'\"");
    auto tx = waf->NewTransaction();
    RunGet(*tx);
    tx->ProcessLogging();
    // The lock stays held until the end of the loop body because rec refers into the shared
    // vector.
    std::lock_guard lock(capture.mu);
    const auto& rec = capture.records.back();
    EXPECT_EQ(rec.messages.size(), c.messages ? 1u : 0u);
    if (c.messages) {
      EXPECT_EQ(rec.messages[0].message, "hi");
      EXPECT_EQ(!rec.messages[0].error_message.empty(), c.error_lines);
    }
  }
}

// A rule's many matches give a bounded number of messages: the first carries the rule's line,
// the last says how many matches were left out; a long logdata is cut.
TEST(Logging, RecordIsLinearInMatches) {
  auto& capture = testing::FakeAuditCapture();
  auto waf = Build(
      "SecAuditLogParts ABHZ\n"
      "SecRule ARGS \"@rx x\" \"id:5,phase:1,pass,log,msg:'hit',logdata:'%{MATCHED_VAR}'\"\n"
      "SecRule ARGS:a0 \"@rx x\" \"id:6,phase:1,pass,log,msg:'one'\"");
  std::string query;
  for (int i = 0; i < 500; ++i) {
    // Argument a1 gets 5000 letters to test how a long logdata is cut; the others have 100 and
    // stay whole.
    query += fmt::format("{}a{}={}", i ? "&" : "", i, std::string(i == 1 ? 5000 : 100, 'x'));
  }
  auto tx = waf->NewTransaction();
  tx->ProcessURI("/?" + query, "GET", "HTTP/1.1");
  tx->ProcessRequestHeaders();
  tx->ProcessLogging();
  std::lock_guard lock(capture.mu);
  const auto& msgs = capture.records.back().messages;
  // Rule 5 fills its quota and adds one entry for the rest, and rule 6 adds its single match: the
  // quota plus 2.
  ASSERT_EQ(msgs.size(), kAuditMessagesPerRule + 2);
  for (size_t i = 0; i < kAuditMessagesPerRule; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(msgs[i].data.id, 5);
    EXPECT_EQ(msgs[i].message, "hit");
    // The complete log line is attached to the first message only. Repeating it for each match
    // would make the record grow with the square of the number of matches.
    EXPECT_EQ(msgs[i].error_message.empty(), i != 0);
  }
  EXPECT_LE(msgs[0].error_message.size(), kErrorLogLineLimit + 512);
  // Message 1 belongs to the argument with 5000 letters, so its data ends at the limit, followed
  // by dots.
  EXPECT_EQ(msgs[1].data.data, std::string(kMaxMatchText, 'x') + "...");
  const auto& marker = msgs[kAuditMessagesPerRule];
  EXPECT_EQ(marker.data.id, 5);
  EXPECT_EQ(marker.message,
            fmt::format("{} further matches of this rule not listed", 500 - kAuditMessagesPerRule));
  EXPECT_TRUE(marker.error_message.empty());
  // Rule 6 comes after the crowded rule and still has its own message and log line: the quota
  // applies per rule.
  EXPECT_EQ(msgs.back().data.id, 6);
  EXPECT_FALSE(msgs.back().error_message.empty());
}

// The record counts against the transaction's memory: one past the limit is not written, and the
// transaction reports why.
TEST(Logging, RecordOverTheMemoryLimitIsNotWritten) {
  auto& capture = testing::FakeAuditCapture();
  // Part C puts the request body into the record, so the record's size follows the body. The limit
  // is 1 MiB.
  auto waf = Build("SecRequestBodyAccess On\nSecAuditLogParts ABCHZ",
                   Config().WithTransactionMemoryLimit(1 << 20));
  auto count = [&] {
    std::lock_guard lock(capture.mu);
    return capture.records.size();
  };
  // One body of 100 KiB, well below the limit, and one of 2 MiB, above it.
  for (size_t body : {size_t{100} << 10, size_t{2} << 20}) {
    SCOPED_TRACE(body);
    auto tx = waf->NewTransaction();
    tx->ProcessURI("/", "POST", "HTTP/1.1");
    tx->ProcessRequestHeaders();
    tx->WriteRequestBody(std::string(body, 'b'));
    tx->ProcessRequestBody();
    // Taking in the larger body does not fail the transaction; the failure checked below comes
    // from ProcessLogging.
    EXPECT_FALSE(tx->Failure());
    const size_t before = count();
    tx->ProcessLogging();
    const bool over = body > (size_t{1} << 20);
    EXPECT_EQ(count() - before, over ? 0u : 1u);
    ASSERT_EQ(tx->Failure().has_value(), over);
    if (over) {
      EXPECT_TRUE(tx->Failure()->Is(vigil::ErrorKind::kResourceLimit));
    }
  }
}

TEST(Config, CopiesAndValidation) {
  Config base;
  // Each With call returns a changed copy, so a and b start from the same empty base and do not
  // see each other's directives. Were base itself changed, the second engine would get both lines.
  Config a = base.WithDirectives("SecRuleEngine Off");
  Config b = base.WithDirectives("SecRuleEngine DetectionOnly");
  auto wa = Build("", a);
  auto wb = Build("", b);
  EXPECT_EQ(wa->rule_engine, RuleEngineStatus::kOff);
  EXPECT_EQ(wb->rule_engine, RuleEngineStatus::kDetectionOnly);

  struct Case {
    Config cfg;
    std::string want;
  };
  // The bounds themselves are allowed: exactly 1 GiB, and a memory limit equal to the body limit.
  // One more in either case is refused. An empty want means that the build must succeed.
  const Case cases[] = {
      {Config().WithRequestBodyLimit(1073741824), ""},
      {Config().WithRequestBodyLimit(1073741825), "request body limit should be at most 1GB"},
      {Config().WithRequestBodyLimit(100).WithRequestBodyInMemoryLimit(100), ""},
      {Config().WithRequestBodyLimit(100).WithRequestBodyInMemoryLimit(101),
       "request body limit should be at least the memory limit"},
      {Config().WithResponseBodyLimit(0), "response body limit should be bigger than 0"},
  };
  for (const auto& c : cases) {
    auto w = NewWAF(c.cfg.WithRegistry(&testing::FakeRegistry()));
    EXPECT_EQ(w ? "" : w.error().text(), c.want);
  }

  auto waf = Build("SecRequestBodyAccess On", Config());
  EXPECT_TRUE(waf->request_body_access);
  // Building the engine has already set up the audit writer, so a second call is refused instead
  // of replacing it.
  EXPECT_EQ(waf->InitAuditLogWriter().error().text(), "audit log writer already initialized");
  EXPECT_EQ(waf->SetDebugLogLevel(10).error().text(), "invalid log level");
  EXPECT_EQ(RandomString(0), "");
  EXPECT_NE(RandomString(19), RandomString(19));
}

// A rule compiled by hand, as a caller of WithRules builds one: ARGS "@rx <pattern>" with deny.
std::unique_ptr<Rule> CompiledRule(int id, std::string_view pattern) {
  Registry& reg = testing::FakeRegistry();
  auto r = std::make_unique<Rule>();
  r->SetID(id);
  r->SetPhase(1);
  EXPECT_TRUE(r->AddVariable(RuleVariable::kArgs, "", false));
  OperatorOptions options;
  options.arguments = pattern;
  auto op = reg.GetOperator("rx", options);
  EXPECT_TRUE(op) << (op ? "" : op.error().text());
  r->SetOperator(std::move(*op), "@rx", pattern);
  auto deny = reg.GetAction("deny");
  // The action is initialised on the rule before it is moved into it; after the move this pointer
  // is empty. The check on deny comes first, so a failed lookup is not dereferenced.
  EXPECT_TRUE(deny && (*deny)->Init(*r, ""));
  r->AddAction("deny", std::move(*deny));
  return r;
}

TEST(Config, CompiledRulesAsSource) {
  std::vector<std::unique_ptr<Rule>> rules;
  rules.push_back(CompiledRule(70, "^attack$"));
  // Null entries are skipped: the engine below holds two rules, the directive's and the compiled
  // one.
  rules.push_back(nullptr);
  // Sources keep their order: the directive after the rules can refer to them.
  Config cfg = Config()
                   .WithRegistry(&testing::FakeRegistry())
                   .WithDirectives("SecRule ARGS \"@rx ^other$\" \"id:69,phase:1,deny,status:401\"")
                   .WithRules(std::move(rules))
                   .WithDirectives("SecRuleUpdateActionById 70 \"status:418\"");
  auto waf = NewWAF(cfg);
  ASSERT_TRUE(waf) << waf.error().text();
  ASSERT_EQ((*waf)->rules.Count(), 2u);
  auto tx = (*waf)->NewTransaction();
  tx->ProcessURI("/?q=attack", "GET", "HTTP/1.1");
  auto it = tx->ProcessRequestHeaders();
  ASSERT_TRUE(it);
  // Rule 69 comes first but looks for "other", so the compiled rule answers. Its status of 418 was
  // set by the directive after it, which would find no rule 70 if it came before.
  EXPECT_EQ(it->rule_id, 70);
  EXPECT_EQ(it->status, 418);

  // The rule went to that instance: a second build from the same configuration says so.
  auto again = NewWAF(cfg);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "invalid WAF config from rule: rule 70 already belongs to another engine instance");

  // A rule whose id is taken is refused with the group's reason.
  std::vector<std::unique_ptr<Rule>> clash;
  clash.push_back(CompiledRule(69, "x"));
  Config dup = Config()
                   .WithRegistry(&testing::FakeRegistry())
                   .WithDirectives("SecRule ARGS \"@rx y\" \"id:69,phase:1,pass\"")
                   .WithRules(std::move(clash));
  auto refused = NewWAF(dup);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "invalid WAF config from rule: there is a another rule with id 69");
  EXPECT_TRUE(NewWAF(Config().WithRegistry(&testing::FakeRegistry()).WithRules({})));
}

TEST(Config, UnwritableTmpDir) {
  setenv("TMPDIR", "/nonexistent-tessark-dir", 1);
  auto w = NewWAF(Config().WithRegistry(&testing::FakeRegistry()));
  // Reset before the first assertion, because a failing ASSERT leaves the test at once and the
  // variable would stay set for the tests after it.
  unsetenv("TMPDIR");
  ASSERT_FALSE(w.has_value());
  // Only the start and the end of the message are compared, since the name of the probe file goes
  // on after the fixed prefix.
  EXPECT_TRUE(w.error().text().starts_with(
      "filesystem access check: create file: open /nonexistent-tessark-dir/checkfsfile"));
  EXPECT_TRUE(w.error().text().ends_with(
      ": no such file or directory. Use 'no_fs_access' build tag, if not available"));
}

}  // namespace
}  // namespace tessark

namespace tessark {
namespace {

// Hands out a string as a request body. The flag decides whether it gives its length, so one class
// can stand for a sender with a known length and for one without.
class StringReader : public BodyReader {
 public:
  explicit StringReader(std::string s, bool tell) : s_(std::move(s)), tell_(tell) {}
  // Copies as much as fits and moves on, so the text may be read in pieces of any size. At the end
  // it returns 0, which the reading side takes as the end of the body.
  vigil::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  std::optional<int64_t> Remaining() const override {
    // No value means that the length is unknown, which is not the same as 0 bytes left.
    if (!tell_) return std::nullopt;
    return static_cast<int64_t>(s_.size() - pos_);
  }

 private:
  std::string s_;
  size_t pos_ = 0;
  bool tell_;
};

TEST(Transaction, ParseRequestReaderRunsBothRequestPhases) {
  auto waf = Build(
      "SecRequestBodyAccess On\n"
      "SecRule REQUEST_HEADERS:X-Test \"@rx yes\" \"id:1,phase:1,pass\"\n"
      "SecRule REQUEST_BODY \"@rx a=1\\r\\nb\" \"id:2,phase:2,deny\"");
  auto tx = waf->NewTransaction();
  StringReader raw(
      "POST /form?q=1 HTTP/1.1\r\nHost: x\r\nX-Test:  yes \r\nContent-Type: text/plain\r\n\r\n"
      "a=1\r\nb=2\r\n",
      false);
  // text/plain does not select a body processor, so one is named by hand before parsing; otherwise
  // REQUEST_BODY would have nothing for rule 2 to read.
  tx->SetRequestBodyProcessor("echo");
  auto r = tx->ParseRequestReader(raw);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().text();
  ASSERT_TRUE(r.interruption.has_value());
  // Rule 1 needs the header with the spaces around its value handled, and rule 2 needs the body
  // with its own line ends kept, since its pattern spans the first "\r\n".
  EXPECT_EQ(MatchedIDs(*tx), (std::vector<int>{1, 2}));
  EXPECT_EQ(One(*tx, RuleVariable::kRequestProtocol), "HTTP/1.1");

  auto bad = waf->NewTransaction();
  // The request line has two parts instead of three, and the next input has a header without a
  // colon. Both are reported through the status with different messages.
  StringReader line("GET /\r\n\r\n", false);
  EXPECT_EQ(bad->ParseRequestReader(line).status.error().text(), "invalid request line");
  auto bad_header = waf->NewTransaction();
  StringReader header("GET / HTTP/1.1\r\nNoColon\r\n\r\n", false);
  EXPECT_EQ(bad_header->ParseRequestReader(header).status.error().text(), "invalid request header");
}

TEST(Bodies, ReadFromReaderWithAndWithoutLength) {
  auto waf = Build("SecRequestBodyAccess On\nSecRequestBodyLimit 10");
  for (bool tell : {true, false}) {
    SCOPED_TRACE(tell);
    auto ok = waf->NewTransaction();
    ok->ProcessRequestHeaders();
    StringReader small("hello", tell);
    auto r = ok->ReadRequestBodyFrom(small);
    EXPECT_EQ(r.written, 5);
    EXPECT_FALSE(r.interruption.has_value());

    auto big = waf->NewTransaction();
    big->ProcessRequestHeaders();
    // 50 bytes against a limit of 10. With a length the reader can be refused before anything is
    // read, without one the excess shows only while reading; in both cases the result must be a
    // 413 with nothing written.
    StringReader large(std::string(50, 'x'), tell);
    auto rb = big->ReadRequestBodyFrom(large);
    ASSERT_TRUE(rb.interruption.has_value());
    EXPECT_EQ(rb.interruption->status, 413);
    EXPECT_EQ(rb.written, 0);
  }
}

TEST(Transaction, ConcurrentTransactionsShareOneInstance) {
  auto waf = Build(
      "SecRule ARGS:n \"@rx ^[13579]$\" \"id:1,phase:1,deny,t:trim,setvar:tx.hit=+1\"\n"
      "SecRule REQUEST_HEADERS:Host \"@rx .\" \"id:2,phase:1,pass,t:lowercase\"");
  std::atomic<int> denied = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto tx = waf->NewTransaction();
        tx->ProcessURI("/?n=" + std::to_string(i % 10), "GET", "HTTP/1.1");
        tx->AddRequestHeader("Host", "Example");
        // The counter is atomic because four threads raise it. Threads take the engine by
        // reference, so they must be joined before it goes out of scope.
        if (tx->ProcessRequestHeaders()) ++denied;
        tx->ProcessLogging();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Half of the digits 0 to 9 are odd, so each thread is denied 50 times in 100 requests, and four
  // threads make 200. A value that leaked between transactions would change the sum.
  EXPECT_EQ(denied.load(), 200);
}

// An allocation failure ends that transaction's evaluation only: later phases do nothing and
// report it, and the next transaction of the instance is judged as usual.
TEST(Transaction, AllocationFailureEndsOnlyThatTransaction) {
  auto waf = Build(
      "SecRequestBodyAccess On\n"
      "SecRule ARGS \"@rx x\" \"id:1,phase:1,pass,t:exhaust\"\n"
      "SecRule ARGS \"@rx attack\" \"id:2,phase:1,deny,status:403\"\n"
      "SecRule REQUEST_URI \"@rx .\" \"id:3,phase:2,deny,status:403\"");
  {
    auto tx = waf->NewTransaction();
    // The value makes the transformation of rule 1 run out of memory. It also contains "attack",
    // so rule 2 would deny if evaluation went on after the failure.
    tx->ProcessURI("/?a=boom+attack", "GET", "HTTP/1.1");
    EXPECT_FALSE(tx->ProcessRequestHeaders());
    ASSERT_TRUE(tx->Failure());
    EXPECT_EQ(tx->Failure()->text(), "out of memory");
    EXPECT_TRUE(tx->Failure()->Is(vigil::ErrorKind::kResourceLimit));
    // Rule 3 matches any URI and would deny in phase 2. The call gives no interruption but passes
    // on the stored failure, so the caller can tell this from a clean verdict.
    auto body = tx->ProcessRequestBody();
    EXPECT_FALSE(body.interruption);
    ASSERT_FALSE(body.status);
    EXPECT_EQ(body.status.error().text(), "out of memory");
    tx->ProcessLogging();
    EXPECT_FALSE(tx->IsInterrupted());
    // Logging and closing still work after the failure; closing succeeds, so the resources of the
    // transaction are released.
    EXPECT_TRUE(tx->Close());
  }
  auto tx = waf->NewTransaction();
  tx->ProcessURI("/?a=attack", "GET", "HTTP/1.1");
  auto it = tx->ProcessRequestHeaders();
  ASSERT_TRUE(it);
  EXPECT_EQ(it->rule_id, 2);
  EXPECT_FALSE(tx->Failure());
}

// Past the transaction memory limit evaluation stops with a kResourceLimit failure and no verdict,
// whatever rules would have matched; below it the same rules judge the request.
TEST(Transaction, MemoryLimitStopsEvaluation) {
  const std::string rules =
      "SecRule ARGS \"@rx never\" \"id:1,phase:1,pass,t:lowercase\"\n"
      "SecRule ARGS \"@rx never\" \"id:2,phase:1,pass,t:trim\"\n"
      "SecRule ARGS \"@rx ^a\" \"id:3,phase:1,deny,status:403\"";
  // The limit is 4 MiB. A value of 1 MiB is below it by itself; what goes over is the sum of the
  // copies kept in the URI variables, the arguments and the transformation results.
  auto waf = Build(rules, Config().WithTransactionMemoryLimit(4 << 20));
  auto run = [&](size_t value_size) {
    auto tx = waf->NewTransaction();
    tx->ProcessURI("/?v=" + std::string(value_size, 'a'), "GET", "HTTP/1.1");
    auto it = tx->ProcessRequestHeaders();
    auto failure = tx->Failure();
    return std::make_pair(it, failure);
  };
  auto [small_it, small_failure] = run(1000);
  EXPECT_FALSE(small_failure);
  ASSERT_TRUE(small_it);
  EXPECT_EQ(small_it->rule_id, 3);

  auto [big_it, big_failure] = run(1 << 20);
  // The value begins with "a", so rule 3 would have denied. With no interruption and a failure
  // set, it is up to the caller what happens to such a request.
  EXPECT_FALSE(big_it);
  ASSERT_TRUE(big_failure);
  EXPECT_TRUE(big_failure->Is(vigil::ErrorKind::kResourceLimit));
  EXPECT_NE(big_failure->text().find("transaction memory limit reached"), std::string::npos)
      << big_failure->text();
}

// The matches of the rule being evaluated count too: a rule whose many large matches pass the
// limit stops evaluation instead of denying with memory nobody counted.
TEST(Transaction, MemoryLimitCountsTheRulesOwnMatches) {
  // The text passes through fmt::format, so the braces of the macro are doubled and the single
  // pair takes the action: pass to measure, deny to test.
  const std::string rule =
      "SecRule ARGS \"@rx x\" \"id:1,phase:1,{},status:403,logdata:'%{{MATCHED_VAR}}'\"";
  std::string query;
  for (int i = 0; i < 200; ++i)
    query += fmt::format("{}a{}={}", i ? "&" : "", i, std::string(2000, 'x'));
  auto run = [&](const std::shared_ptr<WAF>& waf) {
    auto tx = waf->NewTransaction();
    tx->ProcessURI("/?" + query, "GET", "HTTP/1.1");
    auto it = tx->ProcessRequestHeaders();
    return std::make_tuple(it, tx->Failure(), tx->PeakMemoryInUse());
  };
  // Measures first: with a limit of 1 GiB nothing stops the rule, and the peak tells what this
  // request really needs.
  auto [pass_it, pass_failure, peak] = run(
      Build(fmt::format(fmt::runtime(rule), "pass"), Config().WithTransactionMemoryLimit(1 << 30)));
  ASSERT_FALSE(pass_failure);
  // 200 matches each hold a value and a logdata of 2000 bytes.
  auto [it, failure, _] = run(Build(fmt::format(fmt::runtime(rule), "deny"),
                                    Config().WithTransactionMemoryLimit(peak - (400 << 10))));
  EXPECT_FALSE(it);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->Is(vigil::ErrorKind::kResourceLimit));
}

// A request that made a transaction hold much leaves nothing of it behind once closed: not in
// the pooled transaction (its matches, its body) and not in the thread's evaluation scratch.
TEST(Transaction, LargeRequestLeavesNothingBehind) {
  // (The test kit's audit writer keeps every record.)
  auto waf = Build(
      "SecRequestBodyAccess On\nSecAuditEngine Off\n"
      "SecRule ARGS \"@rx x\" \"id:1,phase:1,pass,log,t:lowercase,logdata:'%{MATCHED_VAR}'\"\n"
      "SecRule REQUEST_BODY \"@rx never\" \"id:2,phase:2,pass\"");
  std::string query;
  for (int i = 0; i < 900; ++i)
    query += fmt::format("{}a{}={}", i ? "&" : "", i, std::string(2000, 'x'));
  auto run = [&](std::string_view q, std::string_view body) {
    auto tx = waf->NewTransaction();
    tx->ProcessURI("/?" + std::string(q), "POST", "HTTP/1.1");
    tx->ProcessRequestHeaders();
    tx->SetRequestBodyProcessor("echo");
    tx->WriteRequestBody(body);
    tx->ProcessRequestBody();
    tx->ProcessLogging();
    EXPECT_FALSE(tx->Failure());
    return tx->PeakMemoryInUse();
  };
  run("a=x", "small");  // what an ordinary request keeps for the next one
  // Taken after a small request, so that buffers kept on purpose for reuse are already part of the
  // baseline.
  const size_t before = testing::HeapInUse();
  // The query has about 1.8 million letters and the body 4 MiB, so the peak goes past what a
  // pooled transaction may keep. This makes sure the check below tests the release of memory and
  // not just a small request.
  EXPECT_GT(run(query, std::string(4 << 20, 'b')), kPooledMemoryLimit);
  const size_t after = testing::HeapInUse();
  // 1 MiB of slack covers allocator noise and small buffers, but is far less than either the body
  // or the query, so keeping one of them fails the test.
  EXPECT_LT(after, before + (1 << 20)) << "kept " << (after - before) << " bytes";
}

}  // namespace
}  // namespace tessark

namespace tessark {
namespace {

// The lookups do not treat case alike: actions and body processors are found in any case,
// operators only as registered, so "RX" is not found while "rx" is. An unknown action is reported
// in lower case, and a control character in a processor name is escaped in the message.
TEST(Registry, LookupContract) {
  auto& r = testing::FakeRegistry();
  EXPECT_TRUE(r.GetAction("DENY").has_value());
  EXPECT_EQ(r.GetAction("Nope").error().text(), "invalid action \"nope\"");
  EXPECT_EQ(r.GetOperator("RX", {}).error().text(), "operator RX not found");
  OperatorOptions opts;
  opts.arguments = "a";
  EXPECT_TRUE(r.GetOperator("rx", opts).has_value());
  EXPECT_TRUE(r.GetBodyProcessor("ECHO").has_value());
  EXPECT_EQ(r.GetBodyProcessor("Json\n").error().text(), "invalid bodyprocessor \"Json\\n\"");
  EXPECT_EQ(r.GetTransformation("Nope").error().text(), "invalid transformation name \"Nope\"");
  EXPECT_EQ(r.GetWriter("x").error().text(), "invalid logger \"x\"");
  EXPECT_EQ(r.GetFormatter("x").error().text(), "invalid formatter \"x\"");

  Rule rule;
  // Turning logging on turns auditing on with it. The reverse does not hold: with log off,
  // SetAudit enables auditing alone, which the next lines check.
  rule.SetLog(true);
  EXPECT_TRUE(rule.Audit());
  rule.SetLog(false);
  rule.SetAudit(true);
  EXPECT_FALSE(rule.Log());
  EXPECT_TRUE(rule.Audit());
  // A null transformation is refused when it is added, so the rule's chain never holds an empty
  // step to call later.
  EXPECT_EQ(rule.AddTransformation("", nullptr).error().text(),
            "invalid transformation \"\" not found");
}

}  // namespace
}  // namespace tessark
