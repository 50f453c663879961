// The local server's answer, on arbitrary bytes, read as delivery reads it (interim 1xx
// answers skipped, then the final one) with a body limit the input picks: the body kept never
// exceeds the limit and is what arrived of the body up to it; the input split in two at a
// point it picks reads exactly as it does whole, unless both reads fail; a body that ends early is
// cut short exactly when its fields declared an end it did not reach, and the count it gives is
// what arrived.

#include <boost/beast/http/error.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "local_answer.hpp"

namespace {

using qz::tunnel::LocalAnswer;
using ErrorCode = boost::system::error_code;

struct Read {
  int status = 0;
  qz::json::HeaderMap headers;
  std::string body;
  uint64_t received = 0;
  bool done = false;
  bool full = false;
  std::optional<std::string> cut;
  std::string failed;  // the parse error, if any

  bool operator==(const Read&) const = default;
};

bool interim(const LocalAnswer& a) {
  return a.is_header_done() && a.status >= 100 && a.status < 200 && a.status != 101;
}

// Reads the pieces one after the other, the way bytes arrive from a connection that ends
// after the last of them.
Read readPieces(std::string_view first, std::string_view second, size_t limit, bool toHead) {
  std::string pending;
  std::optional<LocalAnswer> answer;
  answer.emplace(limit, toHead);
  ErrorCode ec;
  for (std::string_view piece : {first, second}) {
    pending.append(piece);
    std::string_view rest = pending;
    for (;;) {
      ec = qz::tunnel::putSome(*answer, rest);
      if (ec || !interim(*answer)) break;
      answer.emplace(limit, toHead);
    }
    pending.erase(0, pending.size() - rest.size());
    if (ec && ec != boost::beast::http::error::need_more) break;
  }
  Read r;
  if (ec == boost::beast::http::error::need_more) {
    ec = {};
    if (answer->got_some()) answer->put_eof(ec);
  }
  r.status = answer->status;
  r.headers = answer->headers;
  r.body = answer->body;
  r.received = answer->bodyReceived();
  r.done = answer->is_done();
  r.full = answer->bodyFull();
  if (ec) r.failed = ec.message();
  if (answer->is_header_done()) r.cut = qz::tunnel::shortBody(*answer, ec);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qz::fuzz::require;
  if (size < 2) return 0;
  // The first byte picks the limit and HEAD, the second where the input splits.
  const size_t limit = (data[0] & 0x7f) == 0 ? 65536 : (data[0] & 0x7f);
  const bool toHead = (data[0] & 0x80) != 0;
  std::string_view input = qz::fuzz::asText(data + 2, size - 2);
  const size_t split = input.empty() ? 0 : data[1] % (input.size() + 1);

  Read whole = readPieces(input, {}, limit, toHead);
  require(whole.body.size() <= limit, "the body kept stays within the limit", input);
  require(whole.body.size() == std::min<uint64_t>(whole.received, limit),
          "what is kept is what arrived, up to the limit", input);
  require(!toHead || whole.received == 0, "an answer to HEAD has no body", input);
  if (whole.cut) {
    require(!whole.done && !whole.full, "a body cut short neither ended nor filled", input);
    require(whole.cut->find(std::to_string(whole.received) + " ") != std::string::npos,
            "a body cut short says how much arrived", *whole.cut);
  }
  if (whole.done && whole.failed.empty()) {
    require(!whole.cut, "an answer read to its end stands", input);
  }

  Read halves = readPieces(input.substr(0, split), input.substr(split), limit, toHead);
  // Reading stops once the body is full: how much more came with the last piece, and so
  // whether its end, its trailer fields or a fault after it were seen, is chance.
  if (whole.full && halves.full) {
    for (Read* r : {&whole, &halves}) {
      r->received = 0;
      r->done = false;
      r->failed.clear();
      r->headers.clear();
    }
  }
  // Malformed fields may be found at once or only at the end of the stream; either way the
  // read fails, with its own error.
  if (whole.failed.empty() || halves.failed.empty()) {
    require(halves == whole, "an answer split in two reads as it does whole", input);
  }
  return 0;
}
