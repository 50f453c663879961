/*
 * Feeds JSON-RPC conversations to the server in memory and compares what it writes with the
 * expected JSON. request and initialize build message lines, stringSource hands them over byte by
 * byte, and Output collects the answers under a lock, since tool calls answer from threads of
 * their own. serveLines joins these steps for tests that need no control over timing. Where timing
 * is the point, a test holds a tool at a Gate and opens it from a second thread once certain
 * answers have appeared, because serve returns only after the running calls have ended.
 */
#include "mcp_rpc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qz::mcp {
namespace {

using namespace std::chrono_literals;

// The source keeps its own copy of text, so a temporary may be passed. The position sits behind a
// shared pointer so that copies of the function read on from one common place.
ByteSource stringSource(const std::string& text) {
  auto pos = std::make_shared<size_t>(0);
  return {[text, pos]() -> int {
            if (*pos == text.size()) return ByteSource::endOfInput;
            // Without the cast a byte from 0x80 up would turn negative where char is signed, and
            // 0xFF would read as -1, which is endOfInput.
            return static_cast<unsigned char>(text[(*pos)++]);
          },
          [] { return std::string("unused"); }};
}

// Collects the lines the server writes; a test may wait for one that holds a text.
class Output {
 public:
  // The returned function holds this, so the Output must outlive the serve call that uses it.
  LineWriter writer() {
    return [this](std::string_view line) -> Status {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      changed_.notify_all();
      return {};
    };
  }
  // Looks through all lines collected so far at each wake-up, so a line written before the call
  // counts too. It returns false once the limit has passed, which lets a missing answer end a test
  // instead of hanging it.
  bool waitFor(std::string_view needle, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (l.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::vector<json::Value> messages() {
    std::lock_guard lock(mu_);
    std::vector<json::Value> out;
    for (const auto& l : lines_) {
      auto v = json::parse(l);
      EXPECT_TRUE(v) << l;
      // A line that does not parse fails the test, but an empty value takes its place so that
      // positions still match the written lines.
      out.push_back(v ? *v : json::Value());
    }
    return out;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so the caller can go through it without holding the
    // mutex.
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// The negotiation test spells these values out in its expected answers, so a change here has to be
// made there as well.
ServerInfo testInfo() {
  return {"duskferry", "duskferry", "abc1234", "Stored webhook requests."};
}

// The closure owns a copy of answer and builds a new result from it on each call. The listing test
// expects this description, schema and readOnlyHint word for word.
Tool constantTool(std::string name, json::Value answer) {
  return {std::move(name),
          "A tool.",
          {{"readOnlyHint", true}},
          {{"type", "object"}},
          [answer](const json::Object&) { return valueResult(answer); }};
}

// Runs one conversation on a new server, so no negotiated revision carries over from another. The
// messages come in the order they were written, which for tool calls need not be the order of the
// requests.
std::vector<json::Value> serveLines(const std::vector<std::string>& lines,
                                    std::vector<Tool> tools = {}, ServerOptions opts = {}) {
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  Server server(testInfo(), std::move(tools), opts);
  Output out;
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed serve is recorded
  // here and the caller still gets the messages written until then.
  EXPECT_TRUE(server.serve(stringSource(input), out.writer()));
  return out.messages();
}

// params is pasted in as raw JSON and method without escaping, so both must already be valid
// inside the message. request(5, "ping") gives
// {"jsonrpc":"2.0","id":5,"method":"ping","params":{}}.
std::string request(int id, const std::string& method, const std::string& params = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
         R"(","params":)" + params + "}";
}

std::string initialize(int id, const std::string& revision) {
  return request(id, "initialize",
                 R"({"protocolVersion":")" + revision +
                     R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}})");
}

