#include "internal/nftables/nftables.h"

#include <arpa/inet.h>
#include <endian.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

namespace vigil::nftables {

namespace {

constexpr uint16_t kGetChain = 0x0A04;
constexpr uint16_t kGetRule = 0x0A07;
constexpr int kMaxDepth = 8;

struct Attr {
  uint16_t type;
  std::span<const uint8_t> payload;
};

// Splits a run of attributes; false when one is malformed (short header, length past the end).
bool Attrs(std::span<const uint8_t> data, std::vector<Attr>& out) {
  size_t off = 0;
  while (off < data.size()) {
    if (data.size() - off < 4) return false;
    uint16_t len, type;
    std::memcpy(&len, data.data() + off, 2);
    std::memcpy(&type, data.data() + off + 2, 2);
    if (len < 4 || len > data.size() - off) return false;
    out.push_back(Attr{static_cast<uint16_t>(type & ~0xC000), data.subspan(off + 4, len - 4)});
    off += MNL_ALIGN(len);
  }
  return true;
}

std::string Text(std::span<const uint8_t> p) {
  size_t n = p.size();
  while (n > 0 && p[n - 1] == 0) --n;
  return std::string(reinterpret_cast<const char*>(p.data()), n);
}

uint32_t Be32(std::span<const uint8_t> p) {
  uint32_t v;
  std::memcpy(&v, p.data(), 4);
  return ntohl(v);
}

struct RuleReader {
  Rule& rule;
  const iptables::SetNameLookup& lookup;

  // False ends the reading of the rule's expressions.
  bool Expression(std::span<const uint8_t> elem) {
    std::vector<Attr> attrs;
    if (!Attrs(elem, attrs)) return false;
    std::string name;
    for (const auto& a : attrs) {
      if (a.type == 1) {
        name = Text(a.payload);
      } else if (a.type == 2) {
        if (name == "match") {
          if (!Match(a.payload)) return false;
        } else if (name == "immediate") {
          if (!Immediate(a.payload)) return false;
        } else if (name == "reject" || (name == "target" && TargetIsReject(a.payload))) {
          // A rejecting rule has no verdict statement; it denies as DROP does.
          rule.Action = "REJECT";
        }
      }
    }
    return true;
  }

  static bool TargetIsReject(std::span<const uint8_t> data) {
    std::vector<Attr> attrs;
    if (!Attrs(data, attrs)) return false;
    for (const auto& a : attrs) {
      if (a.type == 1) return Text(a.payload) == "REJECT";
    }
    return false;
  }

  bool Match(std::span<const uint8_t> data) {
    std::vector<Attr> attrs;
    if (!Attrs(data, attrs)) return false;
    std::string mname;
    std::vector<std::string> found;
    for (const auto& a : attrs) {
      if (a.type == 1) {
        mname = Text(a.payload);
      } else if (a.type == 3 && mname == "set") {
        if (a.payload.size() < 2 || !lookup) return false;
        uint16_t index;
        std::memcpy(&index, a.payload.data(), 2);
        auto set = lookup(index);
        if (!set) return false;
        found.push_back(*set);
      }
    }
    if (!found.empty()) rule.Sets = std::move(found);
    return true;
  }

