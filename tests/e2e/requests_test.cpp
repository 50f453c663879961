// The stored-request commands (endpoints, requests, request, replay) run as the real binary
// against devservice and against scripted services, on pipes and on a terminal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <regex>

#include "api.hpp"
#include "json.hpp"
#include "support.hpp"
#include "text.hpp"

namespace qz::testing {
namespace {

const std::string token = "tok-requests-e2e";
const std::string secret = "s3cret";
// A fixed zone five and a half hours east of UTC, so local times are known.
const std::string zone = "XST-05:30";
constexpr int64_t zoneOffset = 5 * 3600 + 30 * 60;

// The tests that need devservice are skipped in a tree that does not build it.
#ifdef DEVSERVICE_BIN
#define REQUIRE_DEVSERVICE()
#else
#define REQUIRE_DEVSERVICE() GTEST_SKIP() << "devservice is not built"
#endif

// The signature header value of a body under the endpoint's secret: HMAC-SHA256 in hex.
std::string signature(const std::string& body) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), md, &len);
  std::string out = "sha256=";
  for (unsigned int i = 0; i < len; ++i) out += hex(md[i], 2);
  return out;
}

std::map<std::string, std::optional<std::string>> qzEnv(const std::string& home,
                                                        const std::string& server) {
  auto env = isolatedEnv(home);
  env["DUSKFERRY_SERVER"] = server;
  env["DUSKFERRY_TOKEN"] = token;
  env["TZ"] = zone;
  return env;
}

ProcessResult runQz(const std::string& server, std::vector<std::string> args,
                    const std::string& stdinData = "", bool pty = false) {
  TempDir home;
  ProcessOptions opts;
  opts.argv = {qzBin()};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = qzEnv(home.path(), server);
  opts.stdinData = stdinData;
  opts.stdoutPty = pty;
  return run(opts);
}

// What reached the terminal without its colour.
std::string plain(const std::string& s) {
  return std::regex_replace(fromTerminal(s), std::regex("\x1b\\[[0-9;]*m"), "");
}

