// Writing to the console, apart from the entry point so that every unit can print without
// pulling in the command table.

#include <cstdio>

#include "cli.hpp"

namespace qz {

namespace {

void writeAll(FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

void writeOut(std::string_view text) {
  writeAll(stdout, text);
}
void writeErr(std::string_view text) {
  writeAll(stderr, text);
}

}  // namespace qz
