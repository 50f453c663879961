#pragma once
// The reading of the local server's answer, apart from any socket: bytes in, the status, the
// fields and at most a limit of the body out, and whether the body ended before its end.

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"

namespace qz::tunnel {

// Reads an answer straight into its parts. Unlike the stock parser's field store, which
// throws on a field of 64 KiB or more, it keeps a field of any length within the header
// limit; of the body it keeps at most bodyLimit bytes and counts the rest.
class LocalAnswer : public boost::beast::http::basic_parser<false> {
 public:
  static constexpr uint32_t headerLimit = 1 << 20;

  // An answer to HEAD has no body, whatever its fields say.
  LocalAnswer(size_t bodyLimit, bool toHead);

  int status = 0;
  json::HeaderMap headers;
  std::string body;

  bool bodyFull() const { return body.size() >= bodyLimit_; }
  // Bytes of the body that arrived, kept or not.
  uint64_t bodyReceived() const { return received_; }

 private:
  using ErrorCode = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       ErrorCode&) override {}
  void on_response_impl(int code, string_view, int, ErrorCode&) override { status = code; }
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     ErrorCode&) override;
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<uint64_t>&, ErrorCode&) override {}
  size_t on_body_impl(string_view data, ErrorCode&) override { return keep(data); }
  void on_chunk_header_impl(uint64_t, string_view, ErrorCode&) override {}
  size_t on_chunk_body_impl(uint64_t, string_view data, ErrorCode&) override { return keep(data); }
  void on_finish_impl(ErrorCode&) override {}

  size_t keep(string_view data);

  size_t bodyLimit_;
  uint64_t received_ = 0;
};

// Puts bytes into the answer until it is whole, its body full, or the bytes run out; what it
// has not taken stays in bytes (a header is taken only whole). need_more when the bytes end
// first.
boost::system::error_code putSome(LocalAnswer& answer, std::string_view& bytes);

// Why an answer whose body stopped (the read failed with ec, or the connection ended)
// cannot stand as the server's answer: its body ended before the end its fields declared,
// by a length or by chunks. Nothing when the body is whole, was cut at the limit on
// purpose, or had no declared end and so ends with the connection.
std::optional<std::string> shortBody(const LocalAnswer& answer,
                                     const boost::system::error_code& ec);

}  // namespace qz::tunnel
