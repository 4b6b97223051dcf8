#include "cmd/vigild/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "internal/logging/logging.h"
#include "pkg/base/text.h"

namespace vigil::vigild {

namespace {

struct Flag {
  const char* name;
  bool is_bool;
  std::string usage;
  std::string Options::*text = nullptr;
  bool Options::*flag = nullptr;
  std::string def;
};

std::vector<Flag> Flags() {
  Options d;
  return {
      {"access_log", false, "access log file path", &Options::access_log, nullptr, d.access_log},
      {"errors_log", false, "errors log file path", &Options::errors_log, nullptr, d.errors_log},
      {"f", false, "config file path", &Options::config, nullptr, d.config},
      {"log2stdout", true, "log to stdout", nullptr, &Options::log2stdout, ""},
      {"loglevel", false,
       fmt::format("set log level ({}), otherwise use env {}", logging::LogLevelNames(),
                   "KVZ_LOG_LEVEL"),
       &Options::loglevel, nullptr, ""},
  };
}

std::optional<bool> ParseGoBool(std::string_view v) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string Usage(const std::string& program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& f : Flags()) {
    out += fmt::format("  -{}{}\n    \t{}", f.name, f.is_bool ? "" : " string", f.usage);
    if (!f.def.empty()) out += fmt::format(" (default {})", base::GoQuote(f.def));
    out += "\n";
  }
  return out;
}

ParseOutcome ParseFlags(const std::vector<std::string>& args) {
  ParseOutcome out;
  auto flags = Flags();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // first non-flag argument ends the options
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--"
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {ParseOutcome::kError, {}, fmt::format("bad flag syntax: {}", s)};
    }
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it =
        std::find_if(flags.begin(), flags.end(), [&](const Flag& f) { return name == f.name; });
    if (it == flags.end()) {
      if (name == "help" || name == "h") return {ParseOutcome::kHelp, {}, ""};
      return {ParseOutcome::kError, {}, fmt::format("flag provided but not defined: -{}", name)};
    }
    if (it->is_bool) {
      bool v = true;
      if (value) {
        auto b = ParseGoBool(*value);
        if (!b) {
          return {ParseOutcome::kError,
                  {},
                  fmt::format("invalid boolean value {} for -{}: parse error",
                              base::GoQuote(*value), name)};
        }
        v = *b;
      }
      out.options.*(it->flag) = v;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return {ParseOutcome::kError, {}, fmt::format("flag needs an argument: -{}", name)};
      }
      value = args[++i];
    }
    out.options.*(it->text) = *value;
  }
  return out;
}

}  // namespace vigil::vigild
