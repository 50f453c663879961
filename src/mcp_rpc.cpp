#include "mcp_rpc.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "text.hpp"

namespace qz::mcp {

namespace {

// What a protocol revision says about the parts of this server that differ between them.
struct Revision {
  std::string_view name;
  bool batches;            // JSON-RPC batches are accepted (2025-03-26 alone)
  bool toolAnnotations;    // tools carry annotations (since 2025-03-26)
  bool serverTitle;        // serverInfo carries a title (since 2025-06-18)
  bool structuredContent;  // call results carry structuredContent (since 2025-06-18)
  bool serverDescription;  // serverInfo carries a description (since 2025-11-25)
};

// Every published revision, newest first.
constexpr Revision revisions[] = {
    {"2025-11-25", false, true, true, true, true},
    {"2025-06-18", false, true, true, true, false},
    {"2025-03-26", true, true, false, false, false},
    {"2024-11-05", false, false, false, false, false},
};

}  // namespace

const std::vector<std::string_view> supportedProtocolVersions = [] {
  std::vector<std::string_view> names;
  for (const auto& r : revisions) names.push_back(r.name);
  return names;
}();

namespace {

// JSON-RPC 2.0 error codes.
constexpr int parseError = -32700;
constexpr int invalidRequest = -32600;
constexpr int methodNotFound = -32601;
constexpr int invalidParams = -32602;
constexpr int internalError = -32603;

constexpr std::array<std::string_view, 8> logLevels = {"debug", "info",     "notice", "warning",
                                                       "error", "critical", "alert",  "emergency"};

// A protocol-level failure of one request.
struct RpcError {
  int code;
  std::string message;
};

enum class LineRead { line, tooLong, end, failed };

// Reads one line without its line feed (and without a carriage return before it). A line
// longer than max is consumed to its end and reported as too long, so one bad message never
// costs more memory than max.
LineRead readLine(const ByteSource& in, size_t max, std::string& line) {
  line.clear();
  bool tooLong = false;
  for (;;) {
    int c = in.next();
    if (c == ByteSource::readFailed) return LineRead::failed;
    if (c == ByteSource::endOfInput && !tooLong && line.empty()) return LineRead::end;
    if (c == ByteSource::endOfInput || c == '\n') break;
    if (tooLong) continue;
    if (line.size() == max) {
      tooLong = true;
      line.clear();
      line.shrink_to_fit();
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  if (tooLong) return LineRead::tooLong;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return LineRead::line;
}

bool isBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r") == std::string_view::npos;
}

// MCP request ids are strings or integers, never null.
bool isValidID(const json::Value& id) {
  return id.is_string() || id.is_int64() || id.is_uint64();
}

json::Object textItem(std::string_view text) {
  return {{"type", "text"}, {"text", text}};
}

// The answer to a batch: one slot per message, written as one array once every slot is
// settled. A notification's slot stays empty, and a batch of nothing but notifications is
// not answered at all.
class BatchReply {
 public:
  explicit BatchReply(size_t size) : slots_(size), pending_(size) {}

  // Settles one slot; true when it was the last one, with the answers in order in all.
  bool settle(size_t slot, std::optional<json::Object> answer, json::Array& all) {
    std::lock_guard lock(mu_);
    slots_[slot] = std::move(answer);
    if (--pending_ != 0) return false;
    for (auto& a : slots_) {
      if (a) all.push_back(std::move(*a));
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<std::optional<json::Object>> slots_;
  size_t pending_;
};

// Where the answer to one message goes: a line of its own, or a slot of its batch's answer.
struct ReplyTo {
  std::shared_ptr<BatchReply> batch;
  size_t slot = 0;
};

// The state of one client connection.
class Session {
 public:
  Session(const ServerInfo& info, const std::vector<Tool>& tools, const ServerOptions& opts,
          const LineWriter& write)
      : info_(info), tools_(tools), opts_(opts), write_(write) {}

  ~Session() { joinAll(); }

  void handleLine(std::string_view line);
  void refuseLongLine() {
    sendError({}, nullptr, parseError,
              "Parse error: message longer than " + std::to_string(opts_.maxLineBytes) + " bytes");
  }
  // Waits for every call still running; their answers are written as they finish.
  void joinAll();
  // The first write failure, if any.
  std::optional<Error> writeFailure() {
    std::lock_guard lock(writeMu_);
    return writeError_;
  }

 private:
  void handleBatch(const json::Array& batch);
  void handleMessage(const json::Value& message, const ReplyTo& to);
  void handleRequest(const ReplyTo& to, const json::Value& id, std::string_view method,
                     const json::Object& params);
  void handleNotification(std::string_view method, const json::Object& params);
  std::optional<RpcError> startCall(const ReplyTo& to, const json::Value& id,
                                    const json::Object& params);

  json::Object initializeResult(const json::Object& params, std::optional<RpcError>& err);
  json::Object toolList() const;

  void send(const json::Value& message);
  // Answers one message; nothing (a notification) still settles its slot in a batch.
  void reply(const ReplyTo& to, std::optional<json::Object> answer);
  void sendResult(const ReplyTo& to, const json::Value& id, json::Object result);
  void sendError(const ReplyTo& to, const json::Value& id, int code, std::string message);

  const ServerInfo& info_;
  const std::vector<Tool>& tools_;
  const ServerOptions& opts_;
  const LineWriter& write_;
  // The revision agreed at initialization (the newest until then). Only the reader thread
  // reads or changes it; a call takes what it needs along.
  const Revision* revision_ = &revisions[0];

  std::mutex writeMu_;
  std::optional<Error> writeError_;

  // Calls in progress, by their id as JSON text, with whether the client cancelled them.
  std::mutex callsMu_;
  std::condition_variable slotFree_;
  std::map<std::string, bool> cancelled_;
  size_t running_ = 0;
  struct Worker {
    std::thread thread;
    bool finished = false;  // guarded by callsMu_
  };
  std::list<Worker> workers_;
};

void Session::send(const json::Value& message) {
  std::string line = json::write(message);
  std::lock_guard lock(writeMu_);
  if (writeError_) return;
  if (auto st = write_(line); !st) writeError_ = st.error();
}

void Session::reply(const ReplyTo& to, std::optional<json::Object> answer) {
  if (!to.batch) {
    if (answer) send(*answer);
    return;
  }
  json::Array all;
  if (to.batch->settle(to.slot, std::move(answer), all) && !all.empty()) send(all);
}

void Session::sendResult(const ReplyTo& to, const json::Value& id, json::Object result) {
  reply(to, json::Object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void Session::sendError(const ReplyTo& to, const json::Value& id, int code, std::string message) {
  reply(to, json::Object{{"jsonrpc", "2.0"},
                         {"id", id},
                         {"error", json::Object{{"code", code}, {"message", std::move(message)}}}});
}

void Session::handleLine(std::string_view line) {
  if (isBlank(line)) return;
  auto parsed = json::parse(line);
  if (!parsed) return sendError({}, nullptr, parseError, "Parse error: " + parsed.error().msg);
  if (parsed->is_array()) return handleBatch(parsed->get_array());
  handleMessage(*parsed, {});
}

void Session::handleBatch(const json::Array& batch) {
  if (!revision_->batches) {
    return sendError({}, nullptr, invalidRequest,
                     "Invalid Request: batches are not supported in protocol revision " +
                         std::string(revision_->name));
  }
  if (batch.empty()) return sendError({}, nullptr, invalidRequest, "Invalid Request: empty batch");
  auto answers = std::make_shared<BatchReply>(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) handleMessage(batch[i], ReplyTo{answers, i});
}

void Session::handleMessage(const json::Value& message, const ReplyTo& to) {
  if (!message.is_object()) {
    return sendError(to, nullptr, invalidRequest, "Invalid Request: a message must be an object");
  }
  const json::Object& msg = message.get_object();
  const json::Value* id = msg.if_contains("id");
  const json::Value* method = msg.if_contains("method");
  const json::Value* version = msg.if_contains("jsonrpc");
  json::Value replyID = id && isValidID(*id) ? *id : json::Value(nullptr);

  if (!method && (msg.contains("result") || msg.contains("error"))) {
    return reply(to, std::nullopt);  // an answer from the client; the server asks nothing
  }
  if (!version || !version->is_string() || version->get_string() != "2.0") {
    return sendError(to, replyID, invalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
  }
  if (!method || !method->is_string()) {
    return sendError(to, replyID, invalidRequest, "Invalid Request: method must be a string");
  }
  if (id && !isValidID(*id)) {
    return sendError(to, nullptr, invalidRequest,
                     "Invalid Request: id must be a string or an integer");
  }
  static const json::Object noParams;
  const json::Object* params = &noParams;
  if (const json::Value* p = msg.if_contains("params"); p && !p->is_null()) {
    if (!p->is_object()) {
      if (!id) return reply(to, std::nullopt);
      return sendError(to, replyID, invalidParams, "Invalid params: params must be an object");
    }
    params = &p->get_object();
  }
  if (!id) {
    handleNotification(method->get_string(), *params);
    return reply(to, std::nullopt);
  }
  handleRequest(to, *id, method->get_string(), *params);
}

void Session::handleNotification(std::string_view method, const json::Object& params) {
  if (method != "notifications/cancelled") return;  // initialized and others need nothing
  const json::Value* requestID = params.if_contains("requestId");
  if (!requestID || !isValidID(*requestID)) return;
  std::lock_guard lock(callsMu_);
  // A call that has already answered is not in the table: nothing is left to suppress.
  if (auto it = cancelled_.find(json::write(*requestID)); it != cancelled_.end()) {
    it->second = true;
  }
}

void Session::handleRequest(const ReplyTo& to, const json::Value& id, std::string_view method,
                            const json::Object& params) {
  std::optional<RpcError> err;
  if (method == "initialize" && to.batch) {
    // Nothing else may happen before initialization, so nothing may come with it.
    err = RpcError{invalidRequest, "Invalid Request: initialize must not be part of a batch"};
  } else if (method == "initialize") {
    json::Object result = initializeResult(params, err);
    if (!err) return sendResult(to, id, std::move(result));
  } else if (method == "ping") {
    return sendResult(to, id, {});
  } else if (method == "tools/list") {
    const json::Value* cursor = params.if_contains("cursor");
    // The whole list fits one page, so no cursor was ever handed out.
    if (!cursor || cursor->is_null()) return sendResult(to, id, toolList());
    err = RpcError{invalidParams, "Invalid params: unknown cursor"};
  } else if (method == "tools/call") {
    err = startCall(to, id, params);
    if (!err) return;
  } else if (method == "logging/setLevel") {
    const json::Value* level = params.if_contains("level");
    if (level && level->is_string() &&
        std::ranges::find(logLevels, std::string_view(level->get_string())) != logLevels.end()) {
      return sendResult(to, id, {});  // the server logs nothing at any level
    }
    err = RpcError{invalidParams, "Invalid params: level must be one of the syslog levels"};
  } else {
    err = RpcError{methodNotFound, "Method not found: " + std::string(method)};
  }
  sendError(to, id, err->code, err->message);
}

json::Object Session::initializeResult(const json::Object& params, std::optional<RpcError>& err) {
  const json::Value* asked = params.if_contains("protocolVersion");
  if (!asked || !asked->is_string()) {
    err = RpcError{invalidParams, "Invalid params: protocolVersion must be a string"};
    return {};
  }
  // The client's revision when we speak it, else our newest; the client decides whether
  // it can go on.
  auto it = std::ranges::find(revisions, std::string_view(asked->get_string()), &Revision::name);
  revision_ = it != std::end(revisions) ? &*it : &revisions[0];

  json::Object serverInfo{{"name", info_.name}};
  if (revision_->serverTitle) serverInfo["title"] = info_.title;
  serverInfo["version"] = info_.version;
  if (revision_->serverDescription) serverInfo["description"] = info_.description;
  json::Object capabilities{{"logging", json::Object{}},
                            {"tools", json::Object{{"listChanged", true}}}};
  return {{"protocolVersion", revision_->name},
          {"capabilities", std::move(capabilities)},
          {"serverInfo", std::move(serverInfo)}};
}

json::Object Session::toolList() const {
  json::Array list;
  for (const auto& t : tools_) {
    json::Object tool{
        {"name", t.name}, {"description", t.description}, {"inputSchema", t.inputSchema}};
    if (revision_->toolAnnotations) tool["annotations"] = t.annotations;
    list.push_back(std::move(tool));
  }
  return {{"tools", std::move(list)}};
}

std::optional<RpcError> Session::startCall(const ReplyTo& to, const json::Value& id,
                                           const json::Object& params) {
  const json::Value* name = params.if_contains("name");
  if (!name || !name->is_string()) {
    return RpcError{invalidParams, "Invalid params: name must be a string"};
  }
  auto tool = std::ranges::find_if(
      tools_, [&](const Tool& t) { return t.name == std::string_view(name->get_string()); });
  if (tool == tools_.end()) {
    return RpcError{invalidParams, "Unknown tool: " + quote(name->get_string())};
  }
  json::Object args;
  if (const json::Value* a = params.if_contains("arguments"); a && !a->is_null()) {
    if (!a->is_object())
      return RpcError{invalidParams, "Invalid params: arguments must be an object"};
    args = a->get_object();
  }

  std::string key = json::write(id);
  std::unique_lock lock(callsMu_);
  slotFree_.wait(lock, [&] { return running_ < opts_.maxConcurrentCalls; });
  ++running_;
  cancelled_[key] = false;
  // Workers that have finished are joined here, so the list stays as short as the calls in
  // flight.
  std::erase_if(workers_, [](Worker& w) {
    if (!w.finished) return false;
    w.thread.join();
    return true;
  });
  Worker& worker = workers_.emplace_back();
  const bool structured = revision_->structuredContent;
  try {
    worker.thread =
        std::thread([this, to, id, key, structured, args = std::move(args), &t = *tool, &worker] {
          json::Object result = t.call(args);
          if (!structured) result.erase("structuredContent");  // unknown before 2025-06-18
          bool suppress;
          {
            std::lock_guard lock(callsMu_);
            suppress = cancelled_[key];
            cancelled_.erase(key);
          }
          if (suppress) {
            reply(to, std::nullopt);
          } else {
            sendResult(to, id, std::move(result));
          }
          std::lock_guard lock(callsMu_);
          --running_;
          worker.finished = true;
          slotFree_.notify_all();
        });
  } catch (const std::system_error& e) {
    workers_.pop_back();
    --running_;
    cancelled_.erase(key);
    return RpcError{internalError,
                    std::string("Internal error: cannot start the call: ") + e.what()};
  }
  return std::nullopt;
}

void Session::joinAll() {
  // Only the reader thread adds workers, and it is here, so the list no longer grows.
  for (auto& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
  workers_.clear();
}

}  // namespace

json::Value sortedKeys(const json::Value& v) {
  if (v.is_array()) {
    json::Array out;
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) out.push_back(sortedKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<const json::Object::value_type*> members;
  for (const auto& m : v.get_object()) members.push_back(&m);
  std::ranges::sort(members, {}, [](auto* m) { return std::string_view(m->key()); });
  json::Object out;
  out.reserve(members.size());
  for (auto* m : members) out.emplace(m->key(), sortedKeys(m->value()));
  return out;
}

json::Object valueResult(const json::Value& v) {
  if (v.is_null()) return {{"content", json::Array{}}};
  json::Value sorted = sortedKeys(v);
  json::Object result{{"content", json::Array{textItem(json::write(sorted))}}};
  // structuredContent is an object by the protocol's types; other values travel in the
  // text item alone.
  if (sorted.is_object()) result["structuredContent"] = std::move(sorted);
  return result;
}

json::Object errorResult(std::string_view message) {
  return {{"content", json::Array{textItem(message)}}, {"isError", true}};
}

Server::Server(ServerInfo info, std::vector<Tool> tools, ServerOptions opts)
    : info_(std::move(info)), tools_(std::move(tools)), opts_(opts) {
  std::ranges::sort(tools_, {}, &Tool::name);
}

Status Server::serve(const ByteSource& in, const LineWriter& write) {
  Session session(info_, tools_, opts_, write);
  std::optional<Error> readError;
  std::string line;
  while (!session.writeFailure()) {
    LineRead r = readLine(in, opts_.maxLineBytes, line);
    if (r == LineRead::end) break;
    if (r == LineRead::failed) {
      readError = Error{ErrorKind::plain, "read standard input: " + in.failure()};
      break;
    }
    if (r == LineRead::tooLong) {
      session.refuseLongLine();
    } else {
      session.handleLine(line);
    }
  }
  session.joinAll();
  if (readError) return std::unexpected(*readError);
  if (auto err = session.writeFailure()) return std::unexpected(*err);
  return {};
}

}  // namespace qz::mcp
