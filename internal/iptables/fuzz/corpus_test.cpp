// Runs the fuzz entry over the recorded tables, their truncations and byte flips, and checks the
// set names read from them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/iptables/iptables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace vigil::iptables {
namespace {

const std::filesystem::path kCorpus = "internal/iptables/fuzz/corpus";

std::vector<uint8_t> Load(const std::string& name) {
  std::ifstream in(kCorpus / name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Set indexes as the recording namespace numbered them.
Result<std::string> RecordedSets(uint16_t i) {
  static const std::map<uint16_t, std::string> sets = {
      {64, "kvq.country-cn"},  {65, "kvq.country-cn6"}, {66, "kvq.country-de"},
      {67, "kvq.country-de6"}, {68, "kvq.country-fr"},  {69, "kvq.country-fr6"}};
  auto it = sets.find(i);
  if (it == sets.end()) return Fail("no set");
  return it->second;
}

std::map<std::string, std::string> Read(const std::string& name, bool ipv6) {
  const auto d = Load(name);
  if (d.size() < 84) return {};
  const std::span<const uint8_t> all(d);
  return ParseEntries(ParseInfo(all.first(84)), all.subspan(84), ipv6, RecordedSets)
      .GetSetNames(true, true);
}

TEST(IpTablesCorpus, RecordedTables) {
  if (!std::filesystem::exists(kCorpus)) GTEST_SKIP() << "run from the repository root";
  // DROP, REJECT, a jump to a chain ending in ACCEPT; a later rule without a target changes
  // nothing.
  EXPECT_EQ(
      Read("iptables-v4-filter", false),
      (std::map<std::string, std::string>{
          {"kvq.country-cn", "DROP"}, {"kvq.country-de", "REJECT"}, {"kvq.country-fr", "ACCEPT"}}));
  EXPECT_EQ(Read("iptables-v6-filter", true),
            (std::map<std::string, std::string>{{"kvq.country-cn6", "DROP"},
                                                {"kvq.country-de6", "REJECT"}}));
}

TEST(IpTablesCorpus, DamagedTablesAreBounded) {
  if (!std::filesystem::exists(kCorpus)) GTEST_SKIP() << "run from the repository root";
  for (const auto& e : std::filesystem::directory_iterator(kCorpus)) {
    const auto d = Load(e.path().filename());
    for (size_t n = 0; n <= d.size(); n += 3) {
      std::vector<uint8_t> part(d.begin(), d.begin() + n);
      LLVMFuzzerTestOneInput(part.data(), part.size());
    }
    for (size_t i = 84; i < d.size(); ++i) {
      auto flipped = d;
      flipped[i] ^= 0xff;
      LLVMFuzzerTestOneInput(flipped.data(), flipped.size());
    }
  }
}

}  // namespace
}  // namespace vigil::iptables
