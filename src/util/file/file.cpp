/*
 * Descriptors are closed by their owner on each way out, and a file is read in chunks until its
 * end or the cap, with system errors worded through ErrnoText.
 */
#include "util/file/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace marlit::util::file {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so the descriptor is not closed twice.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Result<std::string> ReadCapped(const std::string& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return errors::Error(fmt::format("open {}: {}", path, ErrnoText(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return errors::Error(fmt::format("stat {}: {}", path, ErrnoText(errno)));
  }
  // Tested on the open descriptor, so the file checked is the file read.
  if (!S_ISREG(st.st_mode)) return errors::Error(fmt::format("read {}: not a regular file", path));
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Error(fmt::format("read {}: {}", path, ErrnoText(errno)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Counted from bytes read, not the reported size, which may change meanwhile; with a cap of
    // 10, ten bytes pass and eleven fail.
    if (data.size() > max_bytes) {
      return errors::Error(fmt::format("read {}: longer than {} bytes", path, max_bytes));
    }
  }
  return data;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // A second capital marks a name, which is left alone.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace marlit::util::file
