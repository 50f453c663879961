/*
 * Turns the service's JSON for endpoints and stored requests into records and back, and runs the
 * commands that list or show them. A table of fields per record drives both decoding and writing.
 * A command fills its options from the flags, resolves its settings, calls the service and decodes
 * the whole answer before it prints anything, as JSON or as text. Service text is escaped on its
 * way into the tables and the full form, while the JSON form is written straight from the decoded
 * records.
 */
#include "requests.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "api.hpp"
#include "color.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "flags.hpp"
#include "record.hpp"
#include "safe.hpp"
#include "tabwriter.hpp"
#include "text.hpp"
#include "url.hpp"

namespace qz {

// ---- the records' tables ----

// A time is an RFC 3339 text, written back with the offset it came with.
template <>
struct record::Codec<Timestamp> {
  // A value that is not a string gets an error naming the record and key; a string that does not
  // parse keeps the parser's own message, such as parsing time "yesterday". The member is assigned
  // only after both checks, so a failed read leaves it as it was.
  static void read(json::Reader& r, std::string_view recordName, std::string_view key,
                   Timestamp& out) {
    r.nested(key, [&](const json::Value& v) -> Status {
      if (!v.is_string()) {
        return std::unexpected(record::fieldTypeError(recordName, key, v, "timestamp"));
      }
      auto t = parseTimestamp(std::string_view(v.get_string().data(), v.get_string().size()));
      if (!t) return std::unexpected(t.error());
      out = *t;
      return {};
    });
  }
  // Goes through the string codec, so a time is a JSON string. Trailing zeros of the fraction are
  // not kept: 10:35:03.500+01:00 comes back as 10:35:03.5+01:00.
  static json::Value write(const Timestamp& in) {
    return Codec<std::string>::write(formatRFC3339(in));
  }
};

namespace {

using record::field;

// Row order is the key order of the written JSON, so moving a row here changes what --json prints.
constexpr record::Field<endpoint> endpointFields[] = {
    field<&endpoint::Name>("name"),
    field<&endpoint::URL>("url"),
    field<&endpoint::ForwardPath>("forward_path"),
    field<&endpoint::Listening>("listening"),
    field<&endpoint::Paused>("paused"),
};

// All three members are optional and are written as null when absent, so a reader of the JSON
// finds the three keys in every outcome.
constexpr record::Field<outcome> outcomeFields[] = {
    field<&outcome::Status>("status"),
    field<&outcome::MS>("ms"),
    field<&outcome::Error>("error"),
};

// An entry without a value key decodes to an empty Value, so Masked is what tells a hidden value
// from one that is really empty.
constexpr record::Field<headerEntry> headerEntryFields[] = {
    field<&headerEntry::Name>("name"),
    field<&headerEntry::Value>("value"),
    field<&headerEntry::Masked>("masked"),
};

constexpr record::Field<signatureInfo> signatureInfoFields[] = {
    field<&signatureInfo::Provider>("provider"),
    field<&signatureInfo::State>("state"),
    field<&signatureInfo::Detail>("detail"),
};

// Status, time and error lie flat beside the id here, not in a nested outcome; fullForm puts them
// together into one for display.
constexpr record::Field<replayEntry> replayEntryFields[] = {
    field<&replayEntry::ID>("id"),         field<&replayEntry::Target>("target"),
    field<&replayEntry::Status>("status"), field<&replayEntry::MS>("ms"),
    field<&replayEntry::Error>("error"),   field<&replayEntry::CreatedAt>("created_at"),
};

}  // namespace

// These specializations let a record be a member of another, by pairing its field table with the
// name that its type errors start with, as in outcome.status. They must come before the tables
// below that use them, and outside the unnamed namespace, because a template can be specialized
// only in a namespace that encloses it.
template <>
struct record::Nested<outcome> {
  static constexpr std::string_view name = "outcome";
  static constexpr const auto& fields = outcomeFields;
};
template <>
struct record::Nested<headerEntry> {
  static constexpr std::string_view name = "headerEntry";
  static constexpr const auto& fields = headerEntryFields;
};
template <>
struct record::Nested<signatureInfo> {
  static constexpr std::string_view name = "signatureInfo";
  static constexpr const auto& fields = signatureInfoFields;
};
template <>
struct record::Nested<replayEntry> {
  static constexpr std::string_view name = "replayEntry";
  static constexpr const auto& fields = replayEntryFields;
};

namespace {

// The detail's decoder and writer use this table too, so a row added here appears in the list and
// in the single request alike.
constexpr record::Field<requestSummary> summaryFields[] = {
    field<&requestSummary::ID>("id"),
    field<&requestSummary::Endpoint>("endpoint"),
    field<&requestSummary::Method>("method"),
    field<&requestSummary::Path>("path"),
    field<&requestSummary::Event>("event"),
    field<&requestSummary::Size>("size"),
    field<&requestSummary::ReceivedAt>("received_at"),
    field<&requestSummary::Forward>("forward"),
    field<&requestSummary::Replays>("replays"),
    field<&requestSummary::Latest>("latest"),
};

// The detail's own members, after the summary's.
constexpr record::Field<requestDetail> detailFields[] = {
    field<&requestDetail::Query>("query"),
    field<&requestDetail::Headers>("headers"),
    field<&requestDetail::ContentType>("content_type"),
    field<&requestDetail::Body>("body"),
    field<&requestDetail::BodyBase64>("body_base64"),
    field<&requestDetail::SourceIP>("source_ip"),
    field<&requestDetail::URL>("url"),
    field<&requestDetail::Signature>("signature"),
    field<&requestDetail::ReplayList>("replay_list"),
};

// Missing plain members take their defaults and are written as such, for example "ms":0 and
// "error":"". Body is optional and comes out as null when absent.
constexpr record::Field<replayResult> replayResultFields[] = {
    field<&replayResult::ReplayID>("replay_id"),
    field<&replayResult::Target>("target"),
    field<&replayResult::Status>("status"),
    field<&replayResult::MS>("ms"),
    field<&replayResult::Error>("error"),
    field<&replayResult::Body>("body"),
    // The count is left out, not written as null, when the service sent none.
    record::fieldLeftOutWhenAbsent<&replayResult::FreeEditsLeft>("free_edits_left"),
};

// The status in decimal, green below 400 and yellow from 400 on.
std::string statusText(const Palette& p, int64_t status) {
  const std::string text = std::to_string(status);
  return status < 400 ? p.green(text) : p.yellow(text);
}

const char* const jsonHelp = "machine-readable output";
// Handed to requestID, which returns it as the whole error message when there is not exactly one
// positional word.
const char* const requestUsage = "usage: qz request <id> [--json] [--reveal] [--body]";

// Paused is tested first, so an endpoint that is both paused and listening shows as paused.
std::string endpointState(const Palette& p, const endpoint& e) {
  if (e.Paused) return p.yellow("paused (over plan limit)");
  if (e.Listening) return p.green("connected");
  return p.dim("offline");
}

// State is printed only where it has just matched a known word, so it needs no escaping there. Any
// other state, the empty one included, reads as "not checked" and its own text is not shown.
std::string signatureVerdict(const Palette& p, const signatureInfo& s) {
  const SafeText provider = safe(s.Provider);
  if (s.State == "valid") return p.green(provider + " signature " + s.State);
  if (s.State == "invalid") return p.red(provider + " signature " + s.State);
  return p.yellow(provider + " signature not checked");
}

// The order of the tests matters. A non-empty Body wins; after that the mere presence of
// BodyBase64, even as "", means binary. A Body of "" without BodyBase64 gives "(no body)". The
// byte count is the summary's Size, not the length of the base64 text.
std::string bodyLine(const Palette& p, const requestDetail& d) {
  if (d.Body && !d.Body->empty()) return safeBlock(*d.Body).str();
  if (d.BodyBase64) {
    return p.dim("(binary body, " + std::to_string(d.Size) + " bytes; --json for base64)");
  }
  return p.dim("(no body)");
}

// The Masked flag decides, not the value: a masked header shows the placeholder even if a value
// came with it. Entries keep the order of the list, and repeated names each get a line.
std::string headerLines(const Palette& p, const std::vector<headerEntry>& headers) {
  std::string out;
  for (const auto& h : headers) {
    out += safe(h.Name) + ": ";
    if (h.Masked) {
      out += p.dim("•••• (masked; --reveal to show)");
    } else {
      out += safe(h.Value);
    }
    out += "\n";
  }
  return out;
}

// The full form of one stored request, line by line.
std::string fullForm(const Palette& p, const requestDetail& d) {
  // Escaping has to happen inside the colouring, never around it: safe turns an escape character
  // into visible text such as \x1b, so it would spoil colour codes that were already added.
  std::string out = p.bold("#" + std::to_string(d.ID)) + " " + safe(d.Method) + " " +
                    safe(d.Path + queryString(d.Query)) + "  " + p.dim(safe(d.Endpoint)) + "\n";
  // The outcome on this line is Latest; Forward is shown only in the JSON form.
  out +=
      safe(d.Event) + "  received " + listingTime(d.ReceivedAt) + "  " + d.Latest.String(p) + "\n";
  if (d.Signature) {
    out += signatureVerdict(p, *d.Signature) + "  " + p.dim(safe(d.Signature->Detail)) + "\n";
  }
  out += "\n";
  if (d.Headers) out += headerLines(p, *d.Headers);
  out += "\n" + bodyLine(p, d) + "\n";
  // An absent list and an empty one are treated alike here, so the heading never stands without
  // entries.
  if (d.ReplayList && !d.ReplayList->empty()) {
    out += "\n" + p.dim("Replays") + "\n";
    for (const auto& r : *d.ReplayList) {
      // Filled by position, so the order must follow outcome's declaration. Status and MS have the
      // same type, and swapping them would still compile.
      const outcome result{r.Status, r.MS, r.Error};
      out +=
          "  " + listingTime(r.CreatedAt) + "  " + safe(r.Target) + "  " + result.String(p) + "\n";
    }
  }
  return out;
}

// The body alone: raw to a file or pipe, terminal-safe on a terminal, ending in a line feed.
Status printBody(const Terminal& term, const requestDetail& d) {
  // Presence decides, not length: a Body of "" passes and gets the line feed below, while an
  // absent one ends in this error.
  if (!d.Body) return fail("the body is binary; use --json for base64");
  std::string out = term.safeOnStdout(*d.Body, true);
  // The empty test must come first, because back() on an empty string is undefined.
  if (d.Body->empty() || d.Body->back() != '\n') out += '\n';
  return term.out(out);
}

}  // namespace

// ---- records ----

std::string outcome::String(const Palette& p) const {
  // The first matching rule decides. An Error wins over a status, so 502 with "boom" reads "failed
  // boom", and without a status the time is ignored, so a lone 5 ms still reads "not sent".
  if (Error) return p.red("failed") + " " + safe(*Error);
  if (!Status) return p.dim("not sent");
  std::string out = statusText(p, *Status);
  if (MS) out += p.dim(" " + std::to_string(*MS) + " ms");
  return out;
}

// Follows the process's standard output. Code that was handed its own terminal should pass that
// terminal's palette instead, as runRequests does.
std::string outcome::String() const {
  return String(Terminal::standard().colors());
}

Result<endpoint> decodeEndpoint(const json::Value& v) {
  return record::decode<endpoint>(v, "endpoint", endpointFields);
}

Result<requestSummary> decodeRequestSummary(const json::Value& v) {
  return record::decode<requestSummary>(v, "requestSummary", summaryFields);
}

// Two tables fill one record, which works because requestDetail derives from requestSummary. Type
// errors name the detail even for a summary key: an id of "7" is reported as requestDetail.id.
Result<requestDetail> decodeRequestDetail(const json::Value& v) {
  return record::decode<requestDetail>(v, "requestDetail", summaryFields, detailFields);
}

Result<replayResult> decodeReplayResult(const json::Value& v) {
  return record::decode<replayResult>(v, "replayResult", replayResultFields);
}

json::Value toJSON(const endpoint& e) {
  return record::toJSON(e, endpointFields);
}

json::Value toJSON(const outcome& o) {
  return record::toJSON(o, outcomeFields);
}

json::Value toJSON(const headerEntry& h) {
  return record::toJSON(h, headerEntryFields);
}

json::Value toJSON(const replayEntry& e) {
  return record::toJSON(e, replayEntryFields);
}

json::Value toJSON(const signatureInfo& s) {
  return record::toJSON(s, signatureInfoFields);
}

json::Value toJSON(const requestSummary& s) {
  return record::toJSON(s, summaryFields);
}

// The tables stand in the same order as in decoding, which puts the summary's keys ahead of the
// detail's own in the output.
json::Value toJSON(const requestDetail& d) {
  return record::toJSON(d, summaryFields, detailFields);
}

json::Value toJSON(const replayResult& r) {
  return record::toJSON(r, replayResultFields);
}

// The template of the same name ends up here after converting its record, so indentation and the
// final line feed are settled in one place.
Status printJSON(const Terminal& term, const json::Value& v) {
  return term.out(json::write(v, true) + "\n");
}

// ---- queries and ids ----

std::string requestsQuery(const requestsFilter& f) {
  // The map sorts by key, so the order of the insertions below has no effect: q "a b" with failed
  // set gives failed=1&limit=20&q=a+b.
  std::map<std::string, std::string> pairs;
  pairs["limit"] = std::to_string(f.limit);
  if (!f.endpoint.empty()) pairs["endpoint"] = f.endpoint;
  // Zero or a negative number means no paging position and is not sent. The limit, by contrast,
  // goes out as it is, even as -1.
  if (f.before > 0) pairs["before"] = std::to_string(f.before);
  if (!f.q.empty()) pairs["q"] = f.q;
  if (f.failed) pairs["failed"] = "1";
  if (f.replayed) pairs["replayed"] = "1";
  return encodeQuery(pairs);
}

Result<int64_t> requestID(const std::vector<std::string>& positionals, std::string_view usage) {
  if (positionals.size() != 1) return fail(std::string(usage));
  const std::string& word = positionals[0];
  std::string_view digits = word;
  // At most one "#" and then one "+" are dropped, in that order: "#+42" becomes 42, while "##42"
  // keeps a "#" that from_chars refuses.
  if (startsWith(digits, "#")) digits.remove_prefix(1);
  // from_chars takes no "+" sign; "+-3" still ends up negative and refused.
  if (startsWith(digits, "+")) digits.remove_prefix(1);
  int64_t id = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, id, 10);
  // Each test catches something different: ec a missing number or one past the int64_t range, ptr
  // trailing text as in "42abc", and the last one 0 and negative ids. The message quotes the word
  // as typed, not the stripped digits.
  if (digits.empty() || ec != std::errc() || ptr != end || id <= 0) {
    return fail(quote(word) + " is not a request id (see qz requests)");
  }
  return id;
}

