/*
 * Checks the MCP tools at two depths: the service path and edit body built straight from records,
 * and whole JSON-RPC lines sent through a server. callTool builds a tool call, serveLine feeds it
 * in byte by byte and captures the answer, and Service records what the tools ask of the service
 * behind them. The table tests make a new Service for each call, so its list holds that case's
 * calls alone. Results are compared as written JSON, so key order and wording count as well as
 * values. The last test covers the setup text made for an executable's path.
 */
#include "mcp.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Records in the tables name only the members a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qz {
namespace {

// Zero, negative and unset filters are left out, while the "?" stays even with nothing after it.
// The keys come out sorted, not in the record's order. 9007199254740993 is one above 2^53, so it
// would lose its last digit if it passed through a double.
TEST(MCPTools, ListRequestsPathSendsOnlyTheGivenFilters) {
  struct Case {
    mcpListRequests in;
    std::string path;
  } cases[] = {
      {{}, "/api/requests?"},
      {{.Limit = 0, .Before = -5}, "/api/requests?"},
      {{.Limit = -1}, "/api/requests?"},
      {{.Endpoint = "stripe prod",
        .Limit = 5,
        .Before = 9007199254740993,
        .Query = "a&b=c",
        .Failed = true,
        .Replayed = true},
       "/api/requests?before=9007199254740993&endpoint=stripe+prod&failed=1&limit=5&q=a%26b%3Dc&"
       "replayed=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(listRequestsPath(c.in), c.path);
}

// An absent member yields no key, but an empty body, an empty header map and a false resign are
// edits in their own right and must be written. ToURL yields two keys, target and url. The ID
// never shows up here, since it travels in the path.
TEST(MCPTools, ReplayEditObjectKeepsAbsentApartFromEmpty) {
  struct Case {
    mcpReplayRequest in;
    std::string edits;
  } cases[] = {
      {{.ID = 7}, "{}"},
      {{.ID = 7, .Body = ""}, R"({"body":""})"},
      {{.ID = 7, .Headers = mcp::StringMap{}}, R"({"headers":{}})"},
      {{.ID = 7, .Resign = false}, R"({"resign":false})"},
      {{.ID = 7, .ToURL = "https://example.test/hook"},
       R"({"target":"url","url":"https://example.test/hook"})"},
      {{.ID = 7,
        .ToURL = "http://x/",
        .Method = "PUT",
        .Path = "/p?q=<1>",
        .Headers = mcp::StringMap{{"X-B", "2"}, {"X-A", "1"}},
        .Body = "{}",
        .Resign = true},
       R"({"body":"{}","headers":{"X-A":"1","X-B":"2"},"method":"PUT","path":"/p?q=\u003c1\u003e",)"
       R"("resign":true,"target":"url","url":"http://x/"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(toJSON(replayEditsFor(c.in))), c.edits);
}

// Records the service calls the tools make and answers each with a fixed result.
struct Service {
  struct Call {
    std::string method, path, body;
  };
  // Held while a call is recorded, so that callbacks on different threads cannot damage the list.
  // The tests read calls without it, once serve has returned.
  std::mutex mu;
  std::vector<Call> calls;
  // Copied out for each call; a test that wants a refusal puts an error here first.
  Result<json::Value> answer = json::Value(json::Object{{"ok", true}});

  // The callback keeps a pointer to this Service, which must therefore outlive the server. A null
  // body is recorded as "", which tells it apart from an empty object, recorded as "{}".
  CallValue callValue() {
    return [this](std::string_view method, const std::string& path,
                  const json::Value* body) -> Result<json::Value> {
      std::lock_guard lock(mu);
      calls.push_back({std::string(method), path, body ? json::write(*body) : ""});
      return answer;
    };
  }
};

// Serves one message line with the four tools and returns the one line answered.
std::string serveLine(Service& service, const std::string& line) {
  // The position lives behind a shared pointer so that the lambda, which is not mutable, can
  // advance it and copies of the lambda go on from the same place.
  auto pos = std::make_shared<size_t>(0);
  mcp::ByteSource in{[line, pos]() -> int {
                       if (*pos == line.size()) return mcp::ByteSource::endOfInput;
                       // Goes through unsigned char so that bytes from 0x80 up become 128 to 255
                       // and not negative numbers where char is signed.
                       return static_cast<unsigned char>(line[(*pos)++]);
                     },
                     [] { return std::string(); }};
  std::string out;
  // Reaching the end of the input must count as success. The sink overwrites out, so a second
  // answer would replace the first.
  EXPECT_TRUE(newMCPServer(service.callValue()).serve(in, [&](std::string_view l) -> Status {
    out = l;
    return {};
  }));
  return out;
}

// Calls one tool and returns the call's result.
json::Value callTool(Service& service, const std::string& name, const std::string& arguments) {
  // The name is inserted unescaped and the arguments must already be JSON text.
  std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name + "\"";
  // Empty arguments leave the key out of params altogether, which is a different message from one
  // carrying {}.
  if (!arguments.empty()) line += R"(,"arguments":)" + arguments;
  std::string out = serveLine(service, line + "}}\n");
  auto msg = json::parse(out);
  if (!msg || !msg->is_object() || !msg->as_object().contains("result")) {
    // A fatal assertion works only in a function returning void, so the failure is recorded and a
    // null handed back.
    ADD_FAILURE() << "no result: " << out;
    return nullptr;
  }
  return msg->at("result");
}

std::string textOf(const json::Value& result) {
  return std::string(result.at("content").at(0).at("text").as_string());
}

// A violation comes back as a tool result marked as an error, not as a JSON-RPC error, because
// callTool insists on "result". Keys match exactly, so "Limit" is as unknown as "limt". A number
// with a fraction is reported as number, a whole one as integer. Null is refused for headers,
// though body and resign accept it.
TEST(MCPTools, ArgumentsThatBreakTheSchemaReachNoHandler) {
  struct Case {
    std::string tool, arguments, violation;
  } cases[] = {
      {"get_request", "", R"(missing required property "id")"},
      {"get_request", "{}", R"(missing required property "id")"},
      {"get_request", R"({"id":"42"})", R"(property "id": want integer, got string)"},
      {"get_request", R"({"id":4.5})", R"(property "id": want integer, got number)"},
      {"get_request", R"({"id":1,"reveal":"yes"})",
       R"(property "reveal": want boolean, got string)"},
      {"list_endpoints", R"({"x":1})", R"(unexpected property "x")"},
      {"list_endpoints", R"({"limit":null})", R"(unexpected property "limit")"},
      {"list_requests", R"({"limt":5})", R"(unexpected property "limt")"},
      {"list_requests", R"({"Limit":5})", R"(unexpected property "Limit")"},
      {"replay_request", R"({"id":1,"headers":null})",
       R"(property "headers": want object, got null)"},
      {"replay_request", R"({"id":1,"headers":{"A":1}})",
       R"(property "headers.A": want string, got integer)"},
      {"replay_request", R"({"id":1,"body":5})",
       R"(property "body": want string or null, got integer)"},
      {"replay_request", R"({"id":1,"resign":"no"})",
       R"(property "resign": want boolean or null, got string)"},
  };
  for (const auto& c : cases) {
    Service service;
    json::Value result = callTool(service, c.tool, c.arguments);
    EXPECT_EQ(json::write(result),
              json::write(mcp::errorResult("validating \"arguments\": " + c.violation)))
        << c.tool << " " << c.arguments;
    EXPECT_TRUE(service.calls.empty());
  }
}

// Leaving the arguments out works like {}. The value 3.0 counts as an integer and is sent as 3,
// and the largest signed 64-bit id arrives unchanged. Null for body or resign means absent, while
// empty headers or an empty body are still sent. A replay without edits posts {} and not an empty
// body.
TEST(MCPTools, EachToolMakesItsOneServiceCall) {
  struct Case {
    std::string tool, arguments, method, path, body;
  } cases[] = {
      {"list_endpoints", "", "GET", "/api/endpoints", ""},
      {"list_endpoints", "{}", "GET", "/api/endpoints", ""},
      {"list_requests", "", "GET", "/api/requests?", ""},
      {"list_requests", R"({"limit":0,"q":"a b","failed":true})", "GET",
       "/api/requests?failed=1&q=a+b", ""},
      {"list_requests", R"({"limit":3.0})", "GET", "/api/requests?limit=3", ""},
      {"get_request", R"({"id":42})", "GET", "/api/requests/42", ""},
      {"get_request", R"({"id":9223372036854775807,"reveal":true})", "GET",
       "/api/requests/9223372036854775807?reveal=1", ""},
      {"replay_request", R"({"id":7})", "POST", "/api/requests/7/replay", "{}"},
      {"replay_request", R"({"id":7,"body":null,"resign":null,"headers":{}})", "POST",
       "/api/requests/7/replay", R"({"headers":{}})"},
      {"replay_request", R"({"id":7,"body":"","to_url":"https://h.test/"})", "POST",
       "/api/requests/7/replay", R"({"body":"","target":"url","url":"https://h.test/"})"},
  };
  for (const auto& c : cases) {
    Service service;
    json::Value result = callTool(service, c.tool, c.arguments);
    EXPECT_EQ(json::write(result), json::write(mcp::valueResult(json::Object{{"ok", true}})));
    // Fatal, because the lines below index the first call.
    ASSERT_EQ(service.calls.size(), 1u) << c.tool << " " << c.arguments;
    EXPECT_EQ(service.calls[0].method, c.method);
    EXPECT_EQ(service.calls[0].path, c.path);
    EXPECT_EQ(service.calls[0].body, c.body);
  }
}

// These arguments satisfy the schema and fail later. Zero and negative ids are valid integers that
// the handler turns away; 9223372036854775808 is one more than a signed 64-bit integer holds, so
// decoding refuses it. Either way the service is not called.
TEST(MCPTools, HandlerAndDecodingFailuresBecomeErrorResults) {
  struct Case {
    std::string tool, arguments, message;
  } cases[] = {
      {"get_request", R"({"id":0})", "id is required"},
      {"get_request", R"({"id":-3})", "id is required"},
      {"replay_request", R"({"id":0,"body":"x"})", "id is required"},
      {"get_request", R"({"id":9223372036854775808})",
       R"(cannot decode "id": 9223372036854775808 does not fit a signed 64-bit integer)"},
  };
  for (const auto& c : cases) {
    Service service;
    json::Value result = callTool(service, c.tool, c.arguments);
    EXPECT_EQ(json::write(result), json::write(mcp::errorResult(c.message))) << c.arguments;
    EXPECT_TRUE(service.calls.empty());
  }
  // A failure of the service itself reaches the client as the result's text, word for word.
  Service refused;
  refused.answer = authError("not signed in, or the token was revoked. Run: qz login");
  EXPECT_EQ(textOf(callTool(refused, "list_endpoints", "")),
            "not signed in, or the token was revoked. Run: qz login");
}

TEST(MCPTools, ListingPublishesSchemasFromTheRecords) {
  Service service;
  // The message has no newline, so the end of the input has to complete the line.
  auto msg = json::parse(serveLine(service, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  ASSERT_TRUE(msg);
  const auto& tools = msg->at("result").at("tools").as_array();
  ASSERT_EQ(tools.size(), 4u);
  std::vector<std::string> names;
  for (const auto& t : tools) names.emplace_back(t.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"get_request", "list_endpoints", "list_requests",
                                             "replay_request"}));
  // The indexes below rely on the name order just checked: 0 is get_request, 1 list_endpoints, 2
  // list_requests and 3 replay_request.
  EXPECT_EQ(json::write(tools[0].at("annotations")),
            R"({"readOnlyHint":true,"idempotentHint":false})");
  EXPECT_EQ(json::write(tools[0].at("inputSchema")),
            R"({"type":"object","properties":{"id":{"type":"integer","description":"Request id, )"
            R"(as shown by list_requests or #123 in the dashboard."},"reveal":{"type":"boolean",)"
            R"("description":"Include masked headers such as Authorization. Off by default; the )"
            R"(values are secrets."}},"additionalProperties":false,"required":["id"]})");
  // A tool without members publishes neither "properties" nor "required".
  EXPECT_EQ(json::write(tools[1].at("inputSchema")),
            R"({"type":"object","additionalProperties":false})");
  EXPECT_FALSE(tools[2].at("inputSchema").as_object().contains("required"));
  const auto& replay = tools[3];
  EXPECT_EQ(json::write(replay.at("annotations")),
            R"({"title":"Replay a request","readOnlyHint":false,"idempotentHint":false})");
  const auto& props = replay.at("inputSchema").at("properties").as_object();
  std::vector<std::string> keys;
  for (const auto& p : props) keys.emplace_back(p.key());
  // Properties keep the order of the record's members; sorting them would put body first.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "to_url", "method", "path", "headers", "body",
                                            "resign"}));
  EXPECT_EQ(json::write(props.at("headers").at("type")), R"("object")");
  EXPECT_EQ(json::write(props.at("headers").at("additionalProperties")), R"({"type":"string"})");
  // An optional member publishes both of its types, null first. The header map above names object
  // alone, in line with its refusal of null.
  EXPECT_EQ(json::write(props.at("body").at("type")), R"(["null","string"])");
  EXPECT_EQ(json::write(props.at("resign").at("type")), R"(["null","boolean"])");
  for (const auto& t : tools) EXPECT_FALSE(t.as_object().contains("outputSchema"));
}

// The path appears twice: as it is in the command line, and escaped in the JSON, where each
// backslash becomes two. The C++ literals double every backslash once more, so four in the source
// stand for two in the text.
TEST(MCPConfigHint, InsertsThePathPlainAndAsAJSONString) {
  EXPECT_EQ(mcpConfigHintFor(R"(C:\Tools\qz.exe)"),
            "Claude Code:   claude mcp add duskferry -- C:\\Tools\\qz.exe mcp\n"
            "Cursor / others (JSON):\n"
            "  {\"mcpServers\": {\"duskferry\": {\"command\": \"C:\\\\Tools\\\\qz.exe\", "
            "\"args\": [\"mcp\"]}}}");
  std::string spaced = mcpConfigHintFor("/opt/my tools/qz");
  EXPECT_NE(spaced.find("-- /opt/my tools/qz mcp\n"), std::string::npos);
  EXPECT_NE(spaced.find(R"("command": "/opt/my tools/qz")"), std::string::npos);
}

}  // namespace
}  // namespace qz
