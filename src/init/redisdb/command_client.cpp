/*
 * Turns typed cache calls into Redis commands, runs them through a shared Executor and converts
 * the replies into each call's result type. Single commands go through Do, which reports failed
 * runs and server error replies, and then through Text, Integer, StatusOk or the method's own
 * reading. Pipelines bypass Do and hand the whole queue to the executor, leaving error replies
 * inside the list for the caller. WrapTx and UnwrapTx add and remove the MULTI/EXEC frame around a
 * transaction.
 */
#include "init/redisdb/command_client.h"

#include <fmt/format.h>

#include "monitor/metrics.h"

namespace marlit::init::redisdb {

namespace {

using Type = Reply::Type;

// The number is the position in Reply::Type, so an array gives "redis: unexpected reply type 4";
// reordering the enumerators changes the text.
errors::Error Unexpected(const Reply& r) {
  return errors::Error(fmt::format("redis: unexpected reply type {}", static_cast<int>(r.type)));
}

// Server error replies become errors with the server's text; others pass.
errors::Result<Reply> Checked(Reply r) {
  if (r.type == Type::kError) return errors::Error(std::move(r.str));
  return r;
}

// Takes the whole Result so that an earlier failure passes through unchanged. Nil becomes
// NilError, which callers can tell from a real failure with IsNil. Status replies count as text
// because SET answers with one.
errors::Result<std::string> Text(errors::Result<Reply> r) {
  if (!r.ok()) return std::move(r).error();
  if (r->type == Type::kNil) return NilError();
  if (r->type == Type::kString || r->type == Type::kStatus) return std::move(r->str);
  return Unexpected(*r);
}

errors::Result<std::int64_t> Integer(errors::Result<Reply> r) {
  if (!r.ok()) return std::move(r).error();
  if (r->type == Type::kInteger) return r->integer;
  return Unexpected(*r);
}

// A status other than "OK" is a plain false; a reply of another type is an error.
errors::Result<bool> StatusOk(errors::Result<Reply> r) {
  if (!r.ok()) return std::move(r).error();
  if (r->type == Type::kStatus) return r->str == "OK";
  return Unexpected(*r);
}

// Appends the variable arguments to the fixed ones: {"DEL"} with a and b gives DEL a b.
Command With(Command head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Whole seconds travel as EX, anything finer as PX.
void AppendExpiry(Command& cmd, std::chrono::milliseconds expiry) {
  // 5000 ms becomes EX 5 and 1500 ms becomes PX 1500. Callers must pass an expiry above zero,
  // since Redis rejects EX 0.
  if (expiry.count() % 1000 == 0) {
    cmd.push_back("EX");
    cmd.push_back(std::to_string(expiry.count() / 1000));
  } else {
    cmd.push_back("PX");
    cmd.push_back(std::to_string(expiry.count()));
  }
}

// Shares ownership of the executor, so a pipeline can outlive the client that made it.
class BatchPipeline : public Pipeline {
 public:
  BatchPipeline(std::shared_ptr<Executor> executor, bool tx)
      : executor_(std::move(executor)), tx_(tx) {}
  void Queue(std::vector<std::string> args) override { queued_.push_back(std::move(args)); }
  errors::Result<std::vector<Reply>> Exec(const util::Context& ctx) override {
    std::vector<Command> commands;
    // Empties the queue before the run, so the object can be filled again and a second Exec does
    // not resend a batch that failed.
    commands.swap(queued_);
    // Nothing queued means nothing sent, not even an empty MULTI/EXEC pair.
    if (commands.empty()) return std::vector<Reply>{};
    auto replies = executor_->Run(ctx, commands, tx_);
    // Counts a failed batch once; an error reply to a single command within a successful run is
    // not counted here.
    if (!replies.ok()) monitor::CacheError();
    return replies;
  }

 private:
  std::shared_ptr<Executor> executor_;
  bool tx_;
  std::vector<Command> queued_;
};

}  // namespace

errors::Error NilError() { return errors::Error("redis: nil", errors::Code::kRedisNil); }

// Two commands become four on the wire, and UnwrapTx relies on exactly this layout.
std::vector<Command> WrapTx(const std::vector<Command>& commands) {
  std::vector<Command> out;
  out.reserve(commands.size() + 2);
  out.push_back({"MULTI"});
  out.insert(out.end(), commands.begin(), commands.end());
  out.push_back({"EXEC"});
  return out;
}

// Expects the reply to MULTI, one queueing reply per command, then the reply to EXEC. Two commands
// give four replies, and the result is the two elements of the last one.
errors::Result<std::vector<Reply>> UnwrapTx(std::vector<Reply> replies) {
  if (replies.size() < 2) return errors::Error("redis: transaction reply is incomplete");
  if (replies.front().type == Type::kError) return errors::Error(replies.front().str);
  Reply& exec = replies.back();
  // Redis answers EXEC with nil when a watched key has changed, and then none of the commands ran.
  if (exec.type == Type::kNil) return errors::Error("redis: transaction failed");
  if (exec.type == Type::kError) {
    // When a command is refused while queueing, EXEC only says that the transaction was discarded;
    // the first error among the queueing replies names the cause, so it is preferred.
    for (size_t i = 1; i + 1 < replies.size(); ++i) {
      if (replies[i].type == Type::kError) return errors::Error(replies[i].str);
    }
    return errors::Error(exec.str);
  }
  // The count is checked so that callers can match results to commands by index. A command that
  // failed while the transaction ran remains an error element in the array.
  if (exec.type != Type::kArray || exec.elements.size() != replies.size() - 2) {
    return Unexpected(exec);
  }
  return std::move(exec.elements);
}

// Relies on the executor returning one reply for the one command. A failed run and an error reply
// each count once as a cache error; nil passes as a normal reply, so a missing key is not counted.
errors::Result<Reply> CommandClient::Do(const Ctx& ctx, Command command) {
  auto r = executor_->Run(ctx, {std::move(command)}, false);
  if (!r.ok()) {
    monitor::CacheError();
    return std::move(r).error();
  }
  auto checked = Checked(std::move(r->front()));
  if (!checked.ok()) monitor::CacheError();
  return checked;
}

// Any reply that is not an error counts as success; the text is not compared with "PONG".
errors::Status CommandClient::Ping(const Ctx& ctx) {
  auto r = Do(ctx, {"PING"});
  if (!r.ok()) return std::move(r).error();
  return errors::Ok();
}

errors::Result<std::string> CommandClient::Get(const Ctx& ctx, std::string_view key) {
  return Text(Do(ctx, {"GET", std::string(key)}));
}

errors::Result<std::string> CommandClient::HGet(const Ctx& ctx, std::string_view key,
                                                std::string_view field) {
  return Text(Do(ctx, {"HGET", std::string(key), std::string(field)}));
}

errors::Result<std::vector<std::optional<std::string>>> CommandClient::HMGet(
    const Ctx& ctx, std::string_view key, const std::vector<std::string>& fields) {
  auto r = Do(ctx, With({"HMGET", std::string(key)}, fields));
  if (!r.ok()) return std::move(r).error();
  if (r->type != Type::kArray) return Unexpected(*r);
  std::vector<std::optional<std::string>> out;
  // Keeps one entry per requested field, in order: for a, b, c with b missing the result is a
  // value, an empty optional, a value. A missing key gives only empty optionals, not NilError.
  for (auto& e : r->elements) {
    if (e.type == Type::kNil) {
      out.emplace_back();
    } else {
      out.emplace_back(std::move(e.str));
    }
  }
  return out;
}

errors::Result<std::int64_t> CommandClient::Del(const Ctx& ctx,
                                                const std::vector<std::string>& keys) {
  // An empty key list is still sent, and the server rejects it for its argument count.
  return Integer(Do(ctx, With({"DEL"}, keys)));
}

errors::Result<std::int64_t> CommandClient::HDel(const Ctx& ctx, std::string_view key,
                                                 const std::vector<std::string>& fields) {
  return Integer(Do(ctx, With({"HDEL", std::string(key)}, fields)));
}

errors::Result<std::string> CommandClient::Set(const Ctx& ctx, std::string_view key,
                                               std::string_view value,
                                               std::chrono::milliseconds expiry) {
  Command cmd{"SET", std::string(key), std::string(value)};
  // Zero or a negative expiry sends a plain SET, which also clears an expiry the key had before.
  if (expiry.count() > 0) AppendExpiry(cmd, expiry);
  return Text(Do(ctx, std::move(cmd)));
}

errors::Result<std::int64_t> CommandClient::HSet(const Ctx& ctx, std::string_view key,
                                                 const std::vector<std::string>& field_values) {
  // Redis counts only the fields that are new, so overwriting existing ones gives 0, which is not
  // a failure.
  return Integer(Do(ctx, With({"HSET", std::string(key)}, field_values)));
}

errors::Result<bool> CommandClient::HMSet(const Ctx& ctx, std::string_view key,
                                          const std::vector<std::string>& field_values) {
  return StatusOk(Do(ctx, With({"HMSET", std::string(key)}, field_values)));
}

errors::Result<bool> CommandClient::HSetNX(const Ctx& ctx, std::string_view key,
                                           std::string_view field, std::string_view value) {
  auto r = Integer(Do(ctx, {"HSETNX", std::string(key), std::string(field), std::string(value)}));
  if (!r.ok()) return std::move(r).error();
  // HSETNX answers 1 when it stored the value and 0 when the field was already there.
  return *r == 1;
}

errors::Result<bool> CommandClient::SetNX(const Ctx& ctx, std::string_view key,
                                          std::string_view value,
                                          std::chrono::milliseconds expiry) {
  // SETNX cannot carry an expiry, so it serves only the case without one.
  if (expiry.count() <= 0) {
    auto r = Integer(Do(ctx, {"SETNX", std::string(key), std::string(value)}));
    if (!r.ok()) return std::move(r).error();
    return *r == 1;
  }
  // Value and expiry go in one command, such as SET k v EX 30 NX, so the key cannot be left
  // without its expiry if the connection breaks between two steps.
  Command cmd{"SET", std::string(key), std::string(value)};
  AppendExpiry(cmd, expiry);
  cmd.push_back("NX");
  auto r = Do(ctx, std::move(cmd));
  if (!r.ok()) return std::move(r).error();
  // Has to come before StatusOk, which would report nil as an unexpected reply.
  if (r->type == Type::kNil) return false;  // the key was there already
  return StatusOk(std::move(r));
}

errors::Result<std::map<std::string, std::string>> CommandClient::HGetAll(const Ctx& ctx,
                                                                          std::string_view key) {
  auto r = Do(ctx, {"HGETALL", std::string(key)});
  if (!r.ok()) return std::move(r).error();
  // The array alternates field and value, so an odd length cannot be paired. A missing key comes
  // back as an empty array and gives an empty map, not NilError.
  if (r->type != Type::kArray || r->elements.size() % 2 != 0) return Unexpected(*r);
  std::map<std::string, std::string> out;
  for (size_t i = 0; i + 1 < r->elements.size(); i += 2) {
    out[std::move(r->elements[i].str)] = std::move(r->elements[i + 1].str);
  }
  return out;
}

errors::Result<std::int64_t> CommandClient::Exists(const Ctx& ctx,
                                                   const std::vector<std::string>& keys) {
  // Redis counts a key once for each time it is named, so the result can exceed the number of
  // distinct keys.
  return Integer(Do(ctx, With({"EXISTS"}, keys)));
}

// Each call gives a new, empty queue over the same executor; the flag makes its commands run as
// one transaction.
std::unique_ptr<Pipeline> CommandClient::TxPipeline() {
  return std::make_unique<BatchPipeline>(executor_, true);
}

std::unique_ptr<Pipeline> CommandClient::NewPipeline() {
  return std::make_unique<BatchPipeline>(executor_, false);
}

}  // namespace marlit::init::redisdb