std::string queryString(std::string_view query) {
  return query.empty() ? "" : "?" + std::string(query);
}

// ---- commands ----

void EndpointsOptions::registerFlags(FlagSet& flags) {
  // The flags are given the addresses of this object's members, so the object must stay in place
  // until parsing is done.
  c.registerFlags(flags);
  flags.boolFlag(&asJSON, "json", false, jsonHelp);
}

void RequestsOptions::registerFlags(FlagSet& flags) {
  // The defaults repeat requestsFilter's initial values, 20 and 0 among them. Keep the two in
  // step, or options built without flags will ask for something else.
  c.registerFlags(flags);
  flags.stringFlag(&f.endpoint, "endpoint", "", "endpoint name (default: your first)");
  // An int as wide as the platform's: 64 bits on the 64-bit builds.
  flags.int64Flag(&f.limit, "limit", 20, "how many to list (max 200)");
  flags.int64Flag(&f.before, "before", 0, "only requests with a lower id (paging)");
  flags.stringFlag(&f.q, "q", "", "search body, headers, path and event");
  flags.boolFlag(&f.failed, "failed", false, "only requests whose latest outcome failed");
  flags.boolFlag(&f.replayed, "replayed", false, "only replayed requests");
  flags.boolFlag(&asJSON, "json", false, jsonHelp);
}

