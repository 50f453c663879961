#pragma once
// The only place that knows the operating system. platform-posix.cpp and
// platform-win32.cpp implement it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "error.hpp"

namespace qz::platform {

// The program's arguments as UTF-8, the program name first. Windows reads them from the
// wide-character command line, whatever the console's code page.
std::vector<std::string> commandLineArguments(int argc, char** argv);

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

// Undoes a parent's choice to have Ctrl+C ignored, which Windows hands down to the programs
// it starts, so that Ctrl+C stops a command here too. Nothing to do elsewhere.
void acceptInterrupt();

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

// The signals that ask a running command to stop: Ctrl+C and the terminate signal, and on
// Windows also Ctrl+Break and the closing of the console window (delivered as SIGBREAK,
// with the process kept alive for the orderly close).
std::vector<int> stopSignals();

// The per-user configuration directory: %AppData% on Windows, $XDG_CONFIG_HOME or
// ~/.config elsewhere.
Result<std::string> userConfigDir();
// The path separator of the platform ("\\" or "/").
char pathSeparator();

// The current user's proxy settings for url where the system keeps them (Windows: a fixed
// proxy with its bypass list, or what the configuration script or automatic detection answers
// for url); nothing for a direct connection, and always nothing elsewhere.
struct SystemProxy {
  std::string proxy;   // "host:port", or per scheme "http=host:port;https=host:port"
  std::string bypass;  // the hosts that go direct: "*.corp;<local>"
  // Where it came from: "the Windows settings", "the automatic configuration script <url>",
  // "automatic detection".
  std::string how;
};
std::optional<SystemProxy> systemProxy(const std::string& url);

// Whether a kept-alive connection that should be idle still is: nothing to read and no
// end of stream. Data or an end of stream means the server is done with it. One system
// call, never waiting.
bool idleConnectionOpen(std::intptr_t socket);

// Turns on the system's keep-alive probes for a connected TCP socket: the first after idle
// seconds without anything received, then one every interval seconds, so that a connection
// whose peer vanished without a word ends with an error. False when the system refused.
bool keepAlive(std::intptr_t socket, int idleSeconds, int intervalSeconds);

// The machine's host name, or nothing when it cannot be had.
std::optional<std::string> hostName();

// Absolute path of the running executable.
Result<std::string> executablePath();

// Starts a program with arguments, without a shell and without waiting for it.
Status startDetached(const std::string& program, const std::vector<std::string>& args);
// Starts the platform's URL handler for an http(s) URL (rundll32 url.dll from the system
// directory on Windows, xdg-open elsewhere).
Status openURL(const std::string& url);

// The local time zone's offset from UTC, in seconds east, at a Unix time (0 when unknown).
int localUTCOffset(int64_t unixSeconds);

// Puts standard input in binary mode, so bytes read from it arrive unchanged (Windows would
// otherwise turn CR LF into LF and stop at Ctrl+Z).
void setStdinBinary();

// Makes a write to a pipe whose reader has gone fail with an error instead of ending the
// process (nothing to do on Windows).
void ignoreBrokenPipe();

// Whether an error code from a file operation means "permission denied".
bool isPermissionError(const std::error_code& ec);
// Whether an error code from a file operation means that another program holds the file
// (Windows' sharing and lock violations; a busy file elsewhere).
bool isInUseError(const std::error_code& ec);
// Whether a failed file operation may well succeed when tried again a moment later: a file
// in use, and on Windows also "access denied", which a virus scanner or indexer looking at a
// fresh file, or a file about to be deleted, gives for a moment.
bool isTransientFileError(const std::error_code& ec);
// Whether the file of a running program can be neither removed nor replaced (Windows): a
// copy set aside by an upgrade then stays until the programs started from it have ended.
bool runningProgramsHoldTheirFile();

// A file or folder found in a directory.
struct DirEntry {
  std::string name;
  std::chrono::system_clock::time_point modified;
};
// The entries (files, folders) of dir whose names begin with prefix; nothing when dir
// cannot be read.
std::vector<DirEntry> entriesWithPrefix(const std::string& dir, const std::string& prefix);
// Whether path names a directory.
bool isDirectory(const std::string& path);

// The command that runs the installer published at server in the platform's usual shell:
// "curl -fsSL <server>/install.sh | sh", or on Windows PowerShell's
// "irm <server>/install.ps1 | iex".
std::string installerCommand(const std::string& server);

// Reads a whole file; nothing (no error) when it does not exist.
Result<std::optional<std::string>> readFile(const std::string& path);
// Creates dir and its missing parents with the given mode (ignored on Windows).
Status makeDirs(const std::string& dir, int mode);
// Sets the file's mode (ignored on Windows).
Status setMode(const std::string& path, int mode);

// A failed file operation: its message ("open /x: permission denied") and the system's
// error code, so that callers can tell a permission failure from others.
struct FileError {
  std::string msg;
  std::error_code code;
};
template <class T>
using FileResult = std::expected<T, FileError>;

// The release file of this build's system and processor: "qz-windows-amd64.exe",
// "qz-linux-amd64", "qz-darwin-arm64", ...
std::string releaseAssetName();
// The path with every symbolic link in it resolved, made absolute.
Result<std::string> resolveLinks(const std::string& path);

// A file created new for writing, never an existing one. Closed by close() or when the
// object goes (then without reporting errors); the file itself is never removed here.
class NewFile {
 public:
  // Creates dir + separator + prefix + a random part, readable and writable by the owner
  // only, trying other random parts while the name is taken.
  static FileResult<NewFile> createUnique(const std::string& dir, const std::string& prefix);
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Writes all of data.
  FileResult<void> write(std::string_view data);
  // Flushes the file to disk and closes it.
  FileResult<void> close();
  const std::string& path() const { return path_; }

