#pragma once
// Files as the worker's modules use them: an owned descriptor, a whole small file read with a cap,
// and the text of an errno value.

#include <cstddef>
#include <string>
#include <utility>

#include "errors/error.h"

namespace marlit::util::file {

// Owns one open file descriptor and closes it; move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The whole of the regular file at `path`, failing once it holds more than `max_bytes`. The open
// does not block, so a FIFO in the file's place cannot stall the caller. Errors read
// "open PATH: ...", "stat PATH: ...", "read PATH: not a regular file", "read PATH: ..." and
// "read PATH: longer than N bytes".
errors::Result<std::string> ReadCapped(const std::string& path, std::size_t max_bytes);

// strerror's text with its first letter in lower case ("no such file or directory"), the form
// the worker's error texts and log lines use; names such as "EOF" stay as they are.
std::string ErrnoText(int err);

}  // namespace marlit::util::file
