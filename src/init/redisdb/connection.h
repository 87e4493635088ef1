#pragma once
// One connection to one Redis node over hiredis (blocking socket; reads wait in poll so that a
// command's deadline and cancellation bound them).

#include <hiredis/hiredis.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"
#include "init/redisdb/client.h"
#include "util/context/context.h"

namespace marlit::init::redisdb {

using Command = std::vector<std::string>;

struct Address {
  std::string host;
  int port = 0;
  std::string text;  // as given, for messages and as the pool key
};
// "host:port" or "[v6]:port".
errors::Result<Address> ParseAddress(const std::string& text);

struct Limits {
  std::chrono::milliseconds dial{10'000};
  std::chrono::milliseconds read{10'000};
  std::chrono::milliseconds write{10'000};
};

class Connection {
 public:
  // Connects and, when `password` is set, authenticates.
  static errors::Result<Connection> Dial(const util::Context& ctx, const Address& addr,
                                         const std::string& password, const Limits& limits);

  Connection(Connection&&) = default;
  Connection& operator=(Connection&&) = default;

  // Sends all commands, then reads one reply per command. Any failure other than an error reply
  // leaves the connection broken. `closed_before_reply` (optional) is set when the peer had
  // closed or reset the connection before a single reply byte arrived.
  errors::Result<std::vector<Reply>> Exchange(const util::Context& ctx,
                                              const std::vector<Command>& commands,
                                              bool* closed_before_reply = nullptr);

  // False once any exchange failed: such a connection is never reused.
  bool Usable() const { return !broken_ && ctx_ && ctx_->err == 0; }
  // An idle connection that is readable (the server closed it, or sent something unasked) is dead.
  bool IdleLooksAlive() const;

 private:
  struct Free {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  Connection(std::unique_ptr<redisContext, Free> ctx, std::string addr, Limits limits)
      : ctx_(std::move(ctx)), addr_(std::move(addr)), limits_(limits) {}

  errors::Error Fail(const util::Context& ctx, std::string_view op, std::string_view why);

  std::unique_ptr<redisContext, Free> ctx_;
  std::string addr_;
  Limits limits_;
  bool broken_ = false;
};

}  // namespace marlit::init::redisdb
