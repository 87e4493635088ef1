/*
 * Dials one Redis node and trades batches of commands for replies within time limits. Dial
 * connects, then sends AUTH through the same Exchange that later carries ordinary commands.
 * Exchange queues the whole batch in hiredis's output buffer, writes it out, then alternates
 * between parsing buffered bytes and polling for more. Once Exchange has begun queueing, each
 * failure goes through Fail, which marks the connection broken, and the pool relies on that mark
 * to drop it.
 */
#include "init/redisdb/connection.h"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>

namespace marlit::init::redisdb {

namespace {

using Clock = util::Context::Clock;
using std::chrono::milliseconds;

// Cancellation has no wake-up of its own, so a read waits in slices of this length.
constexpr milliseconds kCancelCheck{50};

// A write to a socket the peer has closed raises SIGPIPE; hiredis writes without MSG_NOSIGNAL,
// so the signal is blocked for this thread and a pending one consumed, leaving the process's
// disposition untouched.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending here belongs to someone else, so the destructor must leave it
    // alone.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        // The zero timeout makes this take the pending signal without waiting. It has to run
        // before the old mask is restored, or the signal would be delivered at that moment.
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

struct FreeReply {
  void operator()(void* r) const { freeReplyObject(r); }
};

// Copies the reply, nested arrays included, so that the hiredis object can be freed straight
// afterwards. Strings are copied by length and may contain zero bytes. A type without a case here
// becomes nil.
Reply ToReply(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(ToReply(r->element[i]));
      break;
    default:
      out.type = Reply::Type::kNil;
  }
  return out;
}

// The limit capped by the context's deadline; zero or less when the deadline has passed.
Clock::duration Cap(milliseconds limit, const util::Context& ctx) {
  Clock::duration d = limit;
  if (auto left = ctx.Remaining()) d = std::min(d, *left);
  return d;
}

// Splits a duration into whole seconds and microseconds: 1.5 s becomes {1, 500000}. Anything under
// a millisecond, negative values included, is raised to 1000 µs.
timeval ToTimeval(Clock::duration d) {
  auto us = std::max<long long>(
      1000, std::chrono::duration_cast<std::chrono::microseconds>(d).count());  // 0 means "none"
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

// Tells a connection the peer had closed or reset from other failures such as a timeout. errno has
// to be saved right after the failing call, before another call can change it.
bool PeerClosed(int err, int saved_errno) {
  return err == REDIS_ERR_EOF ||
         (err == REDIS_ERR_IO && (saved_errno == ECONNRESET || saved_errno == EPIPE));
}

}  // namespace

// Splits at the last colon, so the colons inside a bracketed IPv6 host do no harm: "[::1]:6379"
// gives host "::1" and port 6379. Requiring the number to end where the text ends rejects
// "host:63x", and "host:" fails because it has no digits.
errors::Result<Address> ParseAddress(const std::string& text) {
  auto bad = [&] { return errors::Error(fmt::format("redis: invalid address \"{}\"", text)); };
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return bad();
  Address a;
  a.text = text;
  a.host = text.substr(0, colon);
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') {
    a.host = a.host.substr(1, a.host.size() - 2);
  }
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, a.port);
  if (ec != std::errc() || end != last || a.port < 1 || a.port > 65535 || a.host.empty()) {
    return bad();
  }
  return a;
}

errors::Result<Connection> Connection::Dial(const util::Context& ctx, const Address& addr,
                                            const std::string& password, const Limits& limits) {
  if (auto e = ctx.Err()) return *e;
  auto timeout = Cap(limits.dial, ctx);
  if (timeout <= Clock::duration::zero()) return *ctx.Err();
  std::unique_ptr<redisContext, Free> c(
      redisConnectWithTimeout(addr.host.c_str(), addr.port, ToTimeval(timeout)));
  if (!c) return errors::Error(fmt::format("redis: dial {}: out of memory", addr.text));
  if (c->err) {
    // An ended context takes precedence over hiredis's own message, so callers see the
    // cancellation or deadline as such.
    if (auto e = ctx.Err()) return *e;
    return errors::Error(fmt::format("redis: dial {}: {}", addr.text, c->errstr));
  }
  redisEnableKeepAlive(c.get());
  Connection conn(std::move(c), addr.text, limits);
  if (!password.empty()) {
    auto r = conn.Exchange(ctx, {{"AUTH", password}});
    if (!r.ok()) return std::move(r).error();
    // A refused AUTH is still a successful exchange, so the reply's type must be checked. One
    // command was sent, so element 0 exists. Returning here destroys the connection.
    if (r.value()[0].type == Reply::Type::kError) return errors::Error(r.value()[0].str);
  }
  return conn;
}

