#pragma once

namespace qz {
// The short git revision the program was built from, or "dev" for a development build.
extern const char* const buildVersion;
// The built-in base URL of the service (HTTPS, no trailing "/").
extern const char* const defaultServer;
}  // namespace qz
