#include "proto/message.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base64.hpp"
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

// The fields of a record, in the order they are written and read: one of the three targets
// is set.
struct Field {
  std::string_view name;  // ASCII, lower case
  std::string Message::*text = nullptr;
  int64_t Message::*integer = nullptr;
  json::HeaderMap Message::*headers = nullptr;
  bool base64 = false;  // text holds the bytes the base64 text decodes to
};

constexpr Field kFields[] = {
    {.name = "type", .text = &Message::Type},
    {.name = "endpoint", .text = &Message::Endpoint},
    {.name = "url", .text = &Message::URL},
    {.name = "forward_path", .text = &Message::Forward},
    {.name = "id", .integer = &Message::ID},
    {.name = "replay_id", .integer = &Message::ReplayID},
    {.name = "method", .text = &Message::Method},
    {.name = "path", .text = &Message::Path},
    {.name = "raw_path", .text = &Message::RawPath},
    {.name = "query", .text = &Message::Query},
    {.name = "headers", .headers = &Message::Headers},
    {.name = "body", .text = &Message::Body, .base64 = true},
    {.name = "event", .text = &Message::Event},
    {.name = "status", .integer = &Message::Status},
    {.name = "duration_ms", .integer = &Message::DurationMS},
    {.name = "resp_headers", .headers = &Message::RespHeader},
    {.name = "resp_body", .text = &Message::RespBody, .base64 = true},
    {.name = "error", .text = &Message::Error},
};
static_assert(std::size(kFields) <= 32, "one bit per field");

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
    appendBase64(out_, v);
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

Result<Message> decodeValue(const json::Value& v) {
  if (!v.is_object()) {
    return fail("json: cannot unmarshal " + std::string(json::kindName(v)) +
                " into value of type Message");
  }
  Message m;
  json::Reader r(v, "Message");
  for (const Field& f : kFields) {
    if (f.integer) {
      r.field(f.name, m.*f.integer);
    } else if (f.headers) {
      r.field(f.name, m.*f.headers);
    } else if (f.base64) {
      r.bytes(f.name, m.*f.text);
    } else {
      r.field(f.name, m.*f.text);
    }
  }
  if (auto st = r.status(); !st) return std::unexpected(st.error());
  return m;
}

namespace {

bool equalsIgnoringASCIICase(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != lower[i]) return false;
  }
  return true;
}

// What every handler of the library's parser declares: its types, and no limits of its own.
struct ParseHandler {
  using ErrorCode = boost::system::error_code;
  using View = boost::json::string_view;
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);
};

// Fills a message straight from the parser's events, without building the JSON value first.
// It takes only the plain shape every sender writes: each field once, under a key written in
// ASCII, its value of the field's kind, and base64 that decodes. On anything else it gives
// up, and the general decoding, which resolves repeated keys and names each fault, decides.
class DirectReader : public ParseHandler {
 public:
  explicit DirectReader(Message& m) : m_(m) {}

