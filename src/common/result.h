// Errors are values: a text that names the failed step, never an exception
// crossing a module border.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace common {

// The outcome of a step that gives nothing back: empty on success, the
// error's text on failure. As a condition it is true when there IS an error
// (`if (auto err = step())`), the opposite of Result below.
using MaybeError = std::optional<std::string>;

// A value or an error text, never both. As a condition it is true on
// success (`if (auto r = fetch()) use(*r)`).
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
