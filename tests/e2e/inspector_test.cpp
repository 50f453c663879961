// qz listen --ui against devservice and a local server, with the inspector spoken to in raw
// HTTP: its guards, its live list and detail, replays through it, and the stored history.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "api.hpp"
#include "json.hpp"
#include "support.hpp"

namespace qz::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "inspector-test-token";
// Sends the webhooks. The timeout bounds a send whose answer does not come, so a stuck run fails
// instead of hanging.
const HttpClient kSender{std::chrono::seconds(20)};

// An HTTP answer read off the wire.
struct Raw {
  // Stays 0 when no complete answer was read, so a comparison with a real status code fails
  // instead of passing by accident.
  int status = 0;
  std::string head;  // the status line and the fields, as sent
  std::string body;

  // A plain, case-sensitive substring search. End the text with \r\n to pin the whole value; leave
  // it off to match a prefix, as with "Access-Control-".
  bool hasHeader(const std::string& line) const { return head.find(line) != std::string::npos; }
};

// The caller owns the returned descriptor and must close it; -1 means there was no connection. A
// failed socket() ends up there too, since connect on -1 fails.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads from fd until done(text) holds, the peer closes, or the limit passes.
std::string readUntil(int fd, const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds limit = 10s) {
  // Each call starts empty, so done sees only what this call read. Bytes that arrive behind a
  // match are in the returned text and are not kept for the next call.
  std::string text;
  // One deadline for the whole call: each poll waits only for the time left, so a peer that sends
  // a little at a time can't stretch the limit.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done(text)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // Zero is a timeout and a negative value an error. Both end the loop, and the caller gets the
    // text read so far with no sign of which it was, so it has to check the content.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[16384];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// One request on a connection of its own, answered in full.
Raw roundTrip(int port, const std::string& request) {
  Raw r;
  int fd = connectLoopback(port);
  if (fd < 0 || !sendAll(fd, request)) {
    if (fd >= 0) ::close(fd);
    return r;
  }
  // The condition is never true, so this reads until the server closes. That is why ask() sends
  // "Connection: close"; on a connection left open each request would take the full 10s.
  std::string text = readUntil(fd, [](const std::string&) { return false; });
  ::close(fd);
  size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  // Keeps the \r\n of the last field and drops only the blank line, so hasHeader can match a line
  // with its ending even when it is the last one.
  r.head = text.substr(0, end + 2);
  r.body = text.substr(end + 4);
  std::sscanf(r.head.c_str(), "HTTP/1.1 %d", &r.status);
  return r;
}

// The inspector of one qz listen --ui run, as its printed address names it.
struct Inspector {
  int port = 0;
  std::string token;

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string cookie() const { return "qz_inspector=" + token; }

  Raw ask(const std::string& method, const std::string& target, const std::string& headers,
          const std::string& body = "") const {
    // The headers go in as they are, so each field in them must end with \r\n or it would run into
    // the Connection line.
    std::string req = method + " " + target + " HTTP/1.1\r\n" + headers +
                      "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    return roundTrip(port, req);
  }
  Raw get(const std::string& target) const {
    return ask("GET", target, "Host: " + host() + "\r\nCookie: " + cookie() + "\r\n");
  }
  Raw post(const std::string& target, const std::string& body) const {
    // A changing request needs four things together: a host the inspector accepts, the cookie, an
    // Origin equal to that host, and the X-Qz-Inspector header. The guard test takes the last two
    // away or alters them.
    return ask("POST", target,
               "Host: " + host() + "\r\nCookie: " + cookie() + "\r\nOrigin: http://" + host() +
                   "\r\nX-Qz-Inspector: 1\r\nContent-Type: application/json\r\n",
               body);
  }
  json::Value getJSON(const std::string& target) const {
    Raw r = get(target);
    // A wrong status is recorded but does not stop the helper. A body that isn't JSON gives a
    // default Value, so the caller's next lookup works on that.
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    auto v = json::parse(r.body);
    return v ? *v : json::Value();
  }
};

// The listening TCP sockets on port, as local addresses in /proc/net/tcp and tcp6's hex form.
std::vector<std::string> listeningAddresses(int port) {
  std::vector<std::string> out;
  char portHex[8];
  // The kernel prints ports as four uppercase hex digits: 8080 becomes ":1F90". With the colon
  // included, the match below covers the whole port field.
  std::snprintf(portHex, sizeof portHex, ":%04X", port);
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    // The first line of each table holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // State 0A is TCP_LISTEN, which leaves out the connections that were accepted on the same
      // port.
      if (state == "0A" && local.ends_with(portHex)) out.push_back(local);
    }
  }
  return out;
}

