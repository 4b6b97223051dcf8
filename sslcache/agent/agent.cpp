/*
 * Pulls one boolean out of a YAML text by descending from the root map to a section and then to
 * its key. One result object, preset to true, is returned from each exit; a step that finds
 * nothing returns it as it stands, and a step that finds the wrong type adds an error first.
 */
#include "sslcache/agent/agent.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>

namespace sslcache::agent {

namespace {

// The YAML decoder's text for a node of the wrong type.
vigil::Error Unmarshal(const YAML::Node& node, std::string_view into) {
  std::string what = node.IsMap()        ? "!!map"
                     : node.IsSequence() ? "!!seq"
                                         : fmt::format("!!str `{}`", node.Scalar());
  // Mark counts lines from zero, hence the added one.
  return vigil::Error(fmt::format("yaml: unmarshal errors:\n  line {}: cannot unmarshal {} into {}",
                                  node.Mark().line + 1, what, into));
}

}  // namespace

ReadResult ReadConfig(const fsys::FileSystem& fs, const std::string& path) {
  ReadResult r;
  auto text = fs.ReadFile(path);
  if (!text) {
    if (text.error().Errno() != ENOENT) r.error = text.error();
    return r;
  }
  try {
    // Only the first document counts; a file without one keeps the default.
    YAML::Node root = YAML::Load(*text);
    if (root.IsNull()) return r;
    if (!root.IsMap()) {
      r.error = Unmarshal(root, "agent.Config");
      return r;
    }
    YAML::Node section = root["ERROR_REPORTING"];
    if (!section || section.IsNull()) return r;
    if (!section.IsMap()) {
      r.error = Unmarshal(section, "agent.ErrorReporting");
      return r;
    }
    YAML::Node enable = section["enable"];
    if (!enable || enable.IsNull()) return r;
    // Decoded into a local, so a refused value such as maybe leaves the default of true in the
    // result.
    bool value = true;
    if (!enable.IsScalar() || !YAML::convert<bool>::decode(enable, value)) {
      r.error = Unmarshal(enable, "bool");
      return r;
    }
    r.enable = value;
  } catch (const YAML::Exception& e) {
    r.error = vigil::Error(fmt::format("yaml: {}", e.what()));
  }
  return r;
}

}  // namespace sslcache::agent
