/*
 * Closes the owned descriptor on destruction and before a move assignment takes over another; a
 * negative value is skipped.
 */
#include "init/logger/unique_fd.h"

#include <unistd.h>

namespace marlit::init::logger {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace marlit::init::logger
