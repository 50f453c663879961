#include <winsock2.h>
#include <ws2tcpip.h>

#include "socket_pair.hpp"

namespace qz {

namespace {

// How many strangers' connections to the listening end are turned away before giving up.
constexpr int maxStrangers = 8;

std::string pairFailure(const char* step) {
  return std::string("can't make a local socket pair: ") + step + " failed (" +
         std::to_string(::WSAGetLastError()) + ")";
}

// A socket this process's children do not inherit.
SOCKET newTcpSocket() {
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Accepts on listener until the connection from the address mine arrives: any other local
// process that connects to the port in between is closed, never paired.
SOCKET acceptOwn(SOCKET listener, const sockaddr_in& mine) {
  for (int i = 0; i <= maxStrangers; ++i) {
    sockaddr_in peer{};
    int length = sizeof peer;
    SOCKET s = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    if (s == INVALID_SOCKET) return s;
    if (length == sizeof peer && sameAddress(peer, mine)) return s;
    ::closesocket(s);
  }
  ::WSASetLastError(WSAECONNREFUSED);
  return INVALID_SOCKET;
}

// Connects a new socket to the loopback listener and returns both ends.
Result<SocketPair> pairThrough(SOCKET listener) {
  sockaddr_in at{};
  int length = sizeof at;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    return fail(pairFailure("getsockname"));
  }
  SOCKET mine = newTcpSocket();
  if (mine == INVALID_SOCKET) return fail(pairFailure("socket"));
  sockaddr_in from{};
  length = sizeof from;
  SOCKET theirs = INVALID_SOCKET;
  if (::connect(mine, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(mine, reinterpret_cast<sockaddr*>(&from), &length) != 0 ||
      (theirs = acceptOwn(listener, from)) == INVALID_SOCKET) {
    std::string why = pairFailure("connect");
    ::closesocket(mine);
    return fail(why);
  }
  u_long nonBlocking = 1;
  if (::ioctlsocket(theirs, FIONBIO, &nonBlocking) != 0) {
    std::string why = pairFailure("ioctlsocket");
    ::closesocket(mine);
    ::closesocket(theirs);
    return fail(why);
  }
  return SocketPair{mine, theirs};
}

}  // namespace

Result<SocketPair> socketPair() {
  SOCKET listener = newTcpSocket();
  if (listener == INVALID_SOCKET) return fail(pairFailure("socket"));
  // No other process may bind the same port beside ours and take the connection.
  BOOL exclusive = TRUE;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool listening =
      ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) == 0 &&
      ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      ::listen(listener, 1) == 0;
  if (!listening) {
    std::string why = pairFailure("listen");
    ::closesocket(listener);
    return fail(why);
  }
  auto made = pairThrough(listener);
  ::closesocket(listener);
  return made;
}

void closeSocket(curl_socket_t s) {
  ::closesocket(s);
}

bool wouldBlock() {
  return ::WSAGetLastError() == WSAEWOULDBLOCK;
}

}  // namespace qz
