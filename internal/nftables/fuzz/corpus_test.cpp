// Runs the fuzz entry over the recorded chain and rule replies, their truncations and byte
// flips, and checks what the recorded rules hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/nftables/nftables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace vigil::nftables {
namespace {

const std::filesystem::path kCorpus = "internal/nftables/fuzz/corpus";

std::vector<uint8_t> Load(const std::string& name) {
  std::ifstream in(kCorpus / name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

Result<std::string> RecordedSets(uint16_t i) {
  static const std::map<uint16_t, std::string> sets = {
      {64, "kvq.country-cn"}, {66, "kvq.country-de"}, {68, "kvq.country-fr"}};
  auto it = sets.find(i);
  if (it == sets.end()) return Fail("no set");
  return it->second;
}

TEST(NfTablesCorpus, RecordedRules) {
  if (!std::filesystem::exists(kCorpus)) GTEST_SKIP() << "run from the repository root";
  struct Want {
    const char* file;
    const char* set;
    const char* action;
    const char* target;
  };
  const Want want[] = {
      {"nft-rule-v4-input-0", "kvq.country-cn", "DROP", ""},
      {"nft-rule-v4-input-1", "kvq.country-de", "REJECT", ""},
      {"nft-rule-v4-input-2", "kvq.country-fr", "JUMP", "cc"},
      {"nft-rule-v4-input-3", "kvq.country-cn", "", ""},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.file);
    auto r = ParseRule(Load(w.file), RecordedSets);
    EXPECT_EQ(r.Sets, std::vector<std::string>{w.set});
    EXPECT_EQ(r.Action, w.action);
    EXPECT_EQ(r.TargetName, w.target);
  }
  auto last = ParseRule(Load("nft-rule-v4-cc-1"), RecordedSets);
  EXPECT_EQ(last.Action, "ACCEPT");
  auto chain = ParseChain(Load("nft-chain-v4-1"));
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->TableName, "filter");
}

TEST(NfTablesCorpus, DamagedRepliesAreBounded) {
  if (!std::filesystem::exists(kCorpus)) GTEST_SKIP() << "run from the repository root";
  for (const auto& e : std::filesystem::directory_iterator(kCorpus)) {
    const auto d = Load(e.path().filename());
    for (size_t n = 0; n <= d.size(); ++n) {
      std::vector<uint8_t> part(d.begin(), d.begin() + n);
      LLVMFuzzerTestOneInput(part.data(), part.size());
    }
    for (size_t i = 0; i < d.size(); ++i) {
      auto flipped = d;
      flipped[i] ^= 0xff;
      LLVMFuzzerTestOneInput(flipped.data(), flipped.size());
    }
  }
}

}  // namespace
}  // namespace vigil::nftables
