#pragma once

// Error, Status and Result: failures as values.

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tarnwick::base {

/// An error value: a lower-case text that already carries its prefixes and cause
/// ("reading config /x: permission denied"), plus the errno of the root cause when
/// there is one, so callers can still recognise a distinguished cause.
struct Error {
  std::string message;
  int code = 0;  ///< errno of the root cause, 0 when none

  /// Wraps the error with a prefix, keeping the cause's code: "prefix: cause".
  [[nodiscard]] Error wrap(std::string_view prefix) const {
    return Error{std::string(prefix) + ": " + message, code};
  }
  [[nodiscard]] bool notFound() const { return code == ENOENT; }
};

/// An error from errno with the operating system's text ("no such file or directory").
Error SystemError(int err);
/// An error from errno, prefixed: "prefix: no such file or directory".
Error SystemError(int err, std::string_view prefix);

/// Either a value or an error. Small stand-in for std::expected (C++23).
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  [[nodiscard]] const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

/// Success or an error, for operations without a value.
class Status {
 public:
  Status() = default;
  Status(Error error) : err_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  [[nodiscard]] bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

}  // namespace tarnwick::base
