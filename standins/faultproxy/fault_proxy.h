#pragma once
// A TCP proxy that puts network faults between a client and one upstream: added latency with
// jitter, a bandwidth limit, a black hole, resets of live connections, refusal of new ones and a
// cut of one direction, switched at run time. It forwards bytes as they are, so HTTP/2 (gRPC),
// HTTP/1.1 and the Redis protocol pass unchanged while no fault is on.
//
// Written by hand: no packaged fault proxy fits. Debian has none (only whole-network emulators that
// need netem, which this kernel lacks); npm has plain TCP proxies without faults, and clients for a
// fault proxy whose server is packaged in neither.
//
// One thread (the proxy's own, joined by Stop) runs every connection from an epoll loop; the
// bytes it holds per direction of a connection are capped, and so is the number of connections.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "errors/error.h"

namespace marlit::standins::faultproxy {

// Which bytes a cut drops: from the client to the upstream, or back.
enum class Direction { kNone, kUp, kDown };

// The faults in force. Each field left at its initial value (0, false, kNone) means no fault.
struct Faults {
  // Each chunk of bytes is held latency ± jitter (uniform) before it goes on; the order of the
  // bytes is kept, so a chunk never overtakes the one before it.
  std::chrono::milliseconds latency{0};
  std::chrono::milliseconds jitter{0};
  // Bytes per second in each direction of each connection; 0: unlimited.
  std::int64_t bandwidth = 0;
  // A black hole: connections are still accepted, nothing is read or forwarded; what was sent
  // goes on once the stall ends (as after a partition that heals, TCP retransmitting).
  bool stall = false;
  // New connections are refused (the listening socket is closed); live ones go on.
  bool refuse = false;
  // Bytes in this direction are dropped; when the cut ends, every connection that lost bytes is
  // reset, since its stream has a hole.
  Direction cut = Direction::kNone;
};

struct ProxyStats {
  std::uint64_t accepted = 0;
  std::uint64_t live = 0;
  std::uint64_t refused = 0;  // accepted over the connection cap and closed at once
  std::uint64_t resets = 0;   // connections reset by a fault (reset or the end of a cut)
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;
  std::uint64_t dropped_up = 0;
  std::uint64_t dropped_down = 0;
};

struct ProxyOptions {
  int port = 0;  // on 127.0.0.1; 0: a free port, kept when refusal closes and reopens it
  std::string upstream_host = "127.0.0.1";
  int upstream_port = 0;
  // Bytes held per direction of a connection (read but not yet written); reading stops there.
  std::size_t buffer_cap = 256 * 1024;
  std::size_t max_connections = 512;
  std::uint64_t seed = 0;  // jitter's random source; 0: from the system
};

class FaultProxy {
 public:
  static errors::Result<std::unique_ptr<FaultProxy>> Start(ProxyOptions options);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const;
  // Both return once the loop has taken the change (bounded: false if it did not within 5 s).
  bool SetFaults(const Faults& faults);
  // Resets every live connection on both sides (RST); the number reset, or -1 on a time-out.
  int ResetConnections();

  Faults faults() const;
  ProxyStats Stats() const;
  // Ends every connection and joins the loop thread; idempotent.
  void Stop();

  class Loop;

 private:
  explicit FaultProxy(std::unique_ptr<Loop> loop);
  std::unique_ptr<Loop> loop_;
};

}  // namespace marlit::standins::faultproxy