// Fixture that runs qz listen --ui between devservice and a local server. SetUp starts the
// service, start() launches qz and fills ui, and only then can a test use ui. A failed ASSERT
// inside start() returns from start() alone, so the tests check HasFatalFailure() before they go
// on.
class ListenUI : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef DEVSERVICE_BIN
    GTEST_SKIP() << "devservice is not built";
#endif
    dev = std::make_unique<DevService>(
        std::vector<std::string>{"--control", "--token-for-tests", kToken});
  }

  // Starts qz listen --ui on any free port and waits for its tunnel; reads the address.
  void start(std::vector<std::string> extra = {}) {
    ProcessOptions o;
    // Port 0 lets the system pick a free port, so the real one has to be read from the printed
    // address below.
    o.argv = {qzBin(),     "listen", std::to_string(local.port()), "--host", "127.0.0.1", "--ui",
              "--ui-port", "0"};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.env = isolatedEnv(home.path());
    o.env["DUSKFERRY_SERVER"] = dev->url();
    o.env["DUSKFERRY_TOKEN"] = kToken;
    qz = std::make_unique<Process>(o);
    // With --json the text for people goes to stderr, so both the wait and the search for the
    // address must use that stream.
    const bool json = std::ranges::find(extra, "--json") != extra.end();
    ASSERT_TRUE(json ? qz->waitForErr("Ctrl+C to stop.\n") : qz->waitForOut("Ctrl+C to stop.\n"))
        << qz->err();
    human = json ? qz->err() : qz->out();
    // The matches point into the string that was searched. It is kept in the member human, so they
    // stay valid while port and token are read.
    std::smatch m;
    static const std::regex line(
        "\xE2\x97\x8F inspector  http://127\\.0\\.0\\.1:(\\d+)/\\?token=([0-9a-f]{32})\n");
    ASSERT_TRUE(std::regex_search(human, m, line)) << human;
    // The address must be printed before the connected line. If that line is missing, npos becomes
    // -1 in the cast and the check fails, as no position is below it.
    EXPECT_LT(m.position(0), static_cast<std::ptrdiff_t>(human.find(" connected  ")));
    ui.port = std::stoi(m[1]);
    ui.token = m[2];
  }

  // A webhook sent to the endpoint's public URL.
  void sendWebhook(const std::string& pathAndQuery, const std::string& body,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest req;
    req.method = "POST";
    req.url = dev->url() + "/h/default" + pathAndQuery;
    req.headers = std::move(headers);
    req.body = body;
    auto res = httpDo(kSender, req);
    // Checks that an answer came, not its status, because the /fail webhook is meant to end in a
    // 500.
    ASSERT_TRUE(res) << res.error().msg;
  }

  // Waits (bounded) until the live list holds n deliveries; the list, newest first.
  json::Array waitForDeliveries(size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    json::Array list;
    while (std::chrono::steady_clock::now() < until) {
      list = ui.getJSON("/api/deliveries").at("deliveries").as_array();
      if (list.size() >= n) break;
      std::this_thread::sleep_for(20ms);
    }
    return list;
  }

  TempDir home;
  std::unique_ptr<DevService> dev;
  // A target that starts with /fail gets a 500 and others a 200. The body holds angle brackets, so
  // the detail test can tell that markup comes through the API unchanged.
  ScriptedServer local{[](const ReceivedRequest& r) {
    return Reply::http(r.target.starts_with("/fail") ? 500 : 200, "OK", "{\"ok\":\"<yes>\"}",
                       {{"Content-Type", "application/json"}});
  }};
  // Declared after dev and local, and so destroyed before them: the qz process object goes first,
  // while both ends it talks to still exist.
  std::unique_ptr<Process> qz;
  std::string human;
  Inspector ui;
};

