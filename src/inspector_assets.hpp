#pragma once
// The inspector page's files, embedded in the executable at build time.

#include "inspector_state.hpp"

namespace qz::inspector {

Assets embeddedAssets();

}  // namespace qz::inspector
