// The replay command: asks the service to send a stored request again, edited or not,
// through the connected listen client or to a URL, and prints the result.

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "api.hpp"
#include "color.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "console.hpp"
#include "files.hpp"
#include "flags.hpp"
#include "requests.hpp"
#include "safe.hpp"
#include "text.hpp"

namespace qz {

namespace {

const char* const replayUsage =
    "usage: qz replay <id> [--to url] [--method M] [--path /p] [--body file] [-H 'name: "
    "value']...";

std::string errnoText() {
  return std::error_code(errno, std::generic_category()).message();
}

// All of an open stream; name is used in the messages.
Result<std::string> readStream(std::FILE* f, const std::string& name) {
  std::string data;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  if (std::ferror(f)) return fail("read " + name + ": " + errnoText());
  return data;
}

// The replacement body: the named file whole, or all of standard input for "-".
Result<std::string> readAll(const std::string& source) {
  if (source == "-") {
    platform::setStdinBinary();
    return readStream(stdin, "/dev/stdin");
  }
  // Through the platform, so a name beyond ASCII opens on Windows too.
  auto data = platform::readFile(source);
  if (!data) return std::unexpected(data.error());
  if (!*data) {
    return fail("open " + source + ": " +
                std::error_code(ENOENT, std::generic_category()).message());
  }
  return std::move(**data);
}

// The edits, built in flag order; the first error met is returned.
Result<replayEdits> buildEdits(const replayFlags& f) {
  replayEdits e;
  if (!f.to.empty()) {
    e.Target = "url";
    e.URL = f.to;
  }
  if (!f.method.empty()) e.Method = f.method;
  if (!f.path.empty()) e.Path = f.path;
  if (!f.body.empty()) {
    auto body = readAll(f.body);
    if (!body) return std::unexpected(wrap("read body", body.error()));
    // The body travels as a JSON string: other bytes would be replaced, and the replay
    // would send something other than the file.
    if (!validUTF8(*body)) {
      std::string name = f.body == "-" ? "standard input" : f.body;
      return fail("the body in " + name + " is not UTF-8 text; only text bodies can be replayed");
    }
    e.Body = std::move(*body);
  }
  if (!f.headers.values.empty()) {
    auto headers = f.headers.parse();
    if (!headers) return std::unexpected(headers.error());
    e.Headers = std::move(*headers);
  }
  if (f.noResign) e.Resign = false;
  return e;
}

std::string resultLine(const Palette& p, const replayResult& r) {
  if (!r.Error.empty()) {
    return p.red("✗") + " replay #" + std::to_string(r.ReplayID) + " to " + safe(r.Target) + ": " +
           safe(r.Error) + "\n";
  }
  const std::string status = std::to_string(r.Status);
  return p.green("✓") + " replay #" + std::to_string(r.ReplayID) + " to " + safe(r.Target) + ": " +
         (r.Status < 400 ? p.green(status) : p.yellow(status)) + " " +
         p.dim(std::to_string(r.MS) + " ms") + "\n";
}

std::string allowanceLine(const Palette& p, const replayResult& r) {
  if (!r.FreeEditsLeft) return "";
  return p.dim("Free edited replays left this month: " + std::to_string(*r.FreeEditsLeft)) + "\n";
}

}  // namespace

std::string headerFlags::String() const {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : ", ") + v;
  return out;
}

Result<std::map<std::string, std::string>> headerFlags::parse() const {
  std::map<std::string, std::string> headers;
  for (const auto& v : values) {
    const size_t colon = v.find(':');
    const std::string_view name =
        colon == std::string::npos ? "" : trimSpace(std::string_view(v).substr(0, colon));
    if (name.empty()) return fail("header " + quote(v) + " must look like 'Name: value'");
    headers[std::string(name)] = std::string(trimSpace(std::string_view(v).substr(colon + 1)));
  }
  return headers;
}

json::Value toJSON(const replayEdits& e) {
  // Keys in byte order, as every object sent to the service.
  json::Object o;
  if (e.Body) o["body"] = *e.Body;
  if (e.Headers) {
    json::Object h;
    for (const auto& [name, value] : *e.Headers) h[name] = value;
    o["headers"] = std::move(h);
  }
  if (e.Method) o["method"] = *e.Method;
  if (e.Path) o["path"] = *e.Path;
  if (e.Resign) o["resign"] = *e.Resign;
  if (e.Target) o["target"] = *e.Target;
  if (e.URL) o["url"] = *e.URL;
  return o;
}

Result<replayResult> replayStored(const CallValue& call, int64_t id, const replayEdits& edits) {
  const json::Value body = toJSON(edits);
  auto answer = call("POST", "/api/requests/" + std::to_string(id) + "/replay", &body);
  if (!answer) return std::unexpected(answer.error());
  return decodeReplayResult(*answer);
}

Result<replayResult> replayStored(const Common& c, int64_t id, const replayEdits& edits,
                                  const std::atomic<bool>* abandon) {
  return replayStored(serviceCaller(c, abandon), id, edits);
}

void ReplayOptions::registerFlags(FlagSet& flags) {
  c.registerFlags(flags);
  flags.stringFlag(&f.to, "to", "", "send to this URL instead of localhost through the CLI");
  flags.stringFlag(&f.method, "method", "", "change the method");
  flags.stringFlag(&f.path, "path", "", "change the path (may include ?query)");
  flags.stringFlag(&f.body, "body", "", "replace the body with this file's contents (- for stdin)");
  flags.listFlag(&f.headers.values, "H",
                 "replace all headers; repeat for each, like curl (name: value)");
  flags.boolFlag(&f.noResign, "no-resign", false,
                 "do not re-sign an edited body with the saved secret");
  flags.boolFlag(&asJSON, "json", false, "machine-readable output");
}

std::vector<FlagName> replayFlagNames() {
  return declaredFlags<ReplayOptions>();
}

Status runReplay(const ReplayOptions& o, const CallValue& call, const Terminal& term) {
  auto edits = buildEdits(o.f);
  if (!edits) return std::unexpected(edits.error());
  auto result = replayStored(call, o.id, *edits);
  if (!result) return std::unexpected(result.error());

  if (o.asJSON) return printJSON(term, *result);
  const Palette p = term.colors();
  if (!result->Error.empty()) {
    // A replay that the service made but that failed is reported here, not as an error.
    (void)term.out(resultLine(p, *result) + allowanceLine(p, *result));
    return shownError();
  }
  std::string out = resultLine(p, *result);
  if (result->Body && !trimSpace(*result->Body).empty()) out += safeBlock(*result->Body) + "\n";
  return term.out(out + allowanceLine(p, *result));
}

Status cmdReplay(const Args& args) {
  ReplayOptions o;
  FlagSet flags("replay");
  o.registerFlags(flags);
  auto words = parse(flags, args);
  if (!words) return std::unexpected(words.error());
  auto id = requestID(*words, replayUsage);
  if (!id) return std::unexpected(id.error());
  o.id = *id;
  if (auto cfg = o.c.resolve(); !cfg) return std::unexpected(cfg.error());
  return runReplay(o, serviceCaller(o.c), Terminal::standard());
}

}  // namespace qz
