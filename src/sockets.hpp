#pragma once
// What the system's sockets offer beyond Asio: a look at an idle connection, and keep-alive
// probes. sockets-posix.cpp and sockets-win32.cpp implement it.

#include <cstdint>

namespace qz::platform {

// Whether a kept-alive connection that should be idle still is: nothing to read and no
// end of stream. Data or an end of stream means the server is done with it. One system
// call, never waiting.
bool idleConnectionOpen(std::intptr_t socket);

// Turns on the system's keep-alive probes for a connected TCP socket: the first after idle
// seconds without anything received, then one every interval seconds, so that a connection
// whose peer vanished without a word ends with an error. False when the system refused.
bool keepAlive(std::intptr_t socket, int idleSeconds, int intervalSeconds);

}  // namespace qz::platform
