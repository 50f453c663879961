/*
 * Turns a table of FieldInfo entries into the JSON Schema of a tool's arguments, and checks and
 * decodes arguments against the same kinds. typeOf supplies the type names for both the schema and
 * the error messages, and matches applies them to actual values, so the two must change together.
 * The decoders rely on validateArguments having accepted the arguments first.
 */
#include "mcp_schema.hpp"

#include <cmath>
#include <limits>

#include "text.hpp"

namespace qz::mcp {

namespace {

json::Value typeOf(Kind kind) {
  switch (kind) {
    case Kind::text:
      return "string";
    case Kind::integer:
      return "integer";
    case Kind::boolean:
      return "boolean";
    case Kind::optionalText:
      // null comes first because wanted takes the last entry as the type to name.
      return json::Array{"null", "string"};
    case Kind::optionalBool:
      return json::Array{"null", "boolean"};
    case Kind::textMap:
      return "object";
  }
  return "null";
}

json::Object propertySchema(const FieldInfo& f) {
  json::Object p;
  p["type"] = typeOf(f.kind);
  if (f.kind == Kind::textMap) p["additionalProperties"] = json::Object{{"type", "string"}};
  p["description"] = f.description;
  return p;
}

// A JSON number that JSON Schema counts as an integer (2 and 2.0 alike).
bool isIntegral(const json::Value& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  // Infinity equals its own trunc, so without isfinite it would pass as an integer.
  return v.is_double() && std::isfinite(v.get_double()) &&
         std::trunc(v.get_double()) == v.get_double();
}

std::string_view schemaKindName(const json::Value& v) {
  if (v.is_int64() || v.is_uint64() || v.is_double()) return isIntegral(v) ? "integer" : "number";
  if (v.is_string()) return "string";
  if (v.is_bool()) return "boolean";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// For a textMap only the outer object is checked here; validateArguments looks at its items. An
// integer may pass and still be out of range, as 1e300 is, which decodeInteger then reports.
bool matches(Kind kind, const json::Value& v) {
  switch (kind) {
    case Kind::text:
      return v.is_string();
    case Kind::integer:
      return isIntegral(v);
    case Kind::boolean:
      return v.is_bool();
    case Kind::optionalText:
      return v.is_null() || v.is_string();
    case Kind::optionalBool:
      return v.is_null() || v.is_bool();
    case Kind::textMap:
      return v.is_object();
  }
  return false;
}

// What a message says a member wants: its schema type, with "or null" for optional ones.
std::string wanted(Kind kind) {
  json::Value type = typeOf(kind);
  // ["null","string"] becomes "string or null".
  if (type.is_array()) return std::string(type.as_array().back().as_string()) + " or null";
  return std::string(type.as_string());
}

std::string typeViolation(std::string_view where, std::string_view want, const json::Value& got) {
  return "property " + quote(where) + ": want " + std::string(want) + ", got " +
         std::string(schemaKindName(got));
}

}  // namespace

// With no fields the result is just {"type":"object","additionalProperties":false}, which accepts
// only an empty object.
json::Object inputSchema(std::span<const FieldInfo> fields) {
  json::Object schema;
  schema["type"] = "object";
  if (!fields.empty()) {
    json::Object properties;
    for (const auto& f : fields) properties[f.key] = propertySchema(f);
    schema["properties"] = std::move(properties);
  }
  schema["additionalProperties"] = false;
  json::Array required;
  for (const auto& f : fields) {
    if (f.required) required.emplace_back(f.key);
  }
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// Stops at the first violation, and a missing property is reported ahead of an unexpected or
// mistyped one.
Status validateArguments(std::span<const FieldInfo> fields, const json::Object& args) {
  for (const auto& f : fields) {
    if (f.required && !args.contains(f.key)) {
      return fail("missing required property " + quote(f.key));
    }
  }
  for (const auto& [key, value] : args) {
    const FieldInfo* field = nullptr;
    for (const auto& f : fields) {
      if (f.key == std::string_view(key)) field = &f;
    }
    if (!field) return fail("unexpected property " + quote(key));
    if (!matches(field->kind, value)) return fail(typeViolation(key, wanted(field->kind), value));
    if (field->kind == Kind::textMap) {
      for (const auto& [name, item] : value.get_object()) {
        if (!item.is_string()) {
          // The message names the item by its path: item b of property a appears as a.b.
          return fail(typeViolation(std::string(key) + "." + std::string(name), "string", item));
        }
      }
    }
  }
  return {};
}

// A double loses its fraction here, 2.5 becoming 2, so such values must be turned away beforehand
// by matches.
Result<int64_t> decodeInteger(std::string_view key, const json::Value& v) {
  constexpr auto low = static_cast<double>(std::numeric_limits<int64_t>::min());
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v.get_uint64());
  }
  // 2^63 is exactly representable; every double below it and from -2^63 up fits.
  if (v.is_double() && v.get_double() >= low && v.get_double() < -low) {
    return static_cast<int64_t>(v.get_double());
  }
  return fail("cannot decode " + quote(key) + ": " + json::write(v) +
              " does not fit a signed 64-bit integer");
}

// Neither the object nor its items are checked here, so v must have passed validation as a
// textMap.
StringMap decodeTextMap(const json::Value& v) {
  StringMap out;
  for (const auto& [name, item] : v.get_object()) {
    out[std::string(name)] = std::string(item.get_string());
  }
  return out;
}

}  // namespace qz::mcp
