/*
 * Supplies a rule whose id, tags and marker are chosen by the caller, so filter code can run
 * without an engine or parsed rule files.
 */
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessark/plugin.h"

// What rule filters read of a rule, for tests and benchmarks: an id, tags and a marker name.
namespace vigil::modsecurity::testing {

// The other accessors return zero, empty or default values, so code under test must not depend on
// them. Tags and SecMark return views into this object's own members and hold only while the rule
// lives.
class FakeRule final : public tessark::RuleMetadata {
 public:
  // The marker is empty unless given, which leaves SecMark empty for an ordinary rule.
  FakeRule(int id, std::vector<std::string> tags, std::string marker = "")
      : id_(id), tags_(std::move(tags)), marker_(std::move(marker)) {}
  int ID() const override { return id_; }
  int ParentID() const override { return 0; }
  int Status() const override { return 0; }
  std::span<const std::string> Tags() const override { return tags_; }
  std::string_view SecMark() const override { return marker_; }
  int Accuracy() const override { return 0; }
  std::string_view File() const override { return ""; }
  int Line() const override { return 0; }
  int Maturity() const override { return 0; }
  std::string_view Operator() const override { return ""; }
  tessark::RulePhase Phase() const override { return tessark::RulePhase{}; }
  std::string_view Raw() const override { return ""; }
  std::string_view Revision() const override { return ""; }
  tessark::RuleSeverity Severity() const override { return tessark::RuleSeverity{}; }
  std::string_view Version() const override { return ""; }
  std::string_view Msg() const override { return ""; }

 private:
  int id_;
  std::vector<std::string> tags_;
  std::string marker_;
};

}  // namespace vigil::modsecurity::testing