TEST_F(ListenUI, GuardsEveryPathAndListensOnLoopbackOnly) {
  start();
  if (HasFatalFailure()) return;
  // Puts a body and a path into the live list, so that the refused requests below have something
  // they could give away.
  sendWebhook("/hook", "{\"secret\":\"customer data\"}");
  ASSERT_EQ(waitForDeliveries(1).size(), 1u);

  struct Case {
    std::string name, head;
    int status;
  } refused[] = {
      {"a foreign host", "Host: evil.test:" + std::to_string(ui.port) + "\r\n", 421},
      {"a prefixed host", "Host: localhost.evil.test:" + std::to_string(ui.port) + "\r\n", 421},
      {"another port", "Host: localhost:1\r\n", 421},
      {"no cookie", "Host: " + ui.host() + "\r\n", 401},
      {"a wrong cookie",
       "Host: " + ui.host() + "\r\nCookie: qz_inspector=" + std::string(32, '0') + "\r\n", 401},
  };
  // The cases with a wrong host also carry no cookie, yet expect 421 and not 401: the host is
  // judged before the cookie.
  for (const auto& c : refused) {
    for (std::string target : {"/", "/api/deliveries", "/api/deliveries/1", "/app.js"}) {
      Raw r = ui.ask("GET", target, c.head);
      EXPECT_EQ(r.status, c.status) << c.name << " " << target;
      EXPECT_THAT(r.body, Not(HasSubstr("customer"))) << c.name;
      EXPECT_THAT(r.body, Not(HasSubstr("/hook"))) << c.name;
      EXPECT_FALSE(r.hasHeader("Access-Control-")) << c.name;
    }
  }
  Raw page = ui.ask("GET", "/", "Host: localhost:" + std::to_string(ui.port) + "\r\n");
  EXPECT_THAT(page.body, HasSubstr("open the address that qz listen printed"));
  Raw api = ui.ask("GET", "/api/state", "Host: " + ui.host() + "\r\n");
  EXPECT_EQ(api.body, R"({"error":"open the address that qz listen printed"})");

  // The printed address trades its token for the cookie, and takes it out of the address.
  Raw wrong = ui.ask("GET", "/?token=" + std::string(32, 'f'), "Host: " + ui.host() + "\r\n");
  EXPECT_EQ(wrong.status, 401);
  Raw login =
      ui.ask("GET", "/?token=" + ui.token, "Host: [::1]:" + std::to_string(ui.port) + "\r\n");
  EXPECT_EQ(login.status, 303);
  EXPECT_TRUE(login.hasHeader("Location: /\r\n")) << login.head;
  EXPECT_TRUE(login.hasHeader("Set-Cookie: qz_inspector=" + ui.token +
                              "; Path=/; HttpOnly; SameSite=Strict\r\n"))
      << login.head;
  Raw index = ui.get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_TRUE(index.hasHeader("Content-Type: text/html; charset=utf-8\r\n"));
  EXPECT_TRUE(
      index.hasHeader("Content-Security-Policy: default-src 'self'; frame-ancestors 'none'"));
  EXPECT_TRUE(index.hasHeader("X-Content-Type-Options: nosniff\r\n"));
  EXPECT_TRUE(index.hasHeader("Referrer-Policy: no-referrer\r\n"));
  EXPECT_TRUE(index.hasHeader("Cache-Control: no-store\r\n"));
  EXPECT_EQ(ui.get("/app.js").status, 200);
  EXPECT_EQ(ui.get("/app.css").status, 200);

  // A POST from another page, or without the custom header, changes nothing.
  const int64_t id = ui.getJSON("/api/deliveries").at("deliveries").at(0).at("id").as_int64();
  const std::string replay = "{\"id\":" + std::to_string(id) + "}";
  const std::string cookie = "Host: " + ui.host() + "\r\nCookie: " + ui.cookie() + "\r\n";
  // The four variants are a foreign origin, no custom header, no origin, and the origin "null".
  // Each comes with a valid host and cookie, so a 403 can only be due to what is wrong or lacking
  // here.
  for (const std::string& extra :
       std::vector<std::string>{"Origin: http://evil.test\r\nX-Qz-Inspector: 1\r\n",
                                "Origin: http://" + ui.host() + "\r\n", "X-Qz-Inspector: 1\r\n",
                                "Origin: null\r\nX-Qz-Inspector: 1\r\n"}) {
    EXPECT_EQ(ui.ask("POST", "/api/replay", cookie + extra, replay).status, 403) << extra;
    EXPECT_EQ(ui.ask("POST", "/api/deliveries/1/reveal", cookie + extra).status, 403) << extra;
  }
  // Calls to the service run one after another, so one replay refused above would show here.
  auto stored = ui.getJSON("/api/history/" + std::to_string(id));
  EXPECT_EQ(stored.at("replays").as_int64(), 0);
  // The one request is the webhook sent at the start; a replay that had got through would have
  // made it two.
  EXPECT_EQ(local.requests().size(), 1u);

  auto addresses = listeningAddresses(ui.port);
  EXPECT_FALSE(addresses.empty());
  for (const auto& a : addresses) {
    EXPECT_TRUE(a.starts_with("0100007F:") || a.starts_with("00000000000000000000000001000000:"))
        << a;
  }
}

