/*
 * Turns the bytes received so far into a verdict: more to read, a head to skip, an open tunnel or
 * a refusal with its message. Nothing is kept between calls, so the caller passes the head from
 * its first byte each time and drops length bytes before asking again.
 */
#include "proxy_answer.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>

namespace qz::proxy {

namespace http = boost::beast::http;

ConnectAnswer readConnectAnswer(std::string_view received, const Proxy& via,
                                std::string_view target) {
  http::response_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(connectAnswerHeadLimit));
  parser.skip(true);  // no answer to CONNECT that we accept carries a body
  boost::system::error_code ec;
  // used counts the head alone; bytes behind it are left to the caller.
  size_t used = parser.put(boost::asio::buffer(received.data(), received.size()), ec);
  // Tested before other errors, since need_more also sets ec and a partial head would otherwise
  // become a refusal.
  if (ec == http::error::need_more) return {};
  if (ec)
    return {ConnectAnswer::Kind::refused, 0, "the proxy " + via.shown() + ": " + ec.message(), {}};

  const auto& res = parser.get();
  const int status = res.result_int();
  // An interim answer (RFC 9110 §15.2) is not the proxy's verdict; 101 would switch protocols,
  // which a tunnel request never asks for.
  if (status >= 100 && status <= 199 && status != 101) {
    // "HTTP/1.1 100 Continue" and its blank line give length 25, where the next answer starts.
    return {ConnectAnswer::Kind::interim, used, {}, {}};
  }
  if (status == 407) {
    std::vector<std::string> challenges;
    auto [from, to] = res.equal_range(http::field::proxy_authenticate);
    for (auto it = from; it != to; ++it) challenges.emplace_back(it->value());
    auto schemes = challengeSchemes(challenges);
    return {ConnectAnswer::Kind::refused, 0, authRequired(via, schemes), {status, schemes}};
  }
  // 101 lands here too, having been kept out of the interim range.
  if (status < 200 || status > 299) {
    std::string reason(res.reason());
    return {ConnectAnswer::Kind::refused,
            0,
            refused(via, target, std::to_string(status) + (reason.empty() ? "" : " " + reason)),
            {status, {}}};
  }
  return {ConnectAnswer::Kind::established, used, {}, {}};
}

}  // namespace qz::proxy
