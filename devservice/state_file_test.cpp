// The state file: records come back byte for byte, files it cannot use are refused with a
// clear message, and a service started again on the same folder answers as it did before.

#include "state_file.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "test_support.hpp"

namespace devservice {
namespace {

using namespace testing;
namespace fs = std::filesystem;
namespace json = qz::json;

// A fresh folder under the system's temporary one, removed with its contents.
class Folder {
 public:
  // The process id and a counter keep names apart between test processes and between tests.
  // Leftovers under the same name are cleared, and the folder is not created: that is left to
  // StateFile::open or to the test itself.
  Folder() {
    static int n = 0;
    path_ = fs::temp_directory_path() /
            ("dsstate-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(path_);
  }
  ~Folder() { fs::remove_all(path_); }
  std::string str() const { return path_.string(); }
  std::string file() const { return (path_ / StateFile::kFileName).string(); }

 private:
  fs::path path_;
};

// Everything stored on disk for the folder (database and write-ahead log).
std::string bytesOnDisk(const Folder& f) {
  std::string all;
  for (const auto& entry : fs::directory_iterator(f.str())) {
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

// Runs SQL on the file with the library directly, as another program would.
void rawSQL(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  // A failed ASSERT_EQ leaves just this helper; the calling test carries on.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Builds a request whose fields would lose something in careless storage: an encoded slash that
// the decoded path no longer shows, a repeated header name, a byte that is not UTF-8, and a time
// with digits below the millisecond.
StoredRequest sampleRequest(int64_t id) {
  StoredRequest r;
  r.id = id;
  r.endpoint = "default";
  r.method = "PATCH";
  r.path = "/a/b c";
  r.rawPath = "/a%2Fb%20c";
  r.query = "x=1&y=%00";
  r.headers = {{"X-A", "1"}, {"Content-Type", "application/octet-stream"}, {"X-A", "\xff-2"}};
  // The length is given because the body begins with a NUL. 13 counts the 12 bytes written out and
  // the literal's own closing NUL, so the body also ends in one.
  r.body = std::string("\0\xff\xfe binary\r\n", 13);
  r.event = "thing.done";
  r.sourceIP = "::1";
  r.receivedAt = Clock::time_point(std::chrono::microseconds(1765800000123456));
  return r;
}

// Writes through one StateFile, closes it, then compares what a second one loads. The inner block
// matters: the first object has to release the file before the second can open it.
TEST(StateFile, RecordsComeBackByteForByte) {
  Folder dir;
  StoredRequest withOutcome = sampleRequest(1);
  StoredRequest plain = sampleRequest(2);
  // An empty body has to be stored as an empty blob; as NULL it would break the column's NOT NULL.
  plain.body.clear();
  plain.headers.clear();
  // This outcome has an error but no time, and the replay's has a time but no error, so both
  // columns are tried with and without a value.
  const Outcome forward{502, std::nullopt, "connection refused"};
  const ReplayRecord replay{9, "http://x/", Outcome{200, 0, std::nullopt},
                            Clock::time_point(std::chrono::microseconds(42))};
  {
    auto f = StateFile::open(dir.str());
    ASSERT_TRUE(f) << f.error().msg;
    ASSERT_TRUE((*f)->saveAccount(Account{"a@x", "Free", false, 3}));
    ASSERT_TRUE((*f)->saveAccount(Account{"a@x", "Team", true, 4}));  // an update
    ASSERT_TRUE((*f)->saveEndpoint(Endpoint{"default", "a@x", "/in", true, "secret", 5, true}));
    ASSERT_TRUE((*f)->saveToken("d1", "a@x"));
    ASSERT_TRUE((*f)->saveToken("d2", "a@x"));
    ASSERT_TRUE((*f)->deleteToken("d1"));
    ASSERT_TRUE((*f)->addRequest(withOutcome));
    ASSERT_TRUE((*f)->addRequest(plain));
    // Request 1 was inserted without an outcome; this fills its three forward columns afterwards.
    ASSERT_TRUE((*f)->saveForward(1, forward));
    ASSERT_TRUE((*f)->addReplay(1, replay));
  }
  auto f = StateFile::open(dir.str());
  ASSERT_TRUE(f) << f.error().msg;
  auto s = (*f)->load();
  ASSERT_TRUE(s) << s.error().msg;
  ASSERT_EQ(s->accounts.size(), 1u);
  EXPECT_EQ(s->accounts[0].plan, "Team");
  EXPECT_TRUE(s->accounts[0].invited);
  EXPECT_EQ(s->accounts[0].editsUsed, 4);
  ASSERT_EQ(s->endpoints.size(), 1u);
  EXPECT_EQ(s->endpoints[0].forwardPath, "/in");
  EXPECT_TRUE(s->endpoints[0].paused);
  EXPECT_EQ(s->endpoints[0].secret, "") << "secrets never reach the disk";
  EXPECT_EQ(s->endpoints[0].connects, 0);
  EXPECT_EQ(s->tokens, (std::map<std::string, std::string>{{"d2", "a@x"}}));
  // This is the highest id, not the number of replays: only one was stored.
  EXPECT_EQ(s->lastReplayID, 9);
  ASSERT_EQ(s->requests.size(), 2u);
  for (const StoredRequest* want : {&withOutcome, &plain}) {
    // Ids 1 and 2 sit at positions 0 and 1 because load returns requests by ascending id.
    const StoredRequest& got = s->requests[static_cast<size_t>(want->id - 1)];
    EXPECT_EQ(got.id, want->id);
    EXPECT_EQ(got.endpoint, want->endpoint);
    EXPECT_EQ(got.method, want->method);
    EXPECT_EQ(got.path, want->path);
    EXPECT_EQ(got.rawPath, want->rawPath);
    EXPECT_EQ(got.query, want->query);
    EXPECT_EQ(got.headers, want->headers);
    EXPECT_EQ(got.body, want->body);
    EXPECT_EQ(got.event, want->event);
    EXPECT_EQ(got.sourceIP, want->sourceIP);
    EXPECT_EQ(got.receivedAt, want->receivedAt);
  }
  const StoredRequest& first = s->requests[0];
  EXPECT_EQ(first.forward.status, forward.status);
  EXPECT_EQ(first.forward.ms, forward.ms);
  EXPECT_EQ(first.forward.error, forward.error);
  ASSERT_EQ(first.replays.size(), 1u);
  EXPECT_EQ(first.replays[0].id, 9);
  EXPECT_EQ(first.replays[0].target, "http://x/");
  EXPECT_EQ(first.replays[0].outcome.status, 200);
  EXPECT_EQ(first.replays[0].outcome.ms, 0) << "zero stays zero, not null";
  EXPECT_EQ(first.replays[0].outcome.error, std::nullopt);
  EXPECT_EQ(first.replays[0].createdAt, replay.createdAt);
  // The update for request 1 must leave request 2 alone.
  EXPECT_FALSE(s->requests[1].forward.status.has_value());
}

// Each case spoils a fresh folder in its own way; open then has to fail with the matching message
// and name the folder in it.
TEST(StateFile, RefusesFilesItCannotUse) {
  struct Case {
    std::string name;
    std::function<void(const Folder&)> prepare;
    std::string message;
  };
  const Case cases[] = {
      {"not a database",
       [](const Folder& f) {
         fs::create_directories(f.str());
         // 4096 bytes of x lack the header SQLite looks for. The temporary stream closes at the
         // end of the statement, so the file is complete before open reads it.
         std::ofstream(f.file()) << std::string(4096, 'x');
       },
       "file is not a database"},
      {"another program's database",
       [](const Folder& f) {
         fs::create_directories(f.str());
         // This leaves application_id at 0 but adds a table, so the file does not pass for a new
         // one.
         rawSQL(f.file(), "CREATE TABLE notes (body TEXT)");
       },
       "belongs to another program"},
      {"a newer schema",
       [](const Folder& f) {
         // The opened object is a temporary that goes at the end of this statement, which frees
         // the lock for rawSQL.
         ASSERT_TRUE(StateFile::open(f.str()));
         rawSQL(f.file(), "PRAGMA user_version = 2");
       },
       "has schema version 2; this devservice reads version 1"},
      {"a file where the folder should be", [](const Folder& f) { std::ofstream(f.str()) << "x"; },
       "is not a folder it can use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder dir;
    c.prepare(dir);
    auto f = StateFile::open(dir.str());
    ASSERT_FALSE(f);
    EXPECT_NE(f.error().msg.find(c.message), std::string::npos) << f.error().msg;
    EXPECT_NE(f.error().msg.find(dir.str()), std::string::npos) << f.error().msg;
  }
}

TEST(StateFile, OneServiceAtATime) {
  Folder dir;
  Options o;
  o.stateDir = dir.str();
  auto first = startService(o);
  // Started directly on the same folder, because the error itself is what the test examines.
  auto second = Service::start(o);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().msg.find("another devservice is using it"), std::string::npos)
      << second.error().msg;
  first->stop();
  first.reset();
  EXPECT_TRUE(Service::start(o)) << "free again once the first has stopped";
}

// What a client can see of the service, with the changing base URL and tunnel counters left
// out, to compare one run with the next.
std::string snapshot(Service& svc, const std::vector<std::string>& tokens) {
  const std::string base = svc.baseURL();
  std::string out;
  for (const auto& token : tokens) {
    out += get(base, "/api/cli/whoami", token).body + "\n";
    out += get(base, "/api/endpoints", token).body + "\n";
    for (const std::string ep : {"default", "second"}) {
      const auto list = get(base, "/api/requests?limit=200&endpoint=" + ep, token);
      // The body is kept even for a refusal, so an endpoint refused to an account must be refused
      // in the same words after a restart.
      out += list.body + "\n";
      if (list.status != 200) continue;
      const auto rows = list.json();
      for (const auto& r : rows.as_array()) {
        const auto id = std::to_string(r.at("id").as_int64());
        out += get(base, "/api/requests/" + id + "?reveal=1", token).body + "\n";
      }
    }
  }
  auto state = get(base, "/_control/state").json();
  out += json::write(state.at("accounts")) + "\n";
  // Each pass searches from the start again; the loop ends because "B" does not contain the base
  // URL.
  for (size_t at; (at = out.find(base)) != std::string::npos;) out.replace(at, base.size(), "B");
  return out;
}

// Takes one service through captures, replays, a plan change, a revoked token and a pause, records
// what clients see, and destroys it. A second service on the same folder must then give the same
// answers and continue the same numbering.
TEST(StateFile, AServiceStartedAgainAnswersAsBefore) {
  Folder dir;
  Options o;
  o.stateDir = dir.str();
  o.control = true;
  o.secret = "whsec-do-not-store";
  o.allowPrivateTargets = true;
  std::string before, freeToken, revoked;
  {
    auto svc = startService(o);
    const auto base = svc->baseURL();
    ASSERT_TRUE(svc->addAccount("free@example.com", "Free"));
    ASSERT_TRUE(svc->addEndpoint("second", "free@example.com", "/in"));
    ASSERT_TRUE(svc->setPlan("dev@example.com", "Team"));
    auto t = svc->issueToken("free@example.com");
    auto r = svc->issueToken("free@example.com");
    ASSERT_TRUE(t && r);
    freeToken = *t;
    revoked = *r;
    ASSERT_TRUE(svc->revokeToken(revoked));

    // Captures: one through a connected CLI, one with none, one on the other account.
    {
      Listener l(*svc);
      // The sender waits for the CLI's answer, so it runs on a thread of its own while this one
      // plays the CLI; on a single thread the answer would never be sent.
      auto sender = std::async(std::launch::async, [&] {
        // The body is 14 characters of JSON, a NUL and 0xff, 16 bytes in all, and X-A appears
        // twice, so the snapshot covers binary data and repeated headers.
        return call(base, http::verb::post, "/h/default/a%2Fb?x=1",
                    std::string("{\"type\":\"t.1\"}\0\xff", 16), "",
                    {{"X-A", "1"}, {"Authorization", "Bearer sender-secret"}, {"X-A", "2"}});
      });
      auto req = l.next();
      l.answer(req, 201, "made");
      EXPECT_EQ(sender.get().status, 201);
    }
    // The service may notice a moment later that the listener has gone; without the wait the next
    // capture could still be meant for it.
    ASSERT_TRUE(svc->waitListening("default", false, 5s));
    // With the capture above, these become requests 1, 2 and 3; the replays below use ids 1 and 3.
    EXPECT_EQ(call(base, http::verb::get, "/h/default").status, 200);
    EXPECT_EQ(post(base, "/h/second/x", "hello").status, 200);

    // Replays: one to a URL, one edited through the CLI on the Free plan.
    LocalServer target([](const auto&) {
      // No other answer in this run is 202, so finding it in the snapshot shows that the replay to
      // a URL was recorded.
      return http::response<http::string_body>{http::status::accepted, 11};
    });
    const auto toURL = post(base, "/api/requests/1/replay",
                            R"({"target":"url","url":")" + target.url() + R"("})", kToken);
    EXPECT_EQ(toURL.status, 200) << toURL.body;
    {
      Listener l(*svc, "second", freeToken);
      // On its own thread for the same reason as the sender: the replay is answered by the
      // listener below.
      auto edited = std::async(std::launch::async, [&] {
        return post(base, "/api/requests/3/replay", R"({"body":"changed"})", freeToken);
      });
      l.answer(l.next(), 200, "ok");
      // One counted edit leaves 9, and the same number is expected after the restart.
      EXPECT_EQ(edited.get().json().at("free_edits_left").as_int64(), 9);
    }
    ASSERT_TRUE(svc->waitListening("second", false, 5s));
    ASSERT_TRUE(svc->pauseEndpoint("second"));

    before = snapshot(*svc, {kToken, freeToken});
    // The service is still running, so recent writes may sit only in the write-ahead log, which
    // bytesOnDisk reads too.
    const std::string disk = bytesOnDisk(dir);
    EXPECT_EQ(disk.find(o.secret), std::string::npos) << "the signing secret stays off the disk";
    EXPECT_EQ(disk.find(freeToken), std::string::npos) << "tokens are kept as digests only";
  }
  // These two checks make sure the snapshot holds a signature verdict and a replay; without them,
  // two snapshots that both lack such records would still compare equal. The state is "missing"
  // because a secret is set and the captures carry no signature.
  ASSERT_NE(before.find("\"state\":\"missing\""), std::string::npos) << before;
  ASSERT_NE(before.find("\"status\":202"), std::string::npos) << before;

  // Started with the same flags, so the first endpoint's secret is supplied again.
  o.tokens.clear();
  auto svc = startService(o);
  // Compared before the posts below, which add records and would change the snapshot.
  EXPECT_EQ(snapshot(*svc, {kToken, freeToken}), before);
  EXPECT_EQ(get(svc->baseURL(), "/api/cli/whoami", revoked).status, 401);
  EXPECT_EQ(post(svc->baseURL(), "/h/second", "x").status, 410) << "still paused";
  // New records continue the numbering instead of reusing it.
  EXPECT_EQ(post(svc->baseURL(), "/h/default", "next").json().at("id").as_int64(), 4);
  // With no CLI connected the edit is not counted: the allowance left is what was saved.
  auto again = post(svc->baseURL(), "/api/requests/3/replay", R"({"body":"again"})", freeToken);
  // Two replays were stored before the restart, so the next one is 3.
  EXPECT_EQ(again.json().at("replay_id").as_int64(), 3);
  EXPECT_EQ(again.json().at("free_edits_left").as_int64(), 9);
}

}  // namespace
}  // namespace devservice
