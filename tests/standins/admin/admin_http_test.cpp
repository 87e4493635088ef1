// The stand-ins' shared HTTP pieces: the listen queue that takes a burst of connections.

#include "standins/admin/admin_http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/connect_burst.h"

namespace marlit::standins::admin {
namespace {

using namespace std::chrono_literals;

// A TCP socket on a free loopback port, listening with `backlog` when it is not negative.
struct Socket {
  int fd = -1;
  int port = 0;
  explicit Socket(int backlog) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return;
    if (backlog >= 0 && listen(fd, backlog) != 0) return;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Socket() { close(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
};

// Nothing accepts here: the kernel completes handshakes only as far as the listen queue reaches.
TEST(WidenBacklog, LetsAListenerQueueABurstItHasNotAccepted) {
  constexpr int kBurst = 64;
  Socket listener(1);
  ASSERT_NE(listener.port, 0);
  ASSERT_TRUE(WidenBacklog(listener.port));
  support::ConnectBurst burst;
  ASSERT_TRUE(burst.Start(kBurst, listener.port));
  EXPECT_EQ(burst.Established(5s), kBurst);
}

TEST(WidenBacklog, FindsNoListenerOnABoundSocketThatDoesNotListen) {
  Socket bound(-1);
  ASSERT_NE(bound.port, 0);
  EXPECT_FALSE(WidenBacklog(bound.port));
}

}  // namespace
}  // namespace marlit::standins::admin
