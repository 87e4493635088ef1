#include "app/app.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/config/config.h"
#include "init/logger/logger.h"
#include "logger/logger.h"
#include "monitor/systemd.h"

namespace marlit::app {

namespace {

std::mutex builder_mu;
ComponentBuilder& Builder() {
  static ComponentBuilder builder;
  return builder;
}

errors::Result<Components> BuildComponents() {
  ComponentBuilder builder;
  {
    std::lock_guard lock(builder_mu);
    builder = Builder();
  }
  if (!builder) return Components{[] {}, [] { return true; }};
  auto built = builder();
  if (!built.ok()) return built;
  if (!built->injectorCleanFunc) built->injectorCleanFunc = [] {};
  if (!built->workCleanFunc) built->workCleanFunc = [] { return true; };
  return built;
}

}  // namespace

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}

void SetComponentBuilder(ComponentBuilder builder) {
  std::lock_guard lock(builder_mu);
  Builder() = std::move(builder);
}

std::vector<int> StopSignals() { return {SIGHUP, SIGINT, SIGTERM, SIGQUIT}; }

errors::Result<WorkCleanFunc> Init(const util::Context& ctx, const std::vector<Option>& opts) {
  options o;
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  config::MustLoad({o.ConfigFile});
  config::PrintWithJSON();
  // Written before the logger set-up, so always on standard error as text at level info.
  logger::WithContext(ctx).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}",
                                 config::C.RunMode, o.Version, ::getpid());

  auto loggerCleanFunc = init::logger::NewLogger(config::C.Log);
  if (!loggerCleanFunc.ok()) return std::move(loggerCleanFunc).error();
  auto components = BuildComponents();
  if (!components.ok()) return std::move(components).error();

  return WorkCleanFunc([work = std::move(components->workCleanFunc),
                        injector = std::move(components->injectorCleanFunc),
                        logger_clean = std::move(loggerCleanFunc).value()] {
    const bool drained = work();
    injector();
    logger_clean();
    return drained;
  });
}

int WaitForStop(const util::Context& ctx, SignalQueue& queue) {
  int state = 0;
  for (;;) {
    const int sig = queue.Wait();
    logger::WithContext(ctx).Infof("接收到信号[{}]", SignalName(sig));
    if (sig == SIGQUIT || sig == SIGTERM || sig == SIGINT) {
      state = 0;
      break;
    }
  }
  return state;
}

errors::Status Run(const util::Context& ctx, const std::vector<Option>& opts) {
  // Lives until the process ends, so the signals stay with this queue even after a failed start.
  static SignalQueue* queue = new SignalQueue(StopSignals());
  auto clean = Init(ctx, opts);
  if (!clean.ok()) return std::move(clean).error();
  monitor::systemd::Ready();
  int state = WaitForStop(ctx, *queue);
  monitor::systemd::Stopping();
  const bool drained = (*clean)();
  if (!drained) state = 1;
  logger::WithContext(ctx).Infof("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Drops the shared logger's hold on a file writer so that it stops and joins its removal thread.
  logger::SetOutput(logger::StderrWriter());
  std::fflush(nullptr);
  // A handler that did not return after its calls were cut may still touch shared objects, so
  // the process then ends without running the static destructors under it.
  if (!drained) std::_Exit(state);
  std::exit(state);
}

}  // namespace marlit::app