// "2026-03-07T09:05:03.5Z" in the listing form of the test's zone ("Mar 7 14:35:03").
std::string listingInZone(const std::string& rfc3339) {
  std::tm tm{};
  EXPECT_TRUE(strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) << rfc3339;
  const time_t local = timegm(&tm) + zoneOffset;
  std::tm shown{};
  gmtime_r(&local, &shown);
  char buf[32];
  std::strftime(buf, sizeof buf, "%b ", &shown);
  std::string out = buf + std::to_string(shown.tm_mday);
  std::strftime(buf, sizeof buf, " %H:%M:%S", &shown);
  return out + buf;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Reads an aligned table back into cells, by the columns where the header's titles start,
// and checks the layout: every column stands three spaces beyond its widest cell.
std::vector<std::vector<std::string>> readTable(const std::string& text,
                                                const std::vector<std::string>& titles) {
  auto rows = lines(text);
  EXPECT_FALSE(rows.empty());
  if (rows.empty()) return {};
  std::vector<size_t> starts;
  for (const auto& t : titles) {
    const size_t at = rows[0].find(t, starts.empty() ? 0 : starts.back() + 1);
    EXPECT_NE(at, std::string::npos) << t;
    starts.push_back(at);
  }
  std::vector<std::vector<std::string>> cells;
  std::vector<size_t> minGap(titles.size() - 1, SIZE_MAX);
  for (const auto& row : rows) {
    // Positions count code points; the rows here are ASCII but for the masked-header dots.
    std::vector<std::string> rowCells;
    for (size_t c = 0; c < starts.size(); ++c) {
      const size_t end = c + 1 < starts.size() ? starts[c + 1] : std::string::npos;
      std::string cell = row.size() > starts[c] ? row.substr(starts[c], end - starts[c]) : "";
      if (c + 1 < starts.size()) {
        const size_t kept = cell.find_last_not_of(' ');
        const size_t gap = cell.size() - (kept == std::string::npos ? 0 : kept + 1);
        minGap[c] = std::min(minGap[c], gap);
        cell.resize(cell.size() - gap);
      }
      rowCells.push_back(cell);
    }
    cells.push_back(rowCells);
  }
  for (size_t c = 0; c < minGap.size(); ++c) EXPECT_EQ(minGap[c], 3u) << titles[c];
  return cells;
}

// devservice with a signing secret on its first endpoint ("default") and a second endpoint
// ("plain") without one.
class Service {
 public:
  Service()
      : dev_({"--token-for-tests", token, "--secret", secret, "--allow-private-targets",
              "--control"}) {
    port_ = std::stoi(dev_.url().substr(dev_.url().rfind(':') + 1));
    control("/endpoints", R"({"name": "plain"})");
  }
  const std::string& url() const { return dev_.url(); }

  // Sends a request to an endpoint's public URL exactly as written; returns its stored id.
  int64_t capture(const std::string& method, const std::string& target,
                  const std::vector<std::string>& headers, const std::string& body) {
    std::string raw =
        method + " /h/" + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    for (const auto& h : headers) raw += h + "\r\n";
    if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "Connection: close\r\n\r\n" + body;
    const std::string answer = exchange(raw);
    auto v = json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    EXPECT_TRUE(v && v->is_object()) << answer;
    return v ? v->as_object().at("id").as_int64() : 0;
  }

  // The service's own JSON for an API path.
  json::Value get(const std::string& path) {
    Common c{url(), token};
    auto v = callJSON(c, "GET", path);
    EXPECT_TRUE(v) << path << ": " << (v ? "" : v.error().msg);
    return v ? *v : json::Value();
  }

  void control(const std::string& op, const std::string& body) {
    HttpRequest req;
    req.method = "POST";
    req.url = url() + "/_control" + op;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body;
    auto res = httpDo(apiClient, req);
    ASSERT_TRUE(res) << res.error().msg;
    ASSERT_EQ(res->status, 200) << op << ": " << res->body;
  }

 private:
  std::string exchange(const std::string& raw) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::write(fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, n);
    close(fd);
    return answer;
  }

  DevService dev_;
  int port_ = 0;
};

const std::string jsonBody = R"({"amount": 42})";
const std::string binaryBody("\x00\x01\x02\xff", 4);
const std::string controlBody = "line1\nline2\ttab \x1b[31mred";

// The four stored requests the tests look at:
//   1 text JSON body, valid signature, masked Authorization, an event and a query
//   2 binary body, invalid signature
//   3 no body, no signature header on an endpoint with a secret ("missing": not checked)
//   4 on "plain" (no secret): a signature that cannot be checked, a tab in the path, a body
//     with control characters
void storeRequests(Service& s) {
  ASSERT_EQ(
      s.capture("POST", "default/hooks/pay?x=1&y=a%20b",
                {"Content-Type: application/json", "Authorization: Bearer abc",
                 "X-Event-Type: payment.succeeded", "X-Signature-256: " + signature(jsonBody)},
                jsonBody),
      1);
  ASSERT_EQ(s.capture("PUT", "default/upload",
                      {"Content-Type: application/octet-stream", "X-Signature-256: sha256=00"},
                      binaryBody),
            2);
  ASSERT_EQ(s.capture("GET", "default/ping", {}, ""), 3);
  ASSERT_EQ(s.capture("POST", "plain/evt%09x", {"X-Signature-256: sha256=abc"}, controlBody), 4);
}

std::string receivedAt(Service& s, int id) {
  return std::string(s.get("/api/requests/" + std::to_string(id)).at("received_at").as_string());
}

