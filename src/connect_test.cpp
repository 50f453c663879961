/*
 * Checks how the addresses of a host name are ordered, how names and errors are classified, and
 * how a connection is made. The first three are plain functions, run on fixed inputs without
 * touching the network. The connector is tried on real loopback sockets: a port is taken from the
 * system, a coroutine connects to "localhost" on it, and the event loop runs until that ends or
 * ten seconds pass. One event loop serves every round, so it has to be restarted between them.
 */
#include "connect.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <iostream>
#include <string>
#include <vector>

namespace qz::tunnel {
namespace {

// A malformed address throws. The port is the same throughout, so endpoints made here differ by
// address alone.
tcp::endpoint at(const std::string& address) {
  return {asio::ip::make_address(address), 80};
}

// The port is dropped: comparing these texts shows order and repeats, not a wrong port.
std::vector<std::string> texts(const std::vector<tcp::endpoint>& endpoints) {
  std::vector<std::string> out;
  for (const auto& e : endpoints) out.push_back(e.address().to_string());
  return out;
}

TEST(AttemptOrder, InterleavesFamiliesIPv6FirstAndPutsTheRememberedAddressFirst) {
  struct Case {
    std::vector<std::string> resolved;
    std::string first;  // empty: none remembered
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, "", {}},
      {{"::1", "127.0.0.1"}, "", {"::1", "127.0.0.1"}},
      // The resolver's IPv4 first still leads with IPv6.
      {{"127.0.0.1", "::1"}, "", {"::1", "127.0.0.1"}},
      {{"2001:db8::1", "2001:db8::2", "2001:db8::3", "192.0.2.1"},
       "",
       {"2001:db8::1", "192.0.2.1", "2001:db8::2", "2001:db8::3"}},
      {{"192.0.2.1", "192.0.2.2", "2001:db8::1", "192.0.2.3"},
       "",
       {"2001:db8::1", "192.0.2.1", "192.0.2.2", "192.0.2.3"}},
      {{"192.0.2.1", "192.0.2.2"}, "", {"192.0.2.1", "192.0.2.2"}},
      {{"::1", "127.0.0.1", "::1", "127.0.0.1"}, "", {"::1", "127.0.0.1"}},
      // The address that answered last time leads; the rest keep their order.
      {{"::1", "127.0.0.1"}, "127.0.0.1", {"127.0.0.1", "::1"}},
      {{"2001:db8::1", "2001:db8::2", "192.0.2.1", "192.0.2.2"},
       "192.0.2.2",
       {"192.0.2.2", "2001:db8::1", "192.0.2.1", "2001:db8::2"}},
      // One the name no longer has is not tried.
      {{"::1", "127.0.0.1"}, "192.0.2.9", {"::1", "127.0.0.1"}},
  };
  for (const auto& c : cases) {
    std::vector<tcp::endpoint> resolved;
    for (const auto& a : c.resolved) resolved.push_back(at(a));
    std::optional<tcp::endpoint> first;
    if (!c.first.empty()) first = at(c.first);
    EXPECT_EQ(texts(attemptOrder(resolved, first)), c.want) << c.first;
  }
}

TEST(AttemptOrder, RemembersTheAddressWithItsPort) {
  std::vector<tcp::endpoint> resolved = {at("::1"), at("127.0.0.1")};
  tcp::endpoint otherPort(asio::ip::make_address("127.0.0.1"), 81);
  EXPECT_EQ(texts(attemptOrder(resolved, otherPort)),
            (std::vector<std::string>{"::1", "127.0.0.1"}));
}

TEST(IsLocalhostName, LocalhostAndNamesUnderIt) {
  for (const char* yes :
       {"localhost", "LocalHost", "localhost.", "app.localhost", "a.b.LOCALHOST"}) {
    EXPECT_TRUE(isLocalhostName(yes)) << yes;
  }
  // A name under localhost needs the dot before it, which "mylocalhost" lacks. One trailing dot is
  // accepted above, two are not.
  for (const char* no : {"", "localhost.com", "mylocalhost", ".localhost.x", "127.0.0.1", "::1",
                         "localhos", "localhost.."}) {
    EXPECT_FALSE(isLocalhostName(no)) << no;
  }
}

// Connecting for real: "localhost" means both loopback addresses whatever the resolver says,
// so a server on either is found; nothing listening gives the refusal.
TEST(NothingListening, OnlyARefusalNoRouteOrNoSuchNameMeanNothingListens) {
  struct Case {
    boost::system::error_code ec;
    bool nothing;
  };
  const Case cases[] = {
      {asio::error::connection_refused, true},
      {asio::error::host_unreachable, true},
      {asio::error::network_unreachable, true},
      {asio::error::host_not_found, true},
      {asio::error::no_data, true},
      // This machine's own reasons.
      {asio::error::no_descriptors, false},
      {make_error_code(boost::system::errc::too_many_files_open_in_system), false},
      {asio::error::no_buffer_space, false},
      {asio::error::address_in_use, false},
      {make_error_code(boost::system::errc::address_not_available), false},
      {asio::error::no_memory, false},
      {asio::error::access_denied, false},
      {asio::error::timed_out, false},
      {asio::error::host_not_found_try_again, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nothingListening(c.ec), c.nothing) << c.ec.message();
  }
}

TEST(Connector, FindsALocalServerOnEitherLoopbackAddress) {
  asio::io_context io;
  for (const char* address : {"127.0.0.1", "::1"}) {
    boost::system::error_code ec;
    tcp::acceptor acceptor(io);
    // Port 0 lets the system pick a free port, which is read back once the socket is bound.
    tcp::endpoint bound(asio::ip::make_address(address), 0);
    acceptor.open(bound.protocol(), ec);
    if (!ec) acceptor.bind(bound, ec);
    // Nothing calls accept: the system completes connections into the listen backlog, which is
    // enough for connect to succeed.
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // Later steps are skipped after a failure, so ec holds the first one. A machine without IPv6
    // passes over ::1 instead of failing.
    if (ec) {
      std::cout << "no " << address << " to listen on here: " << ec.message() << "\n";
      continue;
    }
    auto port = std::to_string(acceptor.local_endpoint().port());
    std::optional<tcp::endpoint> remembered;
    Connector connector(io.get_executor());
    tcp::socket sock(io);
    // Starts as an error, so a connect still unfinished when the time is up fails the check below.
    boost::system::error_code result = asio::error::would_block;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          result = co_await connector.connect(sock, "localhost", port, &remembered);
        },
        asio::detached);
    io.run_for(std::chrono::seconds(10));
    // Running out of work leaves the loop stopped; without this the next run_for would return at
    // once.
    io.restart();
    EXPECT_FALSE(result) << address << ": " << result.message();
    ASSERT_TRUE(remembered) << address;
    EXPECT_EQ(remembered->address().to_string(), address);
    EXPECT_EQ(sock.remote_endpoint(ec), *remembered);
  }

  // Nothing listens on either address.
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto port = std::to_string(closed.local_endpoint().port());
  // Closed only after its port was read: the number was free a moment ago, so a connect to it
  // should be refused.
  closed.close();
  Connector connector(io.get_executor());
  tcp::socket sock(io);
  boost::system::error_code result;
  asio::co_spawn(
      io, [&]() -> Task<void> { result = co_await connector.connect(sock, "localhost", port); },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(result, asio::error::connection_refused) << result.message();
  // Ties the table of error codes above to an error that a real connect returned.
  EXPECT_TRUE(nothingListening(result));
}

}  // namespace
}  // namespace qz::tunnel
