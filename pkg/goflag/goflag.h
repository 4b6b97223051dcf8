#pragma once

#include <string>
#include <vector>

// Command lines parsed the way Go's flag package parses them, so that the programs keep the
// option syntax operators know: -name or --name, -name=value or -name value for text options,
// booleans alone or as -b=false (never "-b false"), "--" or the first non-option argument ends the
// options, -h and -help ask for the usage. The usage text lists the options sorted by name.
namespace vigil::goflag {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers a text option; the target's value on registration is its default.
  void String(std::string name, std::string* target, std::string usage);
  // Registers a boolean option; the target's value on registration is its default.
  void Bool(std::string name, bool* target, std::string usage);

  struct Outcome {
    enum Kind { kRun, kHelp, kError } kind = kRun;
    std::string message;            // for kError: the line printed before the usage
    std::vector<std::string> args;  // the arguments after the options
  };
  // Sets the targets of the options given; stops at the first error.
  Outcome Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and one entry per option.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string* text = nullptr;
    bool* flag = nullptr;
    std::string default_text;
    bool default_flag = false;
  };
  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace vigil::goflag
