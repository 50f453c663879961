#pragma once
// Two connected stream sockets that only this process holds: one end for the event loop,
// the other for a thread that feeds it.

#include <curl/curl.h>

#include "error.hpp"

namespace qz {

struct SocketPair {
  curl_socket_t loopEnd = CURL_SOCKET_BAD;    // blocking, for Asio to take over
  curl_socket_t threadEnd = CURL_SOCKET_BAD;  // non-blocking, for the feeding thread
};

// A connected pair: a local domain pair on POSIX systems; on Windows a loopback TCP pair
// whose listening end accepts only the connection this process made.
Result<SocketPair> socketPair();

// Closes a socket of either end.
void closeSocket(curl_socket_t s);

// Whether the last failed call on a non-blocking socket only meant "not now".
bool wouldBlock();

}  // namespace qz
