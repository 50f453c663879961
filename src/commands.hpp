#pragma once
// The operation of every command word: given the words after it, an error or none.

#include <string>
#include <vector>

#include "error.hpp"
#include "flags.hpp"

namespace qz {

// The words after the command word.
using Args = std::vector<std::string>;

// Each later unit adds its command here and in the table in cli.cpp. A command with flags of
// its own declares them in an options record's registerFlags and names them with
// xFlagNames(), so that completion offers exactly what the command accepts.

// Account (account.cpp).
Status cmdLogin(const Args& args);
std::vector<FlagName> loginFlagNames();
Status cmdLogout(const Args& args);
Status cmdWhoami(const Args& args);
// Runs the MCP tool server over standard input and output until the client leaves.
Status cmdMCP(const Args& args);
// upgrade [--check]: replaces this executable with the current build.
Status cmdUpgrade(const Args& args);
std::vector<FlagName> upgradeFlagNames();
std::vector<FlagName> doctorFlagNames();

// Stored requests: the listings, one request in full, a replay.
Status cmdEndpoints(const Args& args);
Status cmdRequests(const Args& args);
Status cmdRequest(const Args& args);
Status cmdReplay(const Args& args);
std::vector<FlagName> endpointsFlagNames();
std::vector<FlagName> requestsFlagNames();
std::vector<FlagName> requestFlagNames();
std::vector<FlagName> replayFlagNames();

// doctor [port]: checks each step between this machine and the service (doctor_checks.cpp).
Status cmdDoctor(const Args& args);

// Tunnel (listen.cpp): forwards the endpoint's webhooks to the local server until Ctrl+C.
Status cmdListen(const Args& args);
std::vector<FlagName> listenFlagNames();

}  // namespace qz
