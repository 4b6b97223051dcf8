#include "internal/logging/sampler.h"

#include <gtest/gtest.h>

#include <vector>

namespace vigil::logging {
namespace {

TEST(Sampler, ReportsFirstTwoThenEveryHundredthPerWindow) {
  auto sampler = std::make_unique<Sampler>();
  const int64_t t0 = 1'000'000'000'000;
  std::vector<int> admitted;
  for (int i = 1; i <= 250; ++i) {
    if (sampler->ShouldLog(false, "failed to do %s", t0 + i)) admitted.push_back(i);
  }
  EXPECT_EQ(admitted, (std::vector<int>{1, 2, 102, 202}));
  // Another format has its own counter; FATAL is always admitted.
  EXPECT_TRUE(sampler->ShouldLog(false, "another format %v", t0));
  EXPECT_TRUE(sampler->ShouldLog(true, "failed to do %s", t0 + 300));
  // A new window starts with the first message after the old one ended.
  const int64_t later = t0 + Sampler::kTick.count() + 10;
  EXPECT_TRUE(sampler->ShouldLog(false, "failed to do %s", later));
  EXPECT_TRUE(sampler->ShouldLog(false, "failed to do %s", later + 1));
  EXPECT_FALSE(sampler->ShouldLog(false, "failed to do %s", later + 2));
}

TEST(Sampler, Fnv1aKnownValues) {
  EXPECT_EQ(Sampler::Fnv1a(""), 0x811C9DC5u);
  EXPECT_EQ(Sampler::Fnv1a("a"), 0xE40C292Cu);
}

}  // namespace
}  // namespace vigil::logging
