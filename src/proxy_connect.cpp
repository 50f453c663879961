#include "proxy_connect.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "api.hpp"

namespace qz::tunnel {

namespace beast = boost::beast;
namespace http = beast::http;

Task<Status> connectThrough(tcp::socket& socket, const proxy::Proxy& via,
                            const std::string& target) {
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                    "\r\nUser-Agent: " + userAgent() + "\r\n";
  if (via.hasCredentials()) {
    req += "Proxy-Authorization: Basic " + proxy::basicCredentials(via) + "\r\n";
  }
  req += "\r\n";
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(req), asTuple);
  if (wec) co_return fail("the proxy " + via.shown() + ": " + wec.message());

  beast::flat_buffer in;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a 2xx answer to CONNECT has no body: the tunnel follows its head
  auto [rec, read] = co_await http::async_read_header(socket, in, parser, asTuple);
  if (rec) co_return fail("the proxy " + via.shown() + ": " + rec.message());
  const auto& res = parser.get();
  const int status = res.result_int();
  if (status == 407) {
    std::vector<std::string> challenges;
    auto [from, to] = res.equal_range(http::field::proxy_authenticate);
    for (auto it = from; it != to; ++it) challenges.emplace_back(it->value());
    co_return fail(proxy::authRequired(via, proxy::challengeSchemes(challenges)));
  }
  if (status < 200 || status > 299) {
    std::string reason(res.reason());
    co_return fail(
        proxy::refused(via, target, std::to_string(status) + (reason.empty() ? "" : " " + reason)));
  }
  // Nothing may come before the service speaks, which it does only after we have.
  if (in.size() > 0) co_return fail("the proxy " + via.shown() + " sent data ahead of the tunnel");
  co_return Status{};
}

}  // namespace qz::tunnel
