#pragma once
// Which server and token a command uses, and the configuration file that login fills.

#include <string>
#include <string_view>

#include "error.hpp"
#include "flags.hpp"

namespace qz {

// The configuration file's record. Keys "server", "token", "email"; empty ones left out.
struct Config {
  std::string Server;
  std::string Token;
  std::string Email;
};

// The settings of one command run.
struct Common {
  std::string server;  // no trailing "/" once resolved
  std::string token;   // empty: none
  // Where resolve found them: "--server" or "--token", the variable's name, "the
  // configuration file", or "built-in" (the server); empty for no token.
  std::string serverFrom = {};
  std::string tokenFrom = {};

  // Declares --server and --token on the flag set, bound to the two members.
  void registerFlags(FlagSet& flags);
  // Flag > environment > file > built-in default; a stored token only for its own server.
  // Returns the loaded Config. A token holding a control character is refused.
  Result<Config> resolve();
  // The server alone, for sign-in, which never sends a token; the token is left empty.
  Result<Config> resolveServer();
};

// Refuses a token that holds a control character: sent in a header line, a line break in it
// would add headers of its own. source names where it came from, for the message.
Status checkToken(std::string_view token, std::string_view source);
// Whether a server URL from source is an http:// or https:// address with a host and no blank
// or control character. The refusal never shows a value that may hold user information.
Status checkServer(std::string_view server, std::string_view source);

Result<std::string> configPath();
Result<Config> loadConfig();
Status saveConfig(const Config& c);

}  // namespace qz
