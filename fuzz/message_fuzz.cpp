// The tunnel message decoder on arbitrary payloads: no crash, the same outcome as decoding
// the parsed value (the direct reading of plain messages may never differ from it), the same
// outcome again through decodeTaking (which decodes a large body in place), and every message
// it accepts survives encode and decode unchanged (strings that are not UTF-8 are written as
// U+FFFD, so such a message must come back unchanged from its second trip).
// Each "$$" of an input stands for 64 KiB of base64 text, so that inputs reach decodeTaking's
// in-place path while the fuzzer still chooses the keys around it, their spelling and number.

#include <string>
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

// The input with each "$$" (the first four) replaced by 64 KiB of base64 text.
std::string expanded(std::string_view input) {
  static const std::string large = [] {
    std::string t;
    for (int i = 0; i < (64 << 10) / 4; ++i) t += "QUJD";
    return t;
  }();
  std::string out;
  int markers = 0;
  for (size_t at = 0;;) {
    size_t marker = markers < 4 ? input.find("$$", at) : std::string_view::npos;
    out.append(input.substr(at, marker - at));
    if (marker == std::string_view::npos) return out;
    out += large;
    ++markers;
    at = marker + 2;
  }
}

// decodeTaking(text) decides as decode(text) did, with the same error or the same fields.
void requireSameWhenTaking(std::string_view text, const qz::Result<Message>& m) {
  std::string payload(text);
  auto taken = qz::proto::decodeTaking(payload);
  qz::fuzz::require(taken.has_value() == m.has_value(), "decodeTaking decides as decode", text);
  if (!m) {
    qz::fuzz::require(taken.error().msg == m.error().msg, "decodeTaking's error", text);
    return;
  }
  qz::fuzz::require(fields(*taken) == fields(*m), "decodeTaking's fields", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = expanded(qz::fuzz::asText(data, size));
  std::string_view text = input;
  auto m = qz::proto::decode(text);
  requireSameAsParsedValue(text, m);
  requireSameWhenTaking(text, m);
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
