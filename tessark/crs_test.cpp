// Loads the public rule set with the rule library registered, and runs a few requests through it.

#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/regex/regex.h"
#include "tessark/registry.h"
#include "tessark/transaction.h"
#include "tessark/waf.h"

namespace tessark {
namespace {

std::string SharedDir() {
  const char* root = getenv("VIGIL_SOURCE_DIR");
  return std::string(root ? root : ".") + "/../shared";
}

Config RuleSetConfig() {
  std::string crs = SharedDir() + "/crs";
  RegisterStandardLibrary();
  return Config()
      .WithDirectives("SecRuleEngine On\nSecRequestBodyAccess On\nSecResponseBodyAccess On")
      .WithDirectivesFromFile(crs + "/crs-setup.conf.example")
      .WithDirectivesFromFile(crs + "/rules/*.conf");
}

TEST(SharedRuleSet, LoadsUnmodifiedAndBlocksAnAttack) {
  if (access((SharedDir() + "/crs/rules").c_str(), R_OK) != 0) {
    GTEST_SKIP() << "../shared/crs is not available";
  }
  auto waf = NewWAF(RuleSetConfig());
  ASSERT_TRUE(waf.has_value()) << waf.error().text();
  EXPECT_GT((*waf)->rules.Count(), 300u);

  auto clean = (*waf)->NewTransaction();
  clean->ProcessConnection("10.0.0.1", 40000, "10.0.0.2", 80);
  clean->ProcessURI("/index.html?q=hello", "GET", "HTTP/1.1");
  clean->AddRequestHeader("Host", "example.com");
  clean->AddRequestHeader("User-Agent", "Mozilla/5.0");
  clean->AddRequestHeader("Accept", "text/html");
  EXPECT_FALSE(clean->ProcessRequestHeaders().has_value());
  EXPECT_FALSE(clean->ProcessRequestBody().interruption.has_value());

  auto attack = (*waf)->NewTransaction();
  attack->ProcessConnection("10.0.0.1", 40001, "10.0.0.2", 80);
  attack->ProcessURI("/index.php?id=1%27%20UNION%20SELECT%20password%20FROM%20users--", "GET",
                     "HTTP/1.1");
  attack->AddRequestHeader("Host", "example.com");
  attack->AddRequestHeader("User-Agent", "Mozilla/5.0");
  attack->AddRequestHeader("Accept", "text/html");
  attack->ProcessRequestHeaders();
  auto r = attack->ProcessRequestBody();
  ASSERT_TRUE(r.interruption.has_value());
  EXPECT_EQ(r.interruption->status, 403);
}

}  // namespace
}  // namespace tessark
