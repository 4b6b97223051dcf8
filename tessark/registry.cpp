/*
 * Keeps plug-in factories, transformation functions and formatters in hash maps by name and hands
 * them out on request. Each registration first passes CheckOpen, so the maps stop changing once
 * the registry is frozen, which lets the const lookups do without a lock. Except for operators,
 * names are folded on both the storing and the finding side, so they are found in whatever case
 * they are written. Factories run anew at each lookup and the caller owns the result, while a
 * formatter is one object shared by its users.
 */
#include "tessark/registry.h"

#include <cstdio>
#include <cstdlib>

#include "pkg/base/text.h"
#include "tessark/text.h"

namespace tessark {

// Aborts because the registration functions return nothing, and writing to a map that other
// threads may be reading would be a data race.
void Registry::CheckOpen() const {
  if (frozen_) {
    std::fputs(
        "tessark: plug-in registered after the registry was frozen; register the rule library "
        "before the first engine is built\n",
        stderr);
    std::abort();
  }
}

void Registry::RegisterOperator(std::string_view name, OperatorFactory factory) {
  CheckOpen();
  operators_[std::string(name)] = std::move(factory);
}
void Registry::RegisterAction(std::string_view name, ActionFactory factory) {
  CheckOpen();
  actions_[ToLower(name)] = std::move(factory);
}
void Registry::RegisterTransformation(std::string_view name, Transformation fn) {
  CheckOpen();
  transformations_[ToLower(name)] = std::move(fn);
}
void Registry::RegisterBodyProcessor(std::string_view name, BodyProcessorFactory factory) {
  CheckOpen();
  body_processors_[ToLower(name)] = std::move(factory);
}
void Registry::RegisterAuditLogWriter(std::string_view name, AuditLogWriterFactory factory) {
  CheckOpen();
  writers_[ToLower(name)] = std::move(factory);
}
void Registry::RegisterAuditLogFormatter(std::string_view name,
                                         std::shared_ptr<const AuditLogFormatter> formatter) {
  CheckOpen();
  formatters_[ToLower(name)] = std::move(formatter);
}

vigil::Result<std::unique_ptr<Operator>> Registry::GetOperator(
    std::string_view name, const OperatorOptions& options) const {
  // Not folded, to agree with RegisterOperator.
  auto it = operators_.find(std::string(name));
  if (it == operators_.end()) return vigil::Failf("operator {} not found", name);
  auto op = it->second(options);
  // A factory that yields a null operator counts as an unknown name; an error from the factory
  // itself goes to the caller unchanged.
  if (op && !*op) return vigil::Failf("operator {} not found", name);
  return op;
}

vigil::Result<std::unique_ptr<Action>> Registry::GetAction(std::string_view name) const {
  std::string lower = ToLower(name);
  auto it = actions_.find(lower);
  // An unknown name and a factory that yields null end in the same error.
  auto action = it == actions_.end() ? nullptr : it->second();
  if (!action) return vigil::Failf("invalid action {}", vigil::base::GoQuote(lower));
  return action;
}

vigil::Result<Transformation> Registry::GetTransformation(std::string_view name) const {
  auto it = transformations_.find(ToLower(name));
  if (it == transformations_.end()) {
    return vigil::Failf("invalid transformation name {}", vigil::base::GoQuote(name));
  }
  return it->second;
}

vigil::Result<std::unique_ptr<BodyProcessor>> Registry::GetBodyProcessor(
    std::string_view name) const {
  auto it = body_processors_.find(ToLower(name));
  if (it == body_processors_.end()) {
    return vigil::Failf("invalid bodyprocessor {}", vigil::base::GoQuote(name));
  }
  return it->second();
}

vigil::Result<std::unique_ptr<AuditLogWriter>> Registry::GetWriter(std::string_view name) const {
  auto it = writers_.find(ToLower(name));
  if (it == writers_.end()) return vigil::Failf("invalid logger {}", vigil::base::GoQuote(name));
  return it->second();
}

vigil::Result<std::shared_ptr<const AuditLogFormatter>> Registry::GetFormatter(
    std::string_view name) const {
  auto it = formatters_.find(ToLower(name));
  if (it == formatters_.end()) {
    return vigil::Failf("invalid formatter {}", vigil::base::GoQuote(name));
  }
  return it->second;
}

Registry& GlobalRegistry() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace tessark
