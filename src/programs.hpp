#pragma once
// This program and the others it starts: where it runs from, on which machine, the release
// file that fits it and how its installer runs, starting other programs and the browser.
// programs-posix.cpp and programs-win32.cpp implement it.

#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

namespace qz::platform {

// The machine's host name, or nothing when it cannot be had.
std::optional<std::string> hostName();

// Absolute path of the running executable.
Result<std::string> executablePath();

// Starts a program with arguments, without a shell and without waiting for it.
Status startDetached(const std::string& program, const std::vector<std::string>& args);
// Starts the platform's URL handler for an http(s) URL (rundll32 url.dll from the system
// directory on Windows, xdg-open elsewhere).
Status openURL(const std::string& url);

// The command that runs the installer published at server in the platform's usual shell:
// "curl -fsSL <server>/install.sh | sh", or on Windows PowerShell's
// "irm <server>/install.ps1 | iex".
std::string installerCommand(const std::string& server);

// The release file of this build's system and processor: "qz-windows-amd64.exe",
// "qz-linux-amd64", "qz-darwin-arm64", ...
std::string releaseAssetName();

}  // namespace qz::platform
