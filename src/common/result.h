// Errors are values: a text that names the failed step, never an exception
// crossing a module border.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace common {

// No value means success; a value is the error's text.
using Error = std::optional<std::string>;

// A value or an error text, never both.
template <class T>
class Result {
 public:
  static Result Ok(T v) {
    Result r;
    r.value_ = std::move(v);
    return r;
  }
  static Result Err(std::string e) {
    Result r;
    r.error_ = std::move(e);
    return r;
  }
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<T> value_;
  std::string error_;
};

}  // namespace common