TEST(MCPServer, NegotiatesEveryPublishedRevision) {
  // serverInfo grows with the revision: name and version up to 2025-03-26, title from 2025-06-18,
  // description from 2025-11-25.
  const std::string full =
      R"("serverInfo":{"name":"duskferry","title":"duskferry","version":"abc1234",)"
      R"("description":"Stored webhook requests."})";
  const std::string titled =
      R"("serverInfo":{"name":"duskferry","title":"duskferry","version":"abc1234"})";
  const std::string plain = R"("serverInfo":{"name":"duskferry","version":"abc1234"})";
  // A supported revision is answered with itself. One the server does not speak, older
  // (2024-10-07) or newer (2099-01-01), is answered with 2025-11-25 and the full serverInfo.
  struct Case {
    std::string asked, answered, serverInfo;
  } cases[] = {
      {"2025-11-25", "2025-11-25", full},  {"2025-06-18", "2025-06-18", titled},
      {"2025-03-26", "2025-03-26", plain}, {"2024-11-05", "2024-11-05", plain},
      {"2024-10-07", "2025-11-25", full},  {"2099-01-01", "2025-11-25", full},
  };
  for (const auto& c : cases) {
    auto out = serveLines({initialize(1, c.asked)});
    ASSERT_EQ(out.size(), 1u);
    // The whole text is compared, so the order of the members counts too.
    EXPECT_EQ(json::write(out[0]),
              R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")" + c.answered +
                  R"(","capabilities":{"logging":{},"tools":{"listChanged":true}},)" +
                  c.serverInfo + "}}")
        << c.asked;
  }
}

// Annotations came with 2025-03-26, structured results with 2025-06-18.
TEST(MCPServer, ToolsAndResultsAsEachRevisionHasThem) {
  struct Case {
    std::string revision;
    bool annotations, structured;
  } cases[] = {
      {"2024-11-05", false, false},
      {"2025-03-26", true, false},
      {"2025-06-18", true, true},
      {"2025-11-25", true, true},
  };
  for (const auto& c : cases) {
    // The call goes last because it is answered from another thread, while the checks below find
    // the answers by position.
    auto out = serveLines({initialize(1, c.revision), request(2, "tools/list"),
                           request(3, "tools/call", R"({"name":"t"})")},
                          {constantTool("t", json::Object{{"a", 1}})});
    ASSERT_EQ(out.size(), 3u);
    const auto& tool = out[1].at("result").at("tools").at(0).as_object();
    EXPECT_EQ(tool.contains("annotations"), c.annotations) << c.revision;
    const auto& result = out[2].at("result").as_object();
    // The text item is the same in each revision, so a client without structuredContent still
    // receives the whole object.
    EXPECT_EQ(json::write(result.at("content")), R"([{"type":"text","text":"{\"a\":1}"}])");
    EXPECT_EQ(result.contains("structuredContent"), c.structured) << c.revision;
  }
}

// Batches belong to 2025-03-26 alone; there every message of one is answered in one array.
TEST(MCPServer, BatchesOnlyInTheRevisionThatHasThem) {
  // Five members: a ping, a notification, a tool call, a bare number and an initialize. The
  // notification gets no answer, so the expected array holds four entries.
  const std::string batch =
      "[" + request(2, "ping") + R"(,{"jsonrpc":"2.0","method":"notifications/initialized"},)" +
      request(3, "tools/call", R"({"name":"t"})") + ",7," + initialize(4, "2025-03-26") + "]";
  for (const std::string revision : {"2024-11-05", "2025-06-18", "2025-11-25"}) {
    auto out = serveLines({initialize(1, revision), batch}, {constantTool("t", 5)});
    // Two lines, the initialize answer and a single refusal with a null id, show that no member of
    // the batch was answered by itself.
    ASSERT_EQ(out.size(), 2u) << revision;
    EXPECT_EQ(out[1].at("error").at("code"), -32600) << revision;
    EXPECT_EQ(out[1].at("id"), nullptr) << revision;
  }
  auto out = serveLines(
      {initialize(1, "2025-03-26"), batch, "[]",
       R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])", request(5, "ping")},
      {constantTool("t", 5)});
  // The batch's call runs on a thread of its own, so its answer may come after later ones.
  std::set<std::string> answers;
  for (const auto& m : out) answers.insert(json::write(m));
  // Five lines go in and four answers come out: initialize, the batch, the empty batch and the
  // last ping. The initialize answer is only counted here, since the negotiation test covers its
  // text.
  EXPECT_EQ(answers.size(), 4u);
  // Inside the array the answers follow the order of the members, although the call with id 3 runs
  // on another thread.
  for (const std::string want : {
           R"([{"jsonrpc":"2.0","id":2,"result":{}},)"
           R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"5"}]}},)"
           R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"
           R"("message":"Invalid Request: a message must be an object"}},)"
           R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,)"
           R"("message":"Invalid Request: initialize must not be part of a batch"}}])",
           R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"
           R"("message":"Invalid Request: empty batch"}})",
           // A batch of notifications alone is not answered at all.
           R"({"jsonrpc":"2.0","id":5,"result":{}})",
       }) {
    EXPECT_TRUE(answers.contains(want)) << want;
  }
}