TEST_F(ListenUI, DeliveriesArriveLiveInFullAndReplaysLinkToTheirOriginal) {
  start();
  if (HasFatalFailure()) return;
  // A connection of its own, held open for the whole test, because the event stream has no end
  // that roundTrip could wait for.
  int events = connectLoopback(ui.port);
  ASSERT_GE(events, 0);
  ASSERT_TRUE(sendAll(events, "GET /api/events HTTP/1.1\r\nHost: " + ui.host() +
                                  "\r\nCookie: " + ui.cookie() + "\r\n\r\n"));
  // Waits for the connected state before the webhook is sent, so that the delivery event must
  // arrive over a stream that is already open.
  std::string stream = readUntil(events, [](const std::string& t) {
    return t.find("event: state\ndata: {\"state\":\"connected\"") != std::string::npos;
  });
  EXPECT_THAT(stream, HasSubstr("Content-Type: text/event-stream"));

  sendWebhook("/orders?a=1", "{\"order\":\"<img src=x onerror=alert(1)>\"}",
              {{"Authorization", "Bearer hook-secret"}, {"X-Event", "order.created"}});
  stream = readUntil(events, [](const std::string& t) {
    return t.find("event: delivery\ndata: ") != std::string::npos;
  });
  EXPECT_THAT(stream, HasSubstr("\"seq\":1"));

  auto list = waitForDeliveries(1);
  ASSERT_EQ(list.size(), 1u);
  const auto& s = list.at(0);
  EXPECT_EQ(s.at("method").as_string(), "POST");
  EXPECT_EQ(s.at("path").as_string(), "/orders");
  EXPECT_EQ(s.at("query").as_string(), "a=1");
  EXPECT_EQ(s.at("status").as_int64(), 200);
  EXPECT_EQ(s.at("replayId").as_int64(), 0);
  const int64_t id = s.at("id").as_int64();

  auto detail = ui.getJSON("/api/deliveries/1");
  EXPECT_EQ(detail.at("request").at("body").at("text").as_string(),
            "{\"order\":\"<img src=x onerror=alert(1)>\"}");
  EXPECT_EQ(detail.at("answer").at("status").as_int64(), 200);
  EXPECT_EQ(detail.at("answer").at("body").at("text").as_string(), "{\"ok\":\"<yes>\"}");
  // Written back to text so that the search covers every header at once, whatever its name.
  std::string headers = json::write(detail.at("request").at("headers"));
  EXPECT_THAT(headers, Not(HasSubstr("hook-secret")));
  EXPECT_THAT(headers, HasSubstr(R"({"name":"Authorization","value":"••••••","masked":true})"));
  // The same delivery gives up the masked value only through this POST, which is subject to the
  // guards tested above.
  EXPECT_THAT(ui.post("/api/deliveries/1/reveal", "").body, HasSubstr("Bearer hook-secret"));
  EXPECT_EQ(ui.get("/api/deliveries/99").status, 404);

  Raw replay = ui.post("/api/replay", "{\"id\":" + std::to_string(id) + "}");
  EXPECT_EQ(replay.status, 200) << replay.body;
  EXPECT_THAT(replay.body, HasSubstr("\"replay_id\""));
  list = waitForDeliveries(2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.at(0).at("seq").as_int64(), 2);
  // The replay is a new entry with seq 2 but keeps the id of the original, which is what links the
  // two. A replayId other than 0 tells it from a first delivery, where it is 0.
  EXPECT_EQ(list.at(0).at("id").as_int64(), id);
  EXPECT_NE(list.at(0).at("replayId").as_int64(), 0);
  stream = readUntil(events,
                     [](const std::string& t) { return t.find("\"seq\":2") != std::string::npos; });
  EXPECT_THAT(stream, HasSubstr("\"seq\":2"));
  ::close(events);

  // An id that no webhook in this test was given. The failure must come back as JSON and without
  // the service token.
  Raw unknown = ui.post("/api/replay", "{\"id\":987654}");
  EXPECT_EQ(unknown.status, 502);
  EXPECT_THAT(unknown.body, HasSubstr("\"error\""));
  EXPECT_THAT(unknown.body, Not(HasSubstr(kToken)));
}

