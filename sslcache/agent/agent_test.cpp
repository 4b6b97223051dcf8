/*
 * Runs the reader over one YAML text per row, placed at the configured path under a temporary
 * root, and checks the value together with whether an error came back. The rows separate absent
 * settings, which give true quietly, from broken ones, which give true with an error.
 */
#include "sslcache/agent/agent.h"

#include <gtest/gtest.h>

#include "sslcache/kelvara-edgeveil-ssl-cache/testing/fixtures.h"

namespace sslcache::agent {
namespace {

TEST(AgentConfig, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool enable;
    bool error;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, true, false},
      {"empty file", "", true, false},
      {"comments only", "# nothing\n", true, false},
      {"other sections", "LOG:\n  level: debug\n", true, false},
      {"empty section", "ERROR_REPORTING:\n", true, false},
      {"off", "A: 1\nERROR_REPORTING:\n  enable: false\n  other: x\n", false, false},
      {"on", "ERROR_REPORTING:\n  enable: true\n", true, false},
      {"syntax error", "ERROR_REPORTING: [broken\n", true, true},
      {"not a bool", "ERROR_REPORTING:\n  enable: maybe\n", true, true},
      {"section not a map", "ERROR_REPORTING: 5\n", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempRoot root;
    // Nothing is written for nullopt, which is what sets the missing file row apart from the empty
    // one.
    if (c.content) root.Write(kConfigPath, *c.content);
    auto fs = fsys::NewOsFileSystem(root.path());
    ReadResult r = ReadConfig(*fs, kConfigPath);
    EXPECT_EQ(r.enable, c.enable);
    EXPECT_EQ(r.error.has_value(), c.error) << (r.error ? r.error->text() : "");
  }
}

}  // namespace
}  // namespace sslcache::agent
