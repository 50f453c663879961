#pragma once
// The one record exchanged over the tunnel, shared by the client and devservice.

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"

namespace qz::proto {

struct Message {
  std::string Type;      // "hello", "request" or "response"; always written
  std::string Endpoint;  // hello
  std::string URL;       // hello
  std::string Forward;   // hello: forward_path
  int64_t ID = 0;        // request, response
  int64_t ReplayID = 0;  // request, response
  std::string Method;    // request
  std::string Path;      // request: decoded path
  std::string RawPath;   // request: path as it arrived, when the service has one
  std::string Query;     // request: raw query without "?"
  json::HeaderMap Headers;
  json::Bytes Body;
  std::string Event;
  int64_t Status = 0;      // response
  int64_t DurationMS = 0;  // response
  json::HeaderMap RespHeader;
  json::Bytes RespBody;
  std::string Error;  // response: why the delivery failed

  // The encoded path, always beginning with "/", that the local request must use.
  std::string EscapedPath() const;
};

// One JSON text in field order, empty members left out (type always written), HTML-safe,
// followed by one line feed.
std::string encode(const Message& m);
// The same, appended to out (whose storage a caller can reuse).
void encodeTo(std::string& out, const Message& m);
// Strict: text that is not one JSON object, or any member of the wrong kind (a header value
// that is not an array of strings, an id that is not an integer, a body that is not base64),
// fails the whole message.
Result<Message> decode(std::string_view payload);
// The same for a message already parsed.
Result<Message> decodeValue(const json::Value& v);
// The same, except that a large body is decoded in place and takes the payload's storage
// (the payload is left empty then): a message in flight is never held three times over.
Result<Message> decodeTaking(std::string& payload);

}  // namespace qz::proto