TEST(MCPServer, AnswersBadProtocolInputAndGoesOn) {
  // answer is a fragment to be found in the written line. A string or number id is echoed even
  // when the rest of the message is wrong, as with id 3, which lacks jsonrpc; a null or object id
  // is answered with null. With no initialize sent first, an array is refused as a whole.
  struct Case {
    std::string line;
    std::string answer;  // "" when nothing is answered
  } cases[] = {
      {"not json", R"("id":null,"error":{"code":-32700)"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", R"("id":null,"error":{"code":-32600)"},
      {"[]", R"("id":null,"error":{"code":-32600)"},
      {"42", R"("id":null,"error":{"code":-32600)"},
      {R"({"id":3,"method":"ping"})", R"("id":3,"error":{"code":-32600)"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"("id":null,"error":{"code":-32600)"},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", R"("id":null,"error":{"code":-32600)"},
      {R"({"jsonrpc":"2.0","id":4,"method":7})", R"("id":4,"error":{"code":-32600)"},
      {request(5, "resources/list"), R"("id":5,"error":{"code":-32601)"},
      {R"({"jsonrpc":"2.0","id":"s","method":"nope"})", R"("id":"s","error":{"code":-32601)"},
      {R"({"jsonrpc":"2.0","id":6,"method":"ping","params":[1]})",
       R"("id":6,"error":{"code":-32602)"},
      {request(7, "tools/call", R"({"name":"missing"})"), R"("id":7,"error":{"code":-32602)"},
      {request(8, "tools/call", R"({"arguments":{}})"), R"("id":8,"error":{"code":-32602)"},
      {request(9, "tools/call", R"({"name":"t","arguments":[1]})"),
       R"("id":9,"error":{"code":-32602)"},
      {request(10, "tools/list", R"({"cursor":"x"})"), R"("id":10,"error":{"code":-32602)"},
      {request(11, "logging/setLevel", R"({"level":"loud"})"), R"("id":11,"error":{"code":-32602)"},
      {request(12, "initialize", R"({})"), R"("id":12,"error":{"code":-32602)"},
      {request(13, "logging/setLevel", R"({"level":"debug"})"), R"("id":13,"result":{})"},
      {request(14, "ping"), R"("id":14,"result":{})"},
      {R"({"jsonrpc":"2.0","id":16,"method":"\ud800"})", R"("id":16,"error":{"code":-32601)"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/unknown","params":[]})", ""},
      {R"({"jsonrpc":"2.0","id":15,"result":{}})", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    // The ping behind each line proves that the server still reads on. The tool calls among the
    // cases are all refused, so no late answer can follow the ping's.
    auto out = serveLines({c.line, request(99, "ping")}, {constantTool("t", 1)});
    size_t expected = c.answer.empty() ? 1 : 2;
    ASSERT_EQ(out.size(), expected) << c.line;
    if (!c.answer.empty()) {
      EXPECT_NE(json::write(out[0]).find(c.answer), std::string::npos)
          << c.line << " -> " << json::write(out[0]);
    }
    EXPECT_EQ(json::write(out.back()), R"({"jsonrpc":"2.0","id":99,"result":{}})") << c.line;
  }
}

TEST(MCPServer, RefusesAnOverlongLineAndReadsTheNext) {
  ServerOptions opts;
  opts.maxLineBytes = 64;
  // With the limit at 64 bytes, this request comes to 260 and the short one below to 52.
  std::string longLine = request(1, "ping", R"({"pad":")" + std::string(200, 'x') + "\"}");
  std::string fits = request(2, "ping");
  ASSERT_LE(fits.size(), 64u);
  // The overlong line stands first and last, so the test covers both finding the start of the next
  // message after a skip and reaching the end of input right after one.
  auto out = serveLines({longLine, fits, longLine}, {}, opts);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].at("error").at("code"), -32700);
  EXPECT_EQ(out[0].at("id"), nullptr);
  EXPECT_EQ(json::write(out[1]), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(out[2].at("error").at("code"), -32700);
}

TEST(MCPServer, ListsToolsByName) {
  Tool b = constantTool("b_tool", 1);
  // title is set ahead of readOnlyHint and the expected text keeps that order: annotations are
  // written as given, not sorted like call results.
  b.annotations = {{"title", "B"}, {"readOnlyHint", false}};
  auto out = serveLines({request(1, "tools/list")}, {b, constantTool("a_tool", 2)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(
      json::write(out[0].at("result")),
      R"({"tools":[{"name":"a_tool","description":"A tool.","inputSchema":{"type":"object"},)"
      R"("annotations":{"readOnlyHint":true}},{"name":"b_tool","description":"A tool.",)"
      R"("inputSchema":{"type":"object"},"annotations":{"title":"B","readOnlyHint":false}}]})");
}

TEST(MCPServer, CallResultsCarryTextAndStructuredObjectsOnly) {
  // Only the objects get structuredContent. In the first case z comes before a and y before b, and
  // both copies come out sorted. The escape for < shows a doubled backslash in the text item,
  // because there the JSON is itself inside a JSON string. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so a detour through double would change it.
  struct Case {
    json::Value answer;
    std::string result;
  } cases[] = {
      {json::Object{{"z", 1}, {"a", json::Array{json::Object{{"y", "<&>"}, {"b", nullptr}}}}},
       R"({"content":[{"type":"text","text":"{\"a\":[{\"b\":null,\"y\":\"\\u003c\\u0026\\u003e\"}],\"z\":1}"}],)"
       R"("structuredContent":{"a":[{"b":null,"y":"\u003c\u0026\u003e"}],"z":1}})"},
      {json::Array{json::Object{{"n", 1}}},
       R"({"content":[{"type":"text","text":"[{\"n\":1}]"}]})"},
      {"text", R"({"content":[{"type":"text","text":"\"text\""}]})"},
      {nullptr, R"({"content":[]})"},
      {json::Object{{"big", int64_t(9007199254740993)}, {"max", uint64_t(18446744073709551615u)}},
       R"({"content":[{"type":"text","text":"{\"big\":9007199254740993,\"max\":18446744073709551615}"}],)"
       R"("structuredContent":{"big":9007199254740993,"max":18446744073709551615}})"},
  };
  for (const auto& c : cases) {
    // No initialize is sent, yet structuredContent is expected: a client that skips the handshake
    // gets it too.
    auto out =
        serveLines({request(1, "tools/call", R"({"name":"t"})")}, {constantTool("t", c.answer)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(json::write(out[0].at("result")), c.result);
  }
  EXPECT_EQ(json::write(errorResult("id is required")),
            R"({"content":[{"type":"text","text":"id is required"}],"isError":true})");
}

// A tool that holds its answer until the test lets it go (or a bounded wait runs out).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. Nothing sets it back, so a gate once opened stays open for later calls.
  bool open = false;
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu);
    // The predicate makes a release that came before the wait count as well. False means that the
    // 10 seconds ran out.
    return cv.wait_for(lock, 10s, [&] { return open; });
  }
};

