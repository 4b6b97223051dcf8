#pragma once

#include <string>
#include <vector>

// Command-line options of the certificate cache builder: short options ("-t FILE", "-tFILE",
// clusters of switches such as "-1j") and long ones ("--trace FILE", "--trace=FILE"), "--" ending
// the options, "-h"/"--help" asking for the help text. A list option ("-R a b") takes the
// arguments up to the next option, and a later occurrence replaces the earlier list.
namespace sslcache::options {

class Parser {
 public:
  explicit Parser(std::string program) : program_(std::move(program)) {}

  void Switch(char short_name, std::string long_name, bool* target, std::string help);
  // `shown_default`, when not empty, is added to the help as "(default: ...)".
  void Value(char short_name, std::string long_name, std::string* target, std::string help,
             std::string shown_default = "");
  void List(char short_name, std::string long_name, std::vector<std::string>* target,
            std::string help);

  struct Outcome {
    enum Kind { kRun, kHelp, kError } kind = kRun;
    std::string message;            // kError: the reason
    std::vector<std::string> args;  // arguments that are not options
  };
  // Parses the arguments after the program name.
  Outcome Parse(const std::vector<std::string>& args) const;

  // Ends the option step as the programs do: -1 to go on; after the help on standard output,
  // 0; after the usage and "error: <reason>" on standard error, 255.
  int Conclude(const Outcome& outcome) const;

  // "Usage:" with the program name, the options and the help option.
  std::string Help() const;

 private:
  enum class Kind { kSwitch, kValue, kList };
  struct Option {
    char short_name;
    std::string long_name;
    std::string help;
    Kind kind;
    bool* flag = nullptr;
    std::string* text = nullptr;
    std::vector<std::string>* list = nullptr;
    std::string shown_default{};
  };
  const Option* FindShort(char c) const;
  const Option* FindLong(std::string_view name) const;
  static std::string Name(const Option& o);

  std::string program_;
  std::vector<Option> options_;
};

}  // namespace sslcache::options
