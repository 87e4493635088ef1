/*
 * Ownership of a descriptor passes by move, which leaves -1 in the source; negative values count
 * as empty, while 0 is a real descriptor.
 */
#pragma once

#include <utility>

namespace marlit::init::logger {

// Owns one open file descriptor; move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  // Ownership stays here, so the caller must not close the result.
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace marlit::init::logger
