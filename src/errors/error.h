#pragma once
// Errors cross module boundaries as values: Error carries the text that flows outward (wrapped by
// each layer into its own message), an optional code for the few errors callers test for, and an
// optional call stack recorded by New.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace marlit::errors {

// Identity of errors that callers branch on; everything else is kUnknown and only its text counts.
enum class Code {
  kUnknown,
  kRedisNil,          // the cache's not-found reply ("redis: nil")
  kDeadlineExceeded,  // a context's deadline passed
  kCanceled,          // a context was cancelled
};

class Error {
 public:
  explicit Error(std::string message, Code code = Code::kUnknown)
      : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  Code code() const { return code_; }
  bool Is(Code code) const { return code_ == code; }

  // The text, then the recorded call stack when there is one.
  std::string Detailed() const { return stack_ ? message_ + "\n" + (*stack_)() : message_; }
  bool HasStack() const { return stack_ != nullptr; }

  // `render` turns the recorded frames into text; it runs only when the stack is printed.
  Error WithStack(std::function<std::string()> render) && {
    stack_ = std::make_shared<const std::function<std::string()>>(std::move(render));
    return std::move(*this);
  }

 private:
  std::string message_;
  Code code_;
  std::shared_ptr<const std::function<std::string()>> stack_;
};

// Either a value or an Error. Result<void> (alias Status) is success or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

// A plain error whose text is used unchanged and which records the call stack where it was made.
Error New(std::string text);

}  // namespace marlit::errors
