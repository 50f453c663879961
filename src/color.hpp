#pragma once
// Terminal colour helpers; whether colour is on is decided once at start-up (terminal.hpp).

#include <string>
#include <string_view>

#include "terminal.hpp"

namespace qz {

// Wraps text in an SGR sequence when colour is enabled; otherwise returns it unchanged.
std::string paint(std::string_view code, std::string_view text);
std::string bold(std::string_view text);
std::string dim(std::string_view text);
std::string red(std::string_view text);
std::string green(std::string_view text);
std::string yellow(std::string_view text);

}  // namespace qz