  bool Immediate(std::span<const uint8_t> data) {
    std::vector<Attr> attrs;
    if (!Attrs(data, attrs)) return false;
    uint32_t dreg = 0;
    for (const auto& a : attrs) {
      if (a.type == 1) {
        if (a.payload.size() < 4) return false;
        dreg = Be32(a.payload);
      } else if (a.type == 2 && dreg == 0) {
        std::vector<Attr> inner;
        if (!Attrs(a.payload, inner)) return false;
        for (const auto& d : inner) {
          if (d.type != 2) continue;
          const auto p = d.payload;
          if (p.size() < 8) return false;
          uint16_t first;
          std::memcpy(&first, p.data() + 2, 2);
          if ((first & ~0xC000) != 1) return false;
          const auto code = static_cast<int32_t>(Be32(p.subspan(4)));
          rule.Action = VerdictName(code);
          rule.TargetName.clear();
          if (p.size() >= 13) {
            auto tail = p.subspan(12);
            size_t b = 0, e = tail.size();
            while (b < e && tail[b] == 0) ++b;
            while (e > b && tail[e - 1] == 0) --e;
            rule.TargetName.assign(reinterpret_cast<const char*>(tail.data() + b), e - b);
          }
        }
      }
    }
    return true;
  }
};

struct Socket {
  mnl_socket* nl = nullptr;
  uint32_t portid = 0;
  uint32_t seq = 0;
  ~Socket() {
    if (nl != nullptr) mnl_socket_close(nl);
  }
};

// Sends one request and collects the payloads of every reply message until the dump ends.
Status Exchange(Socket& s, uint16_t type, uint16_t flags, uint8_t family,
                const std::vector<std::pair<uint16_t, std::string>>& attrs,
                std::vector<std::vector<uint8_t>>& out, bool wrap_errors) {
  std::vector<uint8_t> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  nlh->nlmsg_seq = ++s.seq;
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfg->nfgen_family = family;
  nfg->version = 0;
  nfg->res_id = 0;
  for (const auto& [t, v] : attrs) mnl_attr_put_strz(nlh, t, v.c_str());
  if (mnl_socket_sendto(s.nl, nlh, nlh->nlmsg_len) < 0) {
    const Error e = Error::FromErrno(errno);
    return Fail(wrap_errors ? Error::Wrap("Message sending error", e) : e);
  }
  const uint32_t seq = nlh->nlmsg_seq;
  std::vector<uint8_t> rbuf(64 * 1024);
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(s.nl, rbuf.data(), rbuf.size());
    if (n < 0) {
      const Error e = Error::FromErrno(errno);
      return Fail(wrap_errors ? Error::Wrap("Message receiving error", e) : e);
    }
    int len = static_cast<int>(n);
    const auto* m = reinterpret_cast<const nlmsghdr*>(rbuf.data());
    while (mnl_nlmsg_ok(m, len)) {
      if (m->nlmsg_seq != seq || m->nlmsg_pid != s.portid) {
        // A late acknowledgement of an earlier request on this socket.
        m = mnl_nlmsg_next(m, &len);
        continue;
      }
      if (m->nlmsg_type == NLMSG_DONE) return {};
      if (m->nlmsg_type == NLMSG_ERROR) {
        if (m->nlmsg_len < NLMSG_HDRLEN + sizeof(int32_t)) {
          return Fail(Error::FromErrno(EBADMSG));
        }
        int32_t code;
        std::memcpy(&code, mnl_nlmsg_get_payload(m), 4);
        if (code == 0) return {};
        const Error e = Error::FromErrno(-code);
        return Fail(wrap_errors ? Error::Wrap("Message receiving error", e) : e);
      }
      const auto* p = static_cast<const uint8_t*>(mnl_nlmsg_get_payload(m));
      out.emplace_back(p, p + (m->nlmsg_len - NLMSG_HDRLEN));
      if ((m->nlmsg_flags & NLM_F_MULTI) == 0) return {};
      m = mnl_nlmsg_next(m, &len);
    }
  }
}

}  // namespace

std::string VerdictName(int64_t code) {
  static const char* kNames[] = {"RETURN", "GOTO",   "JUMP",  "BREAK",  "CONTINUE", "DROP",
                                 "ACCEPT", "STOLEN", "QUEUE", "REPEAT", "STOP"};
  if (code < -5 || code > 5) return "";
  return kNames[code + 5];
}

Result<Chain> ParseChain(std::span<const uint8_t> payload) {
  if (payload.size() < 4) return Fail("chain reply shorter than its netfilter header");
  std::vector<Attr> attrs;
  if (!Attrs(payload.subspan(4), attrs)) return Fail("malformed chain attributes");
  Chain c;
  for (const auto& a : attrs) {
    if (a.type == 1) {
      c.TableName = Text(a.payload);
    } else if (a.type == 2) {
      if (a.payload.size() < 8) return Fail("malformed chain handle");
      uint64_t h;
      std::memcpy(&h, a.payload.data(), 8);
      c.Handle = static_cast<uint32_t>(be64toh(h));
    } else if (a.type == 3) {
      c.Name = Text(a.payload);
    }
  }
  return c;
}