errors::Error Connection::Fail(const util::Context& ctx, std::string_view op,
                               std::string_view why) {
  // Replies carry no command identifier and are matched by order alone. After an abandoned
  // exchange a late reply could be taken for the answer to the next command, so the connection
  // must not be used again.
  broken_ = true;
  if (auto e = ctx.Err()) return *e;
  return errors::Error(fmt::format("redis: {} {}: {}", op, addr_, why));
}

errors::Result<std::vector<Reply>> Connection::Exchange(const util::Context& ctx,
                                                        const std::vector<Command>& commands,
                                                        bool* closed_before_reply) {
  if (closed_before_reply) *closed_before_reply = false;
  if (!Usable()) return errors::Error(fmt::format("redis: connection to {} is broken", addr_));
  if (auto e = ctx.Err()) return *e;  // nothing sent
  redisContext* c = ctx_.get();

  // This only fills the output buffer. Passing explicit lengths lets arguments hold spaces or zero
  // bytes.
  for (const auto& cmd : commands) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : cmd) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    if (redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()) !=
        REDIS_OK) {
      return Fail(ctx, "write", c->errstr);
    }
  }

  const auto write_end = Clock::now() + Cap(limits_.write, ctx);
  {
    SigpipeBlock block;
    int done = 0;
    while (!done) {
      auto left = write_end - Clock::now();
      if (left <= Clock::duration::zero()) return Fail(ctx, "write", "i/o timeout");
      // The send timeout is set again on each pass to the time still left, so several partial
      // writes together stay within one write limit.
      auto tv = ToTimeval(left);
      setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      errno = 0;
      if (redisBufferWrite(c, &done) != REDIS_OK) {
        int saved = errno;
        if (closed_before_reply) *closed_before_reply = PeerClosed(c->err, saved);
        if (saved == EAGAIN || saved == EWOULDBLOCK) return Fail(ctx, "write", "i/o timeout");
        return Fail(ctx, "write", c->errstr);
      }
    }
  }

  // One deadline covers all the replies of the batch, not each of them.
  const auto read_end = Clock::now() + Cap(limits_.read, ctx);
  bool got_bytes = false;
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  while (replies.size() < commands.size()) {
    void* raw = nullptr;
    // The reader is drained before any wait: one read may bring several replies, and polling while
    // a complete one is already buffered could wait for bytes that never come. A null reply means
    // more bytes are needed.
    if (redisGetReplyFromReader(c, &raw) != REDIS_OK) return Fail(ctx, "read", c->errstr);
    if (raw) {
      std::unique_ptr<void, FreeReply> owned(raw);
      replies.push_back(ToReply(static_cast<const redisReply*>(raw)));
      continue;
    }
    for (;;) {
      if (auto e = ctx.Err()) return Fail(ctx, "read", e->message());
      auto left = read_end - Clock::now();
      if (left <= Clock::duration::zero()) return Fail(ctx, "read", "i/o timeout");
      // With 120 ms left the waits are 50, 50 and 20 ms, and the context is checked before each.
      // The 1 ms minimum keeps a smaller remainder from being cut to zero, which would make the
      // loop spin.
      auto slice = std::chrono::duration_cast<milliseconds>(
          std::clamp<Clock::duration>(left, milliseconds(1), kCancelCheck));
      pollfd p{c->fd, POLLIN, 0};
      int n = poll(&p, 1, static_cast<int>(slice.count()));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return Fail(ctx, "read", std::strerror(errno));
    }
    errno = 0;
    if (redisBufferRead(c) != REDIS_OK) {
      int saved = errno;
      // After any byte has arrived this stays false, because the server may already have run the
      // commands and Pool::Exchange resends when it is true.
      if (closed_before_reply) *closed_before_reply = !got_bytes && PeerClosed(c->err, saved);
      return Fail(ctx, "read", c->errstr);
    }
    got_bytes = true;
  }
  return replies;
}

bool Connection::IdleLooksAlive() const {
  if (!Usable()) return false;
  pollfd p{ctx_->fd, POLLIN, 0};
  // The zero timeout makes this a check without waiting. A poll error also counts as not alive.
  return poll(&p, 1, 0) == 0;
}

}  // namespace marlit::init::redisdb
