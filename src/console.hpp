#pragma once
// The console as the system has it: whether the standard streams are terminals, how bytes
// reach them, colour and cursor sequences, and the console window of a program started by a
// double-click. console-posix.cpp and console-win32.cpp implement it.

#include <cstdint>
#include <string_view>

#include "error.hpp"

namespace qz::platform {

// Standard output is a terminal: a character device (a console, a terminal, the null
// device) or, on Windows, the pipe through which a Cygwin or MSYS terminal (mintty, Git
// Bash) talks to its programs, recognised by the pipe's name.
bool stdoutIsTerminalDevice();
// The same for standard error.
bool stderrIsTerminalDevice();
#ifdef _WIN32
// Whether a pipe's name (as the file system names it, "\msys-<hex>-pty<n>-to-master") is
// that of a Cygwin or MSYS terminal.
bool isMsysPtyPipeName(std::wstring_view name);
#endif

// Prepares standard output and standard error once, before anything is written: bytes
// written are the bytes meant (Windows would otherwise turn LF into CR LF).
void setUpStdStreams();
// Makes the consoles behind standard output and standard error interpret colour sequences;
// false when standard output's console cannot (Windows consoles without virtual-terminal
// processing). Always true elsewhere.
bool enableTerminalColor();

// Escape sequences (cursor moves, erasing) on standard output for as long as the object
// lives: a Windows console that has them off gets them switched on, and back off at the end.
// available() is false where they cannot work (a console that refuses them).
class TerminalSequences {
 public:
  TerminalSequences();
  ~TerminalSequences();
  TerminalSequences(const TerminalSequences&) = delete;
  TerminalSequences& operator=(const TerminalSequences&) = delete;
  bool available() const { return available_; }

 private:
  bool available_ = true;
  // The console's mode to restore (Windows only).
  [[maybe_unused]] bool switched_ = false;
  [[maybe_unused]] uint32_t mode_ = 0;
};

// Whether Explorer started the program in a console window of its own, as a double-click
// does: it alone uses the console, and standard input and output are that console. Never
// elsewhere.
bool startedInOwnConsoleWindow();
// Waits until a key is pressed in the console.
void waitForKeyPress();

enum class StdStream { out, err };
// Writes all of text to the stream and flushes it. A Windows console receives it as
// Unicode text, so UTF-8 shows correctly whatever the console's code page.
Status writeStd(StdStream stream, std::string_view text);

// Puts standard input in binary mode, so bytes read from it arrive unchanged (Windows would
// otherwise turn CR LF into LF and stop at Ctrl+Z).
void setStdinBinary();

}  // namespace qz::platform