void RequestOptions::registerFlags(FlagSet& flags) {
  c.registerFlags(flags);
  flags.boolFlag(&reveal, "reveal", false, "include masked headers such as Authorization");
  flags.boolFlag(&bodyOnly, "body", false, "print only the body");
  flags.boolFlag(&asJSON, "json", false, jsonHelp);
}

std::vector<FlagName> endpointsFlagNames() {
  return declaredFlags<EndpointsOptions>();
}
std::vector<FlagName> requestsFlagNames() {
  return declaredFlags<RequestsOptions>();
}
std::vector<FlagName> requestFlagNames() {
  return declaredFlags<RequestOptions>();
}

Status runEndpoints(const EndpointsOptions& o, const CallValue& call, const Terminal& term) {
  auto answer = call("GET", "/api/endpoints", nullptr);
  if (!answer) return std::unexpected(answer.error());
  auto list = json::decodeList(*answer, decodeEndpoint);
  if (!list) return std::unexpected(list.error());

  if (o.asJSON) {
    // A decoded list cannot tell null from an empty array, so the answer itself is asked and null
    // stays null in the output.
    if (answer->is_null()) return printJSON(term, json::Value(nullptr));
    // The optional wrapper is what selects the list form of toJSON. The list is not used after
    // this line and can be moved.
    return printJSON(term, std::optional(std::move(*list)));
  }
  const Palette p = term.colors();
  TabWriter table;
  table.write(p.dim("NAME\tURL\tCLI") + "\n");
  for (const auto& e : *list) {
    // Names and URLs come from the service: keep them from driving the terminal.
    table.write(safe(e.Name) + "\t" + safe(e.URL) + "\t" + endpointState(p, e) + "\n");
  }
  return term.out(table.flush());
}

