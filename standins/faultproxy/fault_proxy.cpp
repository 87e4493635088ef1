#include "fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace marlit::standins::faultproxy {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr int kEventBatch = 64;
constexpr auto kCommandWait = std::chrono::seconds(5);
// Pause before the next attempt when the port cannot be bound again.
constexpr auto kRelistenRetry = std::chrono::milliseconds(100);
// A bandwidth limit lets this much through at once: a twentieth of a second's worth.
constexpr std::int64_t kBurstDivisor = 20;
// Keeps low limits from sending in tiny pieces: at 1000 bytes a second a twentieth would be 50
// bytes, so 1024 applies.
constexpr std::int64_t kMinBurst = 1024;

std::string Errno(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Without this, Nagle's algorithm could hold small writes back and add a delay that no fault asked
// for.
void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Closing with a zero linger sends RST instead of FIN.
void CloseWithReset(int fd) {
  if (fd < 0) return;
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

errors::Result<int> Listen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Error(Errno("socket"));
  int one = 1;
  // Lets Relisten bind the same port while old connections on it are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0) {
    // The message is built before close, which may change errno.
    auto error = errors::Error(Errno(fmt::format("listen on 127.0.0.1:{}", port).c_str()));
    close(fd);
    return error;
  }
  return fd;
}

int LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// The bytes of one recv and the time from which they may be passed on.
struct Chunk {
  Clock::time_point release;
  std::string bytes;
};

// One direction of a connection: bytes read from one socket and not yet written to the other.
struct Pipe {
  std::deque<Chunk> delayed;  // waiting out the latency, in order
  std::string ready;          // released, from ready_off on
  std::size_t ready_off = 0;
  // Checked against buffer_cap before more is read. Moving bytes from delayed to ready leaves it
  // unchanged; only Read, Consume and Discard alter it.
  std::size_t held = 0;  // bytes in delayed and ready together
  // Due time of the newest chunk; a later one is not released before it, which keeps the stream in
  // order under jitter.
  Clock::time_point last_release{};
  // Bytes the bandwidth limit lets through now. Fractions are kept, so that short intervals at a
  // low rate still add up.
  double tokens = 0;
  // Time of the last top-up; empty until the first limited write, which starts with a full burst.
  std::optional<Clock::time_point> refilled;
  bool eof = false;      // the sending side closed its writing half
  bool shut = false;     // ... and that was passed on
  bool blocked = false;  // the last write found the receiving socket full
  bool dropped = false;  // a cut dropped bytes of this direction

  std::size_t ReadyBytes() const { return ready.size() - ready_off; }
  // Moves an offset instead of erasing after each write, since erasing at the front shifts the
  // rest. The used part is cut off once it passes 64 KiB (4 * 16384). n must not exceed
  // ReadyBytes().
  void Consume(std::size_t n) {
    ready_off += n;
    held -= n;
    if (ready_off == ready.size()) {
      ready.clear();
      ready_off = 0;
    } else if (ready_off > kReadChunk * 4) {
      ready.erase(0, ready_off);
      ready_off = 0;
    }
  }
  // Returns the number of bytes lost, for the caller's counter. eof is kept, so the end of a
  // stream still gets through a cut.
  std::size_t Discard() {
    const std::size_t n = held;
    delayed.clear();
    ready.clear();
    ready_off = 0;
    held = 0;
    blocked = false;
    return n;
  }
};

struct Conn;

// epoll stores the address of this object and hands it back with each event, so it must not move
// while registered. events and registered mirror what the kernel was last told.
struct Endpoint {
  enum class Kind { kListener, kWake, kClient, kUpstream };
  Kind kind;
  Conn* conn = nullptr;
  std::uint32_t events = 0;
  bool registered = false;
};

// Lives on the heap behind a unique_ptr, because its endpoints point back to it and epoll holds
// their addresses; moving it would leave both dangling.
struct Conn {
  int client = -1;
  int upstream = -1;
  // While set, nothing is written upstream and the client's bytes gather in up.
  bool connecting = true;
  // Set by CloseConn; the object itself stays until Sweep.
  bool dead = false;
  Pipe up;    // client to upstream
  Pipe down;  // upstream to client
  Endpoint client_ep{Endpoint::Kind::kClient, this};
  Endpoint upstream_ep{Endpoint::Kind::kUpstream, this};
};

}  // namespace

