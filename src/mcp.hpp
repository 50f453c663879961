#pragma once
// `qz mcp`: the MCP tool server through which AI coding tools list, read and replay stored
// requests, and the text that tells a user how to register it with such a tool.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api.hpp"
#include "config.hpp"
#include "error.hpp"
#include "json.hpp"
#include "mcp_rpc.hpp"
#include "mcp_schema.hpp"
#include "requests.hpp"

namespace qz {

// The input records of the four tools.
struct mcpListEndpoints {};

struct mcpListRequests {
  std::string Endpoint;
  int64_t Limit = 0;
  int64_t Before = 0;
  std::string Query;
  bool Failed = false;
  bool Replayed = false;
};

struct mcpGetRequest {
  int64_t ID = 0;
  bool Reveal = false;
};

struct mcpReplayRequest {
  int64_t ID = 0;
  std::string ToURL;
  std::string Method;
  std::string Path;
  std::optional<mcp::StringMap> Headers;
  std::optional<std::string> Body;
  std::optional<bool> Resign;
};

// The service path of a listing: "/api/requests?" and the query of the given filters.
std::string listRequestsPath(const mcpListRequests& in);
// The edits of a replay: empty texts and absent optional members edit nothing.
replayEdits replayEditsFor(const mcpReplayRequest& in);

// The server with its identity and the four tools, each calling the service through
// callValue.
mcp::Server newMCPServer(CallValue callValue);
// The same, calling the service with the resolved settings.
mcp::Server newMCPServer(const Common& c);

// How to register `qz mcp` with an MCP client: three lines, no final line feed.
std::string mcpConfigHint();
// The same for a given executable path (the path of the running one, or "qz").
std::string mcpConfigHintFor(std::string_view exe);

}  // namespace qz
