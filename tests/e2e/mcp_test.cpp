// `qz mcp` as an MCP client meets it: the real binary over pipes, answering from a scripted
// loopback service, and the reference TypeScript client against devservice.
#include "mcp.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "json.hpp"
#include "support.hpp"
#include "version.hpp"

namespace qz::testing {
namespace {

const std::string token = "qz_test_token";

std::string callLine(int id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + arguments +
         "}}\n";
}

std::string requestLine(int id, const std::string& method) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + "\"}\n";
}

// One running `qz mcp` with its standard input held open.
class McpProcess {
 public:
  McpProcess(const std::string& server, const TempDir& home) {
    ProcessOptions opts;
    opts.argv = {qzBin(), "mcp", "--server", server, "--token", token};
    opts.env = isolatedEnv(home.path());
    opts.keepStdinOpen = true;
    proc_ = std::make_unique<Process>(opts);
  }

  Process& process() { return *proc_; }
  void send(const std::string& line) { proc_->write(line); }

  // The answer to request id, parsed; null when none came in time.
  json::Value answer(int id) {
    std::string prefix = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ",";
    std::string line;
    proc_->waitFor([&](const std::string& out, const std::string&) {
      size_t at = out.find(prefix);
      if (at == std::string::npos || (at > 0 && out[at - 1] != '\n')) return false;
      size_t end = out.find('\n', at);
      if (end == std::string::npos) return false;
      line = out.substr(at, end - at);
      return true;
    });
    auto v = json::parse(line);
    return v ? *v : json::Value(nullptr);
  }

  // The next whole line of standard output after the first `seen` bytes (which then move
  // past it); "" when none came in time.
  std::string nextLine(size_t& seen) {
    std::string line;
    proc_->waitFor([&](const std::string& out, const std::string&) {
      size_t end = out.find('\n', seen);
      if (end == std::string::npos) return false;
      line = out.substr(seen, end - seen);
      seen = end + 1;
      return true;
    });
    return line;
  }

  // The result of a tool call, written back compactly for comparison.
  std::string result(int id) {
    json::Value v = answer(id);
    if (!v.is_object() || !v.as_object().contains("result")) return "no result: " + json::write(v);
    return json::write(v.at("result"));
  }

 private:
  std::unique_ptr<Process> proc_;
};

std::string errorResult(const std::string& message) {
  return json::write(mcp::errorResult(message));
}

// Every line on standard output is a JSON-RPC message.
void expectOnlyProtocolLines(const std::string& out) {
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated line: " << out.substr(start);
    std::string line = out.substr(start, end - start);
    auto v = json::parse(line);
    EXPECT_TRUE(v && v->is_object() && v->at("jsonrpc") == "2.0") << line;
    start = end + 1;
  }
}

TEST(McpCommand, SetupHintAndMissingToken) {
  TempDir home;
  std::string hint =
      mcpConfigHintFor(hostPath(std::filesystem::canonical(qzBin()).string())) + "\n";
  for (const char* word : {"config", "-h", "--help"}) {
    ProcessOptions opts;
    opts.argv = {qzBin(), "mcp", word};
    opts.env = isolatedEnv(home.path());
    auto r = run(opts);
    EXPECT_EQ(r.exitCode, 0) << word;
    EXPECT_EQ(r.out, hint) << word;
    EXPECT_EQ(r.err, "") << word;
  }
  // A flag before the word: the server itself starts, and without a token it refuses.
  ProcessOptions opts;
  opts.argv = {qzBin(), "mcp", "--server", "http://127.0.0.1:1", "config"};
  opts.env = isolatedEnv(home.path());
  auto r = run(opts);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: not signed in. Run: qz login\n");
}

