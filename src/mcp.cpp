/*
 * Offers stored webhook requests as four MCP tools over standard input and output. cmdMCP resolves
 * the settings, builds the server and runs it until the input ends or reading or writing fails.
 * typedTool wraps each tool: it checks a call's arguments, decodes them into an input record and
 * passes that to a handler, which builds a service path, and for a replay a body of edits, for
 * callValue. Failures on the way become tool results marked as errors, so the session goes on. The
 * remaining functions write the text for registering the command with a client.
 */
#include "mcp.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <span>
#include <utility>

#include "api.hpp"
#include "commands.hpp"
#include "console.hpp"
#include "flags.hpp"
#include "programs.hpp"
#include "requests.hpp"
#include "signals.hpp"
#include "terminal.hpp"
#include "text.hpp"
#include "url.hpp"
#include "version.hpp"

namespace qz {

namespace {

using mcp::Field;

// Each entry ties an argument's JSON name to the record member it is decoded into. typedTool uses
// the same table for the schema shown to clients, the check and the decoding, so the three cannot
// drift apart.
constexpr Field<mcpListRequests> listRequestsFields[] = {
    {"endpoint", &mcpListRequests::Endpoint, "Endpoint name. Default: your first endpoint."},
    {"limit", &mcpListRequests::Limit, "How many to return, newest first (1-200, default 20)."},
    {"before", &mcpListRequests::Before, "Only requests with an id lower than this, for paging."},
    {"q", &mcpListRequests::Query, "Text to search for in the body, headers, path and event name."},
    {"failed", &mcpListRequests::Failed,
     "Only requests whose latest outcome failed (error, 4xx or 5xx)."},
    {"replayed", &mcpListRequests::Replayed, "Only requests that have been replayed."},
};

constexpr Field<mcpGetRequest> getRequestFields[] = {
    {"id", &mcpGetRequest::ID, "Request id, as shown by list_requests or #123 in the dashboard.",
     true},
    {"reveal", &mcpGetRequest::Reveal,
     "Include masked headers such as Authorization. Off by default; the values are secrets."},
};

constexpr Field<mcpReplayRequest> replayRequestFields[] = {
    {"id", &mcpReplayRequest::ID, "Request id to replay.", true},
    {"to_url", &mcpReplayRequest::ToURL,
     "Send to this URL instead of localhost through qz listen. Private and internal addresses "
     "are refused."},
    {"method", &mcpReplayRequest::Method, "Change the HTTP method."},
    {"path", &mcpReplayRequest::Path, "Change the path; may include ?query."},
    {"headers", &mcpReplayRequest::Headers, "Replace all headers with these."},
    {"body", &mcpReplayRequest::Body,
     "Replace the body. An edited body is re-signed with the endpoint's saved secret unless "
     "resign is false."},
    {"resign", &mcpReplayRequest::Resign,
     "Set false to send the original signature header unchanged after editing."},
};

const char* const listEndpointsDescription =
    "List the account's endpoints: name, public webhook URL, forward path, whether a CLI (qz "
    "listen) is connected, and whether it is paused for being over the plan's endpoint limit (a "
    "paused URL answers 410 and stores nothing).";
const char* const listRequestsDescription =
    "List stored requests on an endpoint, newest first, with method, path, event name, size, "
    "time received, and the latest outcome (forward or replay status). Use get_request for "
    "headers and body.";
const char* const getRequestDescription =
    "One stored request in full: headers (masked ones hidden unless reveal is true), body (text, "
    "or base64 when binary), query, the sender's IP, the signature check result, and the replay "
    "history. Webhook bodies contain customer data and provider secrets; read only what you "
    "need.";
const char* const replayRequestDescription =
    "Replay a stored request to the local app through qz listen (default) or to a URL. Any of "
    "method, path, headers or body replaces that part of the copy that is sent; the stored "
    "request is unchanged. Returns the target's status, duration and the first 64 KB of its "
    "body, or an error such as 'The CLI isn't connected'. On the Free plan an edited replay "
    "uses one of 10 a month (free_edits_left in the result), replay to a URL and resign are not "
    "available, and a refusal explains why.";

// Shared by the three tools that only list or read. A session sends these hints only when the
// agreed protocol revision has tool annotations.
json::Object readOnly() {
  return {{"readOnlyHint", true}, {"idempotentHint", false}};
}

// A tool whose arguments are checked against the schema of its input record and decoded
// into it before the handler sees them.
template <class R>
mcp::Tool typedTool(std::string name, std::string description, json::Object annotations,
                    std::span<const Field<R>> fields,
                    std::function<Result<json::Value>(const R&)> handler) {
  auto infos = mcp::fieldInfos(fields);
  mcp::Tool tool{std::move(name), std::move(description), std::move(annotations),
                 mcp::inputSchema(infos), nullptr};
  // fields is captured as a span, which does not own its entries, so the array behind it must
  // outlive the tool; the tables above are constants at namespace scope and do.
  tool.call = [infos, fields, handler = std::move(handler)](const json::Object& args) {
    // A bad argument is answered with a result that carries isError, not with a JSON-RPC error.
    // Validation comes first, so decoding sees only arguments that passed it.
    if (auto st = mcp::validateArguments(infos, args); !st) {
      return mcp::errorResult("validating \"arguments\": " + st.error().msg);
    }
    // A new record for each call: the session runs calls on threads of their own, and two calls of
    // one tool may overlap.
    R in{};
    if (auto st = mcp::decodeArguments(fields, args, in); !st) {
      return mcp::errorResult(st.error().msg);
    }
    auto answer = handler(in);
    if (!answer) return mcp::errorResult(answer.error().msg);
    return mcp::valueResult(*answer);
  };
  return tool;
}

std::string requestPath(int64_t id) {
  return "/api/requests/" + std::to_string(id);
}

int readStdinByte() {
  // getc returns EOF both at the end and on a failure; ferror tells them apart, so that serve
  // finishes normally on the first and returns an error on the second.
  int c = std::getc(stdin);
  if (c != EOF) return c;
  return std::ferror(stdin) ? mcp::ByteSource::readFailed : mcp::ByteSource::endOfInput;
}

Status writeStdoutLine(std::string_view line) {
  // The line and its line feed go out in one write. The session calls this under its write lock,
  // so answers from different threads do not mix, and it stops reading once a write has failed.
  std::string framed(line);
  framed += '\n';
  return writeOutChecked(framed);
}

}  // namespace

std::string listRequestsPath(const mcpListRequests& in) {
  // The map orders the pairs by key, whatever the order of the checks below: Limit 5 with Failed
  // set gives failed, then limit. A zero or negative Limit or Before counts as not given and is
  // left out.
  std::map<std::string, std::string> query;
  if (!in.Endpoint.empty()) query["endpoint"] = in.Endpoint;
  if (in.Limit > 0) query["limit"] = std::to_string(in.Limit);
  if (in.Before > 0) query["before"] = std::to_string(in.Before);
  if (!in.Query.empty()) query["q"] = in.Query;
  if (in.Failed) query["failed"] = "1";
  if (in.Replayed) query["replayed"] = "1";
  return "/api/requests?" + encodeQuery(query);
}

replayEdits replayEditsFor(const mcpReplayRequest& in) {
  replayEdits edits;
  // Without a URL, Target keeps the default that replayEdits gives it.
  if (!in.ToURL.empty()) {
    edits.Target = "url";
    edits.URL = in.ToURL;
  }
  if (!in.Method.empty()) edits.Method = in.Method;
  if (!in.Path.empty()) edits.Path = in.Path;
  // These three stay optional, so a body given as an empty text still counts as an edit, while an
  // empty Method or Path above means no change.
  edits.Body = in.Body;
  edits.Headers = in.Headers;
  edits.Resign = in.Resign;
  return edits;
}

// Each handler holds its own copy of callValue. Calls run on worker threads, several at a time, so
// callValue must bear being called concurrently.
mcp::Server newMCPServer(CallValue callValue) {
  std::vector<mcp::Tool> tools;
  tools.push_back(typedTool<mcpListEndpoints>("list_endpoints", listEndpointsDescription,
                                              readOnly(), {}, [callValue](const mcpListEndpoints&) {
                                                return callValue("GET", "/api/endpoints", nullptr);
                                              }));
  tools.push_back(
      typedTool<mcpListRequests>("list_requests", listRequestsDescription, readOnly(),
                                 listRequestsFields, [callValue](const mcpListRequests& in) {
                                   return callValue("GET", listRequestsPath(in), nullptr);
                                 }));
  tools.push_back(typedTool<mcpGetRequest>(
      "get_request", getRequestDescription, readOnly(), getRequestFields,
      [callValue](const mcpGetRequest& in) -> Result<json::Value> {
        // 0 is the record's default, so a missing id and a negative one both stop here, before any
        // request is sent.
        if (in.ID < 1) return fail("id is required");
        return callValue("GET", requestPath(in.ID) + (in.Reveal ? "?reveal=1" : ""), nullptr);
      }));
  tools.push_back(typedTool<mcpReplayRequest>(
      "replay_request", replayRequestDescription,
      {{"title", "Replay a request"}, {"readOnlyHint", false}, {"idempotentHint", false}},
      replayRequestFields, [callValue](const mcpReplayRequest& in) -> Result<json::Value> {
        if (in.ID < 1) return fail("id is required");
        // callValue gets a pointer to this local, so it must be done with the edits by the time it
        // returns.
        json::Value edits = toJSON(replayEditsFor(in));
        return callValue("POST", requestPath(in.ID) + "/replay", &edits);
      }));
  mcp::ServerInfo info{"duskferry", "duskferry", buildVersion,
                       "Stored webhook requests from your duskferry endpoints: list, read, and "
                       "replay them to localhost or a URL."};
  return mcp::Server(std::move(info), std::move(tools));
}

mcp::Server newMCPServer(const Common& c) {
  return newMCPServer(serviceCaller(c));
}

Status cmdMCP(const Args& args) {
  Common c;
  FlagSet flags("mcp");
  c.registerFlags(flags);
  if (auto positionals = parse(flags, args); !positionals) {
    return std::unexpected(positionals.error());
  }
  if (auto cfg = c.resolve(); !cfg) return std::unexpected(cfg.error());
  // Checked before any input is read, so a user who is not signed in gets the error at startup
  // instead of a running server.
  if (c.token.empty()) return authError("not signed in. Run: qz login");

  // A client that goes away mid-answer must show up as a failed write, not end the process;
  // messages are read byte for byte.
  platform::ignoreBrokenPipe();
  platform::setStdinBinary();
  mcp::Server server = newMCPServer(c);
  // Blocks until the session is over. serve asks for the failure text right after the failed read
  // and on the same thread, while errno still belongs to that read.
  return server.serve(
      mcp::ByteSource{readStdinByte, [] { return std::string(std::strerror(errno)); }},
      writeStdoutLine);
}

// The text around quote(path) has no quotation marks of its own, so quote must supply them: for qz
// the JSON reads "command": "qz", while the first line ends in plain qz mcp.
std::string mcpConfigHintFor(std::string_view exe) {
  std::string path(exe);
  return "Claude Code:   claude mcp add duskferry -- " + path +
         " mcp\n"
         "Cursor / others (JSON):\n"
         "  {\"mcpServers\": {\"duskferry\": {\"command\": " +
         quote(path) + ", \"args\": [\"mcp\"]}}}";
}

std::string mcpConfigHint() {
  auto exe = platform::executablePath();
  // When the running program's path is unknown or empty, the bare name is used, which the client
  // then has to find through its search path.
  return mcpConfigHintFor(exe && !exe->empty() ? *exe : "qz");
}

}  // namespace qz
