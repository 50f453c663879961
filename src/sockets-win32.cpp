#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
// winsock2.h comes first (windows.h would bring in the older socket header).
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <mstcpip.h>
// clang-format on

#include "sockets.hpp"

namespace qz::platform {

bool idleConnectionOpen(std::intptr_t socket) {
  auto s = static_cast<SOCKET>(socket);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval now{0, 0};
  // Readable means data or an end of stream; an error also means the connection is done.
  return select(0, &readable, nullptr, nullptr, &now) == 0;
}

bool keepAlive(std::intptr_t socket, int idleSeconds, int intervalSeconds) {
  // The system's own probe count applies (ten since Vista).
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(idleSeconds) * 1000;
  values.keepaliveinterval = static_cast<ULONG>(intervalSeconds) * 1000;
  DWORD returned = 0;
  return WSAIoctl(static_cast<SOCKET>(socket), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr,
                  0, &returned, nullptr, nullptr) == 0;
}

}  // namespace qz::platform
