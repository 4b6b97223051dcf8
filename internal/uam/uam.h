#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

// The attack-mode service: per-domain rules that show the challenge page, with an HTTP API.
namespace vigil::uam {

// The first active rule of a domain that blocks one of the request targets.
struct MatchResult {
  bool Matched = false;
  int64_t RuleID = 0;
  int64_t CookieTTL = 0;  // seconds; 0 means the challenge's default
};

class Server {
 public:
  virtual ~Server() = default;
  virtual Status Start() = 0;
  virtual void Stop() = 0;
  virtual bool IsEnabled() = 0;
  virtual MatchResult MatchRequest(std::string_view host, const std::vector<std::string>& targets) {
    (void)host;
    (void)targets;
    return {};
  }
  // Adds one shown challenge to the rule's counter.
  virtual void RecordHit(int64_t rule_id) { (void)rule_id; }
};

std::shared_ptr<Server> NewServer();

}  // namespace vigil::uam
