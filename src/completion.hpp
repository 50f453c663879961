#pragma once
// qz completion: the scripts that teach bash, zsh, fish and PowerShell qz's command words, each
// command's flags and the values known for some of them.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flags.hpp"

namespace qz {

// A command word and the flags its command accepts.
struct CompletedCommand {
  std::string word;
  std::vector<FlagName> flags;
};

// The shells a script is made for, in the order the help lists them.
inline constexpr std::array<std::string_view, 4> completionShells = {"bash", "zsh", "fish",
                                                                     "powershell"};

// The script for shell, which the shell loads to complete qz and qz.exe; none for a word that
// names no shell of completionShells.
std::optional<std::string> completionScript(std::string_view shell,
                                            const std::vector<CompletedCommand>& commands);

// What qz completion -h prints: the usage, the shells and the line for each shell's profile.
std::string completionHelp(std::string_view program);

// qz completion <shell>: the script on standard output.
Status runCompletion(const std::vector<std::string>& args,
                     const std::vector<CompletedCommand>& commands);

}  // namespace qz