TEST(McpCommand, ToolCallsAndServiceFailures) {
  ScriptedServer service([](const ReceivedRequest& req) {
    const std::string& t = req.target;
    if (t == "/api/endpoints") return Reply::json(401, R"({"error":"gone"})");
    if (t == "/api/requests/402/replay") return Reply::json(402, R"({"error":"Upgrade to edit"})");
    if (t == "/api/requests/500") {
      return Reply::http(500, "Internal Server Error", "<html>oops</html>",
                         {{"Content-Type", "text/html"}});
    }
    if (t == "/api/requests/3") return Reply::json(200, "not json");
    if (t == "/api/requests/4") return Reply::json(200, "null");
    if (t == "/api/requests/5?reveal=1") {
      return Reply::json(200, R"({"z":9007199254740993,"a":"<b>&","n":1.5e300})");
    }
    if (t.starts_with("/api/requests?")) {
      return Reply::json(200, R"([{"id":9223372036854775807,"path":"/<x>"}])");
    }
    if (t == "/api/requests/7/replay") return Reply::json(200, R"({"replay_id":1,"status":204})");
    return Reply::json(404, R"({"error":"no such path"})");
  });
  TempDir home;
  McpProcess mcp(service.url(), home);

  mcp.send(callLine(1, "list_endpoints", "{}"));
  EXPECT_EQ(mcp.result(1), errorResult("not signed in, or the token was revoked. Run: qz login"));
  mcp.send(callLine(2, "replay_request", R"({"id":402})"));
  EXPECT_EQ(mcp.result(2),
            errorResult("Upgrade to edit\nPlans: " + service.url() + "/app/settings/billing"));
  mcp.send(callLine(3, "get_request", R"({"id":500})"));
  EXPECT_EQ(mcp.result(3), errorResult("500 Internal Server Error"));
  mcp.send(callLine(4, "get_request", R"({"id":3})"));
  EXPECT_EQ(mcp.result(4), errorResult(json::parseFirst("not json").error().msg));
  mcp.send(callLine(5, "get_request", R"({"id":4})"));
  EXPECT_EQ(mcp.result(5), R"({"content":[]})");
  mcp.send(callLine(6, "get_request", R"({"id":5,"reveal":true})"));
  EXPECT_EQ(
      mcp.result(6),
      R"({"content":[{"type":"text","text":"{\"a\":\"\\u003cb\\u003e\\u0026\",\"n\":1.5e+300,)"
      R"(\"z\":9007199254740993}"}],"structuredContent":{"a":"\u003cb\u003e\u0026",)"
      R"("n":1.5e+300,"z":9007199254740993}})");
  mcp.send(callLine(7, "list_requests", R"({"q":"a b","limit":0})"));
  EXPECT_EQ(mcp.result(7), R"({"content":[{"type":"text","text":"[{\"id\":9223372036854775807,)"
                           R"(\"path\":\"/\\u003cx\\u003e\"}]"}]})");
  mcp.send(callLine(8, "replay_request", R"({"id":7,"body":"","headers":{},"resign":null})"));
  EXPECT_EQ(mcp.result(8),
            R"({"content":[{"type":"text","text":"{\"replay_id\":1,\"status\":204}"}],)"
            R"("structuredContent":{"replay_id":1,"status":204}})");
  mcp.send(callLine(9, "get_request", R"({"id":0})"));
  EXPECT_EQ(mcp.result(9), errorResult("id is required"));
  mcp.send(callLine(10, "get_request", R"({"id":"42"})"));
  EXPECT_EQ(mcp.result(10),
            errorResult(R"(validating "arguments": property "id": want integer, got string)"));

  mcp.process().closeStdin();
  auto r = mcp.process().wait();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  expectOnlyProtocolLines(r.out);

  // Exactly one service call per tool call that passed its checks, each as the API wants it.
  auto received = service.requests();
  std::vector<std::string> targets;
  for (const auto& req : received) targets.push_back(req.method + " " + req.target);
  EXPECT_EQ(targets,
            (std::vector<std::string>{"GET /api/endpoints", "POST /api/requests/402/replay",
                                      "GET /api/requests/500", "GET /api/requests/3",
                                      "GET /api/requests/4", "GET /api/requests/5?reveal=1",
                                      "GET /api/requests?q=a+b", "POST /api/requests/7/replay"}));
  ASSERT_EQ(received.size(), 8u);
  EXPECT_EQ(received[1].body, "{}");
  EXPECT_EQ(received[7].body, R"({"body":"","headers":{}})");
  for (const auto& req : received) {
    EXPECT_EQ(req.headers.at("authorization"), "Bearer " + token);
    EXPECT_EQ(req.headers.at("content-type"), "application/json");
  }
}

TEST(McpCommand, UnreachableServiceNamedWithoutItsCredentials) {
  TempDir home;
  const std::string port = std::to_string(unusedPort());
  McpProcess mcp("http://alice:s3cret@127.0.0.1:" + port, home);
  const std::string server = "http://***@127.0.0.1:" + port;
  mcp.send(callLine(1, "list_endpoints", "{}"));
  json::Value answer = mcp.answer(1);
  ASSERT_TRUE(answer.is_object()) << json::write(answer);
  const auto& result = answer.at("result");
  EXPECT_EQ(result.at("isError"), true);
  std::string text(result.at("content").at(0).at("text").as_string());
  EXPECT_TRUE(text.starts_with("can't reach " + server + ": ")) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("alice"), std::string::npos) << text;
  mcp.process().closeStdin();
  EXPECT_EQ(mcp.process().wait().exitCode, 0);
}

TEST(McpCommand, SlowReplayDoesNotHoldUpAListing) {
  auto service = std::make_unique<ScriptedServer>([](const ReceivedRequest& req) {
    if (req.target.ends_with("/replay")) return Reply{"", true};
    return Reply::json(200, R"([{"name":"main"}])");
  });
  TempDir home;
  McpProcess mcp(service->url(), home);
  mcp.send(callLine(1, "replay_request", R"({"id":1})"));
  mcp.send(callLine(2, "list_endpoints", "{}"));
  EXPECT_EQ(mcp.result(2), R"({"content":[{"type":"text","text":"[{\"name\":\"main\"}]"}]})");
  EXPECT_EQ(mcp.process().out().find(R"("id":1,)"), std::string::npos);
  // The service goes away: the hanging replay ends with an error, and the end of input
  // then ends the server.
  mcp.process().closeStdin();
  service.reset();
  EXPECT_EQ(mcp.answer(1).at("result").at("isError"), true);
  EXPECT_EQ(mcp.process().wait().exitCode, 0);
}