  bool finished() const { return at_ == At::end; }

  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }
  bool on_object_begin(ErrorCode& ec) {
    switch (at_) {
      case At::start:
        at_ = At::top;
        return true;
      case At::skip:
        ++skipDepth_;
        return true;
      case At::top:
        if (field_ == nullptr) return startSkip();
        if (field_->headers == nullptr) return giveUp(ec);
        headers_ = &(m_.*(field_->headers));
        at_ = At::headerNames;
        return true;
      default:
        return giveUp(ec);
    }
  }
  bool on_object_end(size_t, ErrorCode&) {
    if (at_ == At::skip) return endSkip();
    // The header object ends its member; the top object ends the record.
    at_ = at_ == At::headerNames ? At::top : At::end;
    field_ = nullptr;
    return true;
  }
  bool on_array_begin(ErrorCode& ec) {
    switch (at_) {
      case At::skip:
        ++skipDepth_;
        return true;
      case At::top:
        return field_ == nullptr ? startSkip() : giveUp(ec);
      case At::headerNames:
        values_.clear();
        at_ = At::headerValues;
        return true;
      default:
        return giveUp(ec);
    }
  }
  bool on_array_end(size_t, ErrorCode&) {
    if (at_ == At::skip) return endSkip();
    // Only a header's values are read as an array.
    headers_->insert_or_assign(std::move(name_), std::move(values_));
    values_ = {};
    at_ = At::headerNames;
    return true;
  }
  bool on_key_part(View s, size_t, ErrorCode&) { return part(s); }
  bool on_key(View s, size_t, ErrorCode& ec) {
    if (at_ == At::skip) return true;
    std::string_view key = whole(s);
    if (at_ == At::headerNames) {
      name_.assign(key);
    } else if (!findField(key)) {
      return giveUp(ec);
    }
    text_.clear();
    return true;
  }
  bool on_string_part(View s, size_t, ErrorCode&) { return part(s); }
  bool on_string(View s, size_t, ErrorCode& ec) {
    if (at_ == At::skip) return true;
    std::string_view value = whole(s);
    bool ok = true;
    if (at_ == At::headerValues) {
      values_.emplace_back(value);
    } else if (at_ != At::top || (field_ != nullptr && !setText(value))) {
      ok = false;
    }
    text_.clear();
    field_ = nullptr;
    return ok || giveUp(ec);
  }
  bool on_number_part(View, ErrorCode&) { return true; }
  bool on_int64(int64_t i, View, ErrorCode& ec) { return integer(i, ec); }
  bool on_uint64(uint64_t u, View, ErrorCode& ec) {
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return scalar(ec);
    return integer(static_cast<int64_t>(u), ec);
  }
  bool on_double(double, View, ErrorCode& ec) { return scalar(ec); }
  bool on_bool(bool, ErrorCode& ec) { return scalar(ec); }
  bool on_null(ErrorCode& ec) {
    switch (at_) {
      case At::skip:
        return true;
      case At::top:
        field_ = nullptr;  // a null member leaves its field as it is
        return true;
      case At::headerNames:
        (*headers_)[std::move(name_)].clear();
        name_ = {};
        return true;
      case At::headerValues:
        values_.emplace_back();
        return true;
      default:
        return giveUp(ec);
    }
  }
  bool on_comment_part(View, ErrorCode&) { return true; }
  bool on_comment(View, ErrorCode&) { return true; }

 private:
  enum class At : uint8_t {
    start,         // before the record
    top,           // in the record, between its members
    skip,          // in the value of a member that names no field
    headerNames,   // in a header object, between its members
    headerValues,  // in one header's array of values
    end,           // after the record
  };

  // A piece of a key or string that escapes or a cut split, kept until its last.
  bool part(View s) {
    if (at_ != At::skip) text_.append(s.data(), s.size());
    return true;
  }

  // The key's or string's text, from its parts when it came in several.
  std::string_view whole(View last) {
    if (text_.empty()) return {last.data(), last.size()};
    text_.append(last.data(), last.size());
    return text_;
  }

  // Points field_ at the field a key of the record names, if any; false when the key must
  // be left to the general decoding: a second key for one field, or a key beyond ASCII.
  bool findField(std::string_view key) {
    field_ = nullptr;
    for (char c : key) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    for (size_t i = 0; i < std::size(kFields); ++i) {
      if (!equalsIgnoringASCIICase(key, kFields[i].name)) continue;
      uint32_t bit = uint32_t(1) << i;
      if (seen_ & bit) return false;
      seen_ |= bit;
      field_ = &kFields[i];
      return true;
    }
    return true;
  }

  bool setText(std::string_view value) {
    if (field_->text == nullptr) return false;
    std::string& out = m_.*(field_->text);
    if (!field_->base64) {
      out.assign(value);
      return true;
    }
    bool decoded = false;
    out.resize_and_overwrite(value.size() / 4 * 3 + 3, [&](char* p, size_t) {
      auto n = decodeBase64To(value, p);
      decoded = n.has_value();
      return n.value_or(0);
    });
    return decoded;
  }

  bool integer(int64_t i, ErrorCode& ec) {
    if (at_ != At::top || field_ == nullptr) return scalar(ec);
    if (field_->integer == nullptr) return giveUp(ec);
    m_.*(field_->integer) = i;
    field_ = nullptr;
    return true;
  }

  // A value no field takes in this place is fine only where it is skipped.
  bool scalar(ErrorCode& ec) {
    if (at_ == At::skip) return true;
    if (at_ == At::top && field_ == nullptr) return true;
    return giveUp(ec);
  }

  bool startSkip() {
    at_ = At::skip;
    skipDepth_ = 1;
    return true;
  }
  bool endSkip() {
    if (--skipDepth_ == 0) at_ = At::top;
    return true;
  }

  bool giveUp(ErrorCode& ec) {
    ec = boost::json::error::syntax;
    return false;
  }

  Message& m_;
  At at_ = At::start;
  const Field* field_ = nullptr;  // the field of the member whose value comes next
  uint32_t seen_ = 0;             // the fields met so far, one bit each
  size_t skipDepth_ = 0;
  std::string text_;  // a key or string arriving in parts
  json::HeaderMap* headers_ = nullptr;
  std::string name_;  // the header whose value comes next
  std::vector<std::string> values_;
};

