#pragma once
// The reading of a proxy's answer to CONNECT, apart from the socket it arrives on, so that any
// bytes can be fed to it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "proxy.hpp"

namespace qz::proxy {

// What a proxy answered to a CONNECT, as data: its status (0 when no answer came, as through
// a SOCKS proxy or a connection that failed first) and, with a 407, the sign-in schemes it
// offered.
struct ConnectReply {
  int status = 0;
  std::vector<std::string> schemes;
};

// What the front of a proxy's answer to CONNECT says.
struct ConnectAnswer {
  enum class Kind {
    incomplete,   // the head is not all there yet: read more
    interim,      // a 1xx answer to skip; the final one follows
    established,  // 2xx: the tunnel follows the head
    refused,      // anything else, or a head that is not HTTP: error holds the message
  };
  Kind kind = Kind::incomplete;
  size_t length = 0;   // interim and established: the bytes of the head
  std::string error;   // refused
  ConnectReply reply;  // refused: the answer that refused
};

// The most a head may take; a longer one is refused.
constexpr size_t connectAnswerHeadLimit = 8192;

// Reads the first answer in received, an answer of the proxy via to "CONNECT target".
ConnectAnswer readConnectAnswer(std::string_view received, const Proxy& via,
                                std::string_view target);

}  // namespace qz::proxy
