// Registration into the engine's registry. The engine keeps the input when a transformation
// reports no change; the result text is still handed over whenever it differs from the input,
// so a chain without multi-match sees every rewrite.
#include "tessark/internal/transformations/transformations.h"
#include "tessark/registry.h"

namespace tessark::transformations {
namespace {

tessark::Transformation Adapt(transformations::Transformation fn) {
  return [fn](std::string_view in, std::string& output, bool& changed) -> vigil::Status {
    thread_local std::string scratch;
    auto res = fn(in, scratch);
    if (!res) return std::unexpected(res.error());
    changed = res->changed;
    bool same_view = res->text.data() == in.data() && res->text.size() == in.size();
    if (changed || !same_view) output.assign(res->text);
    return {};
  };
}

}  // namespace

void Register(Registry& registry) {
  for (const Entry& e : All()) registry.RegisterTransformation(e.name, Adapt(e.fn));
}

}  // namespace tessark::transformations
