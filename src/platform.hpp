#pragma once
// The only place that knows the operating system. platform-posix.cpp and
// platform-win32.cpp implement it.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "error.hpp"

namespace qz::platform {

// Standard output is a character device (a console, a terminal, the null device).
bool stdoutIsCharDevice();

// The per-user configuration directory: %AppData% on Windows, $XDG_CONFIG_HOME or
// ~/.config elsewhere.
Result<std::string> userConfigDir();
// The path separator of the platform ("\\" or "/").
char pathSeparator();

// The machine's host name, or nothing when it cannot be had.
std::optional<std::string> hostName();

// Absolute path of the running executable.
Result<std::string> executablePath();

// Starts a program with arguments, without a shell and without waiting for it.
Status startDetached(const std::string& program, const std::vector<std::string>& args);
// Starts the platform's URL handler for an http(s) URL (rundll32 url.dll on Windows,
// xdg-open elsewhere).
Status openURL(const std::string& url);

// The local time zone's offset from UTC, in seconds east, at a Unix time (0 when unknown).
int localUTCOffset(int64_t unixSeconds);

// Makes a write to a pipe whose reader has gone fail with an error instead of ending the
// process (nothing to do on Windows).
void ignoreBrokenPipe();

// Whether an error code from a file operation means "permission denied".
bool isPermissionError(const std::error_code& ec);

// Reads a whole file; nothing (no error) when it does not exist.
Result<std::optional<std::string>> readFile(const std::string& path);
// Creates dir and its missing parents with the given mode (ignored on Windows).
Status makeDirs(const std::string& dir, int mode);
// Writes data to path with the given mode (creating or truncating; an existing file is
// brought to the mode first), flushed to disk.
Status writeFileSynced(const std::string& path, const std::string& data, int mode);
// Renames from over to, replacing to.
Status renameReplace(const std::string& from, const std::string& to);
// Sets the file's mode (ignored on Windows).
Status setMode(const std::string& path, int mode);

}  // namespace qz::platform
