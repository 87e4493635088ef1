#pragma once
// Many loopback connections opened at once, as a worker's handlers open them, and whether the
// listener's side completed their handshakes. Every wait is bounded.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace marlit::support {

class ConnectBurst {
 public:
  ConnectBurst() = default;
  ~ConnectBurst() {
    for (int fd : fds_) close(fd);
  }
  ConnectBurst(const ConnectBurst&) = delete;
  ConnectBurst& operator=(const ConnectBurst&) = delete;

  // Starts `count` non-blocking connects to 127.0.0.1:`port`; false when one fails at once.
  bool Start(int count, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      fds_.push_back(fd);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
          errno != EINPROGRESS) {
        return false;
      }
    }
    return true;
  }

  // How many handshakes have completed once all have, or once `bound` has passed.
  int Established(std::chrono::milliseconds bound) const {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (true) {
      std::vector<pollfd> p;
      for (int fd : fds_) p.push_back({fd, POLLOUT, 0});
      poll(p.data(), p.size(), 0);
      int done = 0;
      for (const auto& e : p) {
        int error = -1;
        socklen_t len = sizeof error;
        if ((e.revents & POLLOUT) != 0 &&
            getsockopt(e.fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
          ++done;
        }
      }
      if (done == static_cast<int>(fds_.size()) || std::chrono::steady_clock::now() >= until) {
        return done;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  const std::vector<int>& fds() const { return fds_; }

 private:
  std::vector<int> fds_;
};

}  // namespace marlit::support
