#include "proxy_connect.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "api.hpp"

namespace qz::tunnel {

namespace {

// A read's failure as the HTTP reader words it: a close before or within the head.
boost::system::error_code readFailure(const boost::system::error_code& ec, size_t had) {
  namespace http = boost::beast::http;
  if (ec != asio::error::eof) return ec;
  return had == 0 ? http::error::end_of_stream : http::error::partial_message;
}

}  // namespace

Task<Status> connectThrough(tcp::socket& socket, const proxy::Proxy& via, const std::string& target,
                            proxy::ConnectReply& reply) {
  reply = {};
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                    "\r\nUser-Agent: " + userAgent() + "\r\n";
  if (via.hasCredentials()) {
    req += "Proxy-Authorization: Basic " + proxy::basicCredentials(via) + "\r\n";
  }
  req += "\r\n";
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(req), asTuple);
  if (wec) co_return fail("the proxy " + via.shown() + ": " + wec.message());

  // Interim answers are skipped; the head of the final one is read whole before it is judged.
  std::string in;
  for (;;) {
    auto answer = proxy::readConnectAnswer(in, via, target);
    if (answer.kind == proxy::ConnectAnswer::Kind::refused) {
      reply = std::move(answer.reply);
      co_return fail(answer.error);
    }
    if (answer.kind == proxy::ConnectAnswer::Kind::incomplete) {
      const size_t had = in.size();
      in.resize(had + proxy::connectAnswerHeadLimit);
      auto [rec, got] =
          co_await socket.async_read_some(asio::buffer(in.data() + had, in.size() - had), asTuple);
      in.resize(had + got);
      if (rec) co_return fail("the proxy " + via.shown() + ": " + readFailure(rec, had).message());
      continue;
    }
    in.erase(0, answer.length);
    if (answer.kind == proxy::ConnectAnswer::Kind::established) break;
  }
  // Nothing may come before the service speaks, which it does only after we have.
  if (!in.empty()) co_return fail("the proxy " + via.shown() + " sent data ahead of the tunnel");
  co_return Status{};
}

Task<Status> connectDirectlyThrough(Connector& connector, tcp::socket& socket,
                                    const proxy::Proxy& via, const std::string& target,
                                    proxy::ConnectReply& reply) {
  auto ec = co_await connector.connect(socket, via.host, via.port);
  if (ec) co_return fail("the proxy " + via.shown() + ": " + ec.message());
  co_return co_await connectThrough(socket, via, target, reply);
}

}  // namespace qz::tunnel
