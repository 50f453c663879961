#pragma once
// The service's records of endpoints and stored requests, their text and JSON forms, and
// the commands that list and show them (endpoints, requests, request) and replay one.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"
#include "color.hpp"
#include "config.hpp"
#include "error.hpp"
#include "flags.hpp"
#include "json.hpp"
#include "terminal.hpp"
#include "timestamp.hpp"

namespace qz {

// One of the account's endpoints.
struct endpoint {
  std::string Name;
  std::string URL;
  std::string ForwardPath;
  bool Listening = false;
  bool Paused = false;
};

// The result of sending a stored request to a target. Members are told apart by presence,
// not by value: an Error of "" is present, a null Status is absent.
struct outcome {
  std::optional<int64_t> Status;
  std::optional<int64_t> MS;
  std::optional<std::string> Error;

  // "failed <error>", "not sent", or the status and the time ("200 12 ms"), in the palette's
  // colours (the standard output's without one).
  std::string String(const Palette& colors) const;
  std::string String() const;
};

// One stored request as the list shows it.
struct requestSummary {
  int64_t ID = 0;
  std::string Endpoint;
  std::string Method;
  std::string Path;
  std::string Event;
  int64_t Size = 0;
  Timestamp ReceivedAt;
  outcome Forward;
  int64_t Replays = 0;
  outcome Latest;
};

struct headerEntry {
  std::string Name;
  std::string Value;
  bool Masked = false;
};

// The service's verdict on a webhook's signature.
struct signatureInfo {
  std::string Provider;
  std::string State;
  std::string Detail;
};

struct replayEntry {
  int64_t ID = 0;
  std::string Target;
  std::optional<int64_t> Status;
  std::optional<int64_t> MS;
  std::optional<std::string> Error;
  Timestamp CreatedAt;
};

// One stored request in full: the summary's members, then these.
struct requestDetail : requestSummary {
  std::string Query;
  std::optional<std::vector<headerEntry>> Headers;
  std::string ContentType;
  std::optional<std::string> Body;
  std::optional<std::string> BodyBase64;
  std::string SourceIP;
  std::string URL;
  std::optional<signatureInfo> Signature;
  std::optional<std::vector<replayEntry>> ReplayList;
};

// The service's answer to a replay. Unlike outcome, the members are plain values: the
// replay failed exactly when Error is not empty.
struct replayResult {
  int64_t ReplayID = 0;
  std::string Target;
  int64_t Status = 0;
  int64_t MS = 0;
  std::string Error;
  std::optional<std::string> Body;
  std::optional<int64_t> FreeEditsLeft;
};

// Decoding from the service's JSON (keys without regard to case, unknown keys ignored).
Result<endpoint> decodeEndpoint(const json::Value& v);
Result<requestSummary> decodeRequestSummary(const json::Value& v);
Result<requestDetail> decodeRequestDetail(const json::Value& v);
Result<replayResult> decodeReplayResult(const json::Value& v);

// The records written again: every key of the record in record order, and only those.
json::Value toJSON(const endpoint& e);
json::Value toJSON(const outcome& o);
json::Value toJSON(const requestSummary& s);
json::Value toJSON(const headerEntry& h);
json::Value toJSON(const signatureInfo& s);
json::Value toJSON(const replayEntry& e);
json::Value toJSON(const requestDetail& d);
json::Value toJSON(const replayResult& r);
template <class T>
json::Value toJSON(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  json::Array out;
  for (const auto& item : *list) out.push_back(toJSON(item));
  return out;
}

// Writes a value to the terminal's standard output indented by two spaces, followed by a
// line feed.
Status printJSON(const Terminal& term, const json::Value& v);
template <class T>
Status printJSON(const Terminal& term, const T& record) {
  return printJSON(term, toJSON(record));
}

// The filters of a stored-request listing.
struct requestsFilter {
  std::string endpoint;
  int64_t limit = 20;
  int64_t before = 0;  // sent only when positive
  std::string q;
  bool failed = false;
  bool replayed = false;
};
// The query of GET /api/requests: limit always, the other keys when set, keys in byte
// order, query-component escaping.
std::string requestsQuery(const requestsFilter& f);

// The one positional request id: "42", "#42" or "+42"; anything else is refused.
Result<int64_t> requestID(const std::vector<std::string>& positionals, std::string_view usage);
// "" for an empty query, else "?" and the query.
std::string queryString(std::string_view query);

// The values of the repeatable -H flag, in the order given.
struct headerFlags {
  std::vector<std::string> values;

  void Set(std::string value) { values.push_back(std::move(value)); }
  std::string String() const;
  // The headers as name -> value; a later value with the same name (case included) wins.
  Result<std::map<std::string, std::string>> parse() const;
};

// The edits sent with a replay; an absent member means "unchanged".
struct replayEdits {
  std::optional<std::string> Target;  // "url" when sending to URL
  std::optional<std::string> URL;
  std::optional<std::string> Method;
  std::optional<std::string> Path;
  std::optional<std::string> Body;
  std::optional<std::map<std::string, std::string>> Headers;
  std::optional<bool> Resign;
};
// The edits as a JSON object with its keys in byte order ({} without edits).
json::Value toJSON(const replayEdits& e);

// Asks the service to send stored request id again with these edits and waits for the
// result; abandon as for callJSON.
Result<replayResult> replayStored(const CallValue& call, int64_t id, const replayEdits& edits);
Result<replayResult> replayStored(const Common& c, int64_t id, const replayEdits& edits,
                                  const std::atomic<bool>* abandon = nullptr);

// ---- the commands: an options record that the flags fill, and a run function over the
// service caller and the terminal, which a test runs in-process with its own ----

// endpoints [--json]
struct EndpointsOptions {
  Common c;
  bool asJSON = false;
  void registerFlags(FlagSet& flags);
};

// requests [filters] [--json]
struct RequestsOptions {
  Common c;
  requestsFilter f;
  bool asJSON = false;
  void registerFlags(FlagSet& flags);
};

// request <id> [--reveal] [--body] [--json]
struct RequestOptions {
  Common c;
  int64_t id = 0;  // from the one positional word
  bool reveal = false, bodyOnly = false, asJSON = false;
  void registerFlags(FlagSet& flags);
};

// What replay's edit flags set.
struct replayFlags {
  std::string to, method, path, body;
  headerFlags headers;
  bool noResign = false;
};

// replay <id> [edits] [--json]
struct ReplayOptions {
  Common c;
  int64_t id = 0;  // from the one positional word
  replayFlags f;
  bool asJSON = false;
  void registerFlags(FlagSet& flags);
};

Status runEndpoints(const EndpointsOptions& o, const CallValue& call, const Terminal& term);
Status runRequests(const RequestsOptions& o, const CallValue& call, const Terminal& term);
Status runRequest(const RequestOptions& o, const CallValue& call, const Terminal& term);
// A replay that the service made but that failed is printed as such and ends in a shown
// error (exit status 1).
Status runReplay(const ReplayOptions& o, const CallValue& call, const Terminal& term);

}  // namespace qz
