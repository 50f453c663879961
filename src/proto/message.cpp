#include "proto/message.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <cstddef>
#include <optional>
#include <utility>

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

// Decodes one parsed message.
Result<Message> fromValue(const json::Value& v) {
  if (!v.is_object()) {
    return fail("json: cannot unmarshal " + std::string(json::kindName(v)) +
                " into value of type Message");
  }
  Message m;
  json::Reader r(v, "Message");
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

// Below this a body is decoded the ordinary way.
constexpr size_t largeBody = 64u << 10;

// Finds, in one pass over a message, where the text of its top-level "body" string lies:
// usable when there is exactly one such member and its text is written without escapes, so
// that the parser hands it over as one run of the input.
class BodyFinder {
 public:
  using ErrorCode = boost::system::error_code;
  using View = boost::json::string_view;
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  explicit BodyFinder(std::string_view text) : text_(text) {}

  // The body's text as [start, end) offsets, when usable.
  std::optional<std::pair<size_t, size_t>> span() const {
    if (bodies_ != 1 || !usable_) return std::nullopt;
    return std::pair{static_cast<size_t>(start_ - text_.data()),
                     static_cast<size_t>(cursor_ - text_.data())};
  }

  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }
  bool on_object_begin(ErrorCode&) {
    value();
    ++depth_;
    return true;
  }
  bool on_object_end(size_t, ErrorCode&) {
    --depth_;
    return true;
  }
  bool on_array_begin(ErrorCode&) {
    value();
    ++depth_;
    return true;
  }
  bool on_array_end(size_t, ErrorCode&) {
    --depth_;
    return true;
  }
  bool on_key_part(View s, size_t, ErrorCode&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(View s, size_t, ErrorCode&) {
    key_.append(s.data(), s.size());
    bodyNext_ = depth_ == 1 && key_ == "body";
    key_.clear();
    return true;
  }
  bool on_string_part(View s, size_t, ErrorCode&) {
    part(s);
    return true;
  }
  bool on_string(View s, size_t, ErrorCode&) {
    part(s);
    inBody_ = false;
    return true;
  }
  bool on_number_part(View, ErrorCode&) {
    value();
    return true;
  }
  bool on_int64(int64_t, View, ErrorCode&) { return scalar(); }
  bool on_uint64(uint64_t, View, ErrorCode&) { return scalar(); }
  bool on_double(double, View, ErrorCode&) { return scalar(); }
  bool on_bool(bool, ErrorCode&) { return scalar(); }
  bool on_null(ErrorCode&) { return scalar(); }
  bool on_comment_part(View, ErrorCode&) { return true; }
  bool on_comment(View, ErrorCode&) { return true; }

 private:
  // A value other than a string where the body was expected.
  void value() {
    if (!bodyNext_) return;
    bodyNext_ = false;
    ++bodies_;
    usable_ = false;
  }
  bool scalar() {
    value();
    return true;
  }
  void part(View s) {
    if (bodyNext_) {
      bodyNext_ = false;
      ++bodies_;
      inBody_ = usable_ = true;
      start_ = cursor_ = s.data();
    }
    if (!inBody_) return;
    // A run outside the input, or not following the last, means the text held escapes.
    bool inside = s.data() >= text_.data() && s.data() + s.size() <= text_.data() + text_.size();
    if (!inside || s.data() != cursor_) usable_ = false;
    cursor_ = s.data() + s.size();
  }

  std::string_view text_;
  int depth_ = 0;
  std::string key_;
  bool bodyNext_ = false;
  bool inBody_ = false;
  bool usable_ = false;
  int bodies_ = 0;
  const char* start_ = nullptr;
  const char* cursor_ = nullptr;
};

// Where a large body's text lies in a message, when it can be decoded where it lies.
std::optional<std::pair<size_t, size_t>> largeBodySpan(std::string_view payload) {
  if (payload.size() < largeBody) return std::nullopt;
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = json::maxDepth;
  boost::json::basic_parser<BodyFinder> p(opt, payload);
  boost::system::error_code ec;
  size_t used = p.write_some(false, payload.data(), payload.size(), ec);
  if (ec || used != payload.size()) return std::nullopt;  // the ordinary decoding reports it
  auto span = p.handler().span();
  if (!span || span->second - span->first < largeBody) return std::nullopt;
  return span;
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
  // The parsed value lives only while the message is read out of it: its storage is a buffer
  // on the stack, and the heap only for what outgrows it.
  alignas(std::max_align_t) unsigned char arena[8192];
  boost::json::monotonic_resource storage(arena, sizeof arena);
  auto v = json::parse(payload, &storage);
  if (!v) return std::unexpected(v.error());
  return fromValue(*v);
}

Result<Message> decodeTaking(std::string& payload) {
  auto span = largeBodySpan(payload);
  if (!span) return decode(payload);
  auto [start, end] = *span;
  // The rest of the message, with an empty body, decodes as usual.
  std::string rest;
  rest.reserve(payload.size() - (end - start));
  rest.append(payload, 0, start).append(payload, end);
  auto m = decode(rest);
  if (!m) return m;
  // The body decodes into the front of the payload's own storage, which becomes the body.
  auto n =
      json::decodeBase64To(std::string_view(payload).substr(start, end - start), payload.data());
  if (!n) return fail("json: illegal base64 data in field Message.body");
  payload.resize(*n);
  m->Body = std::move(payload);
  payload = std::string();
  return m;
}

}  // namespace qz::proto