// The tool keeps a reference, so the gate must outlive its calls. A timeout becomes an error
// result, which then fails the comparison with "done" in the tests that expect it.
Tool gatedTool(Gate& gate) {
  return {"slow", "Slow.", {}, {{"type", "object"}}, [&gate](const json::Object&) {
            return gate.wait() ? valueResult("done") : errorResult("gate timed out");
          }};
}

TEST(MCPServer, SlowCallDoesNotHoldUpOthers) {
  Gate gate;
  Output out;
  Server server(testInfo(), {gatedTool(gate), constantTool("fast", 7)});
  std::string input = request(1, "tools/call", R"({"name":"slow"})") + "\n" +
                      request(2, "tools/call", R"({"name":"fast"})") + "\n" +
                      request(3, "tools/list") + "\n";
  // This has to run beside serve, which does not return while the slow call is held. If either
  // answer fails to appear, the gate stays shut and the slow call ends by its own timeout.
  std::thread releaser([&] {
    // The slow call may finish only after both others have answered.
    if (out.waitFor(R"("id":2)") && out.waitFor(R"("id":3)")) gate.release();
  });
  ASSERT_TRUE(server.serve(stringSource(input), out.writer()));
  releaser.join();
  auto lines = out.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines.back().find(R"("id":1,"result":{"content":[{"type":"text","text":"\"done\""}]})"),
            std::string::npos)
      << lines.back();
}

