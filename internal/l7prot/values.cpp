/*
 * Checks rule settings given as text, turns them into values, and compiles address and domain
 * patterns for matching. Both range-checked spans pass through one helper built on ParseTimeframe,
 * so syntax and sign are judged before the range. IpMatcher feeds patterns through ParseIPOrCIDR
 * into a prefix table, to be sealed after the last Add and before matching. DomainMatcher splits
 * its patterns between two sets and a match-everything flag, and needs no sealing.
 */
#include "internal/l7prot/values.h"

#include <limits>

#include "pkg/base/text.h"

namespace vigil::l7prot {

namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Both ends are valid: with 10s and 12h, "10s" passes and "9s" fails. An error of ParseTimeframe
// goes back unchanged, so "0s" is reported as not positive rather than as below the lower bound.
vigil::Result<nanoseconds> Bounded(std::string_view text, nanoseconds lo, nanoseconds hi,
                                   std::string_view what) {
  auto d = ParseTimeframe(text);
  if (!d) return d;
  if (*d < lo) {
    return Failf("{} must be at least {}, got {}", what, base::FormatDuration(lo),
                 base::FormatDuration(*d));
  }
  if (*d > hi) {
    return Failf("{} must be at most {}, got {}", what, base::FormatDuration(hi),
                 base::FormatDuration(*d));
  }
  return d;
}

}  // namespace

std::string_view ActionName(Action a) {
  switch (a) {
    case Action::kContinue:
      return "continue";
    case Action::kAllow:
      return "allow";
    case Action::kDeny:
      return "deny";
    case Action::kSplash:
      return "splash";
  }
  // Reached by a value outside the four cases, such as one made by a cast.
  return "unknown";
}

vigil::Result<int64_t> ParseLimit(std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  if (s.empty()) return Fail("empty limit value");
  int64_t mult = 1;
  std::string_view num = s;
  switch (s.back()) {
    case 'k':
    case 'K':
      mult = 1000;
      num.remove_suffix(1);
      break;
    case 'm':
    case 'M':
      mult = 1000000;
      num.remove_suffix(1);
      break;
    default:
      break;
  }
  // Only the ends were trimmed and one suffix letter removed, so "10 k" leaves "10 " and "k"
  // leaves "", and both fail here.
  auto n = base::ParseInt(num, 10, 64);
  if (!n) {
    return Fail(Error::WrapText(
        fmt::format("invalid limit value {}: {}", base::GoQuote(num), n.error().text()),
        n.error()));
  }
  if (*n < 0) return Failf("limit must be non-negative, got {}", *n);
  // Dividing first avoids the signed overflow the product could cause. With "k" the bound is
  // 9223372036854775: that number still fits, one more is refused.
  if (*n > std::numeric_limits<int64_t>::max() / mult) {
    return Failf("limit value {} overflows int64", base::GoQuote(num));
  }
  return *n * mult;
}

vigil::Result<nanoseconds> ParseTimeframe(std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  if (s.empty()) return Fail("empty timeframe value");
  auto d = base::ParseDuration(s);
  if (!d) {
    return Fail(Error::WrapText(
        fmt::format("invalid timeframe {}: {}", base::GoQuote(s), d.error().text()), d.error()));
  }
  if (*d <= 0ns) return Failf("timeframe must be positive, got {}", base::FormatDuration(*d));
  return d;
}

vigil::Result<nanoseconds> ParseRateWindow(std::string_view text) {
  return Bounded(text, 10s, 12h, "rate window");
}

vigil::Result<nanoseconds> ParseFlushPeriod(std::string_view text) {
  return Bounded(text, 1s, 10min, "flush period");
}

vigil::Result<Action> ParseAction(std::string_view text) {
  const std::string lower = base::ToLower(base::TrimSpace(text));
  if (lower == "deny") return Action::kDeny;
  if (lower == "allow") return Action::kAllow;
  if (lower == "splash") return Action::kSplash;
  if (lower == "continue") return Action::kContinue;
  // Quotes the text as given, before trimming and lower-casing.
  return Failf("invalid action {}: must be one of continue, allow, deny, splash",
               base::GoQuote(text));
}

vigil::Result<Prefix> ParseIPOrCIDR(std::string_view text) {
  if (text.find('/') == std::string_view::npos) {
    auto a = ParseAddr(text);
    if (!a) {
      return Fail(Error::WrapText(
          fmt::format("invalid IP {}: {}", base::GoQuote(text), a.error().text()), a.error()));
    }
    // The pattern fe80::1%eth0 is thus held as fe80::1 with 128 bits, not tied to one interface.
    a->zone.clear();
    const int bits = a->is4 ? 32 : 128;
    return Prefix{std::move(*a), bits};
  }
  auto p = ParsePrefix(text);
  if (!p) {
    return Fail(Error::WrapText(
        fmt::format("invalid CIDR {}: {}", base::GoQuote(text), p.error().text()), p.error()));
  }
  return p;
}

bool IsIPOrCIDR(std::string_view text) { return ParseIPOrCIDR(text).has_value(); }

Status IpMatcher::Add(std::string_view pattern) {
  const std::string_view s = base::TrimSpace(pattern);
  if (s.empty()) return {};
  auto p = ParseIPOrCIDR(s);
  if (!p) return Fail(p.error());
  table_.Add(*p);
  // Counts accepted patterns, not table ranges; blank and rejected ones have returned earlier.
  ++count_;
  return {};
}

Status DomainMatcher::Add(std::string_view pattern) {
  const std::string_view s = base::TrimSpace(pattern);
  if (s.empty()) return {};
  if (s == "*") {
    allow_all_ = true;
    return {};
  }
  std::string p = base::ToLower(s);
  if (p.starts_with("*.")) {
    if (p.size() == 2) return Fail("no domain after the wildcard");
    // The dot stays: ".example.com" matches neither "aexample.com" nor the bare domain.
    suffixes_.insert(p.substr(1));
    return {};
  }
  if (p.starts_with(".")) {
    if (p.size() == 1) return Fail("no domain after the leading dot");
    // Copies from p, so it must come before the move below.
    exacts_.insert(p.substr(1));
    suffixes_.insert(std::move(p));
    return {};
  }
  exacts_.insert(std::move(p));
  return {};
}

bool DomainMatcher::Match(std::string_view host) const {
  if (allow_all_) return true;
  if (host.empty()) return false;
  if (exacts_.contains(host)) return true;
  if (suffixes_.empty()) return false;
  // Looks up the tail from each dot, longest first: a.b.example.com tries .b.example.com, then
  // .example.com. The work grows with the host's dots, not with the number of patterns.
  for (size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
    if (suffixes_.contains(host.substr(dot))) return true;
  }
  return false;
}

}  // namespace vigil::l7prot
