// Form bodies inside the real engine: rules parsed from text judge what the urlencoded processor
// made of a body, within the transaction's memory limit.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tessark/registry.h"
#include "tessark/testing/inspect.h"
#include "tessark/transaction.h"
#include "tessark/waf.h"

namespace tessark::bodyprocessors {
namespace {

// The recipe's refusal of a body the processor could not read, and an injection rule.
constexpr std::string_view kRules = R"(
SecRuleEngine On
SecRequestBodyAccess On
SecRequestBodyLimit 33554432
SecRule REQBODY_ERROR "!@eq 0" "id:200002,phase:2,t:none,deny,status:400,msg:'%{REQBODY_ERROR_MSG}'"
SecRule ARGS "@detectSQLi" "id:942100,phase:2,t:none,deny,status:403"
)";

std::shared_ptr<WAF> Build(Config base = Config()) {
  RegisterStandardLibrary();
  auto waf = NewWAF(base.WithDirectives(std::string(kRules)));
  EXPECT_TRUE(waf) << (waf ? "" : waf.error().text());
  return waf ? *waf : nullptr;
}

TransactionPtr Post(WAF& waf, std::string_view uri, std::string_view body) {
  auto tx = waf.NewTransaction();
  tx->ProcessConnection("192.0.2.1", 40000, "192.0.2.2", 80);
  tx->ProcessURI(uri, body.empty() ? "GET" : "POST", "HTTP/1.1");
  tx->AddRequestHeader("Host", "localhost");
  if (!body.empty()) {
    tx->AddRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    tx->AddRequestHeader("Content-Length", std::to_string(body.size()));
  }
  if (tx->ProcessRequestHeaders()) return tx;
  if (!body.empty()) tx->WriteRequestBody(body);
  tx->ProcessRequestBody();
  return tx;
}

using testing::Values;

// Every spelling of a name keeps its values, in the order of the body: a back end that reads
// "ID" gets the injection, so the rules judge it, whether the form comes in the body or in the
// query.
TEST(URLEncodedInEngine, EverySpellingOfANameIsJudged) {
  auto waf = Build();
  ASSERT_TRUE(waf);
  struct Case {
    std::string_view uri, body;
    int rule;  // 0: passes
  };
  const Case cases[] = {
      {"/form.php", "ID=1'+OR+'1'='1&id=1", 942100},
      {"/form.php", "id=1&Id=1%27+UNION+SELECT+password+FROM+users--+-", 942100},
      {"/form.php?ID=1'+OR+'1'='1&id=1", "", 942100},
      {"/form.php", "ID=1&id=2", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.uri, c.body));
    auto tx = Post(*waf, c.uri, c.body);
    EXPECT_FALSE(tx->Failure());
    if (c.rule == 0) {
      EXPECT_FALSE(tx->IsInterrupted());
    } else {
      ASSERT_TRUE(tx->IsInterrupted());
      EXPECT_EQ(tx->GetInterruption()->rule_id, c.rule);
    }
  }

  auto tx = Post(*waf, "/form.php", "a=1&b=2&A=3&&a=4+5");
  EXPECT_EQ(Values(*tx, RuleVariable::kArgsPost, "a"), (std::vector<std::string>{"1", "3", "4 5"}));
  EXPECT_EQ(Values(*tx, RuleVariable::kArgsPost), (std::vector<std::string>{"1", "3", "4 5", "2"}));
  EXPECT_EQ(Values(*tx, RuleVariable::kRequestBody),
            (std::vector<std::string>{"a=1&b=2&A=3&&a=4+5"}));
  EXPECT_EQ(Values(*tx, RuleVariable::kRequestBodyLength), (std::vector<std::string>{"18"}));
}

// A million empty pairs hold far more than their bytes: the processor stops at its budget with
// a body error (which the recipe refuses), and the memory held stays within the transaction's
// limit, whether the pairs share a name or not.
TEST(URLEncodedInEngine, ManyEmptyPairsStopAtTheBudget) {
  constexpr int64_t kLimit = 48 << 20;
  auto waf = Build(Config().WithTransactionMemoryLimit(kLimit));
  ASSERT_TRUE(waf);
  constexpr int kPairs = 1000000;
  std::string distinct, same;
  for (int i = 0; i < kPairs; ++i) {
    distinct += fmt::format("{}k{}=", i ? "&" : "", i);
    same += i ? "&a" : "a";
  }
  for (const std::string* body : {&distinct, &same}) {
    SCOPED_TRACE(body->substr(0, 20));
    const size_t before = testing::HeapInUse();
    auto tx = Post(*waf, "/form.php", *body);
    const size_t held = testing::HeapInUse() - before;
    EXPECT_FALSE(tx->Failure());
    ASSERT_TRUE(tx->IsInterrupted());
    EXPECT_EQ(*tx->GetInterruption(), (Interruption{200002, "deny", 400, ""}));
    const auto msg = Values(*tx, RuleVariable::kReqbodyErrorMsg);
    ASSERT_EQ(msg.size(), 1u);
    EXPECT_NE(msg[0].find("body too large to inspect"), std::string::npos) << msg[0];
    EXPECT_LT(held, static_cast<size_t>(kLimit) + 2 * body->size()) << held;
  }
}

}  // namespace
}  // namespace tessark::bodyprocessors
