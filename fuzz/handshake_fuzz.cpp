// The service's answer to the tunnel's opening handshake, on arbitrary bytes parsed as the
// session parses them: an upgrade is accepted only with the accept value of our key, and any
// other answer becomes the error of its status (401 and 404 stop listen as auth errors, 403 as
// a refusal whose text is terminal-safe, anything else is worth another try).

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "fuzz_support.hpp"
#include "handshake.hpp"
#include "safe.hpp"
#include "ws_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qz;
  namespace http = boost::beast::http;
  http::response_parser<http::string_body> parser;
  parser.body_limit(1u << 20);
  boost::system::error_code ec;
  std::string_view input = fuzz::asText(data, size);
  parser.put(boost::asio::buffer(input.data(), input.size()), ec);
  if (ec == http::error::need_more && parser.is_header_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;
  const tunnel::HandshakeResponse& res = parser.get();

  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  if (res.result_int() == 101) {
    if (tunnel::upgraded(res, key)) {
      fuzz::require(res[http::field::sec_websocket_accept] == tunnel::handshakeAccept(key),
                    "an accepted upgrade carries our key's accept value", input);
    }
    return 0;
  }
  Error e = tunnel::refusal("http://service.test", "hook", res);
  fuzz::require(!e.msg.empty(), "a refusal says why");
  const int status = res.result_int();
  const ErrorKind want = status == 401 || status == 404 ? ErrorKind::auth
                         : status == 403                ? ErrorKind::refused
                                                        : ErrorKind::plain;
  fuzz::require(e.kind == want, "the status decides the kind of error", input);
  if (status == 403)
    fuzz::require(isSafe(e.msg, false), "a refusal's text is terminal-safe", e.msg);
  return 0;
}
