#pragma once
// Terminal colour, decided once at start-up from standard output alone.

#include <string>
#include <string_view>

namespace qz {

// Fixed before main runs, never changed afterwards.
extern const bool stdoutIsTerminal;
extern const bool colorEnabled;

// Wraps text in an SGR sequence when colour is enabled; otherwise returns it unchanged.
std::string paint(std::string_view code, std::string_view text);
std::string bold(std::string_view text);
std::string dim(std::string_view text);
std::string red(std::string_view text);
std::string green(std::string_view text);
std::string yellow(std::string_view text);

}  // namespace qz
