/*
 * Runs one command line against a tree of commands and collects what it prints. Execute starts at
 * the root: Resolve walks down by name and gathers the words it did not use, then RunResolved has
 * ParseFlags split those into flag values and positional arguments, checks the arguments and calls
 * the action. Output and errors go up the parent pointers into the root's two buffers. Flag values
 * and buffers stay after a run, so a second Execute on the same tree starts from what the first
 * one left.
 */
#include "internal/cmdtree/command.h"

#include <algorithm>

#include "pkg/base/text.h"

namespace vigil::cmdtree {

namespace {

std::string PadRight(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// Go's strconv.ParseBool.
Result<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return Failf("strconv.ParseBool: parsing {}: invalid syntax", base::GoQuote(s));
}

// "-5" is an argument (a negative id to refuse with its own message), not a flag.
bool LooksLikeFlag(const std::string& s) {
  // A lone "-" is an argument too. "--" does pass as a flag here, so Resolve and ParseFlags test
  // for it before they ask.
  if (s.size() < 2 || s[0] != '-') return false;
  return !(s[1] >= '0' && s[1] <= '9');
}

Status UnknownCommand(const Command& cmd, const std::string& arg) {
  return Failf("unknown command {} for {}", base::GoQuote(arg), base::GoQuote(cmd.CommandPath()));
}

}  // namespace

ArgsCheck NoArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) -> Status {
    if (!args.empty()) return UnknownCommand(cmd, args[0]);
    return {};
  };
}

ArgsCheck MaximumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    if (static_cast<int>(args.size()) > n) {
      return Failf("accepts at most {} arg(s), received {}", n, args.size());
    }
    return {};
  };
}

ArgsCheck ExactArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    if (static_cast<int>(args.size()) != n) {
      return Failf("accepts {} arg(s), received {}", n, args.size());
    }
    return {};
  };
}

Status GroupHelp(Command& cmd, const std::vector<std::string>&) {
  cmd.Out() += cmd.HelpText();
  return {};
}

Command::Command(std::string use, std::string short_help, std::string long_help)
    : use_(std::move(use)), short_(std::move(short_help)), long_(std::move(long_help)) {}

Command& Command::AddCommand(std::unique_ptr<Command> sub) {
  // The child holds a plain pointer to its parent, which owns it through subs_; a Command can be
  // neither copied nor moved, so that address holds for the parent's life.
  sub->parent_ = this;
  subs_.push_back(std::move(sub));
  return *subs_.back();
}

void Command::AddBoolFlag(std::string name, std::string help) {
  flags_.push_back(Flag{std::move(name), std::move(help), true, false, "", ""});
}

void Command::AddStringFlag(std::string name, std::string default_value, std::string help) {
  // The default is stored twice: parsing overwrites the first copy, while the second stays as it
  // is for the help text.
  flags_.push_back(
      Flag{std::move(name), std::move(help), false, false, default_value, default_value});
}

bool Command::BoolFlag(const std::string& name) const {
  const Flag* f = FindFlag(name);
  return f != nullptr && f->bool_value;
}

const std::string& Command::StringFlag(const std::string& name) const {
  // Static because the function returns a reference: for an unknown flag name the empty string
  // must outlive the call.
  static const std::string kEmpty;
  const Flag* f = FindFlag(name);
  return f != nullptr ? f->string_value : kEmpty;
}

// Without a blank, find gives npos and substr takes the whole line: "alpha" stays "alpha", while
// "zeta [x]" gives "zeta".
std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::CommandPath() const {
  return parent_ != nullptr ? parent_->CommandPath() + " " + Name() : Name();
}

std::string& Command::Out() { return parent_ != nullptr ? parent_->Out() : out_; }
std::string& Command::Err() { return parent_ != nullptr ? parent_->Err() : err_; }

Command* Command::FindSub(const std::string& name) const {
  for (const auto& s : subs_) {
    if (s->Name() == name) return s.get();
  }
  return nullptr;
}

