#pragma once

// Command-line flags in the Unix style of this tool.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tarnwick::cmd {

/// A named set of command-line flags in the usual Unix style of this tool: "-name value",
/// "-name=value" or the same with two dashes; "--" ends the flags; parsing stops at the
/// first argument that is not a flag. Not thread-safe; one set per command invocation.
class FlagSet {
 public:
  /// What Parse found.
  enum class Outcome {
    kOk,     ///< flags parsed; targets hold their values
    kHelp,   ///< -h, -help or --help: the listing was written; exit status 0
    kError,  ///< undefined flag or bad value: error line and listing written; exit status 2
  };

  /// Parse's outcome plus the arguments left after the flags.
  struct Result {
    Outcome outcome = Outcome::kOk;
    std::vector<std::string> rest;
    /// The process exit status the outcome calls for when the command must end (0 or 2).
    [[nodiscard]] int ExitStatus() const { return outcome == Outcome::kError ? 2 : 0; }
  };

  /// A set named `name` (shown in "Usage of <name>:").
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  /// Defines an integer flag; `*target` is set to `def` now and to the parsed value later.
  /// Values are decimal with an optional sign, or hexadecimal after "0x"; they must fit
  /// 64 bits.
  void Int(const std::string& name, int64_t* target, int64_t def, const std::string& help);
  /// Defines a text flag; `*target` is set to `def` now and to the given value later.
  void String(const std::string& name, std::string* target, const std::string& def,
              const std::string& help);

  /// Defines a switch: "-name" alone sets `*target` true; "-name=true|false|1|0" sets it
  /// as given. A switch never takes the next argument as its value.
  void Bool(const std::string& name, bool* target, const std::string& help);

  /// Parses `args`. On a help request or an error writes to `err` (the error line, then
  /// the listing) and returns the matching outcome; never ends the process.
  Result Parse(const std::vector<std::string>& args, std::ostream& err);

  /// Writes "Usage of <name>:" and one entry per flag, sorted by name.
  void PrintUsage(std::ostream& err) const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string def;  // default as text
    bool isInt = false;
    int64_t* intTarget = nullptr;
    std::string* stringTarget = nullptr;
    bool* boolTarget = nullptr;
  };
  Flag* find(const std::string& name);

  std::string name_;
  std::vector<Flag> flags_;
};

/// Defines the flags run and install share on `flags`: -port into `*port` (0, meaning the
/// configured port, by default) and -config into `*configPath` (the standard path by default).
void DefineServeFlags(FlagSet& flags, int64_t* port, std::string* configPath);

/// Parses a flag's integer text: optional sign, then decimal digits or "0x" and hex digits.
/// Returns false with `why` set to "parse error" or "value out of range".
bool ParseFlagInt(const std::string& text, int64_t* out, std::string* why);

}  // namespace tarnwick::cmd