TEST(McpCommand, BadProtocolInputIsAnsweredAndTheServerGoesOn) {
  TempDir home;
  McpProcess mcp("http://127.0.0.1:1", home);
  mcp.send("this is not json\n");
  mcp.send(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"
           "\n");
  mcp.send(R"({"jsonrpc":"2.0","id":2,"method":"prompts/list"})"
           "\n");
  mcp.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope"}})"
           "\n");
  mcp.send(R"({"jsonrpc":"2.0","id":4,"method":"ping","params":{"pad":")" +
           std::string(17 << 20, 'x') + "\"}}\n");
  mcp.send(requestLine(5, "ping"));
  EXPECT_EQ(json::write(mcp.answer(5)), R"({"jsonrpc":"2.0","id":5,"result":{}})");
  mcp.process().closeStdin();
  auto r = mcp.process().wait();
  EXPECT_EQ(r.exitCode, 0);
  expectOnlyProtocolLines(r.out);
  std::vector<std::string> codes;
  size_t start = 0;
  for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
    auto v = json::parse(r.out.substr(start, end - start));
    ASSERT_TRUE(v);
    const auto& msg = v->as_object();
    codes.push_back(json::write(msg.at("id")) + " " +
                    (msg.contains("error") ? json::write(msg.at("error").at("code")) : "ok"));
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"null -32700", "null -32600", "2 -32601", "3 -32602",
                                             "null -32700", "5 ok"}));
}

// The reference TypeScript client (tests/mcp, installed by scripts/setup.sh) connects, lists
// the tools and calls each one against devservice, in each protocol revision.
TEST(McpCommand, ReferenceClientAgainstDevservice) {
#ifndef DEVSERVICE_BIN
  GTEST_SKIP() << "devservice is not built";
#else
  const std::string dir = std::string(QZ_SOURCE_DIR) + "/tests/mcp";
  ASSERT_TRUE(std::filesystem::exists(dir + "/node_modules/@modelcontextprotocol/sdk"))
      << "the reference client is not installed; run scripts/setup.sh";
  DevService dev({"--token-for-tests", token, "--allow-private-targets"});
  TempDir home;
  // "" is the client's own choice, the newest revision.
  for (const std::string revision : {"", "2025-06-18", "2025-03-26", "2024-11-05"}) {
    SCOPED_TRACE("revision " + (revision.empty() ? "of the client's choice" : revision));
    ProcessOptions opts;
    opts.argv = {"/usr/bin/env", "node", dir + "/client.mjs", qzBin(), dev.url(), token};
    if (!revision.empty()) opts.argv.push_back(revision);
    opts.env = isolatedEnv(home.path());
    opts.cwd = dir;
    auto r = run(opts, 60s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(
        r.out.find(R"("tools":["get_request","list_endpoints","list_requests","replay_request"])"),
        std::string::npos)
        << r.out;
    std::cout << "reference client: " << r.out;
  }
#endif
}

// Recorded exchanges of a client of each revision (tests/e2e/mcp_exchanges): every line the
// client sent ("> ") and every line the server must answer ("< "), in order.
TEST(McpCommand, RecordedExchangesOfEachRevision) {
  ScriptedServer service([](const ReceivedRequest& req) {
    if (req.target == "/api/endpoints") {
      return Reply::json(200, R"([{"name":"main","url":"https://x.test/h/main"}])");
    }
    if (req.target == "/api/requests/5") return Reply::json(200, R"({"id":5,"method":"POST"})");
    return Reply::json(404, R"({"error":"no such path"})");
  });
  for (const std::string revision : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"}) {
    SCOPED_TRACE(revision);
    const std::string file =
        std::string(QZ_SOURCE_DIR) + "/tests/e2e/mcp_exchanges/" + revision + ".txt";
    std::string recording = readFileOr(file);
    ASSERT_FALSE(recording.empty()) << file;
    TempDir home;
    McpProcess mcp(service.url(), home);
    size_t seen = 0;  // bytes of standard output compared so far
    size_t start = 0;
    for (size_t end; (end = recording.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = recording.substr(start, end - start);
      if (line.starts_with("> ")) {
        mcp.send(line.substr(2) + "\n");
      } else if (line.starts_with("< ")) {
        std::string want = line.substr(2);
        for (size_t at; (at = want.find("$VERSION")) != std::string::npos;) {
          want.replace(at, 8, buildVersion);
        }
        std::string got = mcp.nextLine(seen);
        auto gotValue = json::parse(got);
        auto wantValue = json::parse(want);
        ASSERT_TRUE(wantValue) << want;
        EXPECT_TRUE(gotValue && *gotValue == *wantValue) << "want " << want << "\n got " << got;
      }
    }
    mcp.process().closeStdin();
    auto r = mcp.process().wait();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.substr(seen), "") << "answers nobody asked for";
  }
}

}  // namespace
}  // namespace qz::testing
