/*
 * Turns stored rules and defaults into a compiled form and finds the first rule that applies to an
 * address and a host. CompileDefaults comes first, because CompileRule copies its result into each
 * rule before applying the rule's own fields. BuildIndex then sorts the rules into groups by host
 * and seals each group into sorted address segments. FirstMatch asks the groups that fit the host
 * and takes the lowest position. Groups hold positions in the rules vector, so a change to that
 * vector needs a new BuildIndex before the next lookup.
 */
#include <algorithm>
#include <map>

#include "internal/l7prot/manager.h"
#include "internal/logging/logging.h"
#include "pkg/base/text.h"

namespace vigil::l7prot {

namespace {

Error Prefixed(std::string text, const Error& cause) {
  return Error::WrapText(std::move(text), cause);
}

}  // namespace

// Cannot fail: each field falls back by itself, so an unreadable limit becomes 300 while a
// readable timeframe beside it is kept.
CompiledDefaults CompileDefaults(const DefaultsSettings& d) {
  CompiledDefaults c;
  const DefaultsSettings seeded = SeededDefaults();
  auto fallback = [](std::string_view field, const std::string& text, const Error& err,
                     const std::string& seed) {
    logging::LogError("l7prot: stored defaults {} {}: {}, using the seeded {}", field,
                      base::GoQuote(text), err, base::GoQuote(seed));
  };
  if (auto v = ParseLimit(d.Limit); v) {
    c.limit = *v;
  } else {
    fallback("limit", d.Limit, v.error(), seeded.Limit);
    // Dereferenced without a check, so the seeded texts must always parse.
    c.limit = *ParseLimit(seeded.Limit);
  }
  if (auto v = ParseRateWindow(d.Timeframe); v) {
    c.timeframe = *v;
  } else {
    fallback("timeframe", d.Timeframe, v.error(), seeded.Timeframe);
    c.timeframe = *ParseRateWindow(seeded.Timeframe);
  }
  if (auto v = ParseAction(d.Action); v) {
    c.action = *v;
  } else {
    fallback("action", d.Action, v.error(), seeded.Action);
    c.action = *ParseAction(seeded.Action);
  }
  c.log_events = d.LogEvents;
  return c;
}

// An empty field inherits the default, but a non-empty one that does not parse rejects the whole
// rule instead of falling back.
vigil::Result<CompiledRule> CompileRule(const Rule& r, const CompiledDefaults& d) {
  CompiledRule c;
  c.id = r.ID;
  c.label = r.Label;
  c.limit = d.limit;
  c.timeframe = d.timeframe;
  c.action = d.action;
  c.description = r.Label.empty() ? fmt::format("rule {}", r.ID)
                                  : fmt::format("rule {} ({})", r.ID, base::GoQuote(r.Label));
  // The colon closes the id, so "rule_1:" is not a prefix of "rule_12:".
  c.key_prefix = fmt::format("rule_{}:", r.ID);
  if (!r.Limit.empty()) {
    auto v = ParseLimit(r.Limit);
    if (!v) return Fail(Error::Wrap("limit", v.error()));
    c.limit = *v;
  }
  if (!r.Timeframe.empty()) {
    auto v = ParseRateWindow(r.Timeframe);
    if (!v) return Fail(Error::Wrap("timeframe", v.error()));
    c.timeframe = *v;
  }
  if (!r.Action.empty()) {
    auto v = ParseAction(r.Action);
    if (!v) return Fail(Error::Wrap("action", v.error()));
    c.action = *v;
  }
  if (c.limit == 0) {
    logging::LogInfo("l7prot: {} has limit=0, every matching request will trigger action: {}",
                     c.description, ActionName(c.action));
  }
  // An empty list counts as no list, so the rule is then not restricted by address.
  if (r.IPs && !r.IPs->empty()) {
    IpMatcher m;
    for (const auto& p : *r.IPs) {
      if (auto st = m.Add(p); !st) {
        return Fail(Prefixed(fmt::format("ip pattern {}: {}", base::GoQuote(p), st.error().text()),
                             st.error()));
      }
    }
    if (m.count() == 0) return Fail("no effective IP patterns");
    m.Seal();
    c.ip_match = std::move(m);
  }
  if (r.Domains && !r.Domains->empty()) {
    DomainMatcher m;
    for (const auto& p : *r.Domains) {
      if (auto st = m.Add(p); !st) {
        return Fail(Prefixed(
            fmt::format("domain pattern {}: {}", base::GoQuote(p), st.error().text()), st.error()));
      }
    }
    if (m.Empty()) return Fail("no effective domain patterns");
    c.dom_match = std::move(m);
  }
  // Without this check a rule lacking both matchers would match every request, since MatchRule
  // skips an absent matcher.
  if (!c.ip_match && !c.dom_match) return Fail("no patterns");
  return c;
}

bool MatchRule(const CompiledRule& r, const Addr& addr, std::string_view host) {
  if (r.ip_match && !r.ip_match->Match(addr)) return false;
  if (r.dom_match && !r.dom_match->Match(host)) return false;
  return true;
}

// With member 0 covering 10-20 and member 1 covering 5-30, the result is 5-9 for 1, 10-20 for 0
// and 21-30 for 1.
template <class T, class Ranges>
void Snapshot::RuleGroup::Paint(std::vector<Segment<T>>& out,
                                const std::vector<std::pair<uint32_t, const Ranges*>>& members) {
  // Members come in ascending position, so the first to paint a stretch of addresses owns it:
  // each range fills only the gaps that earlier members left.
  std::map<T, std::pair<T, uint32_t>> painted;  // first -> (last, position)
  for (const auto& [pos, ranges] : members) {
    for (const auto& [a, b] : *ranges) {
      T cur = a;
      // The segment before this one is the only one that can start at or before a and still reach
      // into the range.
      auto it = painted.upper_bound(a);
      if (it != painted.begin()) {
        const auto& prev = std::prev(it)->second;
        if (prev.first >= a) {
          if (prev.first >= b) continue;
          cur = prev.first + 1;
        }
      }
      for (;;) {
        if (it == painted.end() || it->first > b) {
          painted.emplace(cur, std::pair{b, pos});
          break;
        }
        if (it->first > cur) painted.emplace(cur, std::pair{T(it->first - 1), pos});
        // Checked before the step past the segment: its end is then below b, so adding one cannot
        // wrap, even for a range that ends at the highest address.
        if (it->second.first >= b) break;
        cur = it->second.first + 1;
        ++it;
      }
    }
  }
  // The map is ordered by first address and its segments do not overlap, which is what the binary
  // search in Find relies on.
  out.clear();
  out.reserve(painted.size());
  for (const auto& [first, v] : painted) out.push_back({first, v.first, v.second});
}

// Runs once per filling: it empties members_, so a second call would paint empty tables over the
// good ones.
void Snapshot::RuleGroup::Seal(const std::vector<CompiledRule>& rules) {
  using V4 = std::vector<std::pair<uint32_t, uint32_t>>;
  using V6 = std::vector<std::pair<unsigned __int128, unsigned __int128>>;
  std::vector<std::pair<uint32_t, const V4*>> v4;
  std::vector<std::pair<uint32_t, const V6*>> v6;
  for (uint32_t pos : members_) {
    const CompiledRule& r = rules[pos];
    if (!r.ip_match) {
      // Rules without an address test match any address, so only the lowest of their positions can
      // ever win.
      first_without_ip_ = std::min(first_without_ip_, pos);
      continue;
    }
    v4.emplace_back(pos, &r.ip_match->table().v4());
    v6.emplace_back(pos, &r.ip_match->table().v6());
  }
  Paint(v4_, v4);
  Paint(v6_, v6);
  members_.clear();
  members_.shrink_to_fit();
}

template <class T>
uint32_t Snapshot::RuleGroup::Find(const std::vector<Segment<T>>& segs, T v) {
  // Finds the first segment starting after v, so the one before it is the only candidate. With
  // segments 5-9 and 10-20, 12 lands in the second, while 25 also reaches the second but lies past
  // its end and gives kNone.
  auto it = std::upper_bound(segs.begin(), segs.end(), v,
                             [](T x, const Segment<T>& s) { return x < s.first; });
  if (it == segs.begin()) return kNone;
  --it;
  return v <= it->last ? it->pos : kNone;
}

uint32_t Snapshot::RuleGroup::First(const Addr& addr) const {
  const uint32_t by_ip = addr.is4 ? Find(v4_, V4Value(addr)) : Find(v6_, V6Value(addr));
  // Taking the minimum works only because kNone is larger than any real position.
  return std::min(by_ip, first_without_ip_);
}

void Snapshot::BuildIndex() {
  any_host = {};
  by_exact.clear();
  by_suffix.clear();
  // Ascending order matters: Paint gives an address to the member that comes first.
  for (uint32_t i = 0; i < rules.size(); ++i) {
    const CompiledRule& r = rules[i];
    if (!r.dom_match || r.dom_match->allow_all()) {
      any_host.Add(i);
      continue;
    }
    for (const auto& e : r.dom_match->exacts()) by_exact[e].Add(i);
    for (const auto& s : r.dom_match->suffixes()) by_suffix[s].Add(i);
  }
  // Sealing waits until all rules are distributed, because a group drops its member list when
  // sealed.
  any_host.Seal(rules);
  for (auto& [k, g] : by_exact) g.Seal(rules);
  for (auto& [k, g] : by_suffix) g.Seal(rules);
}

const CompiledRule* Snapshot::FirstMatch(const Addr& addr, std::string_view host) const {
  // The domain test of a rule found through its host is already done; its address test is the
  // group's lookup.
  uint32_t best = any_host.First(addr);
  if (!host.empty()) {
    if (auto it = by_exact.find(host); it != by_exact.end()) {
      best = std::min(best, it->second.First(addr));
    }
    if (!by_suffix.empty()) {
      // Tries each tail that starts with a dot: "a.example.com" looks up ".example.com", then
      // ".com". The walk does not stop at a hit, since a shorter suffix may belong to an earlier
      // rule.
      for (size_t dot = host.find('.'); dot != std::string_view::npos;
           dot = host.find('.', dot + 1)) {
        if (auto it = by_suffix.find(host.substr(dot)); it != by_suffix.end()) {
          best = std::min(best, it->second.First(addr));
        }
      }
    }
  }
  // The pointer refers into rules, so it is valid only while the snapshot lives and that vector is
  // unchanged.
  return best == RuleGroup::kNone ? nullptr : &rules[best];
}

}  // namespace vigil::l7prot
