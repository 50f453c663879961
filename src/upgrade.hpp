#pragma once
// The release check, the upgrade notice and the self-upgrade command.

#include <string>

#include "cli.hpp"
#include "error.hpp"

namespace qz {

// Prints the dim one-line notice on standard error when the download area names a newer
// build than this one. Takes at most about two seconds and never fails.
void upgradeNotice(const std::string& server);

}  // namespace qz
