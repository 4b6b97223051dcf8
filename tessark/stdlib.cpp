/*
 * Registers each plug-in family whose TESSARK_HAVE_ macro is defined, then marks and freezes the
 * registry. A registry already marked is returned untouched, so a repeated call adds nothing.
 */
#include "tessark/registry.h"

namespace tessark {

void RegisterStandardLibrary(Registry& registry) {
  if (registry.HasStandardLibrary()) return;
#ifdef TESSARK_HAVE_OPERATORS
  operators::Register(registry);
#endif
#ifdef TESSARK_HAVE_TRANSFORMATIONS
  transformations::Register(registry);
#endif
#ifdef TESSARK_HAVE_ACTIONS
  actions::Register(registry);
#endif
#ifdef TESSARK_HAVE_BODYPROCESSORS
  bodyprocessors::Register(registry);
#endif
#ifdef TESSARK_HAVE_AUDITLOG
  auditlog::Register(registry);
#endif
  registry.MarkStandardLibrary();
  registry.Freeze();
}

}  // namespace tessark
