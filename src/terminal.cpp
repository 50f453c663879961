#include "terminal.hpp"

#include <cstdlib>

#include "console.hpp"
#include "safe.hpp"

namespace qz {

namespace {

bool noColorSet() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && *v != '\0';
}

bool prepareStreams() {
  platform::setUpStdStreams();
  return true;
}

// The streams are prepared before anything is written or the colour is decided.
const bool streamsPrepared = prepareStreams();

}  // namespace

// Defined in this order in one unit, so each is computed after the one before.
const bool stdoutIsTerminal = streamsPrepared && platform::stdoutIsTerminalDevice();
const bool colorEnabled = stdoutIsTerminal && !noColorSet() && platform::enableTerminalColor();
const bool stderrIsTerminal = streamsPrepared && platform::stderrIsTerminalDevice();

std::string safeOnStdout(std::string_view text) {
  return stdoutIsTerminal ? safe(text).str() : std::string(text);
}

std::string safeOnStderr(std::string_view text, bool block) {
  return stderrIsTerminal ? sanitize(text, block).str() : std::string(text);
}

void writeOut(std::string_view text) {
  (void)platform::writeStd(platform::StdStream::out, text);
}

void writeErr(std::string_view text) {
  (void)platform::writeStd(platform::StdStream::err, text);
}

Status writeOutChecked(std::string_view text) {
  return platform::writeStd(platform::StdStream::out, text);
}

}  // namespace qz
