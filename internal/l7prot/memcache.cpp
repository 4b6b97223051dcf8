/*
 * Loads the tuning values of a Memcache from YAML text, falling back to built-in defaults when the
 * file cannot be used. ProbeMemcache reads the file and hands its text to ParseMemcacheFile, which
 * first collects the raw text of the known keys and then runs one parser per key. The parser
 * reports failures to its caller, while the probe logs them and returns a default Memcache.
 */
#include <yaml-cpp/yaml.h>

#include "internal/l7prot/manager.h"
#include "internal/logging/logging.h"
#include "pkg/base/file.h"
#include "pkg/base/text.h"

namespace vigil::l7prot {

namespace {

// The position of a key is its index in values and seen_line, and the parse steps address values
// by that number, so a reordering here must be repeated there.
constexpr std::string_view kKeys[] = {"max_items", "max_age", "flush_period", "on_overflow"};

}  // namespace

vigil::Result<Memcache> ParseMemcacheFile(std::string_view text) {
  auto yaml_fail = [](const std::string& why) { return Fail("parse yaml: " + why); };
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return yaml_fail(fmt::format("line {}: {}", e.mark.line + 1, e.msg));
  }
  // Empty text loads as a null node and is therefore an error, not a file with no settings.
  if (!root.IsDefined() || root.IsNull()) return yaml_fail("EOF");
  if (!root.IsMap()) return yaml_fail("the document is not a mapping");

  // yaml-cpp keeps duplicate and unknown keys silently: both make the file invalid here.
  std::string values[std::size(kKeys)];
  int seen_line[std::size(kKeys)] = {};
  for (auto it = root.begin(); it != root.end(); ++it) {
    // The iterator hands out a temporary pair: keep copies of the nodes.
    const YAML::Node k = it->first;
    const YAML::Node v = it->second;
    const int line = k.Mark().line + 1;
    if (!k.IsScalar()) return yaml_fail(fmt::format("line {}: key is not a text", line));
    const std::string key = k.Scalar();
    size_t f = 0;
    while (f < std::size(kKeys) && kKeys[f] != key) ++f;
    if (f == std::size(kKeys)) {
      return yaml_fail(fmt::format("line {}: field {} not found", line, key));
    }
    // Stored lines start at 1, so 0 can mean "not seen yet".
    if (seen_line[f] != 0) {
      return yaml_fail(fmt::format("line {}: mapping key {} already defined at line {}", line,
                                   base::GoQuote(key), seen_line[f]));
    }
    // Recorded before the null check below, so a second "max_age:" is still a duplicate when the
    // first had no value.
    seen_line[f] = line;
    if (v.IsNull()) continue;  // "key:" or "key: null" reads as the empty text
    if (!v.IsScalar()) {
      return yaml_fail(fmt::format("line {}: the value of {} is not a text", line, key));
    }
    values[f] = v.Scalar();
  }

  Memcache m;
  auto wrap = [](std::string_view key, const Error& e) { return Fail(Error::Wrap(key, e)); };
  // The parsers also run for absent keys, with empty text, so each parser decides what a missing
  // setting means.
  auto items = ParseLimit(values[0]);
  if (!items) return wrap(kKeys[0], items.error());
  m.max_items = *items;
  auto age = ParseTimeframe(values[1]);
  if (!age) return wrap(kKeys[1], age.error());
  m.max_age = *age;
  auto period = ParseFlushPeriod(values[2]);
  if (!period) return wrap(kKeys[2], period.error());
  m.flush_period = *period;
  auto action = ParseAction(values[3]);
  if (!action) return wrap(kKeys[3], action.error());
  m.on_overflow = *action;
  return m;
}

Memcache ProbeMemcache(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    // A missing file is a normal setup and is logged at debug level; other read failures are
    // logged as errors.
    if (text.error().Errno() == ENOENT) {
      logging::LogDebug("l7prot: no memcache tuning file at {}, using built-in defaults",
                        base::GoQuote(path));
    } else {
      logging::LogError("l7prot: read memcache tuning file {}: {}, using built-in defaults",
                        base::GoQuote(path), text.error());
    }
    return {};
  }
  auto m = ParseMemcacheFile(*text);
  if (!m) {
    logging::LogError("l7prot: invalid memcache tuning file {}: {}, using built-in defaults",
                      base::GoQuote(path), m.error());
    return {};
  }
  logging::LogInfo(
      "l7prot: memcache tuning loaded from {}: max_items={} max_age={} flush_period={} "
      "on_overflow={}",
      base::GoQuote(path), m->max_items, base::FormatDuration(m->max_age),
      base::FormatDuration(m->flush_period), ActionName(m->on_overflow));
  return *m;
}

}  // namespace vigil::l7prot
