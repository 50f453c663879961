/*
 * Peeks at idle connections and turns on keep-alive probes through socket options, the timing ones
 * chosen by which TCP macros the system defines.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

#include "sockets.hpp"

namespace qz::platform {

bool idleConnectionOpen(std::intptr_t socket) {
  char c;
  // MSG_PEEK leaves a found byte in the queue; 1 (data), 0 (end of stream) or an error other than
  // "not now" gives false.
  ssize_t n = recv(static_cast<int>(socket), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool keepAlive(std::intptr_t socket, int idleSeconds, int intervalSeconds) {
  const int fd = static_cast<int>(socket);
  const int on = 1;
  bool ok = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
#ifdef TCP_KEEPIDLE
  // Three unanswered probes end the connection.
  const int probes = 3;
  // With idle 60 and interval 10, a silent peer is given up after about 60 + 3 * 10 = 90 seconds.
  ok = ok && setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) == 0 &&
       setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds) == 0 &&
       setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
#elif defined(TCP_KEEPALIVE)
  ok = ok && setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idleSeconds, sizeof idleSeconds) == 0;
  (void)intervalSeconds;
#endif
  return ok;
}

}  // namespace qz::platform
