// The actions inside the real engine: rules parsed from text, evaluated in transactions.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tessark/registry.h"
#include "tessark/transaction.h"
#include "tessark/waf.h"

namespace tessark::actions {
namespace {

std::shared_ptr<WAF> Build(std::string rules) {
  RegisterStandardLibrary();
  auto waf = NewWAF(Config().WithDirectives("SecRuleEngine On\n" + std::move(rules)));
  EXPECT_TRUE(waf) << (waf ? "" : waf.error().text());
  return waf ? *waf : nullptr;
}

// Runs the request headers and body phases for a GET with the query text.
std::optional<Interruption> Evaluate(WAF& waf, std::string_view query) {
  auto tx = waf.NewTransaction();
  tx->ProcessConnection("127.0.0.1", 1234, "127.0.0.1", 80);
  tx->ProcessURI(fmt::format("/p?{}", query), "GET", "HTTP/1.1");
  tx->AddRequestHeader("Host", "localhost");
  auto it = tx->ProcessRequestHeaders();
  if (!it) it = tx->ProcessRequestBody().interruption;
  tx->ProcessLogging();
  return it;
}

TEST(ActionsInEngine, DisruptiveStatusesAndChains) {
  auto waf = Build(R"(
SecRule ARGS:a "@rx ^x$" "id:10,phase:1,deny,status:406"
SecRule ARGS:a "@rx ^y$" "id:11,phase:1,drop"
SecRule ARGS:a "@rx ^z$" "id:12,phase:1,redirect:'http://example.com/?from=%{ARGS.a}',status:308"
SecRule ARGS:a "@rx ^c$" "id:20,phase:1,chain,deny"
  SecRule ARGS:b "@rx ^d$" ""
SecRule ARGS:a "@rx ^b$" "id:30,phase:2,block"
)");
  ASSERT_TRUE(waf);
  EXPECT_EQ(Evaluate(*waf, "a=x"), (Interruption{10, "deny", 406, ""}));
  EXPECT_EQ(Evaluate(*waf, "a=y"), (Interruption{11, "drop", 0, ""}));
  EXPECT_EQ(Evaluate(*waf, "a=z"),
            (Interruption{12, "redirect", 302, "http://example.com/?from=z"}));
  EXPECT_EQ(Evaluate(*waf, "a=c&b=d"), (Interruption{20, "deny", 403, ""}));
  EXPECT_EQ(Evaluate(*waf, "a=c&b=e"), std::nullopt);
  // Without a default action list for phase 2, block becomes the built-in pass.
  EXPECT_EQ(Evaluate(*waf, "a=b"), std::nullopt);
}

TEST(ActionsInEngine, CtlAndFlow) {
  auto waf = Build(R"(
SecRule ARGS:mode "@streq quiet" "id:1,phase:1,pass,nolog,ctl:ruleRemoveTargetById=40;ARGS:Password"
SecRule ARGS:mode "@streq off" "id:2,phase:1,pass,nolog,ctl:ruleRemoveById=40-41"
SecRule ARGS:mode "@streq skip" "id:3,phase:1,pass,nolog,skipAfter:END"
SecAction "id:4,phase:1,pass,nolog,setvar:tx.score=+5"
SecRule TX:score "@eq 5" "id:5,phase:1,pass,nolog,setvar:tx.score=+5"
SecMarker END
SecRule ARGS "@streq secret" "id:40,phase:2,deny"
SecRule TX:score "@eq 10" "id:41,phase:2,deny,status:410"
)");
  ASSERT_TRUE(waf);
  EXPECT_EQ(Evaluate(*waf, "password=secret"), (Interruption{40, "deny", 403, ""}));
  // The target is removed for that transaction only: other keys still match.
  EXPECT_EQ(Evaluate(*waf, "mode=quiet&password=secret"), (Interruption{41, "deny", 410, ""}));
  EXPECT_EQ(Evaluate(*waf, "mode=quiet&other=secret"), (Interruption{40, "deny", 403, ""}));
  EXPECT_EQ(Evaluate(*waf, "password=secret"), (Interruption{40, "deny", 403, ""}));
  // Both phase-2 rules removed by the range.
  EXPECT_EQ(Evaluate(*waf, "mode=off&password=secret"), std::nullopt);
  // skipAfter passes over the two setvar rules, so the score never reaches 10.
  EXPECT_EQ(Evaluate(*waf, "mode=skip"), std::nullopt);
}

// Removal by tag goes through the instance's tag index: every rule with the tag, no other.
TEST(ActionsInEngine, CtlByTag) {
  auto waf = Build(R"(
SecRule ARGS:mode "@streq tags" "id:1,phase:1,pass,nolog,ctl:ruleRemoveByTag=sqli"
SecRule ARGS:mode "@streq targets" "id:2,phase:1,pass,nolog,ctl:ruleRemoveTargetByTag=sqli;ARGS:q"
SecRule ARGS "@streq bad" "id:10,phase:2,deny,status:401,tag:'sqli',tag:'x',tag:'sqli'"
SecRule ARGS "@streq bad" "id:11,phase:2,deny,status:402,tag:'sqlinjection'"
)");
  ASSERT_TRUE(waf);
  EXPECT_EQ(Evaluate(*waf, "q=bad"), (Interruption{10, "deny", 401, ""}));
  EXPECT_EQ(Evaluate(*waf, "mode=tags&q=bad"), (Interruption{11, "deny", 402, ""}));
  EXPECT_EQ(Evaluate(*waf, "mode=targets&q=bad"), (Interruption{11, "deny", 402, ""}));
  EXPECT_EQ(Evaluate(*waf, "mode=targets&r=bad"), (Interruption{10, "deny", 401, ""}));
}

// setenv changes the environment of the programs the engine starts for every later transaction,
// as it would change the process environment, without touching the real one.
TEST(ActionsInEngine, SetEnvReachesTheInspectionProgram) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("actions_setenv_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string script = (dir / "inspect.sh").string();
  std::ofstream(script)
      << "#!/bin/sh\n[ \"$VIGIL_SETENV_MARK\" = from-rule ] && echo 0 || echo 1\n";
  ASSERT_EQ(chmod(script.c_str(), 0700), 0);
  auto waf = Build(fmt::format(R"(
SecRule ARGS:set "@streq 1" "id:1,phase:1,pass,nolog,setenv:VIGIL_SETENV_MARK=from-%{{ARGS.who}}"
SecRule ARGS:check "@inspectFile {}" "id:2,phase:1,deny,status:403"
)",
                               script));
  ASSERT_TRUE(waf);
  EXPECT_EQ(Evaluate(*waf, "check=x"), std::nullopt);
  EXPECT_EQ(Evaluate(*waf, "set=1&who=rule"), std::nullopt);
  EXPECT_EQ(::getenv("VIGIL_SETENV_MARK"), nullptr);
  EXPECT_EQ(Evaluate(*waf, "check=x"), (Interruption{2, "deny", 403, ""}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessark::actions
