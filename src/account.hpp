#pragma once
// The account commands that a test can run in-process: an options record that the flags
// fill, and a run function over the service caller and the terminal.

#include "api.hpp"
#include "config.hpp"
#include "error.hpp"
#include "terminal.hpp"

namespace qz {

// whoami: the signed-in account's address and plan, and the server it is on.
struct WhoamiOptions {
  Common c;  // resolved: the server is shown with any password masked
};
Status runWhoami(const WhoamiOptions& o, const CallValue& call, const Terminal& term);

}  // namespace qz
