#include "init/zeebe/grpc_log.h"

#include <grpc/support/log.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "logger/logger.h"

namespace marlit::init::zeebe {
namespace {

// Enough for every distinct error a failing connection gives; forgotten all at once when full.
constexpr std::size_t kMaxRemembered = 128;

struct Seen {
  std::mutex mu;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last;
};

Seen& Remembered() {
  static Seen* seen = new Seen();  // gRPC's threads may log while static destructors run
  return *seen;
}

void Log(gpr_log_func_args* args) {
  const std::string text = args->message != nullptr ? args->message : "";
  if (args->severity != GPR_LOG_SEVERITY_ERROR) {
    logger::Debugf("grpc: {}", text);
    return;
  }
  bool first = false;
  {
    Seen& seen = Remembered();
    std::lock_guard lock(seen.mu);
    const auto now = std::chrono::steady_clock::now();
    auto it = seen.last.find(text);
    first = it == seen.last.end() || now - it->second >= kGrpcRepeatAfter;
    if (first) {
      if (seen.last.size() >= kMaxRemembered) seen.last.clear();
      seen.last[text] = now;
    }
  }
  if (first) {
    logger::Errorf("grpc: {}", text);
  } else {
    logger::Debugf("grpc: {}", text);
  }
}

}  // namespace

void RouteGrpcLog() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(Log); });
}

}  // namespace marlit::init::zeebe
