// Runs the fuzz entry over the recorded kernel replies, their truncations and byte flips, and
// checks what the recorded listings hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/netlink/ipset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace vigil::netlink {
namespace {

// Relative to the working directory, which is why both tests skip when the directory isn't found.
const std::filesystem::path kCorpus = "internal/netlink/fuzz/corpus";

// A file that can't be opened gives an empty vector, not an error.
std::vector<uint8_t> Load(const std::string& name) {
  std::ifstream in(kCorpus / name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Joins the two recorded datagrams of a listing before parsing, because SplitMessages appends and
// the second part relies on the address family seen in the first. A failed parse yields an empty
// list, so the caller's comparison fails as well.
std::vector<std::string> Members(const std::string& name) {
  std::vector<Message> msgs;
  for (const char* part : {"-0", "-1"}) {
    auto d = Load(name + part);
    EXPECT_TRUE(SplitMessages(d, msgs));
  }
  auto r = ParseListResult(msgs);
  EXPECT_TRUE(r);
  return r ? *r : std::vector<std::string>{};
}

TEST(IpsetCorpus, RecordedListings) {
  if (!std::filesystem::exists(kCorpus)) GTEST_SKIP() << "run from the repository root";
  auto listset = Members("ipset-list-listset");
  // Fatal on mismatch, since the next line indexes the first element.
  ASSERT_EQ(listset.size(), 60u);
  EXPECT_EQ(listset[0], "kvq.ipv4.m-with-long-name-0");
  EXPECT_EQ(Members("ipset-list-hashnet"),
            (std::vector<std::string>{"10.0.0.0/8", "192.0.2.0/24"}));
  EXPECT_EQ(Members("ipset-list-haship6"), std::vector<std::string>{"2001:db8::1"});
}

TEST(IpsetCorpus, DamagedRepliesAreBounded) {
  if (!std::filesystem::exists(kCorpus)) GTEST_SKIP() << "run from the repository root";
  for (const auto& e : std::filesystem::directory_iterator(kCorpus)) {
    const auto d = Load(e.path().filename());
    // Covers every prefix, from empty input up to the whole file.
    for (size_t n = 0; n <= d.size(); ++n) {
      std::vector<uint8_t> part(d.begin(), d.begin() + n);  // exact size for ASan
      LLVMFuzzerTestOneInput(part.data(), part.size());
    }
    // Inverts one byte at a time on a fresh copy. There are no expectations on the outcome: a
    // crash or a sanitizer report is what fails this test.
    for (size_t i = 0; i < d.size(); ++i) {
      auto flipped = d;
      flipped[i] ^= 0xff;
      LLVMFuzzerTestOneInput(flipped.data(), flipped.size());
    }
  }
}

}  // namespace
}  // namespace vigil::netlink
