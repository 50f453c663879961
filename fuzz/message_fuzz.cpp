// The tunnel message decoder on arbitrary payloads: no crash, the same outcome as decoding
// the parsed value (the direct reading of plain messages may never differ from it), and
// every message it accepts survives encode and decode unchanged (strings that are not UTF-8 are
// written as U+FFFD, so such a message must come back unchanged from its second trip).

#include <tuple>

#include "fuzz_support.hpp"
#include "proto/message.hpp"

namespace {

using qz::proto::Message;

auto fields(const Message& m) {
  return std::tie(m.Type, m.Endpoint, m.URL, m.Forward, m.ID, m.ReplayID, m.Method, m.Path,
                  m.RawPath, m.Query, m.Headers, m.Body, m.Event, m.Status, m.DurationMS,
                  m.RespHeader, m.RespBody, m.Error);
}

bool allStringsUTF8(const Message& m) {
  for (const auto* s : {&m.Type, &m.Endpoint, &m.URL, &m.Forward, &m.Method, &m.Path, &m.RawPath,
                        &m.Query, &m.Event, &m.Error}) {
    if (!qz::fuzz::validUTF8(*s)) return false;
  }
  for (const auto* h : {&m.Headers, &m.RespHeader}) {
    for (const auto& [name, values] : *h) {
      if (!qz::fuzz::validUTF8(name)) return false;
      for (const auto& v : values) {
        if (!qz::fuzz::validUTF8(v)) return false;
      }
    }
  }
  return true;
}

// decode(encode(m)) == m, returning the decoded copy.
Message roundTrip(const Message& m) {
  std::string text = qz::proto::encode(m);
  auto again = qz::proto::decode(text);
  qz::fuzz::require(again.has_value(), "an encoded message decodes", text);
  return *again;
}

// decode(text) decides as decodeValue(parse(text)) does, with the same error.
void requireSameAsParsedValue(std::string_view text, const qz::Result<Message>& m) {
  auto parsed = qz::json::parse(text);
  qz::Result<Message> want =
      parsed ? qz::proto::decodeValue(*parsed) : std::unexpected(parsed.error());
  qz::fuzz::require(m.has_value() == want.has_value(), "decoded as the parsed value is", text);
  if (!m) {
    qz::fuzz::require(m.error().msg == want.error().msg, "the parsed value's error", text);
    return;
  }
  qz::fuzz::require(fields(*m) == fields(*want), "the parsed value's fields", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = qz::fuzz::asText(data, size);
  auto m = qz::proto::decode(text);
  requireSameAsParsedValue(text, m);
  if (!m) return 0;
  std::ignore = m->EscapedPath();
  Message once = roundTrip(*m);
  if (allStringsUTF8(*m)) {
    qz::fuzz::require(fields(once) == fields(*m), "decode(encode(m)) == m", encode(*m));
  }
  Message twice = roundTrip(once);
  qz::fuzz::require(fields(twice) == fields(once), "decode(encode(m)) == m once written",
                    encode(once));
  return 0;
}
