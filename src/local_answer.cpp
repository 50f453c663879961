#include "local_answer.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>

#include "api.hpp"

namespace qz::tunnel {

namespace {

// Spaces and tabs around a field value are not part of it.
std::string_view trimFieldValue(std::string_view v) {
  size_t start = v.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  return v.substr(start, v.find_last_not_of(" \t") - start + 1);
}

// The ways a peer ends a connection: a close, a reset, a TLS stream cut without its
// close_notify, or the parser finding the stream ended in the middle of the message.
bool connectionEnded(const boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  return !ec || ec == http::error::partial_message || ec == http::error::end_of_stream ||
         ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset ||
         ec == boost::asio::error::connection_aborted ||
         ec == boost::asio::ssl::error::stream_truncated;
}

}  // namespace

LocalAnswer::LocalAnswer(size_t bodyLimit, bool toHead) : bodyLimit_(bodyLimit) {
  header_limit(headerLimit);
  body_limit(std::numeric_limits<uint64_t>::max());
  eager(true);
  if (toHead) skip(true);
}

void LocalAnswer::on_field_impl(boost::beast::http::field, string_view name, string_view value,
                                ErrorCode&) {
  headers[canonicalHeaderKey(name)].emplace_back(trimFieldValue(value));
}

// Everything is consumed; what is past the limit is counted and dropped.
size_t LocalAnswer::keep(string_view data) {
  received_ += data.size();
  size_t room = bodyLimit_ - std::min(bodyLimit_, body.size());
  body.append(data.data(), std::min(room, data.size()));
  return data.size();
}

boost::system::error_code putSome(LocalAnswer& answer, std::string_view& bytes) {
  boost::system::error_code ec;
  while (!answer.is_done() && !answer.bodyFull()) {
    size_t used = answer.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    if (ec && ec != boost::beast::http::error::need_more) return ec;
    if (bytes.empty() || (ec && used == 0)) {
      return answer.is_done() || answer.bodyFull() ? boost::system::error_code()
                                                   : boost::beast::http::error::need_more;
    }
    ec = {};
  }
  return ec;
}

std::optional<std::string> shortBody(const LocalAnswer& answer,
                                     const boost::system::error_code& ec) {
  if (answer.is_done() || answer.bodyFull()) return std::nullopt;
  const auto length = answer.content_length();
  bool declared = length || answer.chunked();
  if (!declared && connectionEnded(ec)) return std::nullopt;
  std::string arrived = std::to_string(answer.bodyReceived());
  std::string part =
      length ? arrived + " of " + std::to_string(*length) + " bytes of the answer's body"
             : arrived + " bytes of the answer's chunked body";
  if (connectionEnded(ec)) return "the local server closed the connection after " + part;
  return "reading the answer's body failed after " + part + ": " + ec.message();
}

}  // namespace qz::tunnel
