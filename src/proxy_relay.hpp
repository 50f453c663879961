#pragma once
// Through an https:// proxy the route's bytes live inside libcurl's TLS session with the
// proxy, so there is no plain socket to hand over. A thread carries them instead between
// that session and one end of a local socket pair, whose other end the tunnel reads and
// writes as it would any connection.

#include <curl/curl.h>

#include <chrono>

namespace qz::tunnel {

// Carries bytes both ways between the route that the easy handle e holds (open, in multi
// handle m, through CURLOPT_CONNECT_ONLY) and the non-blocking socket local, until either
// side ends or fails. It holds one bounded buffer each way: a side that stops reading stops
// the other side's reading, and nothing more is held.
void relay(CURL* e, CURLM* m, curl_socket_t local);

// Counts a relay's thread from its start until everything it held is freed, so that the
// process can let relays close their connections before it ends.
class RelayThread {
 public:
  RelayThread();
  ~RelayThread();
  RelayThread(const RelayThread&) = delete;
  RelayThread& operator=(const RelayThread&) = delete;
};
// Waits up to limit for the relays' threads to end (their sockets are closed by then, so
// they end at once).
void awaitRelays(std::chrono::milliseconds limit);

}  // namespace qz::tunnel