 private:
  NewFile(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  intptr_t handle_ = -1;
  std::string path_;
};

// Renames from over to (replacing to), keeping the system's error code.
FileResult<void> moveFile(const std::string& from, const std::string& to);
// Sets the file at from aside at to, keeping the system's error code. Where the system
// allows it (POSIX), to becomes a second name of the same file and from stays in place until
// something is moved over it, so there is never a moment without a file at from; a file
// system without hard links, and Windows (which can rename a running program but not
// replace it in place), move it.
FileResult<void> keepAside(const std::string& from, const std::string& to);
// Sets a file's permission mode (ignored on Windows), keeping the system's error code.
FileResult<void> chmodFile(const std::string& path, int mode);
// Removes a file.
FileResult<void> removeFile(const std::string& path);
// op, tried again with a growing pause while it fails for a moment (isTransientFileError),
// up to patience in all; the last result otherwise.
FileResult<void> patiently(const std::function<FileResult<void>()>& op,
                           std::chrono::milliseconds patience);
// Removes the files in dir whose names begin with prefix and that nothing has changed for
// longer than age: what a process killed while writing them left behind. Files it cannot
// remove (another process holding them open, on Windows) stay; nothing is reported.
void removeStaleFiles(const std::string& dir, const std::string& prefix, std::chrono::seconds age);

// The publisher named by an executable's Authenticode signature: the subject of the signing
// certificate, as its encoded name and its public key (to compare) and as the name to show.
struct Publisher {
  std::string subject;    // DER
  std::string publicKey;  // the key's algorithm and bits
  std::string name;       // the common name, or the whole name where there is none
};
// The publisher of the executable at path; nothing when it carries no signature (always
// elsewhere than on Windows).
Result<std::optional<Publisher>> signedBy(const std::string& path);
// Whether the system trusts the executable's signature (WinVerifyTrust on Windows: intact,
// made with a code-signing certificate whose chain ends at a trusted root, not revoked);
// the error says why not. Elsewhere it has nothing to check.
Status checkSignature(const std::string& path);

}  // namespace qz::platform