// Fills m from a plainly written message; false leaves the message to the general decoding
// (m may be partly filled then).
bool readDirect(std::string_view payload, Message& m) {
  boost::json::parse_options opt;
  opt.max_depth = json::maxDepth;
  opt.allow_invalid_utf8 = true;
  try {
    boost::json::basic_parser<DirectReader> p(opt, m);
    boost::system::error_code ec;
    size_t used = p.write_some(false, payload.data(), payload.size(), ec);
    return !ec && used == payload.size() && p.handler().finished();
  } catch (const std::exception&) {
    return false;
  }
}

// Below this a body is decoded the ordinary way.
constexpr size_t largeBody = 64u << 10;

// Finds, in one pass over a message, where the text of its top-level "body" string lies:
// usable when there is exactly one member that the general decoding takes for the body
// (under any spelling its key matching accepts) and its text is written without escapes, so
// that the parser hands it over as one run of the input.
class BodyFinder : public ParseHandler {
 public:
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
    bodyNext_ = depth_ == 1 && json::keyMatches(key_, "body");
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
  for (const Field& f : kFields) {
    if (f.text == &Message::Type) continue;  // written first, and always
    if (f.integer) {
      w.integer(f.name, m.*f.integer);
    } else if (f.headers) {
      w.headers(f.name, m.*f.headers);
    } else if (f.base64) {
      w.bytes(f.name, m.*f.text);
    } else {
      w.string(f.name, m.*f.text);
    }
  }
  out += "}\n";
}

namespace {

Result<Message> decodeGeneral(std::string_view payload) {
  auto v = json::parse(payload);
  if (!v) return std::unexpected(v.error());
  return decodeValue(*v);
}

}  // namespace

Result<Message> decode(std::string_view payload) {
  Result<Message> m(std::in_place);
  if (!readDirect(payload, *m)) m = decodeGeneral(payload);
  return m;
}

Result<Message> decodeTaking(std::string& payload) {
  auto span = largeBodySpan(payload);
  if (!span) return decode(payload);
  auto [start, end] = *span;
  // The rest of the message, with an empty body, decodes as usual. A fault there is left to
  // the whole message's decoding, which names the first fault in field order.
  std::string rest;
  rest.reserve(payload.size() - (end - start));
  rest.append(payload, 0, start).append(payload, end);
  auto m = decode(rest);
  if (!m) return decode(payload);
  // The body decodes into the front of the payload's own storage, which becomes the body.
  auto n = decodeBase64To(std::string_view(payload).substr(start, end - start), payload.data());
  if (!n) return fail("json: illegal base64 data in field Message.body");
  payload.resize(*n);
  m->Body = std::move(payload);
  payload = std::string();
  return m;
}

}  // namespace qz::proto
