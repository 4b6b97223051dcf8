/*
 * Registration stores each option with a pointer to the caller's variable, and Parse writes
 * through those pointers as it walks the arguments once from left to right. The targets must
 * therefore outlive parsing, and values set before an error or a help request stay set. Parse
 * reports its result as an Outcome, which Conclude turns into output and an exit status. Help
 * renders the same option table in registration order.
 */
#include "sslcache/options/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace sslcache::options {

void Parser::Switch(char short_name, std::string long_name, bool* target, std::string help) {
  Option o{.short_name = short_name,
           .long_name = std::move(long_name),
           .help = std::move(help),
           .kind = Kind::kSwitch};
  o.flag = target;
  options_.push_back(std::move(o));
}

void Parser::Value(char short_name, std::string long_name, std::string* target, std::string help,
                   std::string shown_default) {
  Option o{.short_name = short_name,
           .long_name = std::move(long_name),
           .help = std::move(help),
           .kind = Kind::kValue};
  o.text = target;
  o.shown_default = std::move(shown_default);
  options_.push_back(std::move(o));
}

void Parser::List(char short_name, std::string long_name, std::vector<std::string>* target,
                  std::string help) {
  Option o{.short_name = short_name,
           .long_name = std::move(long_name),
           .help = std::move(help),
           .kind = Kind::kList};
  o.list = target;
  options_.push_back(std::move(o));
}

// The result points into options_, so registering another option may invalidate it. With duplicate
// names the first registered wins.
const Parser::Option* Parser::FindShort(char c) const {
  for (const auto& o : options_) {
    if (o.short_name == c) return &o;
  }
  return nullptr;
}

const Parser::Option* Parser::FindLong(std::string_view name) const {
  for (const auto& o : options_) {
    if (o.long_name == name) return &o;
  }
  return nullptr;
}

std::string Parser::Name(const Option& o) {
  return fmt::format("-{}, --{}", o.short_name, o.long_name);
}

Parser::Outcome Parser::Parse(const std::vector<std::string>& args) const {
  Outcome out;
  auto fail = [&](std::string why) {
    out.kind = Outcome::kError;
    out.message = std::move(why);
    return out;
  };
  auto expected = [&](const Option& o) {
    return fail(fmt::format("expected argument for flag `{}'", Name(o)));
  };
  // A lone "-" is an ordinary argument, but "-5" counts as an option.
  auto is_option = [](const std::string& a) { return a.size() > 1 && a[0] == '-'; };

  // Sets an option that takes arguments from `inline_value` or the arguments after i.
  auto take = [&](const Option& o, const std::string* inline_value, size_t& i) -> bool {
    // A separate value may not look like an option, while an inline one may: "--trace -1" is
    // refused and "--trace=-1" stores "-1". Advancing i makes the outer loop skip the consumed
    // argument.
    if (o.kind == Kind::kValue) {
      if (inline_value != nullptr) {
        *o.text = *inline_value;
        return true;
      }
      if (i + 1 >= args.size() || is_option(args[i + 1])) return false;
      *o.text = args[++i];
      return true;
    }
    std::vector<std::string> values;
    if (inline_value != nullptr) values.push_back(*inline_value);
    while (i + 1 < args.size() && !is_option(args[i + 1])) values.push_back(args[++i]);
    // Values are gathered aside first, so a list option without any leaves the earlier list
    // untouched.
    if (values.empty()) return false;
    *o.list = std::move(values);
    return true;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The remaining arguments are copied unexamined, even those starting with a dash; the "--"
    // itself is dropped.
    if (a == "--") {
      out.args.insert(out.args.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (!is_option(a)) {
      out.args.push_back(a);
      continue;
    }
    if (a.starts_with("--")) {
      std::string name = a.substr(2);
      std::string value;
      bool has_value = false;
      // Only the first equals sign splits: "--trace=a=b" gives "trace" and "a=b". has_value tells
      // "--trace=", an empty value, from "--trace", which looks at the next argument.
      if (size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        has_value = true;
      }
      // Help ends parsing at once, so errors in later arguments go unreported.
      if (name == "help") {
        out.kind = Outcome::kHelp;
        return out;
      }
      const Option* o = FindLong(name);
      if (o == nullptr) return fail(fmt::format("unknown flag `{}'", name));
      if (o->kind == Kind::kSwitch) {
        if (has_value) return fail(fmt::format("bool flag `{}' cannot have an argument", Name(*o)));
        *o->flag = true;
        continue;
      }
      if (!take(*o, has_value ? &value : nullptr, i)) return expected(*o);
      continue;
    }
    // A cluster of short options: switches, then at most one option that takes the rest of the
    // cluster (or the following arguments) as its value.
    for (size_t j = 1; j < a.size(); ++j) {
      char c = a[j];
      // Tested before the table, so an option registered as 'h' cannot be reached by its short
      // name.
      if (c == 'h') {
        out.kind = Outcome::kHelp;
        return out;
      }
      const Option* o = FindShort(c);
      if (o == nullptr) return fail(fmt::format("unknown flag `{}'", c));
      if (o->kind == Kind::kSwitch) {
        *o->flag = true;
        continue;
      }
      // In "-1tfile" the 1 sets its switch and t takes "file"; in "-1t" the rest is empty, so the
      // value comes from the next argument.
      std::string rest = a.substr(j + 1);
      if (!take(*o, rest.empty() ? nullptr : &rest, i)) return expected(*o);
      // The rest of the cluster was used as the value and must not be read as more options.
      break;
    }
  }
  return out;
}

int Parser::Conclude(const Outcome& outcome) const {
  // -1 cannot be confused with the exit statuses 0 and 255.
  if (outcome.kind == Outcome::kRun) return -1;
  if (outcome.kind == Outcome::kHelp) {
    std::string help = Help();
    std::fwrite(help.data(), 1, help.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  std::string text = Help() + "error: " + outcome.message + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 255;
}

std::string Parser::Help() const {
  struct Row {
    std::string left, right;
  };
  std::vector<Row> rows;
  for (const auto& o : options_) {
    std::string left =
        fmt::format("  -{}, --{}{}", o.short_name, o.long_name, o.kind == Kind::kSwitch ? "" : "=");
    std::string right = o.help;
    if (!o.shown_default.empty()) right += fmt::format(" (default: {})", o.shown_default);
    rows.push_back({std::move(left), std::move(right)});
  }
  Row help_row{"  -h, --help", "Show this help message"};
  // Starting from the help row keeps both sections in one column, even when every registered
  // option is shorter.
  size_t width = help_row.left.size();
  for (const auto& r : rows) width = std::max(width, r.left.size());
  auto line = [&](const Row& r) { return fmt::format("{:<{}}  {}\n", r.left, width, r.right); };

  std::string out = fmt::format("Usage:\n  {} [OPTIONS]\n\nApplication Options:\n", program_);
  for (const auto& r : rows) out += line(r);
  out += "\nHelp Options:\n" + line(help_row);
  return out;
}

}  // namespace sslcache::options
