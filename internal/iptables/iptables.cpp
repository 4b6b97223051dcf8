/*
 * Two socket-option calls fetch a table's information and then its entries as raw bytes, which a
 * single-use parser walks to rebuild chains, rules and the ipsets they test. Chain borders come
 * from the hook offsets and from ERROR entries, and a chain is closed only when the next one or
 * the table's end is reached, so jumps are resolved after the walk. The set-name lookup is passed
 * in, so the byte walk makes no system calls of its own.
 */
#include "internal/iptables/iptables.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/base/bytes.h"

namespace vigil::iptables {

namespace {

constexpr int kGetInfo = 64;
constexpr int kGetEntries = 65;
constexpr int kSoIpSet = 83;
constexpr size_t kInfoSize = 84;
constexpr size_t kEntriesHeader = 40;

struct Layout {
  size_t header;
  size_t target_offset_at;
  size_t next_offset_at;
};
constexpr Layout kV4{112, 88, 90};
constexpr Layout kV6{168, 140, 142};

std::string CString(const uint8_t* p, size_t max) {
  size_t n = 0;
  while (n < max && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// The index is both the bit in valid_hooks and the position in hook_entry, so the order matters.
const char* kHookNames[5] = {"PREROUTING", "INPUT", "FORWARD", "OUTPUT", "POSTROUTING"};

// Built-in verdicts are encoded as minus the netfilter code minus one: DROP, code 0, arrives as -1
// and ACCEPT, code 1, as -2.
std::string StandardVerdict(int32_t v) {
  switch (v) {
    case -1:
      return "DROP";
    case -2:
      return "ACCEPT";
    case -4:
      return "QUEUE";
    case -5:
      return "RETURN";
    default:
      return "UNKNOWN";
  }
}

// Keeps references to its arguments, which must outlive it. Run moves the table out, so one
// instance serves one call.
class Parser {
 public:
  Parser(const TableInfo& info, const Layout& layout, const SetNameLookup& lookup)
      : info_(info), layout_(layout), lookup_(lookup) {}

  IpTables Run(std::span<const uint8_t> entries) {
    const size_t total = entries.size();
    size_t off = 0;
    while (off < total) {
      if (total - off < layout_.header) break;
      const uint8_t* e = entries.data() + off;
      const size_t target_offset = base::GetNative16(e + layout_.target_offset_at);
      const size_t next = base::GetNative16(e + layout_.next_offset_at);
      // A zero step would loop forever and one past the end would leave the buffer. Chains read
      // before the break are kept.
      if (next < layout_.header || next > total - off) break;
      // The table's last entry is a terminator, so it must be caught before Add, which would open
      // a chain for its ERROR target.
      if (off + next == info_.size || off + next == total) {
        ClosePrev();
        off += next;
        continue;
      }
      // Add subtracts 32 from the bytes left at the target and relies on this check to keep that
      // from wrapping.
      if (target_offset < layout_.header || target_offset + 32 > next) break;
      const std::span<const uint8_t> copied(e + layout_.header, next - layout_.header);
      Add(static_cast<int>(off), static_cast<int>(next), copied, target_offset - layout_.header);
      off += next;
    }
    ResolveJumps();
    return std::move(table_);
  }

 private:
  // A chain's last rule is its policy or implicit return, not a user's rule: rules A, B, P become
  // A, B with foot_offset at P. A chain without rules keeps -1 and cannot be a jump's destination.
  void ClosePrev() {
    if (table_.chains.empty()) return;
    auto& c = table_.chains.back();
    if (c.rules.empty()) return;
    c.foot_offset = c.rules.back().offset;
    c.rules.pop_back();
  }

  void Add(int off, int next, std::span<const uint8_t> copied, size_t tpos) {
    const uint8_t* t = copied.data() + tpos;
    const size_t tavail = copied.size() - tpos;
    const std::string tname = CString(t + 2, 29);
    std::string chain_name;
    bool is_rule = true;
    if (tname == "ERROR") {
      chain_name = CString(t + 32, std::min<size_t>(32, tavail - 32));
      is_rule = false;
    } else {
      // A built-in chain has no head entry of its own; it starts at the rule whose offset equals
      // the hook's entry point, and that rule is also appended below.
      for (int i = 0; i < 5; ++i) {
        if ((info_.valid_hooks & (1u << i)) && info_.hook_entry[i] == static_cast<uint32_t>(off)) {
          chain_name = kHookNames[i];
          break;
        }
      }
    }
    if (!chain_name.empty() || !is_rule) {
      // Close the previous chain before the new one becomes the last.
      ClosePrev();
      table_.chains.push_back(Chain{chain_name, off, -1, {}});
    }
    if (!is_rule || table_.chains.empty()) return;
    AppendRule(off, next, copied, tpos);
  }

  void AppendRule(int off, int next, std::span<const uint8_t> copied, size_t tpos) {
    const uint8_t* t = copied.data() + tpos;
    const size_t tavail = copied.size() - tpos;
    Rule r;
    r.offset = off;
    const std::string tname = CString(t + 2, 29);
    if (!tname.empty()) {
      r.typ = 1;
      r.target = tname;
    } else {
      // An empty target name means a standard target, whose verdict sits at bytes 32 to 35.
      if (base::GetNative16(t) != 40 || tavail < 36) return;
      const auto v = static_cast<int32_t>(base::GetNative32(t + 32));
      r.verdict = v;
      if (v < 0) {
        r.typ = 0;
        r.target = StandardVerdict(v);
      } else if (v == off + next) {
        r.typ = 2;
      } else {
        r.typ = 3;
      }
    }
    size_t pos = 0;
    // The walk runs to the entry's end, past tpos; the target starts with the same size and name
    // fields and is stepped over like a match.
    while (pos < copied.size()) {
      const size_t left = copied.size() - pos;
      if (left < 30) break;
      const uint8_t* m = copied.data() + pos;
      const size_t msize = base::GetNative16(m);
      if (msize == 0 || msize > left) break;
      if (CString(m + 2, 29) == "set") {
        if (msize < 36 || !lookup_) break;
        auto name = lookup_(base::GetNative16(m + 32));
        // A failed lookup ends the search for sets, but the rule is still stored with those
        // already found.
        if (!name) break;
        const uint8_t dim = m[34];
        const uint8_t flags = m[35];
        bool src = false;
        // Bit 0 is the inversion, so dimension i uses bit i: flags 4 with dim 2 sets src, with dim
        // 1 it does not.
        for (int i = 1; i <= dim && i < 8; ++i) src |= (flags & (1u << i)) != 0;
        bool seen = false;
        // A set tested twice in one rule is kept once, with the flags of its first match.
        for (const auto& s : r.sets) seen |= s.name == *name;
        if (!name->empty() && !seen) r.sets.push_back(SetData{*name, (flags & 1) != 0, src});
      }
      pos += msize;
    }
    table_.chains.back().rules.push_back(std::move(r));
  }

  void ResolveJumps() {
    for (auto& c : table_.chains) {
      for (auto& r : c.rules) {
        if (r.typ != 3) continue;
        for (size_t i = 0; i < table_.chains.size(); ++i) {
          const auto& t = table_.chains[i];
          // A jump points at the first rule after the chain's head entry. With a head at 800, 176
          // bytes long, and a foot at 1200, verdict 976 falls inside.
          if (t.foot_offset != -1 && t.head_offset <= r.verdict && r.verdict <= t.foot_offset) {
            r.jump_index = static_cast<int>(i);
            r.target = t.name;
            break;
          }
        }
      }
    }
  }

  const TableInfo& info_;
  const Layout& layout_;
  const SetNameLookup& lookup_;
  IpTables table_;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Input that is too short gives an all-zero result, in which no hook is valid and no built-in
// chain is recognised.
TableInfo ParseInfo(std::span<const uint8_t> raw) {
  TableInfo info;
  if (raw.size() < kInfoSize) return info;
  info.valid_hooks = base::GetNative32(raw.data() + 32);
  for (int i = 0; i < 5; ++i) {
    info.hook_entry[i] = base::GetNative32(raw.data() + 36 + 4 * i);
    info.underflow[i] = base::GetNative32(raw.data() + 56 + 4 * i);
  }
  info.num_entries = base::GetNative32(raw.data() + 76);
  info.size = base::GetNative32(raw.data() + 80);
  return info;
}

IpTables ParseEntries(const TableInfo& info, std::span<const uint8_t> entries, bool ipv6,
                      const SetNameLookup& lookup) {
  return Parser(info, ipv6 ? kV6 : kV4, lookup).Run(entries);
}

std::map<std::string, std::string> IpTables::GetSetNames(bool resolve_jumps,
                                                         bool country_only) const {
  std::map<std::string, std::string> out;
  for (const auto& c : chains) {
    for (const auto& r : c.rules) {
      if (r.typ == 2 || r.sets.empty()) continue;
      for (const auto& s : r.sets) {
        if (country_only && s.name.find(".country-") == std::string::npos) continue;
        // Only one level is followed: a jump inside the destination chain is not resolved further.
        // The destination's closing rule was removed in ClosePrev, so it has no say here.
        if (resolve_jumps && r.jump_index >= 0 &&
            static_cast<size_t>(r.jump_index) < chains.size()) {
          std::string v = "UNKNOWN";
          for (const auto& jr : chains[r.jump_index].rules) {
            if (jr.target == "ACCEPT" || jr.target == "DROP" || jr.target == "REJECT") {
              v = jr.target;
            }
          }
          out[s.name] = v;
        } else {
          // Rules are visited in table order, so a later rule on the same set replaces the earlier
          // target. An unresolved jump leaves an empty string.
          out[s.name] = r.target;
        }
      }
    }
  }
  return out;
}

Result<IpTables> GetIpTables(std::string_view table, bool ipv6) {
  // Leaves at least one zero byte after the name in the 32-byte field.
  if (table.size() >= 32) return Fail("table name too long");
  Fd s;
  s.fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (s.fd < 0) return Fail(Error::Op("socket", errno));
  const int level = ipv6 ? IPPROTO_IPV6 : IPPROTO_IP;
  uint8_t raw[kInfoSize] = {};
  std::memcpy(raw, table.data(), table.size());
  socklen_t len = kInfoSize;
  if (::getsockopt(s.fd, level, kGetInfo, raw, &len) != 0) {
    return Fail(Error::Wrap("failed to get header with getSockOpt", Error::FromErrno(errno)));
  }
  const TableInfo info = ParseInfo(raw);
  // The request header holds the name, then the size at byte 32; entries follow at byte 40. The
  // size must come from the first call.
  std::vector<uint8_t> buf(kEntriesHeader + info.size);
  std::memcpy(buf.data(), table.data(), table.size());
  std::memcpy(buf.data() + 32, &info.size, 4);
  len = static_cast<socklen_t>(buf.size());
  if (::getsockopt(s.fd, level, kGetEntries, buf.data(), &len) != 0) {
    return Fail(Error::Wrap("failed to get data with getSockOpt", Error::FromErrno(errno)));
  }
  return ParseEntries(info, std::span(buf).subspan(kEntriesHeader), ipv6, GetSetNameById);
}

Result<std::string> GetSetNameById(uint16_t index) {
  Fd s;
  s.fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (s.fd < 0) return Fail(Error::Op("socket", errno));
  uint32_t ver[2] = {0x100, 0};
  socklen_t len = sizeof(ver);
  if (::getsockopt(s.fd, IPPROTO_IP, kSoIpSet, ver, &len) != 0) {
    return Fail(Error::Op("getsockopt", errno));
  }
  uint8_t req[40] = {};
  const uint32_t op = 7;
  std::memcpy(req, &op, 4);
  // The second word of the first reply is passed on here, so that call has to come first.
  std::memcpy(req + 4, &ver[1], 4);
  std::memcpy(req + 8, &index, 2);
  len = sizeof(req);
  if (::getsockopt(s.fd, IPPROTO_IP, kSoIpSet, req, &len) != 0) {
    return Fail(Error::Op("getsockopt", errno));
  }
  if (len != sizeof(req)) return Fail(fmt::format("unexpected reply length {}", len));
  // The reply's name overlays the field that carried the index.
  std::string name = CString(req + 8, 32);
  if (name.empty()) return Fail(fmt::format("no set with index {}", index));
  return name;
}

}  // namespace vigil::iptables
