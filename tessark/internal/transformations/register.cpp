// Registration into the engine's registry: the functions are the engine's transformations.
#include "tessark/internal/transformations/transformations.h"
#include "tessark/registry.h"

namespace tessark::transformations {
void Register(Registry& registry) {
  for (const Entry& e : All()) registry.RegisterTransformation(e.name, e.fn);
}

}  // namespace tessark::transformations
