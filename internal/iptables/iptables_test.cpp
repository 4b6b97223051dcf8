/*
 * Feeds hand-built kernel rule tables to the parser and compares the set names and targets it
 * reports. TableBuilder appends entries to one byte buffer, BuildTable lays out a full IPv4 or
 * IPv6 table with it, and ParseEntries gets those bytes together with a TableInfo and with Lookup,
 * which turns set indexes into names. A jump's verdict is the byte offset of a rule, so a forward
 * jump is added with a placeholder and patched once that offset is known.
 */
#include "internal/iptables/iptables.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vigil::iptables {
namespace {

// Builds table entries in the kernel's layout (IPv4 or IPv6 entry header).
class TableBuilder {
 public:
  // Both are byte offsets within an entry: matches begin at hdr_, and tat_ holds the 16-bit target
  // offset with the 16-bit next offset right behind it, at 88 and 90 for IPv4.
  explicit TableBuilder(bool ipv6) : hdr_(ipv6 ? 168 : 112), tat_(ipv6 ? 140 : 88) {}

  static std::vector<uint8_t> SetMatch(uint16_t index, uint8_t dim = 1, uint8_t flags = 2) {
    std::vector<uint8_t> m(40, 0);
    m[0] = 40;
    std::memcpy(&m[2], "set", 3);
    std::memcpy(&m[32], &index, 2);
    m[34] = dim;
    m[35] = flags;
    return m;
  }
  static std::vector<uint8_t> OtherMatch() {
    std::vector<uint8_t> m(48, 0);
    m[0] = 48;
    std::memcpy(&m[2], "comment", 7);
    return m;
  }
  static std::vector<uint8_t> Standard(int32_t verdict) {
    std::vector<uint8_t> t(40, 0);
    t[0] = 40;
    std::memcpy(&t[32], &verdict, 4);
    return t;
  }
  // The data area starts at byte 32 of a 64-byte record, so data may take at most 32 bytes.
  static std::vector<uint8_t> Named(std::string_view name, std::string_view data = "") {
    std::vector<uint8_t> t(64, 0);
    t[0] = 64;
    std::memcpy(&t[2], name.data(), name.size());
    std::memcpy(&t[32], data.data(), data.size());
    return t;
  }

  // Adds an entry and returns its offset.
  int Add(std::vector<std::vector<uint8_t>> matches, std::vector<uint8_t> target) {
    const int off = static_cast<int>(buf_.size());
    std::vector<uint8_t> e(hdr_, 0);
    for (auto& m : matches) e.insert(e.end(), m.begin(), m.end());
    // Both offsets count from the start of this entry, not of the table: an IPv4 entry with one
    // set match and a standard target gets 112 + 40 = 152 and 152 + 40 = 192.
    const uint16_t target_offset = static_cast<uint16_t>(e.size());
    e.insert(e.end(), target.begin(), target.end());
    const uint16_t next = static_cast<uint16_t>(e.size());
    std::memcpy(&e[tat_], &target_offset, 2);
    std::memcpy(&e[tat_ + 2], &next, 2);
    buf_.insert(buf_.end(), e.begin(), e.end());
    return off;
  }
  // Size of an entry that has these parts, to compute jump offsets ahead of time.
  size_t Size(size_t match_bytes, size_t target_bytes) const {
    return hdr_ + match_bytes + target_bytes;
  }
  std::vector<uint8_t>& bytes() { return buf_; }
  int Next() const { return static_cast<int>(buf_.size()); }