Status runRequests(const RequestsOptions& o, const CallValue& call, const Terminal& term) {
  // The query is never empty, since the limit is always in it, so the "?" can be fixed text.
  auto answer = call("GET", "/api/requests?" + requestsQuery(o.f), nullptr);
  if (!answer) return std::unexpected(answer.error());
  auto list = json::decodeList(*answer, decodeRequestSummary);
  if (!list) return std::unexpected(list.error());

  if (o.asJSON) {
    if (answer->is_null()) return printJSON(term, json::Value(nullptr));
    return printJSON(term, std::optional(std::move(*list)));
  }
  const Palette p = term.colors();
  // Reached only for the text form: with --json an empty list is printed as an array.
  if (list->empty()) return term.out(p.dim("No requests.") + "\n");
  TabWriter table;
  table.write(p.dim("ID\tTIME\tMETHOD\tEVENT\tPATH\tLATEST") + "\n");
  for (const auto& s : *list) {
    // The id and time are formatted here from numbers and a parsed time, and Latest escapes its
    // own error text; the three plain strings need safe.
    table.write(std::to_string(s.ID) + "\t" + listingTime(s.ReceivedAt) + "\t" + safe(s.Method) +
                "\t" + safe(s.Event) + "\t" + safe(s.Path) + "\t" + s.Latest.String(p) + "\n");
  }
  return term.out(table.flush());
}

