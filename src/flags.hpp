#pragma once
// The command-line flag parser: one or two dashes, -name=value or -name value, booleans,
// integers with base prefixes, list flags, "--", the help forms, the exact messages and the
// usage layout users see.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace qz {

// The message of the error a help flag returns in returnError mode.
inline constexpr std::string_view helpRequestedMessage = "flag: help requested";

// One declared flag as completion lists it: its name and whether it takes a value.
struct FlagName {
  std::string name;
  bool takesValue = false;
};

class FlagSet {
 public:
  enum class OnError { exitProcess, returnError };

  // name: the command word shown in "Usage of <name>:".
  explicit FlagSet(std::string name, OnError mode = OnError::exitProcess);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each binds a variable, sets it to the default now, and declares the flag.
  void stringFlag(std::string* target, std::string name, std::string def, std::string help);
  void boolFlag(bool* target, std::string name, bool def, std::string help);
  void intFlag(int* target, std::string name, int def, std::string help);
  void int64Flag(int64_t* target, std::string name, int64_t def, std::string help);
  // Collects every value in order ("-H a -H b"); usage kind word "value".
  void listFlag(std::vector<std::string>* target, std::string name, std::string help);

  // Consumes flags from the front of args and stops at the first non-flag, after a "--"
  // (consumed), or at the end; rest() is what remains. On a bad flag or a help request it
  // writes the message and usage to standard error, then exits with 2 (0 for help) in
  // exitProcess mode, or returns the error in returnError mode (message "flag: help
  // requested" for help).
  Status parse(const std::vector<std::string>& args);
  const std::vector<std::string>& rest() const;

  // Flags that parsed but do not go together are reported as a bad flag is: the message and
  // the usage on standard error, then exit status 2 (or the error, in returnError mode).
  Status usageError(std::string msg);

  // "Usage of <name>:" and one entry per flag in byte order of the names.
  std::string usage() const;
  const std::string& name() const;
  // Every declared flag in byte order of the names.
  std::vector<FlagName> flagNames() const;

  // Where messages and usage go (standard error unless a test redirects it).
  void setOutput(std::function<void(std::string_view)> write);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The flags an options record declares with its registerFlags, found without parsing anything
// or running the command, so that what completion offers is what the command accepts.
template <class Options>
std::vector<FlagName> declaredFlags() {
  Options options;
  FlagSet flags("", FlagSet::OnError::returnError);
  options.registerFlags(flags);
  return flags.flagNames();
}

// Parses flags and positional words interleaved: after each stop of the flag set, the next
// word is a positional and flag parsing resumes after it. Returns the positionals.
Result<std::vector<std::string>> parse(FlagSet& flags, const std::vector<std::string>& args);

}  // namespace qz
