#pragma once
// Console output: the standard streams set up once at start-up, the colour decision, and
// writing whole texts to standard output and standard error.

#include <string_view>

#include "error.hpp"

namespace qz {

// Fixed before main runs, never changed afterwards. colorEnabled holds when standard output
// is a terminal that can show colour and NO_COLOR is unset or empty.
extern const bool stdoutIsTerminal;
extern const bool colorEnabled;

// Writes the whole text to standard output / standard error, ignoring write errors.
void writeOut(std::string_view text);
void writeErr(std::string_view text);
// Writes the whole text to standard output and reports a failure.
Status writeOutChecked(std::string_view text);

}  // namespace qz
