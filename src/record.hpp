#pragma once
// A record of the service described once: a table that binds each JSON key to a member of
// the record. The one table drives both the record's decoding, through json::Reader (keys
// without regard to case, unknown keys ignored, null or absent leaves the empty value, the
// Reader's error texts), and its JSON form (every key of the table in table order).
//
//   constexpr record::Field<endpoint> endpointFields[] = {
//       record::field<&endpoint::Name>("name"), record::field<&endpoint::URL>("url")};
//   auto e = record::decode<endpoint>(value, "endpoint", endpointFields);
//   json::Value v = record::toJSON(*e, endpointFields);

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json.hpp"

namespace qz::record {

// How a member of type T is read and written. Here for the values that json::Reader reads
// itself; a unit specialises it for the nested records and other types of its records.
template <class T>
struct Codec {
  static void read(json::Reader& r, std::string_view /*record*/, std::string_view key, T& out) {
    r.field(key, out);
  }
  static json::Value write(const T& in) {
    json::Value out;
    out = in;
    return out;
  }
};

// An optional value: null when absent.
template <class T>
struct Codec<std::optional<T>> {
  static void read(json::Reader& r, std::string_view /*record*/, std::string_view key,
                   std::optional<T>& out) {
    r.field(key, out);
  }
  static json::Value write(const std::optional<T>& in) {
    return in ? Codec<T>::write(*in) : json::Value(nullptr);
  }
};

// One member of a record R (or of a base of R): its key and how to read and write it.
template <class R>
struct Field {
  std::string_view key;
  // Reads the member from r; record names the record in messages.
  void (*read)(json::Reader& r, std::string_view record, std::string_view key, R& out);
  // Sets the member's key in o (or leaves it out, for a member written only when present).
  void (*write)(json::Object& o, std::string_view key, const R& in);
};

template <class M>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*> {
  using Record = R;
  using Type = T;
};

// The field of one member, e.g. field<&endpoint::Name>("name").
template <auto member>
constexpr Field<typename MemberPointer<decltype(member)>::Record> field(std::string_view key) {
  using R = typename MemberPointer<decltype(member)>::Record;
  using C = Codec<typename MemberPointer<decltype(member)>::Type>;
  return {key,
          [](json::Reader& r, std::string_view record, std::string_view k, R& out) {
            C::read(r, record, k, out.*member);
          },
          [](json::Object& o, std::string_view k, const R& in) { o[k] = C::write(in.*member); }};
}

// The same for an optional member that the JSON form leaves out, rather than writing null,
// when it is absent.
template <auto member>
constexpr Field<typename MemberPointer<decltype(member)>::Record> fieldLeftOutWhenAbsent(
    std::string_view key) {
  using R = typename MemberPointer<decltype(member)>::Record;
  using C = Codec<typename MemberPointer<decltype(member)>::Type>;
  return {key,
          [](json::Reader& r, std::string_view record, std::string_view k, R& out) {
            C::read(r, record, k, out.*member);
          },
          [](json::Object& o, std::string_view k, const R& in) {
            if (in.*member) o[k] = C::write(in.*member);
          }};
}

// Applies one table, of R or of a base of R, to a record.
template <class B, size_t N, class R>
void readFields(json::Reader& r, std::string_view record, const Field<B> (&fields)[N], R& out) {
  for (const auto& f : fields) f.read(r, record, f.key, out);
}
template <class B, size_t N, class R>
void writeFields(json::Object& o, const Field<B> (&fields)[N], const R& in) {
  for (const auto& f : fields) f.write(o, f.key, in);
}

// Decodes a record, named record in messages, from its tables in order (a base's first).
template <class R, class... Tables>
Result<R> decode(const json::Value& v, std::string_view record, const Tables&... tables) {
  R out{};
  json::Reader r(v, record);
  (readFields(r, record, tables, out), ...);
  if (auto st = r.status(); !st) return std::unexpected(st.error());
  return out;
}

// The record's JSON form: the keys of its tables in order.
template <class R, class... Tables>
json::Value toJSON(const R& in, const Tables&... tables) {
  json::Object o;
  (writeFields(o, tables, in), ...);
  return o;
}

// ---- nested records ----

// The message of a member whose JSON value is of the wrong kind, as json::Reader words it.
inline Error fieldTypeError(std::string_view record, std::string_view key, const json::Value& got,
                            std::string_view want) {
  return Error{ErrorKind::plain, "json: cannot unmarshal " + std::string(json::kindName(got)) +
                                     " into field " + std::string(record) + "." + std::string(key) +
                                     " of type " + std::string(want)};
}

// A record that is a member of another record (alone, optional, or in a list) names itself
// and its table by specialising Nested: static constexpr std::string_view name; static
// constexpr const auto& fields.
template <class T>
struct Nested;
template <class T>
concept NestedRecord = requires {
  Nested<T>::name;
  Nested<T>::fields;
};

template <NestedRecord T>
Result<T> decodeNested(const json::Value& v) {
  return decode<T>(v, Nested<T>::name, Nested<T>::fields);
}

// Reads a present, non-null member as a nested record into out (a T or an optional T).
template <NestedRecord T, class Out>
void readNested(json::Reader& r, std::string_view key, Out& out) {
  r.nested(key, [&](const json::Value& v) -> Status {
    auto one = decodeNested<T>(v);
    if (!one) return std::unexpected(one.error());
    out = std::move(*one);
    return {};
  });
}

template <NestedRecord T>
struct Codec<T> {
  static void read(json::Reader& r, std::string_view /*record*/, std::string_view key, T& out) {
    readNested<T>(r, key, out);
  }
  static json::Value write(const T& in) { return toJSON(in, Nested<T>::fields); }
};

// An optional nested record: null when absent.
template <NestedRecord T>
struct Codec<std::optional<T>> {
  static void read(json::Reader& r, std::string_view /*record*/, std::string_view key,
                   std::optional<T>& out) {
    readNested<T>(r, key, out);
  }
  static json::Value write(const std::optional<T>& in) {
    return in ? Codec<T>::write(*in) : json::Value(nullptr);
  }
};

// A list of nested records, or null (absent).
template <NestedRecord T>
struct Codec<std::optional<std::vector<T>>> {
  static void read(json::Reader& r, std::string_view record, std::string_view key,
                   std::optional<std::vector<T>>& out) {
    r.nested(key, [&](const json::Value& v) -> Status {
      if (!v.is_array()) {
        return std::unexpected(fieldTypeError(record, key, v, "[]" + std::string(Nested<T>::name)));
      }
      auto list = json::decodeList(v, decodeNested<T>);
      if (!list) return std::unexpected(list.error());
      out = std::move(*list);
      return {};
    });
  }
  static json::Value write(const std::optional<std::vector<T>>& in) {
    if (!in) return nullptr;
    json::Array out;
    for (const auto& item : *in) out.push_back(Codec<T>::write(item));
    return out;
  }
};

}  // namespace qz::record
