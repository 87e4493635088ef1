// The marlit process: declares the command line and hands the configuration path to the run.

#include <absl/synchronization/mutex.h>

#include <iostream>
#include <string>
#include <vector>

#include "api/http.h"
#include "app/app.h"
#include "app/injector.h"
#include "app/malloc_settings.h"
#include "logger/logger.h"
#include "util/cli/cli.h"
#include "util/context/context.h"

namespace {

const std::string VERSION = "v3.0.9";  // NOLINT: the name the version is known by

}  // namespace

int main(int argc, char** argv) {
  using namespace marlit;
  // Before any thread exists, as malloc requires; a malloc that takes no settings (a sanitizer's)
  // keeps its own.
  app::ApplyMallocSettings();
  // gRPC locks with absl mutexes, and the distribution's absl records every acquisition in a
  // lock-order graph: a debugging aid that costs each engine command, off before any lock is used.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  logger::SetVersion(VERSION);
  const util::Context root = logger::NewTagContext(util::Context::Background(), "__main__");
  // libcurl's global state must be set up before any thread exists.
  if (auto st = api::GlobalInit(); !st.ok()) {
    logger::WithContext(root).Errorf("{}", st.error().message());
    return 1;
  }
  app::SetComponentBuilder(app::BuildAndStart);

  util::cli::App cli{
      "marlit",
      "Pelmora流程修改资产属性服务",
      VERSION,
      {{"conf", "c", "配置文件(.json,.yaml,.toml)", true}},
      [&root](const util::cli::FlagValues& flags) {
        return app::Run(root, {app::SetConfigFile(flags.String("conf")), app::SetVersion(VERSION)});
      }};
  auto status = cli.Run(std::vector<std::string>(argv, argv + argc), std::cout);
  std::cout.flush();
  if (!status.ok()) {
    logger::WithContext(root).Errorf("{}", status.error().message());
    return 1;
  }
  return 0;
}