class FaultProxy::Loop {
 public:
  // A seed other than 0 makes the sequence of jitter values repeatable.
  explicit Loop(ProxyOptions options)
      : options_(std::move(options)),
        random_(options_.seed != 0 ? options_.seed : std::random_device{}()) {}

  ~Loop() {
    // The join comes first, since the loop thread uses these descriptors until it ends.
    StopAndJoin();
    if (listener_ >= 0) close(listener_);
    if (wake_ >= 0) close(wake_);
    if (epoll_ >= 0) close(epoll_);
  }

  // The thread starts last, when the loop's descriptors and addresses are ready. After an error,
  // descriptors already opened are left for the destructor to close.
  errors::Status Open() {
    if (options_.upstream_port <= 0) return errors::Error("no upstream port");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const auto service = std::to_string(options_.upstream_port);
    if (getaddrinfo(options_.upstream_host.c_str(), service.c_str(), &hints, &found) != 0 ||
        found == nullptr) {
      return errors::Error(fmt::format("cannot resolve {}", options_.upstream_host));
    }
    // The hints allow IPv4 only, so the result is a sockaddr_in. Just the first address found is
    // used.
    std::memcpy(&upstream_addr_, found->ai_addr, sizeof upstream_addr_);
    freeaddrinfo(found);

    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return errors::Error(Errno("epoll_create1"));
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) return errors::Error(Errno("eventfd"));
    Watch(wake_, wake_ep_, EPOLLIN);
    auto fd = Listen(options_.port);
    if (!fd.ok()) return fd.error();
    listener_ = *fd;
    // With port 0 the kernel has chosen one; it is stored so that Relisten can return to the same
    // port.
    port_ = LocalPort(listener_);
    Watch(listener_, listener_ep_, EPOLLIN);
    thread_ = std::thread([this] { Run(); });
    return errors::Ok();
  }

  int port() const { return port_; }

  // Each request takes a number and is done once faults_done_ reaches it. If two callers post 3
  // and 4 before the loop looks, only the newer faults are applied and both waits end together.
  bool SetFaults(const Faults& faults) {
    std::unique_lock lock(mu_);
    pending_ = faults;
    const auto want = ++faults_asked_;
    Wake();
    return cv_.wait_for(lock, kCommandWait, [&] { return faults_done_ >= want || stopped_; }) &&
           faults_done_ >= want;
  }

  int ResetConnections() {
    std::unique_lock lock(mu_);
    const auto want = ++resets_asked_;
    Wake();
    if (!cv_.wait_for(lock, kCommandWait, [&] { return resets_done_ >= want || stopped_; }) ||
        resets_done_ < want) {
      // Tells a stopped or unresponsive loop apart from 0, which means that no connection was
      // live.
      return -1;
    }
    return last_reset_count_;
  }

  Faults faults() const {
    std::lock_guard lock(mu_);
    // What the loop has put into force, which may lag behind the faults last asked for.
    return applied_;
  }

  ProxyStats Stats() const {
    // The counters are read one after another, so together they need not describe a single moment.
    return ProxyStats{.accepted = accepted_,
                      .live = live_,
                      .refused = refused_,
                      .resets = resets_,
                      .bytes_up = bytes_up_,
                      .bytes_down = bytes_down_,
                      .dropped_up = dropped_up_,
                      .dropped_down = dropped_down_};
  }

  // May be called again: once joined, the thread is no longer joinable and the call returns.
  void StopAndJoin() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      Wake();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Wake() {
    if (wake_ < 0) return;
    const std::uint64_t one = 1;
    // The result can be ignored: the eventfd adds up its writes, and a counter too full for one
    // more is readable already.
    [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
  }

  void Watch(int fd, Endpoint& ep, std::uint32_t events) {
    // Pump calls this for each live connection in each round, so an unchanged mask costs no system
    // call.
    if (ep.registered && ep.events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &ep;
    epoll_ctl(epoll_, ep.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    ep.registered = true;
    ep.events = events;
  }

  void Unwatch(int fd, Endpoint& ep) {
    if (!ep.registered) return;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    // With the flag cleared the next Watch adds the endpoint anew, as Relisten needs for its new
    // socket.
    ep.registered = false;
  }

  // Pumping comes before the wait, so bytes read in the last batch, chunks now due and fresh
  // faults are reflected in the event masks and in the timeout.
  void Run() {
    std::vector<epoll_event> events(kEventBatch);
    while (TakeCommands()) {
      const auto now = Clock::now();
      for (auto& conn : conns_) Pump(*conn, now);
      Sweep();
      const int n = epoll_wait(epoll_, events.data(), kEventBatch, TimeoutMs(Clock::now()));
      for (int i = 0; i < n; ++i) {
        auto* ep = static_cast<Endpoint*>(events[i].data.ptr);
        Handle(*ep, events[i].events);
      }
      Sweep();
    }
    for (auto& conn : conns_) CloseConn(*conn, false);
    conns_.clear();
    live_ = 0;
    std::lock_guard lock(mu_);
    // Releases callers whose command will no longer be taken; they would otherwise sit out
    // kCommandWait.
    stopped_ = true;
    cv_.notify_all();
  }

  // Applies what the admin side asked for; false once asked to stop.
  bool TakeCommands() {
    std::lock_guard lock(mu_);
    if (stop_) return false;
    if (faults_done_ != faults_asked_) {
      Apply(pending_);
      faults_done_ = faults_asked_;
      cv_.notify_all();
    }
    if (resets_done_ != resets_asked_) {
      int count = 0;
      for (auto& conn : conns_) {
        if (conn->dead) continue;
        CloseConn(*conn, true);
        ++count;
      }
      resets_ += static_cast<std::uint64_t>(count);
      Sweep();
      last_reset_count_ = count;
      resets_done_ = resets_asked_;
      cv_.notify_all();
    }
    if (listener_ < 0 && !applied_.refuse && Clock::now() >= relisten_at_) Relisten();
    return true;
  }

  void Apply(const Faults& next) {
    const Faults before = applied_;
    applied_ = next;
    if (next.refuse && listener_ >= 0) {
      Accept();  // connections the kernel already completed were not refused: keep them
      Unwatch(listener_, listener_ep_);
      close(listener_);
      listener_ = -1;
    }
    // A stream that lost bytes cannot resume without a gap, so ending or turning the cut resets
    // the connections that lost some. Those with nothing dropped carry on.
    if (before.cut != Direction::kNone && before.cut != next.cut) {
      for (auto& conn : conns_) {
        Pipe& pipe = before.cut == Direction::kUp ? conn->up : conn->down;
        if (conn->dead || !pipe.dropped) continue;
        CloseConn(*conn, true);
        ++resets_;
      }
      Sweep();
    }
    if (before.stall && !next.stall) {
      // Makes Flow try to write at once instead of waiting for EPOLLOUT. If a socket is still
      // full, the next send sets the flag again.
      for (auto& conn : conns_) conn->up.blocked = conn->down.blocked = false;
    }
  }

  void Relisten() {
    auto fd = Listen(port_);
    if (!fd.ok()) {
      relisten_at_ = Clock::now() + kRelistenRetry;
      return;
    }
    listener_ = *fd;
    Watch(listener_, listener_ep_, EPOLLIN);
  }

  // Finds the earliest moment at which there is work without a socket event: a retry of the
  // listener, a chunk falling due or a whole token. -1 waits without limit, which Wake can still
  // interrupt.
  int TimeoutMs(Clock::time_point now) const {
    std::optional<Clock::time_point> wake;
    auto earliest = [&](Clock::time_point t) {
      if (!wake || t < *wake) wake = t;
    };
    if (listener_ < 0 && !applied_.refuse) earliest(relisten_at_);
    for (const auto& conn : conns_) {
      for (const Pipe* pipe : {&conn->up, &conn->down}) {
        if (!pipe->delayed.empty()) earliest(pipe->delayed.front().release);
        if (!applied_.stall && applied_.bandwidth > 0 && pipe->ReadyBytes() > 0 && !pipe->blocked &&
            pipe->tokens < 1 && pipe->refilled) {
          // With 0.25 tokens at 1000 bytes a second, the missing 0.75 is there 0.75 ms after the
          // last refill.
          const double wait_s = (1 - pipe->tokens) / static_cast<double>(applied_.bandwidth);
          earliest(*pipe->refilled + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(wait_s)));
        }
      }
    }
    if (!wake) return -1;
    // Rounded up, since waking a fraction too early would make the loop spin on waits of 0 ms.
    // Moments already past give 0.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60'000));
  }

  void Handle(Endpoint& ep, std::uint32_t events) {
    switch (ep.kind) {
      case Endpoint::Kind::kWake: {
        std::uint64_t value = 0;
        // Sets the counter back to 0; otherwise the eventfd would stay readable and each wait
        // would return at once. The commands themselves are taken at the start of the next round.
        [[maybe_unused]] auto n = read(wake_, &value, sizeof value);
        return;
      }
      case Endpoint::Kind::kListener:
        Accept();
        return;
      case Endpoint::Kind::kClient:
      case Endpoint::Kind::kUpstream:
        break;
    }
    Conn& conn = *ep.conn;
    // An earlier event of the same batch may have closed the connection.
    if (conn.dead) return;
    const bool from_client = ep.kind == Endpoint::Kind::kClient;
    const int fd = from_client ? conn.client : conn.upstream;
    if (!from_client && conn.connecting) {
      // A nonblocking connect ends with the socket becoming writable, whether it succeeded or not;
      // SO_ERROR tells which.
      int error = 0;
      socklen_t len = sizeof error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
      if (error != 0 || (events & (EPOLLERR | EPOLLHUP)) != 0) {
        CloseConn(conn, true);
        return;
      }
      conn.connecting = false;
      SetNoDelay(fd);
    }
    // epoll reports a hang-up whatever the mask. In a stall nothing is read, so it would come back
    // on each wait; otherwise Read first takes the bytes still there.
    if ((events & EPOLLERR) != 0 || ((events & EPOLLHUP) != 0 && applied_.stall)) {
      CloseConn(conn, true);
      return;
    }
    // The client's socket receives the down direction and the upstream's the up direction, hence
    // the crossed choice.
    if ((events & EPOLLOUT) != 0) (from_client ? conn.down : conn.up).blocked = false;
    if ((events & (EPOLLIN | EPOLLHUP)) != 0) Read(conn, from_client);
  }

  void Accept() {
    // One event may stand for several waiting connections, so accepting goes on until accept4
    // fails.
    while (listener_ >= 0) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      if (conns_.size() >= options_.max_connections) {
        ++refused_;
        CloseWithReset(fd);
        continue;
      }
      SetNoDelay(fd);
      const int up = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (up < 0) {
        CloseWithReset(fd);
        continue;
      }
      if (connect(up, reinterpret_cast<const sockaddr*>(&upstream_addr_), sizeof upstream_addr_) !=
              0 &&
          errno != EINPROGRESS) {
        close(up);
        CloseWithReset(fd);
        continue;
      }
      auto conn = std::make_unique<Conn>();
      conn->client = fd;
      conn->upstream = up;
      // Writability marks the end of the connect. The client's socket is registered by Pump in the
      // next round.
      Watch(up, conn->upstream_ep, EPOLLOUT);
      conns_.push_back(std::move(conn));
      live_ = conns_.size();
    }
  }

  void Read(Conn& conn, bool from_client) {
    Pipe& pipe = from_client ? conn.up : conn.down;
    const int fd = from_client ? conn.client : conn.upstream;
    const Direction dir = from_client ? Direction::kUp : Direction::kDown;
    char buf[kReadChunk];
    while (!pipe.eof && pipe.held < options_.buffer_cap) {
      // At least 1 because of the loop condition, so a recv of 0 can only mean the end of the
      // stream. With a cap of 100000 and 95000 held, it is 5000.
      const std::size_t room = std::min(kReadChunk, options_.buffer_cap - pipe.held);
      const ssize_t n = recv(fd, buf, room, 0);
      if (n == 0) {
        pipe.eof = true;
        break;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        CloseConn(conn, true);  // a reset on one side is passed on as a reset
        return;
      }
      const auto size = static_cast<std::size_t>(n);
      // Bytes of a cut direction are still read, so the sender sees no back-pressure; they are
      // counted and not held.
      if (applied_.cut == dir) {
        pipe.dropped = true;
        (dir == Direction::kUp ? dropped_up_ : dropped_down_) += size;
        continue;
      }
      const auto now = Clock::now();
      auto delay = applied_.latency;
      if (applied_.jitter.count() > 0) {
        // A latency of 100 with a jitter of 30 gives 70 to 130 ms. A latency of 10 could reach
        // -20, which counts as 0 below.
        std::uniform_int_distribution<std::int64_t> spread(-applied_.jitter.count(),
                                                           applied_.jitter.count());
        delay += std::chrono::milliseconds(spread(random_));
      }
      // If the chunk ahead is due at 130 ms and this one at 90, both go at 130, as TCP bytes must
      // not overtake each other.
      const auto release =
          std::max(now + std::max(delay, std::chrono::milliseconds(0)), pipe.last_release);
      pipe.last_release = release;
      pipe.delayed.push_back(Chunk{release, std::string(buf, size)});
      pipe.held += size;
    }
  }

  // Releases what is due, writes what may be written, and asks for the events that are wanted.
  void Pump(Conn& conn, Clock::time_point now) {
    if (conn.dead) return;
    if (!Flow(conn, conn.up, conn.upstream, Direction::kUp, now) ||
        !Flow(conn, conn.down, conn.client, Direction::kDown, now)) {
      CloseConn(conn, true);
      return;
    }
    if (conn.up.eof && conn.up.shut && conn.down.eof && conn.down.shut) {
      CloseConn(conn, false);
      return;
    }
    const bool stall = applied_.stall;
    const std::size_t cap = options_.buffer_cap;
    std::uint32_t client_events = 0;
    // In a stall or at the cap no input is asked for; data then wait in the kernel and TCP flow
    // control slows the sender.
    if (!stall && !conn.up.eof && conn.up.held < cap) client_events |= EPOLLIN;
    // Asked for only after a full write, because a socket with room is always writable and would
    // keep waking the loop.
    if (conn.down.blocked) client_events |= EPOLLOUT;
    // A socket done in both directions reports a hang-up that no mask silences: let it go.
    if (conn.up.eof && conn.down.shut) {
      Unwatch(conn.client, conn.client_ep);
    } else {
      Watch(conn.client, conn.client_ep, client_events);
    }
    std::uint32_t upstream_events = EPOLLOUT;
    if (!conn.connecting) {
      upstream_events = 0;
      if (!stall && !conn.down.eof && conn.down.held < cap) upstream_events |= EPOLLIN;
      if (conn.up.blocked) upstream_events |= EPOLLOUT;
    }
    if (!conn.connecting && conn.down.eof && conn.up.shut) {
      Unwatch(conn.upstream, conn.upstream_ep);
    } else {
      Watch(conn.upstream, conn.upstream_ep, upstream_events);
    }
  }

  // One direction's turn; false when the receiving socket failed.
  bool Flow(Conn& conn, Pipe& pipe, int to, Direction dir, Clock::time_point now) {
    // Bytes already held when the cut begins are lost as well, not just those read later.
    if (applied_.cut == dir && pipe.held > 0) {
      (dir == Direction::kUp ? dropped_up_ : dropped_down_) += pipe.Discard();
      pipe.dropped = true;
    }
    // Runs even in a stall or on a blocked pipe; left in delayed, an overdue chunk would make
    // TimeoutMs return 0 round after round.
    while (!pipe.delayed.empty() && pipe.delayed.front().release <= now) {
      pipe.ready += pipe.delayed.front().bytes;
      pipe.delayed.pop_front();
    }
    if (applied_.stall || pipe.blocked || (dir == Direction::kUp && conn.connecting)) return true;
    while (pipe.ReadyBytes() > 0) {
      std::size_t n = pipe.ReadyBytes();
      if (applied_.bandwidth > 0) {
        Refill(pipe, now);
        // Cut down to whole bytes: 0.9 tokens send nothing yet, and TimeoutMs works out when the
        // next byte is allowed.
        n = std::min(n, static_cast<std::size_t>(pipe.tokens));
        if (n == 0) return true;
      }
      // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of a SIGPIPE
      // that could end the process.
      const ssize_t sent = send(to, pipe.ready.data() + pipe.ready_off, n, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pipe.blocked = true;
          return true;
        }
        return false;
      }
      const auto size = static_cast<std::size_t>(sent);
      pipe.Consume(size);
      if (applied_.bandwidth > 0) pipe.tokens -= static_cast<double>(size);
      (dir == Direction::kUp ? bytes_up_ : bytes_down_) += size;
    }
    // The end of the stream is passed on only after the last held byte, and as a half-close, so
    // the other direction can continue.
    if (pipe.eof && !pipe.shut && pipe.held == 0) {
      shutdown(to, SHUT_WR);
      pipe.shut = true;
    }
    return true;
  }

  // At 100000 bytes a second the burst is 5000: 10 ms add 1000 tokens, and a long idle time fills
  // up to 5000 and no further.
  void Refill(Pipe& pipe, Clock::time_point now) {
    const auto rate = static_cast<double>(applied_.bandwidth);
    const double burst =
        static_cast<double>(std::max<std::int64_t>(applied_.bandwidth / kBurstDivisor, kMinBurst));
    if (!pipe.refilled) {
      pipe.tokens = burst;
    } else {
      const double elapsed = std::chrono::duration<double>(now - *pipe.refilled).count();
      pipe.tokens = std::min(burst, pipe.tokens + elapsed * rate);
    }
    pipe.refilled = now;
  }

  // Closes both sockets but leaves the object in the list, so callers may be iterating over it. A
  // second call does nothing.
  void CloseConn(Conn& conn, bool reset) {
    if (conn.dead) return;
    conn.dead = true;
    for (auto [fd, ep] :
         {std::pair{conn.client, &conn.client_ep}, std::pair{conn.upstream, &conn.upstream_ep}}) {
      if (fd < 0) continue;
      // Done before the close, while the descriptor number still names this socket.
      Unwatch(fd, *ep);
      if (reset) {
        CloseWithReset(fd);
      } else {
        close(fd);
      }
    }
    conn.client = conn.upstream = -1;
  }

  // Frees closed connections; only between event batches, since an event may name one.
  void Sweep() {
    conns_.remove_if([](const std::unique_ptr<Conn>& c) { return c->dead; });
    live_ = conns_.size();
  }

  const ProxyOptions options_;
  sockaddr_in upstream_addr_{};
  int epoll_ = -1;
  int wake_ = -1;
  int listener_ = -1;
  int port_ = 0;
  Clock::time_point relisten_at_{};
  Endpoint listener_ep_{Endpoint::Kind::kListener};
  Endpoint wake_ep_{Endpoint::Kind::kWake};
  std::list<std::unique_ptr<Conn>> conns_;
  std::mt19937_64 random_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool stopped_ = false;
  Faults pending_;
  Faults applied_;  // written by the loop under mu_, read by it without
  std::uint64_t faults_asked_ = 0;
  std::uint64_t faults_done_ = 0;
  std::uint64_t resets_asked_ = 0;
  std::uint64_t resets_done_ = 0;
  int last_reset_count_ = 0;

  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> live_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> resets_{0};
  std::atomic<std::uint64_t> bytes_up_{0};
  std::atomic<std::uint64_t> bytes_down_{0};
  std::atomic<std::uint64_t> dropped_up_{0};
  std::atomic<std::uint64_t> dropped_down_{0};
};

FaultProxy::FaultProxy(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

FaultProxy::~FaultProxy() { Stop(); }

errors::Result<std::unique_ptr<FaultProxy>> FaultProxy::Start(ProxyOptions options) {
  auto loop = std::make_unique<Loop>(std::move(options));
  // After a failed Open the loop is destroyed on return, which closes whatever it had opened.
  if (auto st = loop->Open(); !st.ok()) return st.error();
  return std::unique_ptr<FaultProxy>(new FaultProxy(std::move(loop)));
}

int FaultProxy::port() const { return loop_->port(); }
bool FaultProxy::SetFaults(const Faults& faults) { return loop_->SetFaults(faults); }
int FaultProxy::ResetConnections() { return loop_->ResetConnections(); }
Faults FaultProxy::faults() const { return loop_->faults(); }
ProxyStats FaultProxy::Stats() const { return loop_->Stats(); }
// The loop object is kept, so port, faults and Stats still answer afterwards, while SetFaults
// returns false and ResetConnections -1.
void FaultProxy::Stop() { loop_->StopAndJoin(); }

}  // namespace marlit::standins::faultproxy
