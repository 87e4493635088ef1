#pragma once
// A request context in the manner the worker's calls need it: an optional deadline, cancellation
// shared by every copy and child, and a few text values (the logger's tag, trace and user ids).
// Copies are cheap and thread-safe to read; cancellation may come from any thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "errors/error.h"

namespace marlit::util {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context with no deadline, no cancellation and no values.
  static Context Background();

  // A child that ends at the earlier of its parent's deadline and `deadline`.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const {
    return WithDeadline(Clock::now() + timeout);
  }
  // A child that can also be cancelled by the returned function (idempotent, any thread).
  std::pair<Context, std::function<void()>> WithCancel() const;
  // A child that holds `value` under `key` (shadowing the parent's).
  Context WithValue(const std::string& key, std::string value) const;
  // A child that holds an error under `key` (the logger's stack key).
  Context WithError(const std::string& key, errors::Error error) const;

  std::optional<Clock::time_point> deadline() const;
  // Time left until the deadline (never negative); empty when there is none.
  std::optional<Clock::duration> Remaining() const;
  // Absent while the context is live; "context deadline exceeded" or "context canceled" after.
  std::optional<errors::Error> Err() const;
  bool Done() const { return Err().has_value(); }

  // The text under `key`, or nullptr.
  const std::string* Value(const std::string& key) const;
  const errors::Error* ErrorValue(const std::string& key) const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace marlit::util
