#pragma once
// Connecting to a host name the way browsers do: every address of the name is tried, IPv6
// and IPv4 in turn, a new attempt starting each attemptDelay or as soon as one fails, and
// the first to connect wins. An address that fails slowly (a refusal that the system
// retries, a network that drops IPv6) then costs attemptDelay, not the whole time limit.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tunnel.hpp"

namespace qz::tunnel {

// How long an attempt runs alone before the next address is tried beside it.
inline constexpr std::chrono::milliseconds attemptDelay{250};

// The order in which addresses are tried: first, when it is one of them, then IPv6 and IPv4
// alternately, IPv6 first, each family in the order given. Repeated addresses go.
std::vector<tcp::endpoint> attemptOrder(const std::vector<tcp::endpoint>& resolved,
                                        const std::optional<tcp::endpoint>& first = {});

// "localhost" and the names under it, which stand for the loopback addresses whatever the
// resolver says.
bool isLocalhostName(std::string_view host);

// Whether a failed connect means that nothing listens there: the address refused it, no
// route leads to it, or the name has no address. Other failures (out of descriptors, of
// buffers, an address in use) are this machine's own.
bool nothingListening(const boost::system::error_code& ec);

// One connection to a host name at a time; cancel() from another task ends it.
class Connector {
 public:
  explicit Connector(const Executor& ex);
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Resolves host and connects sock to the first of its addresses that answers. With
  // remembered, the address it holds is tried first and the one that answered is kept in
  // it. When every attempt fails, the error is the most telling of theirs.
  Task<boost::system::error_code> connect(tcp::socket& sock, std::string_view host,
                                          std::string_view port,
                                          std::optional<tcp::endpoint>* remembered = nullptr);

  // Ends the look-up and every attempt under way: connect returns operation_aborted.
  void cancel();

 private:
  struct Race;

  tcp::resolver resolver_;
  std::shared_ptr<Race> race_;
  bool cancelled_ = false;
};

}  // namespace qz::tunnel