// A batch waits for its slowest call, and the others are not held up meanwhile.
TEST(MCPServer, BatchAnswerWaitsForItsCalls) {
  Gate gate;
  Output out;
  Server server(testInfo(), {gatedTool(gate), constantTool("fast", 7)});
  // The initialize line is needed because batches are accepted only under 2025-03-26.
  std::string input = initialize(1, "2025-03-26") + "\n[" +
                      request(2, "tools/call", R"({"name":"slow"})") + "," + request(3, "ping") +
                      "]\n" + request(4, "tools/call", R"({"name":"fast"})") + "\n";
  std::thread releaser([&] {
    // The answer to 4 can appear only while the batch is still open, which shows that later
    // requests pass it.
    if (out.waitFor(R"("id":4)")) gate.release();
  });
  ASSERT_TRUE(server.serve(stringSource(input), out.writer()));
  releaser.join();
  auto lines = out.lines();
  ASSERT_EQ(lines.size(), 3u);
  // The ping was done long before the slow call, but id 2 still comes first, as in the request.
  EXPECT_EQ(lines[2], R"([{"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text",)"
                      R"("text":"\"done\""}]}},{"jsonrpc":"2.0","id":3,"result":{}}])");
}

TEST(MCPServer, CancelledCallIsNotAnswered) {
  Gate gate;
  Output out;
  Server server(testInfo(), {gatedTool(gate)});
  std::string input =
      request(1, "tools/call", R"({"name":"slow"})") + "\n" +
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})" + "\n" +
      request(2, "ping") + "\n";
  // The ping is read after the cancellation, so its answer means the cancellation is known.
  std::thread releaser([&] {
    // Opening the gate earlier would let the call answer before its cancellation is read.
    if (out.waitFor(R"("id":2)")) gate.release();
  });
  ASSERT_TRUE(server.serve(stringSource(input), out.writer()));
  releaser.join();
  auto lines = out.lines();
  // serve has waited for the cancelled call to end, so a late answer to id 1 would already be
  // among the lines.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

TEST(MCPServer, ReportsTransportFailures) {
  Server server(testInfo(), {});
  // The writer's error must come back from serve unchanged, whereas a read error further down gets
  // a prefix.
  auto failedWrite = server.serve(stringSource(request(1, "ping") + "\n" + request(2, "ping")),
                                  [](std::string_view) -> Status { return fail("write: EPIPE"); });
  ASSERT_FALSE(failedWrite);
  EXPECT_EQ(failedWrite.error().msg, "write: EPIPE");

  ByteSource broken{[] { return ByteSource::readFailed; }, [] { return std::string("EIO"); }};
  Output out;
  // The same server object serves again after a failed run, so the write error must not carry
  // over.
  auto failedRead = server.serve(broken, out.writer());
  ASSERT_FALSE(failedRead);
  EXPECT_EQ(failedRead.error().msg, "read standard input: EIO");
}

TEST(MCPServer, EndOfInputWithoutFinalLineFeedStillServesTheLastLine) {
  Server server(testInfo(), {});
  Output out;
  // The input ends in a carriage return with no line feed, and neither may cost the client its
  // answer.
  ASSERT_TRUE(server.serve(stringSource(request(1, "ping") + "\r"), out.writer()));
  EXPECT_EQ(out.lines(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{}})"});
}

}  // namespace
}  // namespace qz::mcp
