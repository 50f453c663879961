#pragma once
// A Model Context Protocol server over the stdio transport: JSON-RPC 2.0, one message per
// line. It answers the handshake, pings, the tool listing and logging level changes itself,
// and runs each tool call on a thread of its own so that a slow call never holds up the
// others; one writer keeps the answers whole, one per line. It speaks every published
// protocol revision and answers in the one the client asks for, as that revision has it.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"

namespace qz::mcp {

// The protocol revisions the server speaks, newest first.
extern const std::vector<std::string_view> supportedProtocolVersions;

struct ServerInfo {
  std::string name;
  std::string title;
  std::string version;
  std::string description;
};

struct Tool {
  std::string name;
  std::string description;
  json::Object annotations;
  json::Object inputSchema;
  // Runs one call with its arguments and returns the call's result object. It may run on
  // any thread, concurrently with other calls.
  std::function<json::Object(const json::Object& args)> call;
};

// The result of a call that produced a value: one text item with the value as compact JSON,
// keys in byte order; an object travels also as structuredContent, and null yields no
// content at all.
json::Object valueResult(const json::Value& v);
// A failed call: one text item with the message and isError true.
json::Object errorResult(std::string_view message);
// The value with the members of every object sorted in byte order of their keys.
json::Value sortedKeys(const json::Value& v);

// Reads the next byte of input: 0 to 255, endOfInput, or readFailed (the reason then in
// the error of the last serve call's result, via the source's own message).
struct ByteSource {
  static constexpr int endOfInput = -1;
  static constexpr int readFailed = -2;
  std::function<int()> next;
  std::function<std::string()> failure;  // the reason after readFailed
};
// Writes one message line (without its line feed).
using LineWriter = std::function<Status(std::string_view line)>;

struct ServerOptions {
  size_t maxLineBytes = 16 << 20;  // a longer message is refused and skipped
  size_t maxConcurrentCalls = 32;  // further calls wait for a free slot
};

class Server {
 public:
  Server(ServerInfo info, std::vector<Tool> tools, ServerOptions opts = {});

  // Serves one client until the end of in, then waits for the calls still running and
  // writes their answers. Fails when reading or writing fails.
  Status serve(const ByteSource& in, const LineWriter& write);

 private:
  ServerInfo info_;
  std::vector<Tool> tools_;  // ordered by name
  ServerOptions opts_;
};

}  // namespace qz::mcp
