/*
 * Keeps a list of options that point at the caller's variables, and parses arguments by writing
 * straight into those variables. Registration must come before parsing, and the variables must
 * outlive the FlagSet's use. Parsing prints nothing: it reports whether to run, show help or fail,
 * and the caller acts on that.
 */
#include "pkg/goflag/goflag.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "pkg/base/text.h"

namespace vigil::goflag {

namespace {

// strconv.ParseBool's spellings.
std::optional<bool> ParseBool(std::string_view v) {
  // The match is exact, so "yes", "tRUE" and an empty value are refused.
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.text = target;
  // Copied now because Parse overwrites the target; Usage can then still show the default. Having
  // text set, and not flag, is what marks a text option.
  f.default_text = *target;
  flags_.push_back(std::move(f));
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.flag = target;
  f.default_flag = *target;
  flags_.push_back(std::move(f));
}

std::string FlagSet::Usage() const {
  // Sorting pointers leaves the registration order in flags_ untouched.
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Flag* f : sorted) {
    out += fmt::format("  -{}{}\n    \t{}", f->name, f->text != nullptr ? " string" : "", f->usage);
    if (f->text != nullptr && !f->default_text.empty()) {
      out += fmt::format(" (default {})", base::GoQuote(f->default_text));
    } else if (f->flag != nullptr && f->default_flag) {
      out += " (default true)";
    }
    out += "\n";
  }
  return out;
}

// Targets are written as the options are met, so those before an error keep their new values. A
// repeated option overwrites the earlier one, and nothing is reset between calls.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  Outcome out;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" and an empty argument also count as non-options.
    if (s.size() < 2 || s[0] != '-') break;  // the first non-option argument ends the options
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--"
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {Outcome::kError, fmt::format("bad flag syntax: {}", s), {}};
    }
    std::optional<std::string> value;
    // Only the first "=" splits: "-path=a=b" gives "a=b". "-path=" gives an empty value, which
    // differs from having none.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it =
        std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
    if (it == flags_.end()) {
      // Reached only after the lookup failed, so a registered "help" or "h" takes precedence.
      if (name == "help" || name == "h") return {Outcome::kHelp, "", {}};
      return {Outcome::kError, fmt::format("flag provided but not defined: -{}", name), {}};
    }
    if (it->flag != nullptr) {
      bool v = true;
      if (value) {
        auto b = ParseBool(*value);
        if (!b) {
          return {Outcome::kError,
                  fmt::format("invalid boolean value {} for -{}: parse error",
                              base::GoQuote(*value), name),
                  {}};
        }
        v = *b;
      }
      *it->flag = v;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return {Outcome::kError, fmt::format("flag needs an argument: -{}", name), {}};
      }
      // The next argument is taken as it stands, even with a leading minus: "-path -x" sets the
      // text to "-x".
      value = args[++i];
    }
    *it->text = *value;
  }
  // Here i is at the first non-option, just past "--", or at the end, which gives an empty list.
  out.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

}  // namespace vigil::goflag