 private:
  size_t hdr_;
  size_t tat_;
  std::vector<uint8_t> buf_;
};

const std::map<uint16_t, std::string> kSets = {{0, "kvq.country-cn"}, {1, "kvq.country-de"},
                                               {2, "kvq.country-fr"}, {3, "plain"},
                                               {4, "kvq.country-it"}, {5, "kvq.country-es"}};

Result<std::string> Lookup(uint16_t i) {
  auto it = kSets.find(i);
  if (it == kSets.end()) return Fail("no set");
  return it->second;
}

struct Built {
  TableInfo info;
  std::vector<uint8_t> bytes;
};

Built BuildTable(bool ipv6) {
  TableBuilder b(ipv6);
  using T = TableBuilder;
  b.Add({T::SetMatch(0)}, T::Standard(-1));                      // INPUT head: DROP
  b.Add({T::OtherMatch(), T::SetMatch(1)}, T::Named("REJECT"));  // set match not first
  // A jump to the user chain "cc": its first rule follows the head entry; computed below.
  const int jump_at = b.Next();
  b.Add({T::SetMatch(2)}, T::Standard(0));
  b.Add({T::SetMatch(3)}, T::Standard(-1));  // not a country set
  const int self = b.Next();
  // The verdict is the offset of the entry right after this one, 840 + 192 = 1032 for IPv4, so the
  // jump merely falls through and its set must not be reported.
  b.Add({T::SetMatch(4)}, T::Standard(self + static_cast<int>(b.Size(40, 40))));  // no target
  b.Add({T::SetMatch(0), T::SetMatch(5)}, T::Standard(-2));  // later rule wins for cn
  b.Add({}, T::Standard(-2));                                // INPUT policy
  // An ERROR target carrying a name opens a user chain. Jumps go to the rule behind it, which is
  // why first is patched in and not head.
  const int head = b.Add({}, T::Named("ERROR", "cc"));
  const int first = b.Add({}, T::Standard(-1));
  b.Add({}, T::Named("LOG"));
  b.Add({}, T::Standard(-2));
  b.Add({}, T::Standard(-5));             // user chain return
  b.Add({}, T::Named("ERROR", "ERROR"));  // table end
  (void)head;
  int32_t target = first;
  // Skips the entry header, the 40-byte set match and 32 bytes of target header to reach the
  // verdict: 456 + 112 + 40 + 32 = 640 for IPv4.
  std::memcpy(&b.bytes()[jump_at + (ipv6 ? 168 : 112) + 40 + 32], &target, 4);
  Built out;
  out.info.valid_hooks = 1u << 1;
  out.info.hook_entry[1] = 0;
  out.info.size = static_cast<uint32_t>(b.bytes().size());
  out.bytes = b.bytes();
  return out;
}

TEST(IpTables, SetNamesAndTargets) {
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "ipv6" : "ipv4");
    auto t = BuildTable(ipv6);
    auto table = ParseEntries(t.info, t.bytes, ipv6, Lookup);
    ASSERT_EQ(table.chains.size(), 2u);
    EXPECT_EQ(table.chains[0].name, "INPUT");
    EXPECT_EQ(table.chains[1].name, "cc");
    const std::map<std::string, std::string> want = {{"kvq.country-cn", "ACCEPT"},
                                                     {"kvq.country-de", "REJECT"},
                                                     {"kvq.country-fr", "ACCEPT"},
                                                     {"kvq.country-es", "ACCEPT"}};
    // Chain cc holds DROP, LOG, ACCEPT and a return, and the set that jumps there is expected as
    // ACCEPT, so neither the first verdict nor the return decides.
    EXPECT_EQ(table.GetSetNames(true, true), want);
    auto all = table.GetSetNames(false, false);
    EXPECT_EQ(all["plain"], "DROP");
    EXPECT_EQ(all["kvq.country-fr"], "cc");  // unresolved jump names the chain
    EXPECT_FALSE(all.contains("kvq.country-it"));
  }
}

TEST(IpTables, JumpToChainWithoutVerdictIsUnknown) {
  TableBuilder b(false);
  using T = TableBuilder;
  const int jump_at = b.Add({T::SetMatch(0)}, T::Standard(0));
  b.Add({}, T::Standard(-2));
  b.Add({}, T::Named("ERROR", "logonly"));
  // Just LOG and a return follow, so the jump yields no verdict, yet its set must still be listed.
  const int first = b.Add({}, T::Named("LOG"));
  b.Add({}, T::Standard(-5));
  b.Add({}, T::Named("ERROR", "ERROR"));
  int32_t v = first;
  std::memcpy(&b.bytes()[jump_at + 112 + 40 + 32], &v, 4);
  TableInfo info;
  info.valid_hooks = 2;
  info.size = static_cast<uint32_t>(b.bytes().size());
  auto table = ParseEntries(info, b.bytes(), false, Lookup);
  EXPECT_EQ(table.GetSetNames(true, true),
            (std::map<std::string, std::string>{{"kvq.country-cn", "UNKNOWN"}}));
}

// Damaged kernel data ends the walk without reading out of bounds (run under ASan).
TEST(IpTables, MalformedEntriesStopTheWalk) {
  const auto good = BuildTable(false);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  // The byte edits hit the first entry: target offset at 88, next offset at 90, size of its first
  // match at 112. Truncation cuts 2400 bytes to 1203, inside the entry that starts at 1032. A zero
  // next offset or match size would keep a naive walk on the same spot forever.
  const Case cases[] = {
      {"truncated", [](auto& b) { b.resize(b.size() / 2 + 3); }},
      {"zero next offset", [](auto& b) { b[90] = 0, b[91] = 0; }},
      {"next offset past end", [](auto& b) { b[90] = 0xff, b[91] = 0xff; }},
      {"target offset past entry", [](auto& b) { b[88] = 0xf0, b[89] = 0x0f; }},
      {"oversized match", [](auto& b) { b[112] = 0xff, b[113] = 0x7f; }},
      {"zero-size match", [](auto& b) { b[112] = 0, b[113] = 0; }},
      {"short header", [](auto& b) { b.resize(50); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = good.bytes;
    c.damage(bytes);
    // The copy makes ASan see the exact end of the data.
    std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    // The info still states the undamaged size, so the parser has to check against the bytes it
    // was really given.
    auto table = ParseEntries(good.info, exact, false, Lookup);
    (void)table.GetSetNames(true, true);
  }
  EXPECT_TRUE(ParseEntries(good.info, {}, false, Lookup).chains.empty());
}

TEST(IpTables, TableNameTooLong) {
  // The kernel's name field has 32 bytes including the terminator, so 32 characters is the
  // shortest name that does not fit.
  EXPECT_EQ(GetIpTables(std::string(32, 'x'), false).error().text(), "table name too long");
}

}  // namespace
}  // namespace vigil::iptables