TEST(StoredRequests, EndpointsTable) {
  REQUIRE_DEVSERVICE();
  Service s;
  s.control("/pause", R"({"endpoint": "plain"})");
  auto r = runQz(s.url(), {"endpoints", "ignored", "words"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto cells = readTable(r.out, {"NAME", "URL", "CLI"});
  const std::vector<std::vector<std::string>> want = {
      {"NAME", "URL", "CLI"},
      {"default", s.url() + "/h/default", "offline"},
      {"plain", s.url() + "/h/plain", "paused (over plan limit)"},
  };
  EXPECT_EQ(cells, want) << r.out;
}

TEST(StoredRequests, RequestsTableWithColourOffAndOnATerminal) {
  REQUIRE_DEVSERVICE();
  Service s;
  storeRequests(s);
  auto r = runQz(s.url(), {"requests"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto cells = readTable(r.out, {"ID", "TIME", "METHOD", "EVENT", "PATH", "LATEST"});
  const std::vector<std::vector<std::string>> want = {
      {"ID", "TIME", "METHOD", "EVENT", "PATH", "LATEST"},
      {"3", listingInZone(receivedAt(s, 3)), "GET", "", "/ping", "not sent"},
      {"2", listingInZone(receivedAt(s, 2)), "PUT", "", "/upload", "not sent"},
      {"1", listingInZone(receivedAt(s, 1)), "POST", "payment.succeeded", "/hooks/pay", "not sent"},
  };
  EXPECT_EQ(cells, want) << r.out;

  // On a terminal the dimmed header carries colour and still stands above its columns.
  auto tty = runQz(s.url(), {"requests"}, "", true);
  ASSERT_EQ(tty.exitCode, 0) << tty.out;
  EXPECT_NE(tty.out.find("\x1b[2mID   TIME"), std::string::npos) << tty.out;
  EXPECT_EQ(plain(tty.out), r.out);

  // Another endpoint; a tab in a path shows escaped and keeps the row at six cells.
  auto other = runQz(s.url(), {"requests", "--endpoint", "plain"});
  EXPECT_EQ(readTable(other.out, {"ID", "TIME", "METHOD", "EVENT", "PATH", "LATEST"}),
            (std::vector<std::vector<std::string>>{
                {"ID", "TIME", "METHOD", "EVENT", "PATH", "LATEST"},
                {"4", listingInZone(receivedAt(s, 4)), "POST", "", "/evt\\x09x", "not sent"}}))
      << other.out;

  // Nothing matching prints the empty-list line.
  auto none = runQz(s.url(), {"requests", "--endpoint", "plain", "--q", "nothing-like-this"});
  EXPECT_EQ(none.out, "No requests.\n");
  EXPECT_EQ(none.exitCode, 0);
}

TEST(StoredRequests, RequestFullForms) {
  REQUIRE_DEVSERVICE();
  Service s;
  storeRequests(s);
  const std::string host = "Host: 127.0.0.1:" + s.url().substr(s.url().rfind(':') + 1);
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"request", "1"},
       "#1 POST /hooks/pay?x=1&y=a%20b  default\n"
       "payment.succeeded  received " +
           listingInZone(receivedAt(s, 1)) +
           "  not sent\n"
           "hmac-sha256 signature valid  HMAC-SHA256 of the body matches the saved secret\n"
           "\n" +
           host +
           "\n"
           "Content-Type: application/json\n"
           "Authorization: •••• (masked; --reveal to show)\n"
           "X-Event-Type: payment.succeeded\n"
           "X-Signature-256: " +
           signature(jsonBody) +
           "\n"
           "Content-Length: 14\n"
           "Connection: close\n"
           "\n" +
           jsonBody + "\n"},
      {{"--reveal", "#2"},
       "#2 PUT /upload  default\n"
       "  received " +
           listingInZone(receivedAt(s, 2)) +
           "  not sent\n"
           "hmac-sha256 signature invalid  HMAC-SHA256 of the body does not match the saved "
           "secret\n"
           "\n" +
           host +
           "\n"
           "Content-Type: application/octet-stream\n"
           "X-Signature-256: sha256=00\n"
           "Content-Length: 4\n"
           "Connection: close\n"
           "\n"
           "(binary body, 4 bytes; --json for base64)\n"},
      {{"+3"},
       "#3 GET /ping  default\n"
       "  received " +
           listingInZone(receivedAt(s, 3)) +
           "  not sent\n"
           "hmac-sha256 signature not checked  no X-Signature-256 header\n"
           "\n" +
           host +
           "\n"
           "Connection: close\n"
           "\n"
           "(no body)\n"},
      {{"4"},
       "#4 POST /evt\\x09x  plain\n"
       "  received " +
           listingInZone(receivedAt(s, 4)) +
           "  not sent\n"
           "hmac-sha256 signature not checked  no signing secret saved for this endpoint\n"
           "\n" +
           host +
           "\n"
           "X-Signature-256: sha256=abc\n"
           "Content-Length: " +
           std::to_string(controlBody.size()) +
           "\n"
           "Connection: close\n"
           "\n"
           "line1\nline2\ttab \\x1b[31mred\n"},
  };
  for (auto& c : cases) {
    if (c.args[0] != "request") c.args.insert(c.args.begin(), "request");
    auto r = runQz(s.url(), c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.want) << c.args[1];
  }
  // --reveal shows what the service no longer masks.
  auto revealed = runQz(s.url(), {"request", "1", "--reveal"});
  EXPECT_NE(revealed.out.find("\nAuthorization: Bearer abc\n"), std::string::npos) << revealed.out;
}

TEST(StoredRequests, RequestBodyForm) {
  REQUIRE_DEVSERVICE();
  Service s;
  storeRequests(s);
  struct Case {
    std::vector<std::string> args;
    bool pty;
    int exit;
    std::string out;
    std::string err;
  } cases[] = {
      // Raw to a pipe, made safe on a terminal (tabs and line breaks kept).
      {{"request", "--body", "4"}, false, 0, controlBody + "\n", ""},
      // wine's console shows a tab as the spaces to the next tab stop.
      {{"request", "--body", "4"},
       true,
       0,
       underWine() ? "line1\nline2   tab \\x1b[31mred\n" : "line1\nline2\ttab \\x1b[31mred\n",
       ""},
      {{"request", "2", "--body"},
       false,
       1,
       "",
       "error: the body is binary; use --json for base64\n"},
  };
  for (const auto& c : cases) {
    auto r = runQz(s.url(), c.args, "", c.pty);
    EXPECT_EQ(r.exitCode, c.exit) << c.args[1];
    EXPECT_EQ(c.pty ? plain(r.out) : r.out, c.out) << c.args[1];
    if (!c.pty) {
      EXPECT_EQ(r.err, c.err) << c.args[1];
    }
  }
}

// The keys of a JSON object in their written order.
std::vector<std::string> keysOf(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& m : v.as_object()) keys.emplace_back(m.key());
  return keys;
}

