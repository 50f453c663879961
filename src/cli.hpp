#pragma once
// The entry point: the command table, the usage text, the version line, exit statuses.

#include <string>
#include <string_view>

namespace qz {

// The last element of argv[0], after the last "\" or "/".
std::string programName(std::string_view argv0);
// The usage text for a program name.
std::string usageText(std::string_view program);
// What a program started by a double-click in Explorer shows instead of the usage: that it is
// a command-line tool, how to open a terminal where it is, and what to run there.
std::string doubleClickNote(std::string_view program);
// Runs the program as main does and returns the exit status.
int runMain(int argc, char** argv);

}  // namespace qz
