#pragma once

// Generic JSON writing of response records. Each record declares its members once, in a
// JsonMembers<R> specialisation (key, member pointer, omit-when-empty), and WriteJson serves
// every record from that one table, so key order, omission and null rules cannot drift.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "records/json_writer.hpp"
#include "records/timestamp.hpp"

namespace tarnwick::records {

/// A list that may be absent: nullopt is written null, an empty vector [].
template <class T>
using List = std::optional<std::vector<T>>;

/// How many elements a list holds (0 when absent), as the int32 the records count in.
template <class T>
int32_t ListSize(const List<T>& list) {
  return list ? static_cast<int32_t>(list->size()) : 0;
}

/// An absent value, or one number (the alert value): double, or integer for ports.
using Any = std::variant<std::monostate, double, int64_t>;

/// One member of a record's JSON table.
template <class C, class M>
struct Member {
  std::string_view key;
  M C::*ptr;
  bool omitEmpty;
};

template <class C, class M>
constexpr Member<C, M> Field(std::string_view key, M C::*ptr) {
  return {key, ptr, false};
}
/// A member left out entirely when its value is the empty value of its kind.
template <class C, class M>
constexpr Member<C, M> OmitEmpty(std::string_view key, M C::*ptr) {
  return {key, ptr, true};
}

/// Specialised per record with `static constexpr auto members = std::make_tuple(...)`.
template <class T>
struct JsonMembers;

template <class T>
concept JsonRecord = requires {
  JsonMembers<T>::members;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

/// The empty value of a member's kind, for omit-when-empty members.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, Any>) {
    return std::holds_alternative<std::monostate>(v);
  } else if constexpr (std::is_same_v<T, Instant>) {
    return !v.IsSet();
  } else if constexpr (IsVector<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return true;
    if constexpr (IsVector<typename T::value_type>::value) return v->empty();
    return false;
  } else {
    return false;  // records are always written
  }
}

template <class T>
void WriteJson(JsonWriter& w, const T& v);

template <JsonRecord T>
void WriteRecord(JsonWriter& w, const T& r) {
  w.BeginObject();
  std::apply(
      [&](const auto&... m) {
        auto one = [&](const auto& mem) {
          const auto& value = r.*(mem.ptr);
          if (mem.omitEmpty && IsEmptyValue(value)) return;
          w.Key(mem.key);
          WriteJson(w, value);
        };
        (one(m), ...);
      },
      JsonMembers<T>::members);
  w.EndObject();
}

template <class T>
void WriteJson(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, Instant>) {
    w.String(v.Text());
  } else if constexpr (std::is_same_v<T, Any>) {
    if (const auto* d = std::get_if<double>(&v)) {
      w.Double(*d);
    } else if (const auto* i = std::get_if<int64_t>(&v)) {
      w.Int(*i);
    } else {
      w.Null();
    }
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      WriteJson(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) WriteJson(w, e);
    w.EndArray();
  } else {
    WriteRecord(w, v);
  }
}

/// Compact JSON text of a value (no trailing line feed). Sets *ok false on NaN/Inf.
template <class T>
std::string ToJson(const T& v, bool* ok = nullptr) {
  JsonWriter w;
  WriteJson(w, v);
  if (ok != nullptr) *ok = w.Ok();
  return w.Take();
}

}  // namespace tarnwick::records
