#pragma once
// The input record of an MCP tool, described once: each member's JSON key, description and
// whether it is required, bound to the record's member. The member's C++ type decides its
// JSON type. From that one description come the published input schema, the validation of
// a call's arguments and their decoding into the record.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "error.hpp"
#include "json.hpp"

namespace qz::mcp {

using StringMap = std::map<std::string, std::string>;

// The JSON type of one member.
enum class Kind {
  text,          // "string"
  integer,       // "integer", decoded as a signed 64-bit integer
  boolean,       // "boolean"
  optionalText,  // "null" or "string"; null means absent
  optionalBool,  // "null" or "boolean"; null means absent
  textMap,       // an object of strings; null refused
};

template <class R>
using Member =
    std::variant<std::string R::*, int64_t R::*, bool R::*, std::optional<std::string> R::*,
                 std::optional<bool> R::*, std::optional<StringMap> R::*>;

template <class R>
struct Field {
  std::string_view key;
  Member<R> member;
  std::string_view description;
  bool required = false;
};

// One member without its binding: all that the schema and the validator need.
struct FieldInfo {
  std::string_view key;
  Kind kind;
  std::string_view description;
  bool required;
};

template <class R>
std::vector<FieldInfo> fieldInfos(std::span<const Field<R>> fields) {
  std::vector<FieldInfo> out;
  for (const auto& f : fields) {
    // The variant's alternatives are listed in the order of Kind.
    out.push_back({f.key, static_cast<Kind>(f.member.index()), f.description, f.required});
  }
  return out;
}

// The input schema: an object with one property per member in member order, no other
// properties allowed, and the required keys listed.
json::Object inputSchema(std::span<const FieldInfo> fields);

// Checks arguments against the schema; the error message describes the first violation.
Status validateArguments(std::span<const FieldInfo> fields, const json::Object& args);

// Decoding of one present, schema-valid value.
Result<int64_t> decodeInteger(std::string_view key, const json::Value& v);
StringMap decodeTextMap(const json::Value& v);

// Fills a record from schema-valid arguments; absent keys leave their members untouched.
template <class R>
Status decodeArguments(std::span<const Field<R>> fields, const json::Object& args, R& out) {
  for (const auto& f : fields) {
    const json::Value* v = args.if_contains(f.key);
    if (!v) continue;
    Status st;
    std::visit(
        [&](auto ptr) {
          using T = std::remove_cvref_t<decltype(out.*ptr)>;
          if constexpr (std::is_same_v<T, std::string>) {
            out.*ptr = std::string(v->as_string());
          } else if constexpr (std::is_same_v<T, int64_t>) {
            auto n = decodeInteger(f.key, *v);
            if (n) {
              out.*ptr = *n;
            } else {
              st = std::unexpected(n.error());
            }
          } else if constexpr (std::is_same_v<T, bool>) {
            out.*ptr = v->as_bool();
          } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            if (!v->is_null()) out.*ptr = std::string(v->as_string());
          } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
            if (!v->is_null()) out.*ptr = v->as_bool();
          } else {
            out.*ptr = decodeTextMap(*v);
          }
        },
        f.member);
    if (!st) return st;
  }
  return {};
}

}  // namespace qz::mcp