const std::vector<std::string> summaryKeys = {"id",      "endpoint", "method",      "path",
                                              "event",   "size",     "received_at", "forward",
                                              "replays", "latest"};

std::vector<std::string> detailKeys() {
  auto keys = summaryKeys;
  for (const char* k : {"query", "headers", "content_type", "body", "body_base64", "source_ip",
                        "url", "signature", "replay_list"}) {
    keys.push_back(k);
  }
  return keys;
}

json::Value jsonOut(const ProcessResult& r) {
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("}\n") || r.out.ends_with("]\n")) << r.out;
  auto v = json::parse(r.out);
  EXPECT_TRUE(v) << r.out;
  return v ? *v : json::Value();
}

TEST(StoredRequests, JSONFormsRoundTripTheirRecords) {
  REQUIRE_DEVSERVICE();
  Service s;
  storeRequests(s);
  ScriptedServer target([](const ReceivedRequest&) { return Reply::http(200, "OK", "ok\n"); });
  ASSERT_EQ(runQz(s.url(), {"replay", "1", "--to", target.url() + "/t"}).exitCode, 0);

  auto endpoints = jsonOut(runQz(s.url(), {"endpoints", "--json"}));
  EXPECT_EQ(endpoints, s.get("/api/endpoints"));
  for (const auto& e : endpoints.as_array()) {
    EXPECT_EQ(keysOf(e),
              (std::vector<std::string>{"name", "url", "forward_path", "listening", "paused"}));
  }

  auto list = jsonOut(runQz(s.url(), {"requests", "--json", "--limit", "2"}));
  EXPECT_EQ(list, s.get("/api/requests?limit=2"));
  ASSERT_EQ(list.as_array().size(), 2u);
  for (const auto& item : list.as_array()) EXPECT_EQ(keysOf(item), summaryKeys);

  for (int id = 1; id <= 4; ++id) {
    // --json wins over --body, also for the binary body.
    auto one = jsonOut(runQz(s.url(), {"request", std::to_string(id), "--json", "--body"}));
    EXPECT_EQ(one, s.get("/api/requests/" + std::to_string(id))) << id;
    EXPECT_EQ(keysOf(one), detailKeys()) << id;
  }
  auto withReplay = jsonOut(runQz(s.url(), {"request", "1", "--json"}));
  EXPECT_EQ(keysOf(withReplay.at("replay_list").at(0)),
            (std::vector<std::string>{"id", "target", "status", "ms", "error", "created_at"}));

  auto replayed = jsonOut(runQz(s.url(), {"replay", "2", "--json", "--to", target.url()}));
  EXPECT_EQ(keysOf(replayed),
            (std::vector<std::string>{"replay_id", "target", "status", "ms", "error", "body"}));
  EXPECT_EQ(replayed.at("body"), "ok\n");
  EXPECT_EQ(replayed.at("status"), 200);
}

