#pragma once
// The JSON conventions of the whole program, over Boost.JSON: one writer for every output
// (compact or indented, HTML-safe) and one reader that decodes records the same way
// everywhere (keys matched without regard to case, unknown keys ignored, absent keys and
// null leave the empty value, a value of the wrong kind fails with a message naming the field).

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace qz::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

// A header map: name -> ordered values. std::map keeps the names in byte order.
using HeaderMap = std::map<std::string, std::vector<std::string>>;
using Bytes = std::string;  // arbitrary bytes; base64 in JSON

// Writes v as JSON. Compact: no spaces, no trailing newline. Indented: two spaces per
// level, "key": value, empty arrays/objects as [] and {}, no trailing newline.
// Strings: "<", ">", "&" as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8
// bytes as U+FFFD, \n \r \t \" \\ short escapes, other controls as \u00XX.
// Objects are written in their stored order (records build them in declared order; maps
// must be inserted in byte order, e.g. from a std::map). Doubles in shortest round-trip
// form, fixed notation for 1e-6 <= |x| < 1e21, otherwise like 1e+21 / 1e-07 -> 1e-7.
std::string write(const Value& v, bool indent = false);

// The pieces of write(), for callers that assemble a record's text directly: a string
// literal with its quotes, and a number.
void appendString(std::string& out, std::string_view s);
void appendInteger(std::string& out, int64_t n);
void appendNumber(std::string& out, double d);

// Deeper nesting than this is refused: no real document comes close, and every walk over a
// value recurses once per level.
inline constexpr size_t maxDepth = 1000;

// Parses a whole text as one JSON value (white space may surround it).
Result<Value> parse(std::string_view text);
// Parses one JSON value from the front of text and ignores whatever follows it, as a
// stream decoder does. Empty or blank input fails with "unexpected end of JSON input".
Result<Value> parseFirst(std::string_view text);

// Header map <-> JSON object of string arrays (names in byte order when written).
Value fromHeaders(const HeaderMap& h);

// Whether a key of a JSON text names the field called name (ASCII, lower case), as the
// Reader matches them: letters match in either case, and so do the two non-ASCII characters
// that fold to ASCII letters, the Kelvin sign (k) and the long s (s).
bool keyMatches(std::string_view key, std::string_view name);

// Decodes the members of one record. Usage:
//   json::Reader r(value, "requestSummary");
//   r.field("id", s.ID).field("method", s.Method).field("latest", s.Latest);
//   if (auto st = r.status(); !st) return std::unexpected(st.error());
// A null or absent member leaves the output untouched. The record itself may be null
// (everything stays empty); any other non-object fails. After the first failure further
// calls do nothing. Messages name the record and key, e.g.
// "json: cannot unmarshal string into field requestSummary.id of type int64".
class Reader {
 public:
  Reader(const Value& v, std::string_view record);
  // The reader points into v, so v must outlive it.
  Reader(Value&&, std::string_view) = delete;

  Reader& field(std::string_view key, std::string& out);
  Reader& field(std::string_view key, int64_t& out);
  Reader& field(std::string_view key, int& out);
  Reader& field(std::string_view key, bool& out);
  Reader& field(std::string_view key, double& out);
  Reader& field(std::string_view key, std::vector<std::string>& out);
  Reader& field(std::string_view key, HeaderMap& out);
  // Present (even when null) vs absent is not distinguished for these: null -> nullopt.
  Reader& field(std::string_view key, std::optional<std::string>& out);
  Reader& field(std::string_view key, std::optional<int64_t>& out);
  // Base64 text (base64.hpp) -> bytes.
  Reader& bytes(std::string_view key, Bytes& out);
  // The raw member (nullptr when absent), for nested records and arrays of records.
  const Value* member(std::string_view key) const;
  // Nested record or array of records through a callback that decodes one value.
  Reader& nested(std::string_view key, const std::function<Status(const Value&)>& decode);

  bool ok() const { return !err_; }
  Status status() const;

 private:
  Reader& typeError(std::string_view key, const Value& got, std::string_view want);

  const Object* obj_ = nullptr;
  std::string record_;
  std::optional<Error> err_;
};

// "string", "number", "bool", "array", "object", "null": the JSON kind of v, for messages.
std::string_view kindName(const Value& v);

// Decodes an array of records with one decoder per element; null yields an empty list.
template <class T>
Result<std::vector<T>> decodeList(const Value& v, Result<T> (*decodeOne)(const Value&)) {
  std::vector<T> out;
  if (v.is_null()) return out;
  if (!v.is_array()) {
    return fail("json: cannot unmarshal " + std::string(kindName(v)) + " into a list");
  }
  for (const auto& e : v.get_array()) {
    auto one = decodeOne(e);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace qz::json
