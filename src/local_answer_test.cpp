/*
 * Feeds whole answers as byte strings to LocalAnswer, with no socket, and checks what is kept of
 * them and when shortBody calls them cut short. readAll plays a connection that delivers its bytes
 * and then closes, and returns the final error next to shortBody's verdict. The tests go through
 * the ways a body can end, the wording for different read errors, and the handling of fields and
 * of an answer to HEAD.
 */
#include "local_answer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>
#include <string>

namespace qz::tunnel {
namespace {

namespace http = boost::beast::http;
using ErrorCode = boost::system::error_code;

struct Outcome {
  ErrorCode ec;  // as the read would report it
  std::optional<std::string> cut;
};

// The answer read from bytes that a connection delivers and then ends: as a read of the
// stream does, the end is put to the parser when it wants more.
Outcome readAll(LocalAnswer& answer, std::string_view bytes) {
  ErrorCode ec = putSome(answer, bytes);
  if (ec == http::error::need_more) {
    // need_more is no failure of the read, so it is cleared; put_eof then completes a body without
    // a declared end, and reports partial_message for a length or chunks left unfinished.
    ec = {};
    answer.put_eof(ec);
  }
  return {ec, shortBody(answer, ec)};
}

TEST(LocalAnswer, ABodyEndingBeforeItsDeclaredEndIsCutShortOneCutAtTheLimitIsNot) {
  // Longer than both limits below, so slices of it can overrun them: 70,000 bytes against 65,536,
  // and one chunk of 10,000 (2710 in hexadecimal) against 4,096.
  const std::string big(100'000, 'b');
  struct Case {
    const char* name;
    std::string bytes;
    size_t limit;
    std::string cut;   // "" when the answer stands
    std::string body;  // what is kept of it
  };
  const Case cases[] = {
      {"length, then a close", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n1234567", 65536,
       "the local server closed the connection after 7 of 1000 bytes of the answer's body",
       "1234567"},
      {"chunks, then a close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 65536,
       "the local server closed the connection after 5 bytes of the answer's chunked body",
       "hello"},
      {"no byte of a declared body", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", 65536,
       "the local server closed the connection after 0 of 3 bytes of the answer's body", ""},
      {"whole length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 65536, "", "hello"},
      {"whole chunks", "HTTP/1.1 201 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       65536, "", "hi"},
      {"no length: the close ends it", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil close",
       65536, "", "until close"},
      {"cut at the limit",
       "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + big.substr(0, 70'000), 65536, "",
       big.substr(0, 65536)},
      {"chunks cut at the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2710\r\n" + big.substr(0, 10'000) +
           "\r\n",
       4096, "", big.substr(0, 4096)},
      {"no body after 204", "HTTP/1.1 204 No Content\r\n\r\n", 65536, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalAnswer answer(c.limit, false);
    auto out = readAll(answer, c.bytes);
    // shortBody never returns an empty text, so "" can stand for no value.
    EXPECT_EQ(out.cut.value_or(""), c.cut);
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST(LocalAnswer, AFailedReadOrABrokenChunkInADeclaredBodyIsNamed) {
  LocalAnswer lengthy(65536, false);
  std::string_view bytes = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
  // The end is not put to the parser here: 3 of 10 body bytes are in, and shortBody, which changes
  // nothing, can be asked about two different errors.
  ASSERT_EQ(putSome(lengthy, bytes), http::error::need_more);
  EXPECT_EQ(shortBody(lengthy, boost::asio::error::connection_reset),
            "the local server closed the connection after 3 of 10 bytes of the answer's body");
  EXPECT_EQ(shortBody(lengthy, boost::asio::error::no_buffer_space),
            "reading the answer's body failed after 3 of 10 bytes of the answer's body: " +
                ErrorCode(boost::asio::error::no_buffer_space).message());

  LocalAnswer broken(65536, false);
  // zz is no hexadecimal chunk size, so putSome stops with bad_chunk and readAll skips put_eof;
  // the 2 bytes of hi were counted before that.
  auto out =
      readAll(broken, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\nzz\r\n");
  EXPECT_EQ(out.ec, http::error::bad_chunk);
  EXPECT_EQ(out.cut,
            "reading the answer's body failed after 2 bytes of the answer's chunked body: " +
                out.ec.message());
}

TEST(LocalAnswer, KeepsFieldsCanonicalAndTrimmedAndGivesAHeadAnswerNoBody) {
  LocalAnswer answer(65536, true);
  // An answer to HEAD is done after its header, so the declared 1000 bytes are not awaited. Both
  // spellings of X-Two share one canonical key, with their values in order of arrival.
  auto out =
      readAll(answer, "HTTP/1.1 200 OK\r\ncontent-length: 1000\r\nx-two:  a \r\nX-Two:\tb\r\n\r\n");
  EXPECT_FALSE(out.cut);
  EXPECT_TRUE(answer.is_done());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers["Content-Length"], std::vector<std::string>{"1000"});
  EXPECT_EQ(answer.headers["X-Two"], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(answer.body, "");
}

}  // namespace
}  // namespace qz::tunnel
