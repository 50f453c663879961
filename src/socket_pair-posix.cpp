/*
 * Makes a close-on-exec local stream pair, switches only the second end to non-blocking, and
 * reports a failure of either step with the errno text.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "socket_pair.hpp"

namespace qz {

Result<SocketPair> socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return fail(std::string("can't make a local socket pair: ") + std::strerror(errno));
  }
  const int flags = ::fcntl(fds[1], F_GETFL);
  if (flags < 0 || ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
    // Saved first because close may overwrite errno before the message is built.
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(std::string("can't make a local socket pair: ") + std::strerror(err));
  }
  return SocketPair{fds[0], fds[1]};
}

void closeSocket(curl_socket_t s) {
  ::close(s);
}

bool wouldBlock() {
  // EINTR counts too: an interrupted call can simply be tried again.
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

}  // namespace qz
