#pragma once
// The program's arguments as the system hands them over. command_line-posix.cpp and
// command_line-win32.cpp implement it.

#include <string>
#include <vector>

namespace qz::platform {

// The program's arguments as UTF-8, the program name first. Windows reads them from the
// wide-character command line, whatever the console's code page.
std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace qz::platform