Rule ParseRule(std::span<const uint8_t> payload, const iptables::SetNameLookup& lookup) {
  Rule r;
  if (payload.size() < 4) return r;
  std::vector<Attr> attrs;
  Attrs(payload.subspan(4), attrs);  // a malformed tail keeps what was read before it
  RuleReader reader{r, lookup};
  for (const auto& a : attrs) {
    if (a.type != 4) continue;
    std::vector<Attr> elems;
    const bool whole = Attrs(a.payload, elems);
    bool ok = true;
    for (const auto& e : elems) {
      if (!reader.Expression(e.payload)) {
        ok = false;
        break;
      }
    }
    if (!ok || !whole) break;
  }
  return r;
}

void Table::ResolveJumps() {
  std::unordered_map<std::string, int> index;
  for (size_t i = 0; i < chains.size(); ++i) index.emplace(chains[i].Name, static_cast<int>(i));
  for (auto& c : chains) {
    for (auto& r : c.Rules) {
      if (r.Action == "JUMP" && r.TargetIndex == -1 && !r.TargetName.empty()) {
        if (auto it = index.find(r.TargetName); it != index.end()) r.TargetIndex = it->second;
      }
    }
  }
}

std::map<std::string, std::string> Table::GetSetNames(bool resolve_jumps, bool country_only) const {
  std::map<std::string, std::string> out;
  for (const auto& c : chains) {
    for (const auto& r : c.Rules) {
      for (const auto& s : r.Sets) {
        if (country_only && s.find(".country-") == std::string::npos) continue;
        if (resolve_jumps && r.TargetIndex >= 0 &&
            static_cast<size_t>(r.TargetIndex) < chains.size()) {
          std::string v = "UNKNOWN";
          for (const auto& jr : chains[r.TargetIndex].Rules) {
            if (jr.Action == "ACCEPT" || jr.Action == "DROP" || jr.Action == "REJECT") {
              v = jr.Action;
            }
          }
          out[s] = v;
        } else {
          out[s] = r.Action;
        }
      }
    }
  }
  return out;
}

Result<Table> Init(std::string_view table, bool ipv6) {
  Socket s;
  s.nl = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (s.nl == nullptr) return Fail(Error::Op("socket", errno));
  if (mnl_socket_bind(s.nl, 0, MNL_SOCKET_AUTOPID) < 0) return Fail(Error::Op("bind", errno));
  s.portid = mnl_socket_get_portid(s.nl);
  // A late reply must never block the reader forever.
  timeval tv{5, 0};
  setsockopt(mnl_socket_get_fd(s.nl), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  const uint8_t family = ipv6 ? 10 : 2;
  std::vector<std::vector<uint8_t>> chain_msgs;
  if (auto st = Exchange(s, kGetChain, NLM_F_REQUEST | NLM_F_DUMP, family, {}, chain_msgs, false);
      !st) {
    return Fail(st.error());
  }
  Table t;
  t.name = std::string(table);
  t.ipv6 = ipv6;
  for (const auto& cm : chain_msgs) {
    auto c = ParseChain(cm);
    if (!c) return Fail(c.error());
    if (c->TableName != table) continue;
    std::vector<std::vector<uint8_t>> rule_msgs;
    if (auto st = Exchange(s, kGetRule, 0x030D, family, {{1, std::string(table)}, {2, c->Name}},
                           rule_msgs, true);
        !st) {
      return Fail(st.error());
    }
    for (const auto& rm : rule_msgs) c->Rules.push_back(ParseRule(rm, iptables::GetSetNameById));
    t.chains.push_back(std::move(*c));
  }
  t.ResolveJumps();
  return t;
}

}  // namespace vigil::nftables