// A scripted service answering every call with one reply, recording what it was asked.
struct FakeService {
  explicit FakeService(Reply reply) : server([reply](const ReceivedRequest&) { return reply; }) {}
  ScriptedServer server;
};

// The body reaches a file byte for byte: CR LF stays CR LF, NUL, Ctrl+Z and bytes above 0x7f
// pass, and nothing is added but the closing line feed (Windows would add CRs in text mode).
TEST(StoredRequests, BodyToAFileIsByteForByte) {
  FakeService svc(Reply::json(
      200, R"({"id": 5, "body": "line1\nline2\r\nnul\u0000z\u001a caf\u00e9 \u2713 end"})"));
  const std::string body("line1\nline2\r\nnul\0z\x1a caf\xc3\xa9 \xe2\x9c\x93 end", 33);
  TempDir home;
  ProcessOptions opts;
  opts.argv = {qzBin(), "request", "5", "--body"};
  opts.env = qzEnv(home.path(), svc.server.url());
  opts.stdoutFile = home.file("body.out");
  auto r = run(opts);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFileOr(home.file("body.out")), body + "\n");
}

TEST(StoredRequests, ListingQueries) {
  FakeService svc(Reply::json(200, "[]"));
  struct Case {
    std::vector<std::string> args;
    std::string target;
  } cases[] = {
      {{"requests"}, "/api/requests?limit=20"},
      {{"requests", "--q", "a b", "--failed"}, "/api/requests?failed=1&limit=20&q=a+b"},
      {{"requests", "--limit", "500", "--before", "0"}, "/api/requests?limit=500"},
      {{"requests", "--limit", "5000000000"}, "/api/requests?limit=5000000000"},
      {{"requests", "--before=-4", "--limit", "0x10"}, "/api/requests?limit=16"},
      {{"requests", "--replayed", "--endpoint", "my hooks/é", "--before", "99", "--q", "x&y=z"},
       "/api/requests?before=99&endpoint=my+hooks%2F%C3%A9&limit=20&q=x%26y%3Dz&replayed=1"},
  };
  for (const auto& c : cases) {
    auto r = runQz(svc.server.url(), c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "No requests.\n");
  }
  auto got = svc.server.requests();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, "GET");
    EXPECT_EQ(got[i].target, cases[i].target);
    EXPECT_EQ(got[i].headers["authorization"], "Bearer " + token);
  }
}