Command::Flag* Command::FindFlag(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const Command::Flag* Command::FindFlag(const std::string& name) const {
  return const_cast<Command*>(this)->FindFlag(name);
}

std::string Command::HelpText() const {
  std::string out;
  std::string desc = long_.empty() ? short_ : long_;
  while (!desc.empty() && desc.back() == '\n') desc.pop_back();
  if (!desc.empty()) out += desc + "\n\n";

  out += "Usage:\n";
  if (run || !HasSubCommands()) {
    // use_ already begins with this command's own name, so only the parent's path goes in front:
    // "tool " and "zeta [x]" give "tool zeta [x] [flags]".
    const std::string prefix = parent_ != nullptr ? parent_->CommandPath() + " " : "";
    out += "  " + prefix + use_ + " [flags]\n";
  }
  if (HasSubCommands()) out += "  " + CommandPath() + " [command]\n";

  if (HasSubCommands()) {
    std::vector<const Command*> sorted;
    size_t width = 0;
    for (const auto& s : subs_) {
      sorted.push_back(s.get());
      width = std::max(width, s->Name().size());
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    out += "\nAvailable Commands:\n";
    for (const Command* s : sorted) {
      out += "  " + PadRight(s->Name(), width + 2) + s->short_ + "\n";
    }
  }

  std::vector<std::pair<std::string, std::string>> rows;
  rows.emplace_back("-h, --help", "help for " + Name());
  for (const auto& f : flags_) {
    std::string help = f.help;
    if (!f.is_bool && !f.default_value.empty()) {
      help += " (default " + base::GoQuote(f.default_value) + ")";
    }
    // The four blanks stand where the first row has "-h, ", which lines up the long names.
    rows.emplace_back("    --" + f.name + (f.is_bool ? "" : " string"), help);
  }
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  out += "\nFlags:\n";
  for (const auto& r : rows) out += "  " + PadRight(r.first, width + 3) + r.second + "\n";

  if (HasSubCommands()) {
    out +=
        "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

void Command::AddHelpCommand() {
  auto help = std::make_unique<Command>(
      "help [command]", "Help about any command",
      "Help provides help for any command in the application.\nSimply type " + Name() +
          " help [path to command] for full details.");
  help->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    // Finds the root through cmd, then follows the words down by name; with no words target stays
    // at the root, whose help is printed.
    const Command* root = &cmd;
    while (root->Parent() != nullptr) root = root->Parent();
    const Command* target = root;
    for (const auto& a : args) {
      const Command* next = target->FindSub(a);
      if (next == nullptr) {
        cmd.Out() += "Unknown help topic " + base::GoList(args) + "\n";
        cmd.Out() += root->HelpText();
        return {};
      }
      target = next;
    }
    cmd.Out() += target->HelpText();
    return {};
  };
  AddCommand(std::move(help));
}

// Returns the deepest command the words lead to and fills rest with the other words in their
// original order, for ParseFlags to read.
Command* Command::Resolve(const std::vector<std::string>& args, std::vector<std::string>& rest) {
  Command* cur = this;
  bool positional_seen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // The "--" goes along, since ParseFlags needs to see it to take the words after it as
      // arguments.
      rest.insert(rest.end(), args.begin() + static_cast<long>(i), args.end());
      break;
    }
    if (LooksLikeFlag(a)) {
      rest.push_back(a);
      if (a.starts_with("--") && a.find('=') == std::string::npos) {
        const Flag* f = cur->FindFlag(a.substr(2));
        // Keeps a flag's value with its flag; otherwise a value equal to a subcommand's name would
        // be taken for that command. The flag is looked up in the command reached so far.
        if (f != nullptr && !f->is_bool && i + 1 < args.size()) rest.push_back(args[++i]);
      }
      continue;
    }
    if (!positional_seen) {
      if (Command* sub = cur->FindSub(a)) {
        cur = sub;
        continue;
      }
    }
    // After the first argument no later word can select a command, even if one has that name.
    positional_seen = true;
    rest.push_back(a);
  }
  return cur;
}

Status Command::ParseFlags(const std::vector<std::string>& tokens,
                           std::vector<std::string>& positional, bool& help) {
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (t == "--") {
      positional.insert(positional.end(), tokens.begin() + static_cast<long>(i) + 1, tokens.end());
      return {};
    }
    if (!LooksLikeFlag(t)) {
      positional.push_back(t);
      continue;
    }
    if (!t.starts_with("--")) {
      if (t == "-h") {
        // Parsing goes on after a help flag, so an unknown flag later in the line is still an
        // error.
        help = true;
        continue;
      }
      return Failf("unknown shorthand flag: '{}' in {}", t[1], t);
    }
    const auto eq = t.find('=');
    // For "--owner=bob" eq is 7, so the name is the 5 characters from position 2.
    const std::string name = t.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (name == "help") {
      help = true;
      continue;
    }
    Flag* f = FindFlag(name);
    if (f == nullptr) return Failf("unknown flag: --{}", name);
    if (f->is_bool) {
      if (eq == std::string::npos) {
        f->bool_value = true;
        continue;
      }
      const std::string value = t.substr(eq + 1);
      auto b = ParseBool(value);
      if (!b) {
        return Failf("invalid argument {} for {} flag: {}", base::GoQuote(value),
                     base::GoQuote("--" + name), b.error().text());
      }
      f->bool_value = *b;
      continue;
    }
    if (eq != std::string::npos) {
      f->string_value = t.substr(eq + 1);
    } else if (i + 1 < tokens.size()) {
      // The next word is the value whatever it looks like: `--owner --json` sets owner to
      // "--json". Resolve pairs them by the same rule.
      f->string_value = tokens[++i];
    } else {
      return Failf("flag needs an argument: --{}", name);
    }
  }
  return {};
}

Status Command::RunResolved(const std::vector<std::string>& rest) {
  std::vector<std::string> positional;
  bool help = false;
  if (auto st = ParseFlags(rest, positional, help); !st) return st;
  // Help comes before the argument check, so `--help` works for a command whose required arguments
  // are missing.
  if (help) {
    Out() += HelpText();
    return {};
  }
  if (args) {
    if (auto st = args(*this, positional); !st) return st;
  } else if (parent_ == nullptr && HasSubCommands() && !positional.empty()) {
    // A root with no check of its own still refuses a word that names no command; a group further
    // down needs NoArgs for that.
    return UnknownCommand(*this, positional[0]);
  }
  if (!run) {
    Out() += HelpText();
    return {};
  }
  return run(*this, positional);
}

Command::Execution Command::Execute(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  Command* cmd = Resolve(args, rest);
  Execution ex{cmd, cmd->RunResolved(rest)};
  if (!ex.status) Err() += "Error: " + ex.status.error().text() + "\n";
  return ex;
}

}  // namespace vigil::cmdtree
