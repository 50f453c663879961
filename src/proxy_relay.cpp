#include "proxy_relay.hpp"

#include <sys/types.h>

#include <array>
#include <condition_variable>
#include <mutex>

#include "socket_pair.hpp"

#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace qz::tunnel {

namespace {

// What each direction holds at most: a TLS record's worth.
constexpr size_t chunk = 16 * 1024;
// How long a wait for either side lasts before it is simply begun again.
constexpr int pollMs = 1000;

#ifdef MSG_NOSIGNAL
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0;
#endif

// Bytes read from one side and not yet written to the other.
struct Pending {
  std::array<char, chunk> bytes;
  size_t from = 0, to = 0;
  bool empty() const { return from == to; }
};

enum class Moved { some, none, ended };

Moved fromProxy(CURL* e, Pending& p) {
  size_t n = 0;
  CURLcode rc = curl_easy_recv(e, p.bytes.data(), p.bytes.size(), &n);
  if (rc == CURLE_AGAIN) return Moved::none;
  if (rc != CURLE_OK || n == 0) return Moved::ended;
  p.from = 0;
  p.to = n;
  return Moved::some;
}

Moved toProxy(CURL* e, Pending& p) {
  size_t n = 0;
  CURLcode rc = curl_easy_send(e, p.bytes.data() + p.from, p.to - p.from, &n);
  if (rc == CURLE_AGAIN) return Moved::none;
  if (rc != CURLE_OK) return Moved::ended;
  p.from += n;
  return n ? Moved::some : Moved::none;
}

Moved fromLocal(curl_socket_t s, Pending& p) {
  auto n = ::recv(s, p.bytes.data(), static_cast<int>(p.bytes.size()), 0);
  if (n > 0) {
    p.from = 0;
    p.to = static_cast<size_t>(n);
    return Moved::some;
  }
  return n < 0 && wouldBlock() ? Moved::none : Moved::ended;
}

Moved toLocal(curl_socket_t s, Pending& p) {
  auto n = ::send(s, p.bytes.data() + p.from, static_cast<int>(p.to - p.from), sendFlags);
  if (n >= 0) {
    p.from += static_cast<size_t>(n);
    return n ? Moved::some : Moved::none;
  }
  return wouldBlock() ? Moved::none : Moved::ended;
}

// One direction: read when nothing is pending, then write what is.
template <class Read, class Write>
Moved step(Pending& p, Read read, Write write) {
  Moved got = Moved::none;
  if (p.empty()) {
    got = read(p);
    if (got != Moved::some) return got;
  }
  Moved put = write(p);
  return put == Moved::none ? got : put;
}

// Moves what both sides take now, until neither moves; false once the route has ended.
bool pump(CURL* e, curl_socket_t local, Pending& down, Pending& up) {
  for (;;) {
    Moved d = step(
        down, [&](Pending& p) { return fromProxy(e, p); },
        [&](Pending& p) { return toLocal(local, p); });
    Moved u = step(
        up, [&](Pending& p) { return fromLocal(local, p); },
        [&](Pending& p) { return toProxy(e, p); });
    if (d == Moved::ended || u == Moved::ended) return false;
    if (d == Moved::none && u == Moved::none) return true;
  }
}

}  // namespace

void relay(CURL* e, CURLM* m, curl_socket_t local) {
  curl_socket_t remote = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &remote) != CURLE_OK ||
      remote == CURL_SOCKET_BAD) {
    return;
  }
  Pending down, up;  // from the proxy to the tunnel, and back
  while (pump(e, local, down, up)) {
    // Each side is waited for only in the direction that can move: a full buffer waits for
    // its reader, never for more to read.
    curl_waitfd fds[2] = {};
    fds[0].fd = remote;
    fds[0].events = static_cast<short>((down.empty() ? CURL_WAIT_POLLIN : 0) |
                                       (up.empty() ? 0 : CURL_WAIT_POLLOUT));
    fds[1].fd = local;
    fds[1].events = static_cast<short>((up.empty() ? CURL_WAIT_POLLIN : 0) |
                                       (down.empty() ? 0 : CURL_WAIT_POLLOUT));
    if (curl_multi_poll(m, fds, 2, pollMs, nullptr) != CURLM_OK) return;
  }
}

namespace {
std::mutex relaysMutex;
std::condition_variable relaysEnded;
int relaysRunning = 0;
}  // namespace

RelayThread::RelayThread() {
  std::lock_guard lock(relaysMutex);
  ++relaysRunning;
}

RelayThread::~RelayThread() {
  std::lock_guard lock(relaysMutex);
  if (--relaysRunning == 0) relaysEnded.notify_all();
}

void awaitRelays(std::chrono::milliseconds limit) {
  std::unique_lock lock(relaysMutex);
  relaysEnded.wait_for(lock, limit, [] { return relaysRunning == 0; });
}

}  // namespace qz::tunnel