TEST(StoredRequests, BadInputIsReportedBeforeAnythingIsSent) {
  TempDir dir;
  FakeService svc(Reply::json(200, "{}"));
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;
  } cases[] = {
      {{"request", "4.2"}, 1, "error: \"4.2\" is not a request id (see qz requests)\n"},
      {{"request", "##42"}, 1, "error: \"##42\" is not a request id (see qz requests)\n"},
      {{"request"}, 1, "error: usage: qz request <id> [--json] [--reveal] [--body]\n"},
      {{"replay", "1", "2"},
       1,
       "error: usage: qz replay <id> [--to url] [--method M] [--path /p] [--body file] [-H "
       "'name: value']...\n"},
      {{"replay", "0"}, 1, "error: \"0\" is not a request id (see qz requests)\n"},
      // Windows refuses to open a directory as a file.
      {{"replay", "7", "--body", dir.path()},
       1,
       underWine() ? "error: read body: open " + dir.path() + ": Access denied\n"
                   : "error: read body: read " + dir.path() + ": Is a directory\n"},
  };
  for (const auto& c : cases) {
    auto r = runQz(svc.server.url(), c.args);
    EXPECT_EQ(r.exitCode, c.exit) << c.args.back();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A bad flag ends the process through the flag parser.
  auto flag = runQz(svc.server.url(), {"replay", "7", "--bogus"});
  EXPECT_EQ(flag.exitCode, 2);
  EXPECT_TRUE(flag.err.starts_with("flag provided but not defined: -bogus\nUsage of replay:\n"))
      << flag.err;
  EXPECT_TRUE(svc.server.requests().empty());
}

