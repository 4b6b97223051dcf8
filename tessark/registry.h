#pragma once

// The plug-in registries: filled once, before any engine instance is built, by one explicit
// registration call (RegisterStandardLibrary in the tessark_stdlib target, or a test's own kit),
// then frozen. Frozen registries are read without locks. No static self-registration.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/base/error.h"
#include "tessark/plugin.h"

namespace tessark {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registration; names of operators are kept as given, every other name is lower-cased. A later
  // registration of a name replaces the earlier one. Registering into a frozen registry aborts.
  void RegisterOperator(std::string_view name, OperatorFactory factory);
  void RegisterAction(std::string_view name, ActionFactory factory);
  void RegisterTransformation(std::string_view name, Transformation fn);
  void RegisterBodyProcessor(std::string_view name, BodyProcessorFactory factory);
  void RegisterAuditLogWriter(std::string_view name, AuditLogWriterFactory factory);
  void RegisterAuditLogFormatter(std::string_view name,
                                 std::shared_ptr<const AuditLogFormatter> formatter);

  void Freeze() { frozen_ = true; }
  bool Frozen() const { return frozen_; }
  // Set by RegisterStandardLibrary, which makes repeated calls harmless.
  bool HasStandardLibrary() const { return has_standard_library_; }
  void MarkStandardLibrary() { has_standard_library_ = true; }

  // Lookups. Errors: "operator %s not found", "invalid action %q", "invalid transformation name
  // %q", "invalid bodyprocessor %q", "invalid logger %q", "invalid formatter %q".
  vigil::Result<std::unique_ptr<Operator>> GetOperator(std::string_view name,
                                                       const OperatorOptions& options) const;
  vigil::Result<std::unique_ptr<Action>> GetAction(std::string_view name) const;
  vigil::Result<Transformation> GetTransformation(std::string_view name) const;
  vigil::Result<std::unique_ptr<BodyProcessor>> GetBodyProcessor(std::string_view name) const;
  vigil::Result<std::unique_ptr<AuditLogWriter>> GetWriter(std::string_view name) const;
  vigil::Result<std::shared_ptr<const AuditLogFormatter>> GetFormatter(std::string_view name) const;

 private:
  void CheckOpen() const;
  bool frozen_ = false;
  bool has_standard_library_ = false;
  std::unordered_map<std::string, OperatorFactory> operators_;
  std::unordered_map<std::string, ActionFactory> actions_;
  std::unordered_map<std::string, Transformation> transformations_;
  std::unordered_map<std::string, BodyProcessorFactory> body_processors_;
  std::unordered_map<std::string, AuditLogWriterFactory> writers_;
  std::unordered_map<std::string, std::shared_ptr<const AuditLogFormatter>> formatters_;
};

// The process-wide registry that engine instances use unless their configuration names another.
Registry& GlobalRegistry();

// The rule library's registration functions, each provided by its package.
namespace operators {
void Register(Registry& registry);
}
namespace transformations {
void Register(Registry& registry);
}
namespace actions {
void Register(Registry& registry);
}
namespace bodyprocessors {
void Register(Registry& registry);
}
namespace auditlog {
void Register(Registry& registry);
}

// Calls every registration function of the rule library packages that are built (target
// tessark_stdlib) and freezes the registry. Call at start-up, before the first NewWAF (which
// freezes the registry it uses, so a later registration aborts loudly instead of racing);
// further calls do nothing.
void RegisterStandardLibrary(Registry& registry = GlobalRegistry());

}  // namespace tessark
