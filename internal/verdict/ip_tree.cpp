/*
 * Stores tags on network prefixes in two binary tries, one for each address family. Parse brings
 * stored prefixes and looked-up addresses to the same form; Add then creates one node per prefix
 * bit, and Walk follows the bits and visits each node it passes. Nodes refer to each other by
 * vector index, with the root at 0, so growing the vector does not break links.
 */
#include "internal/verdict/ip_tree.h"

#include <cstring>
#include <mutex>

#include "pkg/base/text.h"
#include "pkg/ipaddr/ipaddr.h"

namespace vigil::verdict {

IpTree::IpTree() : v4_(1), v6_(1) {}

Result<IpTree::Prefix> IpTree::Parse(std::string_view text) {
  const auto parsed = ipaddr::ParsePrefix(text, {.bare_address = true, .leading_zeros = true});
  if (!parsed) {
    return Fail(text.find('/') == std::string_view::npos
                    ? "invalid IP address: " + std::string(text)
                    : "invalid CIDR address: " + std::string(text));
  }
  const bool bare = !parsed->bits;
  const int len = parsed->bits.value_or(32);
  const auto& ip = parsed->addr;
  Prefix p{};
  // An IPv4-mapped address belongs to the IPv4 networks, as the security agent treats it.
  if (ip.Is4() && (parsed->v4 || bare || len >= 96)) {
    p.v4 = true;
    std::memcpy(p.bytes, ip.bytes.data() + 12, 4);
    // A mapped prefix counts its length over 128 bits, 96 of them the fixed front part, so length
    // 104 becomes 8.
    p.len = (!parsed->v4 && !bare) ? len - 96 : std::min(len, 32);
  } else {
    p.v4 = false;
    std::memcpy(p.bytes, ip.bytes.data(), 16);
    p.len = len;
  }
  return p;
}

template <typename F>
void IpTree::Walk(const Prefix& p, F&& visit) const {
  const auto& nodes = p.v4 ? v4_ : v6_;
  int32_t n = 0;
  // The root stands for length 0, so tags of a default route match every address of that family.
  visit(nodes[0]);
  for (int i = 0; i < p.len; ++i) {
    // Bits are read from the highest down: i = 9 takes byte 1, shifted right by 6.
    const int bit = (p.bytes[i / 8] >> (7 - i % 8)) & 1;
    n = nodes[n].child[bit];
    if (n < 0) return;
    visit(nodes[n]);
  }
}

Status IpTree::Add(std::string_view prefix, std::string tag) {
  auto p = Parse(prefix);
  if (!p) return Fail(p.error());
  std::unique_lock lk(mu_);
  auto& nodes = p->v4 ? v4_ : v6_;
  int32_t n = 0;
  for (int i = 0; i < p->len; ++i) {
    const int bit = (p->bytes[i / 8] >> (7 - i % 8)) & 1;
    if (nodes[n].child[bit] < 0) {
      // The link is written before emplace_back, which may move the vector's storage.
      nodes[n].child[bit] = static_cast<int32_t>(nodes.size());
      nodes.emplace_back();
    }
    n = nodes[n].child[bit];
  }
  nodes[n].tags.push_back(std::move(tag));
  return {};
}

Result<std::vector<std::string>> IpTree::Lookup(std::string_view address) const {
  auto p = Parse(address);
  if (!p) return Fail(p.error());
  std::vector<std::string> tags;
  std::shared_lock lk(mu_);
  Walk(*p, [&](const Node& n) { tags.insert(tags.end(), n.tags.begin(), n.tags.end()); });
  return tags;
}

bool IpTree::Contains(std::string_view address, std::string_view tag) const {
  auto p = Parse(address);
  if (!p) return false;
  bool found = false;
  std::shared_lock lk(mu_);
  Walk(*p, [&](const Node& n) {
    for (const auto& t : n.tags) found |= t == tag;
  });
  return found;
}

void IpTree::Clear() {
  std::unique_lock lk(mu_);
  // One empty root must remain, since Walk reads node 0 unchecked.
  v4_.assign(1, Node{});
  v6_.assign(1, Node{});
}

}  // namespace vigil::verdict