TEST(StoredRequests, AnswersOfTheWrongShapeOrRefused) {
  struct Case {
    std::vector<std::string> args;
    Reply reply;
    int exit;
    std::string err;
  } cases[] = {
      {{"request", "5"},
       Reply::json(200, R"({"id": "5"})"),
       1,
       "error: json: cannot unmarshal string into field requestDetail.id of type int64\n"},
      {{"replay", "5"},
       Reply::json(200, R"({"replay_id": 1.5})"),
       1,
       "error: json: cannot unmarshal number 1.5 into field replayResult.replay_id of type "
       "int64\n"},
      {{"replay", "5"},
       Reply::json(401, "{}"),
       2,
       "error: not signed in, or the token was revoked. Run: qz login\n"},
  };
  for (auto& c : cases) {
    FakeService svc(c.reply);
    auto r = runQz(svc.server.url(), c.args);
    EXPECT_EQ(r.exitCode, c.exit) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(StoredRequests, ReplayEditsAreSentInByteOrder) {
  FakeService svc(Reply::json(200, R"({"replay_id": 3, "target": "t", "status": 200})"));
  TempDir dir;
  // A file name beyond ASCII, with a space.
  const std::string bodyFile = dir.file("k\xc3\xb6rper \xe2\x9c\x93.json");
  writeFile(bodyFile, "{\"a\":\"<b>\"}\n");
  auto r = runQz(svc.server.url(), {"replay",   "#7",           "--no-resign",
                                    "-H",       "x-a: lower",   "-H",
                                    "X-A: 1",   "-H",           "X-A: 2",
                                    "-H",       "X-Trace: a:b", "-H",
                                    "X-Empty:", "--body",       bodyFile,
                                    "--path",   "/p?q=1",       "--method",
                                    "PATCH",    "--to",         "https://example.test/x?y&z"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto none = runQz(svc.server.url(), {"replay", "8", "--to", ""});
  EXPECT_EQ(none.exitCode, 0) << none.err;
  auto stdinBody = runQz(svc.server.url(), {"replay", "9", "--body", "-"}, "from\nstdin");
  EXPECT_EQ(stdinBody.exitCode, 0) << stdinBody.err;
  auto noResign = runQz(svc.server.url(), {"replay", "10", "--no-resign"});

  auto got = svc.server.requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/requests/7/replay");
  EXPECT_EQ(got[0].headers["content-type"], "application/json");
  EXPECT_EQ(got[0].body,
            R"({"body":"{\"a\":\"\u003cb\u003e\"}\n","headers":{"X-A":"2","X-Empty":"",)"
            R"("X-Trace":"a:b","x-a":"lower"},"method":"PATCH","path":"/p?q=1","resign":false,)"
            R"("target":"url","url":"https://example.test/x?y\u0026z"})");
  EXPECT_EQ(got[1].target, "/api/requests/8/replay");
  EXPECT_EQ(got[1].body, "{}");
  EXPECT_EQ(got[2].body, R"({"body":"from\nstdin"})");
  EXPECT_EQ(got[3].body, R"({"resign":false})");
}

// What a target received for an edited replay: the method, the path with its query, the body
// and exactly the headers given (the stored ones replaced), the edited body re-signed.
void expectEditedArrival(ReceivedRequest got, const std::string& method, const std::string& target,
                         const std::string& body,
                         const std::map<std::string, std::string>& headers) {
  EXPECT_EQ(got.method, method);
  EXPECT_EQ(got.target, target);
  EXPECT_EQ(got.body, body);
  for (const auto& [name, value] : headers) EXPECT_EQ(got.headers[name], value) << name;
  for (const char* stored : {"authorization", "x-event-type"}) {
    EXPECT_EQ(got.headers.count(stored), 0u) << stored;
  }
  EXPECT_EQ(got.headers["x-signature-256"], signature(body));
}

TEST(StoredRequests, ReplayToAURLThroughDevservice) {
  REQUIRE_DEVSERVICE();
  Service s;
  storeRequests(s);
  ScriptedServer target([](const ReceivedRequest& req) {
    return req.method == "DELETE" ? Reply::http(502, "Bad Gateway", "down")
                                  : Reply::http(201, "Created", "created\n");
  });
  TempDir dir;
  writeFile(dir.file("body.txt"), "edited body");

  auto fromFile = runQz(s.url(), {"replay", "1", "--to", target.url() + "/base", "--method", "PUT",
                                  "--path", "/new/p?a=1&b=2", "-H", "X-A: 1", "-H", "X-B: two",
                                  "--body", dir.file("body.txt")});
  EXPECT_EQ(fromFile.exitCode, 0) << fromFile.err;
  EXPECT_TRUE(std::regex_match(fromFile.out, std::regex("✓ replay #1 to " + target.url() +
                                                        "/base: 201 [0-9]+ ms\n" + "created\n\n")))
      << fromFile.out;

  auto fromStdin = runQz(
      s.url(),
      {"replay", "4", "--to", target.url(), "--body", "-", "--no-resign", "--method", "DELETE"},
      "from stdin\n");
  EXPECT_EQ(fromStdin.exitCode, 0) << fromStdin.err;
  EXPECT_TRUE(std::regex_match(
      fromStdin.out, std::regex("✓ replay #2 to " + target.url() + ": 502 [0-9]+ ms\n" + "down\n")))
      << fromStdin.out;

  auto got = target.requests();
  ASSERT_EQ(got.size(), 2u);
  expectEditedArrival(got[0], "PUT", "/base/new/p?a=1&b=2", "edited body",
                      {{"x-a", "1"}, {"x-b", "two"}});
  EXPECT_EQ(got[1].method, "DELETE");
  EXPECT_EQ(got[1].target, "/evt%09x");
  EXPECT_EQ(got[1].body, "from stdin\n");
  EXPECT_EQ(got[1].headers["x-signature-256"], "sha256=abc");

  // A target that does not answer is a failed replay: the failure line and exit 1.
  const std::string closed = "http://127.0.0.1:" + std::to_string(unusedPort());
  auto failed = runQz(s.url(), {"replay", "3", "--to", closed});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.err, "");
  EXPECT_TRUE(
      std::regex_match(failed.out, std::regex("✗ replay #3 to " + closed + ": can't connect to " +
                                              closed + ": Connection refused\n")))
      << failed.out;

  // The replays show in the detail and make the latest outcome.
  auto detail = runQz(s.url(), {"request", "1"});
  EXPECT_TRUE(detail.out.ends_with(
      "\n\nReplays\n  " +
      listingInZone(std::string(
          s.get("/api/requests/1").at("replay_list").at(0).at("created_at").as_string())) +
      "  " + target.url() + "/base  201 " +
      std::to_string(s.get("/api/requests/1").at("replay_list").at(0).at("ms").as_int64()) +
      " ms\n"))
      << detail.out;
  auto list = runQz(s.url(), {"requests", "--replayed"});
  auto cells = readTable(list.out, {"ID", "TIME", "METHOD", "EVENT", "PATH", "LATEST"});
  ASSERT_EQ(cells.size(), 3u) << list.out;
  EXPECT_EQ(cells[1][0], "3");
  EXPECT_TRUE(cells[1][5].starts_with("failed can't connect to ")) << cells[1][5];
  EXPECT_EQ(cells[2][0], "1");
  EXPECT_TRUE(std::regex_match(cells[2][5], std::regex("201 [0-9]+ ms"))) << cells[2][5];
  auto other = runQz(s.url(), {"requests", "--endpoint=plain", "--failed"});
  cells = readTable(other.out, {"ID", "TIME", "METHOD", "EVENT", "PATH", "LATEST"});
  ASSERT_EQ(cells.size(), 2u) << other.out;
  EXPECT_TRUE(std::regex_match(cells[1][5], std::regex("502 [0-9]+ ms"))) << cells[1][5];
}

TEST(StoredRequests, FailedReplayPrintsTheAllowanceAndExitsOne) {
  REQUIRE_DEVSERVICE();
  Service s;
  storeRequests(s);
  s.control("/plan", R"({"plan": "Free"})");
  // Without a connected listen client the service reports the replay as failed.
  auto r = runQz(s.url(), {"replay", "1", "--method", "PUT"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "✗ replay #1 to localhost through qz listen: The CLI isn't connected. Start qz listen "
            "and try again.\nFree edited replays left this month: 10\n");
  auto asJSON = runQz(s.url(), {"replay", "1", "--method", "PUT", "--json"});
  EXPECT_EQ(asJSON.exitCode, 0);
  auto v = jsonOut(asJSON);
  EXPECT_EQ(v.at("free_edits_left"), 10);
  EXPECT_EQ(v.at("error"), "The CLI isn't connected. Start qz listen and try again.");
}

TEST(StoredRequests, ReplayThroughAConnectedListenClient) {
  REQUIRE_DEVSERVICE();
  Service s;
  storeRequests(s);
  ScriptedServer local([](const ReceivedRequest&) {
    return Reply::http(200, "OK", "local answer\n", {{"Content-Type", "text/plain"}});
  });
  TempDir home;
  ProcessOptions listen;
  listen.argv = {qzBin(), "listen", std::to_string(local.port()), "--host", "127.0.0.1"};
  listen.env = qzEnv(home.path(), s.url());
  Process client(listen);
  s.control("/wait", R"({"endpoint": "default", "listening": true, "timeout_ms": 20000})");

  auto plainReplay = runQz(s.url(), {"replay", "3"});
  EXPECT_EQ(plainReplay.exitCode, 0) << plainReplay.err;
  EXPECT_TRUE(std::regex_match(
      plainReplay.out,
      std::regex("✓ replay #1 to localhost through qz listen: 200 [0-9]+ ms\nlocal answer\n\n")))
      << plainReplay.out;

  auto edited = runQz(s.url(),
                      {"replay", "1", "--method", "PATCH", "--path", "/edited/p?k=v&x=%20", "-H",
                       "X-One: 1", "-H", "Content-Type: text/plain", "--body", "-"},
                      "body from stdin");
  EXPECT_EQ(edited.exitCode, 0) << edited.err;
  EXPECT_TRUE(edited.out.starts_with("✓ replay #2 to localhost through qz listen: 200 "))
      << edited.out;

  auto got = local.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/ping");
  expectEditedArrival(got[1], "PATCH", "/edited/p?k=v&x=%20", "body from stdin",
                      {{"x-one", "1"}, {"content-type", "text/plain"}});

  // The listen client prints one line per delivery, the replays included.
  EXPECT_TRUE(client.waitForOut("PATCH  payment.succeeded")) << client.out();
}

}  // namespace
}  // namespace qz::testing
