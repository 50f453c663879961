// The MCP server on arbitrary input lines, with the four tools answering from a stand-in
// service that echoes what it was asked: no crash or hang, and every line written is one
// JSON-RPC 2.0 object in valid UTF-8.

#include <mutex>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "mcp.hpp"

namespace {

qz::Result<qz::json::Value> echo(std::string_view method, const std::string& path,
                                 const qz::json::Value* body) {
  qz::json::Object answer{{"method", method}, {"path", path}};
  if (body) answer["body"] = *body;
  return qz::json::Value(std::move(answer));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qz;
  std::string_view input = fuzz::asText(data, size);
  size_t pos = 0;
  mcp::ByteSource source{[&] {
                           return pos == input.size() ? mcp::ByteSource::endOfInput
                                                      : static_cast<unsigned char>(input[pos++]);
                         },
                         [] { return std::string(); }};
  std::mutex mu;
  std::vector<std::string> lines;
  mcp::LineWriter write = [&](std::string_view line) -> Status {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return {};
  };
  mcp::Server server = newMCPServer(echo);
  fuzz::require(server.serve(source, write).has_value(), "serving from memory succeeds");

  for (const auto& line : lines) {
    fuzz::require(fuzz::validUTF8(line), "an answer is UTF-8", line);
    auto v = json::parse(line);
    fuzz::require(v && v->is_object(), "an answer is one JSON object", line);
    const auto* version = v->get_object().if_contains("jsonrpc");
    fuzz::require(version && *version == "2.0", "an answer is JSON-RPC 2.0", line);
  }
  return 0;
}
