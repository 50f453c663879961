#include "proto/message.hpp"

#include "url.hpp"

namespace qz::proto {

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A raw path is used as it arrived when it is a well-formed encoded absolute path.
bool usableRawPath(std::string_view raw) {
  if (raw.empty() || raw.front() != '/') return false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '?' || c == '#' || c == ' ') return false;
    if (c == '%' && (i + 2 >= raw.size() || !isHexDigit(raw[i + 1]) || !isHexDigit(raw[i + 2]))) {
      return false;
    }
  }
  return true;
}

// Appends the members of one record, leaving out the empty ones. The first member (type)
// is always written, so every later one starts with a comma.
class MemberWriter {
 public:
  explicit MemberWriter(std::string& out) : out_(out) {}

  void string(std::string_view key, std::string_view v) {
    if (v.empty()) return;
    start(key);
    json::appendString(out_, v);
  }
  void integer(std::string_view key, int64_t v) {
    if (v == 0) return;
    start(key);
    json::appendInteger(out_, v);
  }
  void bytes(std::string_view key, std::string_view v) {
    if (v.empty()) return;
    start(key);
    out_ += '"';
    json::appendBase64(out_, v);
    out_ += '"';
  }
  void headers(std::string_view key, const json::HeaderMap& h) {
    if (h.empty()) return;
    start(key);
    char sep = '{';
    for (const auto& [name, values] : h) {
      out_ += sep;
      sep = ',';
      json::appendString(out_, name);
      out_ += ":[";
      for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out_ += ',';
        json::appendString(out_, values[i]);
      }
      out_ += ']';
    }
    out_ += '}';
  }

 private:
  void start(std::string_view key) {
    out_ += ",\"";
    out_ += key;  // keys are plain lower-case words
    out_ += "\":";
  }

  std::string& out_;
};

size_t base64Size(size_t n) {
  return (n + 2) / 3 * 4;
}

}  // namespace

std::string Message::EscapedPath() const {
  if (usableRawPath(RawPath)) return RawPath;
  if (Path.empty() || Path.front() != '/') return escapePath("/" + Path);
  return escapePath(Path);
}

std::string encode(const Message& m) {
  std::string out;
  encodeTo(out, m);
  return out;
}

void encodeTo(std::string& out, const Message& m) {
  out.reserve(out.size() + 256 + base64Size(m.Body.size()) + base64Size(m.RespBody.size()));
  out += "{\"type\":";
  json::appendString(out, m.Type);
  MemberWriter w(out);
  w.string("endpoint", m.Endpoint);
  w.string("url", m.URL);
  w.string("forward_path", m.Forward);
  w.integer("id", m.ID);
  w.integer("replay_id", m.ReplayID);
  w.string("method", m.Method);
  w.string("path", m.Path);
  w.string("raw_path", m.RawPath);
  w.string("query", m.Query);
  w.headers("headers", m.Headers);
  w.bytes("body", m.Body);
  w.string("event", m.Event);
  w.integer("status", m.Status);
  w.integer("duration_ms", m.DurationMS);
  w.headers("resp_headers", m.RespHeader);
  w.bytes("resp_body", m.RespBody);
  w.string("error", m.Error);
  out += "}\n";
}

Result<Message> decode(std::string_view payload) {
  auto v = json::parse(payload);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) {
    return fail("json: cannot unmarshal " + std::string(json::kindName(*v)) +
                " into value of type Message");
  }
  Message m;
  json::Reader r(*v, "Message");
  r.field("type", m.Type)
      .field("endpoint", m.Endpoint)
      .field("url", m.URL)
      .field("forward_path", m.Forward)
      .field("id", m.ID)
      .field("replay_id", m.ReplayID)
      .field("method", m.Method)
      .field("path", m.Path)
      .field("raw_path", m.RawPath)
      .field("query", m.Query)
      .field("headers", m.Headers)
      .bytes("body", m.Body)
      .field("event", m.Event)
      .field("status", m.Status)
      .field("duration_ms", m.DurationMS)
      .field("resp_headers", m.RespHeader)
      .bytes("resp_body", m.RespBody)
      .field("error", m.Error);
  if (auto st = r.status(); !st) return std::unexpected(st.error());
  return m;
}

}  // namespace qz::proto
