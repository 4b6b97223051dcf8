#include <algorithm>

#include "internal/l7prot/manager.h"
#include "internal/logging/logging.h"
#include "pkg/base/text.h"

namespace vigil::l7prot {

namespace {

Error Prefixed(std::string text, const Error& cause) {
  return Error::WrapText(std::move(text), cause);
}

// Walks several ascending lists of rule positions in merged order (each position once).
class Candidates {
 public:
  void Add(const std::vector<uint32_t>& list) {
    if (!list.empty()) lists_.push_back({list.data(), list.data() + list.size()});
  }
  // The next position, or false when all lists are done.
  bool Next(uint32_t& out) {
    bool any = false;
    uint32_t best = 0;
    for (const auto& l : lists_) {
      if (l.pos != l.end && (!any || *l.pos < best)) {
        best = *l.pos;
        any = true;
      }
    }
    if (!any) return false;
    for (auto& l : lists_) {
      if (l.pos != l.end && *l.pos == best) ++l.pos;
    }
    out = best;
    return true;
  }
  void Clear() { lists_.clear(); }

 private:
  struct Span {
    const uint32_t* pos;
    const uint32_t* end;
  };
  std::vector<Span> lists_;
};

}  // namespace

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

vigil::Result<CompiledRule> CompileRule(const Rule& r, const CompiledDefaults& d) {
  CompiledRule c;
  c.id = r.ID;
  c.label = r.Label;
  c.limit = d.limit;
  c.timeframe = d.timeframe;
  c.action = d.action;
  c.description = r.Label.empty() ? fmt::format("rule {}", r.ID)
                                  : fmt::format("rule {} ({})", r.ID, base::GoQuote(r.Label));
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
  if (!c.ip_match && !c.dom_match) return Fail("no patterns");
  return c;
}

bool MatchRule(const CompiledRule& r, const Addr& addr, std::string_view host) {
  if (r.ip_match && !r.ip_match->Match(addr)) return false;
  if (r.dom_match && !r.dom_match->Match(host)) return false;
  return true;
}

void Snapshot::BuildIndex() {
  any_host.clear();
  by_exact.clear();
  by_suffix.clear();
  for (uint32_t i = 0; i < rules.size(); ++i) {
    const CompiledRule& r = rules[i];
    if (!r.dom_match || r.dom_match->allow_all()) {
      any_host.push_back(i);
      continue;
    }
    for (const auto& e : r.dom_match->exacts()) by_exact[e].push_back(i);
    for (const auto& s : r.dom_match->suffixes()) by_suffix[s].push_back(i);
  }
}

const CompiledRule* Snapshot::FirstMatch(const Addr& addr, std::string_view host) const {
  // Rules are few per host in practice, so a merged walk over the lists the host finds beats
  // testing every rule; the domain test is already done for a rule found through its host.
  thread_local Candidates cand;
  cand.Clear();
  cand.Add(any_host);
  if (!host.empty()) {
    if (auto it = by_exact.find(host); it != by_exact.end()) cand.Add(it->second);
    if (!by_suffix.empty()) {
      for (size_t dot = host.find('.'); dot != std::string_view::npos;
           dot = host.find('.', dot + 1)) {
        if (auto it = by_suffix.find(host.substr(dot)); it != by_suffix.end()) {
          cand.Add(it->second);
        }
      }
    }
  }
  uint32_t pos = 0;
  while (cand.Next(pos)) {
    const CompiledRule& r = rules[pos];
    if (r.ip_match && !r.ip_match->Match(addr)) continue;
    // A rule from `any_host` with domain patterns holds "*", which selects every host.
    return &r;
  }
  return nullptr;
}

}  // namespace vigil::l7prot