TEST_F(ListenUI, HistoryPagesBackAndFindsARequest) {
  // This run uses --json, so it also covers reading the address from stderr in start().
  start({"--json"});
  if (HasFatalFailure()) return;
  for (int i = 0; i < 3; ++i)
    sendWebhook("/h" + std::to_string(i), "{\"n\":" + std::to_string(i) + "}");
  sendWebhook("/fail", "needle-in-haystack");
  ASSERT_EQ(waitForDeliveries(4).size(), 4u);

  // Four requests are stored and the page holds three, so "next" is a number. Passed as "before"
  // it yields the one left over, and there "next" is null: 3 + 1 = 4.
  auto first = ui.getJSON("/api/history?limit=3");
  ASSERT_EQ(first.at("requests").as_array().size(), 3u);
  ASSERT_TRUE(first.at("next").is_int64());
  auto rest =
      ui.getJSON("/api/history?limit=3&before=" + std::to_string(first.at("next").as_int64()));
  EXPECT_EQ(rest.at("requests").as_array().size(), 1u);
  EXPECT_TRUE(rest.at("next").is_null());

  // The text occurs only in the body of the /fail webhook and in no path, so a hit shows that
  // bodies are searched.
  auto found = ui.getJSON("/api/history?q=needle-in");
  ASSERT_EQ(found.at("requests").as_array().size(), 1u);
  const int64_t id = found.at("requests").at(0).at("id").as_int64();
  // Only /fail was answered with a 500, so the filter must leave one of the four.
  auto failed = ui.getJSON("/api/history?failed=1");
  EXPECT_EQ(failed.at("requests").as_array().size(), 1u);

  auto stored = ui.getJSON("/api/history/" + std::to_string(id));
  EXPECT_EQ(stored.at("body").as_string(), "needle-in-haystack");
  EXPECT_EQ(stored.at("path").as_string(), "/fail");
  // An id that isn't a number gets the same 404 as a page that doesn't exist.
  EXPECT_EQ(ui.get("/api/history/x").status, 404);
}

// Checks the flags alone, so it needs neither the fixture nor devservice and also runs where that
// is not built.
TEST(ListenUIFlags, AreListedAndChecked) {
  TempDir home;
  ProcessOptions o;
  o.env = isolatedEnv(home.path());
  o.env["DUSKFERRY_TOKEN"] = kToken;
  o.argv = {qzBin(), "listen", "-h"};
  auto help = run(o);
  EXPECT_EQ(help.exitCode, 0);
  // Help that was asked for exits with 0 but is printed to stderr, so the text is looked for
  // there.
  EXPECT_THAT(help.err, HasSubstr("  -ui\n    \tserve a page on loopback"));
  EXPECT_THAT(help.err, HasSubstr("  -ui-port int\n    \tport of the --ui page"));
  // 70000 lies above 65535, the highest port. The run must end with status 2 and print the reason
  // directly before the usage text.
  o.argv = {qzBin(), "listen", "3000", "--ui", "--ui-port", "70000"};
  auto bad = run(o);
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_THAT(bad.err, HasSubstr("invalid value \"70000\" for flag -ui-port: want a port from 0 "
                                 "to 65535\nUsage of listen:\n"));
}

}  // namespace
}  // namespace qz::testing
