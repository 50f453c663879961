/*
 * Fixes the traits of the process's two streams during static initialisation and routes the free
 * functions through one shared Terminal built from them. Writes pass text on as given, so callers
 * apply safeOnStdout or safeOnStderr themselves before writing.
 */
#include "terminal.hpp"

#include <cstdlib>
#include <utility>

#include "color.hpp"
#include "console.hpp"
#include "safe.hpp"

namespace qz {

namespace {

// NO_COLOR=0 counts as set just as NO_COLOR=1 does; the value is only tested for being non-empty.
bool noColorSet() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && *v != '\0';
}

// Returns a value so that a constant's initialiser can run it ahead of the queries below.
bool prepareStreams() {
  platform::setUpStdStreams();
  return true;
}

// The streams are prepared before anything is written or the colour is decided.
const bool streamsPrepared = prepareStreams();

// Defined in this order in one unit, so each is computed after the one before.
const bool stdoutIsTerminalDevice = streamsPrepared && platform::stdoutIsTerminalDevice();
// The order of the tests matters: enableTerminalColor is not called when output is redirected or
// NO_COLOR is set.
const bool colorEnabled =
    stdoutIsTerminalDevice && !noColorSet() && platform::enableTerminalColor();
const bool stderrIsTerminalDevice = streamsPrepared && platform::stderrIsTerminalDevice();

Status writeStdOut(std::string_view text) {
  return platform::writeStd(platform::StdStream::out, text);
}

Status writeStdErr(std::string_view text) {
  return platform::writeStd(platform::StdStream::err, text);
}

}  // namespace

Terminal::Terminal(Sink out, Sink err, Traits traits)
    : out_(std::move(out)), err_(std::move(err)), traits_(traits) {}

const Terminal& Terminal::standard() {
  // The first call must come after this unit's constants are initialised, since the traits are
  // copied once and kept.
  static const Terminal standardStreams(
      writeStdOut, writeStdErr, {stdoutIsTerminalDevice, stderrIsTerminalDevice, colorEnabled});
  return standardStreams;
}

Palette Terminal::colors() const {
  return Palette(traits_.color);
}

std::string Terminal::safeOnStdout(std::string_view text, bool block) const {
  return traits_.stdoutIsTerminal ? sanitize(text, block).str() : std::string(text);
}

std::string Terminal::safeOnStderr(std::string_view text, bool block) const {
  return traits_.stderrIsTerminal ? sanitize(text, block).str() : std::string(text);
}

std::string safeOnStdout(std::string_view text) {
  return Terminal::standard().safeOnStdout(text);
}

std::string safeOnStderr(std::string_view text, bool block) {
  return Terminal::standard().safeOnStderr(text, block);
}

void writeOut(std::string_view text) {
  (void)Terminal::standard().out(text);
}

void writeErr(std::string_view text) {
  Terminal::standard().err(text);
}

Status writeOutChecked(std::string_view text) {
  return Terminal::standard().out(text);
}

}  // namespace qz
