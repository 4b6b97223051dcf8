/*
 * Hand-builds netlink attribute buffers and checks what ParseRule, ParseChain, ResolveJumps and
 * VerdictName make of them. The small builders nest: Attr frames bytes, Expr wraps a named
 * expression, SetMatch and Verdict make specific expressions, and RulePayload puts them behind the
 * header. Parsing runs on complete, truncated and corrupted payloads, with Lookup standing in for
 * the kernel's ipset names. Parsed rules are then assembled into a Table to check how jumps affect
 * the reported verdicts.
 */
#include "internal/nftables/nftables.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

namespace vigil::nftables {
namespace {

using Bytes = std::vector<uint8_t>;

// The length field counts the 4-byte header and the payload but not the padding, as netlink
// requires. Str("cc") is 3 bytes, so the length is 7 while the attribute occupies 8.
Bytes Attr(uint16_t type, const Bytes& payload) {
  Bytes v(4);
  const uint16_t len = static_cast<uint16_t>(4 + payload.size());
  std::memcpy(&v[0], &len, 2);
  std::memcpy(&v[2], &type, 2);
  v.insert(v.end(), payload.begin(), payload.end());
  while (v.size() % 4) v.push_back(0);
  return v;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}
Bytes Str(std::string_view s) {
  Bytes v(s.begin(), s.end());
  v.push_back(0);
  return v;
}
// nftables carries integer attributes in network byte order, unlike the host-order length and type
// in Attr. A code of -3 becomes the bytes ff ff ff fd.
Bytes Be32(int32_t x) {
  uint32_t n = htonl(static_cast<uint32_t>(x));
  Bytes v(4);
  std::memcpy(v.data(), &n, 4);
  return v;
}
Bytes Expr(std::string_view name, const Bytes& data) {
  // The 0x8000 bit is netlink's flag for nested attributes, so the type proper is 1 here and 2 for
  // the data.
  return Attr(0x8001, Cat({Attr(1, Str(name)), Attr(0x8002, data)}));
}
Bytes SetMatch(uint16_t index) {
  Bytes info(8, 0);
  // The set index is in host order, unlike the Be32 fields around it.
  std::memcpy(info.data(), &index, 2);
  return Expr("match", Cat({Attr(1, Str("set")), Attr(2, Be32(1)), Attr(3, info)}));
}
Bytes Verdict(int32_t code, std::string_view chain = "") {
  Bytes v = Attr(1, Be32(code));
  if (!chain.empty()) v = Cat({v, Attr(2, Str(chain))});
  // The code sits two levels below the expression's data, with the chain name beside it. The code
  // comes first, an order that the "code not first" case breaks.
  return Expr("immediate", Cat({Attr(1, Be32(0)), Attr(0x8002, Attr(0x8002, v))}));
}
Bytes RulePayload(std::initializer_list<Bytes> exprs) {
  return Cat(
      {Bytes{2, 0, 0, 0}, Attr(1, Str("filter")), Attr(2, Str("INPUT")), Attr(0x8004, Cat(exprs))});
}

Result<std::string> Lookup(uint16_t i) {
  static const char* names[] = {"a.country-cn", "b.country-de", "c.country-fr", "plain"};
  // Index 9 in the table below lands here; the rule then keeps neither a set nor the DROP that
  // follows.
  if (i >= 4) return Fail("no set");
  return std::string(names[i]);
}

TEST(NfTables, RulesAndVerdicts) {
  struct Case {
    const char* name;
    Bytes payload;
    std::vector<std::string> sets;
    std::string action;
    std::string target;
  };
  const Bytes counter = Expr("counter", Cat({Attr(1, Bytes(8, 0))}));
  // A native lookup names its set directly, yet only the compatibility match is reported: its case
  // expects no sets but still DROP.
  const Bytes lookup_native = Expr("lookup", Cat({Attr(1, Str("myset")), Attr(2, Be32(1))}));
  const Bytes reject_target = Expr("target", Cat({Attr(1, Str("REJECT")), Attr(2, Be32(0))}));
  const Case cases[] = {
      {"drop", RulePayload({SetMatch(0), counter, Verdict(0)}), {"a.country-cn"}, "DROP", ""},
      {"iptables-nft REJECT",
       RulePayload({SetMatch(1), reject_target}),
       {"b.country-de"},
       "REJECT",
       ""},
      {"native reject",
       RulePayload({SetMatch(1), Expr("reject", Attr(1, Be32(0)))}),
       {"b.country-de"},
       "REJECT",
       ""},
      {"jump", RulePayload({SetMatch(2), Verdict(-3, "cc")}), {"c.country-fr"}, "JUMP", "cc"},
      {"goto", RulePayload({SetMatch(2), Verdict(-4, "cc")}), {"c.country-fr"}, "GOTO", "cc"},
      {"two matches: later wins",
       RulePayload({SetMatch(0), SetMatch(3), Verdict(0)}),
       {"plain"},
       "DROP",
       ""},
      {"native lookup", RulePayload({lookup_native, Verdict(0)}), {}, "DROP", ""},
      {"unknown code", RulePayload({SetMatch(0), Verdict(42)}), {"a.country-cn"}, "", ""},
      {"failed set lookup ends the rule", RulePayload({SetMatch(9), Verdict(0)}), {}, "", ""},
      {"short verdict",
       RulePayload(
           {SetMatch(0),
            Expr("immediate", Cat({Attr(1, Be32(0)), Attr(0x8002, Attr(0x8002, Bytes{1, 2}))}))}),
       {"a.country-cn"},
       "",
       ""},
      {"code not first",
       RulePayload({SetMatch(0),
                    Expr("immediate", Cat({Attr(1, Be32(0)),
                                           Attr(0x8002, Attr(0x8002, Attr(2, Str("xxxxx"))))}))}),
       {"a.country-cn"},
       "",
       ""},
      {"shorter than header", Bytes{2, 0}, {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copied vector normally has no spare capacity, so a read past its end leaves the
    // allocation, where an address sanitizer can catch it.
    Bytes exact = c.payload;
    auto r = ParseRule(exact, Lookup);
    EXPECT_EQ(r.Sets, c.sets);
    EXPECT_EQ(r.Action, c.action);
    EXPECT_EQ(r.TargetName, c.target);
  }
}

TEST(NfTables, MalformedPayloadsAreBounded) {
  const Bytes good = RulePayload({SetMatch(0), Verdict(-3, "cc")});
  // Results are discarded because a cut may still leave a usable prefix; what counts is that no
  // length, from zero up, causes an out-of-bounds read.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    Bytes part(good.begin(), good.begin() + cut);
    (void)ParseRule(part, Lookup);
    (void)ParseChain(part);
  }
  Bytes huge_len = good;
  // Bytes 4 and 5 hold the length of the first attribute after the 4-byte header. At 65535 it
  // exceeds the payload, so reading stops before the expressions.
  huge_len[4] = 0xff;
  huge_len[5] = 0xff;
  EXPECT_TRUE(ParseRule(huge_len, Lookup).Sets.empty());
}

TEST(NfTables, ChainsAndJumpResolution) {
  // The handle travels as 64 bits big-endian but Chain::Handle has 32, so 0x100000007 is expected
  // to come out as 7.
  uint64_t handle = htobe64(0x100000007ULL);
  Bytes h(8);
  std::memcpy(h.data(), &handle, 8);
  auto chain = ParseChain(
      Cat({Bytes{2, 0, 0, 0}, Attr(1, Str("filter")), Attr(2, h), Attr(3, Str("INPUT"))}));
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->TableName, "filter");
  EXPECT_EQ(chain->Name, "INPUT");
  EXPECT_EQ(chain->Handle, 7u);
  EXPECT_FALSE(ParseChain(Bytes{2, 0}));

  Table t;
  Chain input{"INPUT", "filter", 1, {}};
  input.Rules.push_back(ParseRule(RulePayload({SetMatch(0), Verdict(-3, "cc")}), Lookup));
  input.Rules.push_back(ParseRule(RulePayload({SetMatch(1), Verdict(-4, "cc")}), Lookup));
  input.Rules.push_back(ParseRule(RulePayload({SetMatch(2), Verdict(-3, "missing")}), Lookup));
  Chain cc{"cc", "filter", 2, {}};
  cc.Rules.push_back(ParseRule(RulePayload({Verdict(0)}), Lookup));
  cc.Rules.push_back(ParseRule(RulePayload({Verdict(1)}), Lookup));
  t.chains = {input, cc};
  // Must follow the assignment of chains, since targets are looked up among them. The jump to cc
  // yields ACCEPT, the later of its DROP and ACCEPT; the goto stays GOTO, and the jump to an
  // absent chain stays JUMP.
  t.ResolveJumps();
  EXPECT_EQ(t.GetSetNames(true, true),
            (std::map<std::string, std::string>{
                {"a.country-cn", "ACCEPT"}, {"b.country-de", "GOTO"}, {"c.country-fr", "JUMP"}}));
}

// Covers both ends of the known range, -5 and 5, and the first code beyond each.
TEST(NfTables, VerdictNames) {
  EXPECT_EQ(VerdictName(-5), "RETURN");
  EXPECT_EQ(VerdictName(0), "DROP");
  EXPECT_EQ(VerdictName(5), "STOP");
  EXPECT_EQ(VerdictName(6), "");
  EXPECT_EQ(VerdictName(-6), "");
}

}  // namespace
}  // namespace vigil::nftables
