#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"

// A small command-tree library for the control socket: commands with usage lines and help
// texts, positional-argument checks, long flags, generated help (a `help` command and `--help`
// on every command) and output captured in two buffers. Its help and error texts are the ones
// operators see through `cli`.
namespace vigil::cmdtree {

class Command;

// Checks the positional arguments before the action runs.
using ArgsCheck = std::function<Status(const Command& cmd, const std::vector<std::string>& args)>;
using RunFunc = std::function<Status(Command& cmd, const std::vector<std::string>& args)>;

// Refuses every positional argument with the "unknown command" error.
ArgsCheck NoArgs();
// "accepts at most %d arg(s), received %d".
ArgsCheck MaximumNArgs(int n);
// "accepts %d arg(s), received %d".
ArgsCheck ExactArgs(int n);
// The run of a command group: prints the group's help and succeeds (the control socket still
// answers 1 for it).
Status GroupHelp(Command& cmd, const std::vector<std::string>& args);

class Command {
 public:
  // `use` is the usage line: the command's name followed by its argument synopsis.
  Command(std::string use, std::string short_help, std::string long_help = "");

  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  ArgsCheck args;  // empty: any arguments
  RunFunc run;     // empty: the command prints its help

  Command& AddCommand(std::unique_ptr<Command> sub);
  void AddBoolFlag(std::string name, std::string help);
  void AddStringFlag(std::string name, std::string default_value, std::string help);
  bool BoolFlag(const std::string& name) const;
  const std::string& StringFlag(const std::string& name) const;

  std::string Name() const;
  // The names from the root down: "kelvara-qxctl module-loading status".
  std::string CommandPath() const;
  bool HasSubCommands() const { return !subs_.empty(); }
  const Command* Parent() const { return parent_; }

  // The output and error streams: the root's buffers, shared by the whole tree.
  std::string& Out();
  std::string& Err();

  // The generated help of this command.
  std::string HelpText() const;

  // Adds the `help` command; called on the root once every other command is in place.
  void AddHelpCommand();

  struct Execution {
    const Command* command = nullptr;  // the command that ran
    Status status;
  };
  // Runs the tree from this root: finds the command, parses its flags, checks its arguments and
  // runs it. An error is also printed as "Error: " and its text on the error stream.
  Execution Execute(const std::vector<std::string>& args);

 private:
  struct Flag {
    std::string name;
    std::string help;
    bool is_bool = false;
    bool bool_value = false;
    std::string string_value;
    std::string default_value;
  };

  Command* FindSub(const std::string& name) const;
  Flag* FindFlag(const std::string& name);
  const Flag* FindFlag(const std::string& name) const;
  Status ParseFlags(const std::vector<std::string>& tokens, std::vector<std::string>& positional,
                    bool& help);
  Command* Resolve(const std::vector<std::string>& args, std::vector<std::string>& rest);
  Status RunResolved(const std::vector<std::string>& rest);

  std::string use_;
  std::string short_;
  std::string long_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> subs_;
  std::deque<Flag> flags_;
  std::string out_;
  std::string err_;
};

}  // namespace vigil::cmdtree
