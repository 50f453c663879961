#pragma once
// The proxy the user set in the system's own settings. system_proxy-posix.cpp and
// system_proxy-win32.cpp implement it.

#include <optional>
#include <string>

namespace qz::platform {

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

}  // namespace qz::platform