Status runRequest(const RequestOptions& o, const CallValue& call, const Terminal& term) {
  // Revealing is left to the service: the query asks for it, and headerLines then goes by the
  // Masked flags in the answer.
  const std::string path = "/api/requests/" + std::to_string(o.id) + (o.reveal ? "?reveal=1" : "");
  auto answer = call("GET", path, nullptr);
  if (!answer) return std::unexpected(answer.error());
  auto detail = decodeRequestDetail(*answer);
  if (!detail) return std::unexpected(detail.error());

  // With both --json and --body given, JSON wins.
  if (o.asJSON) return printJSON(term, *detail);
  if (o.bodyOnly) return printBody(term, *detail);
  return term.out(fullForm(term.colors(), *detail));
}

Status cmdEndpoints(const Args& args) {
  EndpointsOptions o;
  FlagSet flags("endpoints");
  o.registerFlags(flags);
  if (auto words = parse(flags, args); !words) return std::unexpected(words.error());
  // Resolving comes before the caller is built from o.c, so settings that fail to resolve end the
  // command before any request is made.
  if (auto cfg = o.c.resolve(); !cfg) return std::unexpected(cfg.error());
  return runEndpoints(o, serviceCaller(o.c), Terminal::standard());
}

Status cmdRequests(const Args& args) {
  RequestsOptions o;
  FlagSet flags("requests");
  o.registerFlags(flags);
  if (auto words = parse(flags, args); !words) return std::unexpected(words.error());
  if (auto cfg = o.c.resolve(); !cfg) return std::unexpected(cfg.error());
  return runRequests(o, serviceCaller(o.c), Terminal::standard());
}

Status cmdRequest(const Args& args) {
  RequestOptions o;
  FlagSet flags("request");
  o.registerFlags(flags);
  auto words = parse(flags, args);
  if (!words) return std::unexpected(words.error());
  // The id is checked before the settings, so a bad id is reported whatever the file holds.
  auto id = requestID(*words, requestUsage);
  if (!id) return std::unexpected(id.error());
  // Set only after the check, so runRequest gets a positive id from here.
  o.id = *id;
  if (auto cfg = o.c.resolve(); !cfg) return std::unexpected(cfg.error());
  return runRequest(o, serviceCaller(o.c), Terminal::standard());
}

}  // namespace qz
