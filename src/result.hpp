// Failures as values: an operation gives its result or an error text, and
// the caller decides whether to log it.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quenmar {

struct Error {
  std::string text;
};

inline Error err(std::string text) { return Error{std::move(text)}; }

template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Error> v_;
};

// Success or an error text, for operations with nothing to give back.
class Status {
 public:
  Status() = default;
  Status(Error e) : failed_(true), error_(std::move(e.text)) {}

  static Status success() { return Status(); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  bool failed_ = false;
  std::string error_;
};

}  // namespace quenmar
