// marlit-resolve: resolves a task configuration offline, for workflow designers. It runs the
// worker's own decoding and resolution steps on a variables file and a configuration file and
// prints the resolved configuration as one line of compact JSON, or the error text the job would
// fail with on standard error (exit status 1). With --conf it reaches the cache and the platform
// and runs scripts as the worker does (require reads from its ScriptRoot); without it only
// "#$time" of the "#$" references resolves, and require reads from the working directory.

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/client.h"
#include "app/cache_tokens.h"
#include "app/config/config.h"
#include "app/flow_options.h"
#include "flow/flow.h"
#include "init/redisdb/client.h"
#include "resolve/offline_client.h"
#include "util/cli/cli.h"
#include "util/context/context.h"
#include "util/json/json.h"

namespace {

using namespace marlit;

const char* const kVersion = "v3.0.9";

errors::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Error(fmt::format("read {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return errors::Error(fmt::format("read {}: {}", path, std::strerror(errno)));
  return text.str();
}

// Runs the clean-up functions it holds when the dry run ends, whatever the way out.
class Cleanups {
 public:
  ~Cleanups() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> fns_;
};

// The worker's REST client from its configuration: cache client first, as at start-up.
errors::Result<std::shared_ptr<api::Client>> PlatformClient(const app::config::Config& cfg,
                                                            Cleanups& cleanups) {
  if (auto st = api::GlobalInit(); !st.ok()) return std::move(st).error();
  auto redis = init::redisdb::NewRedisDB(cfg.Redis);
  if (redis.cleanup) cleanups.Add(redis.cleanup);
  if (!redis.status.ok()) return std::move(redis.status).error();
  return api::NewClient(app::CacheTokens(redis.client), cfg.API);
}

errors::Status Resolve(const util::cli::FlagValues& flags) {
  auto vars_text = ReadFile(flags.String("vars"));
  if (!vars_text.ok()) return std::move(vars_text).error();
  auto config_text = ReadFile(flags.String("config"));
  if (!config_text.ok()) return std::move(config_text).error();

  Cleanups cleanups;
  std::shared_ptr<api::Client> client;
  flow::Options options;
  if (flags.IsSet("conf")) {
    app::config::Config cfg;
    if (auto st = app::config::Load({flags.String("conf")}, &cfg); !st.ok()) {
      return std::move(st).error();
    }
    options = app::FlowOptions(cfg);
    auto platform = PlatformClient(cfg, cleanups);
    if (!platform.ok()) return std::move(platform).error();
    client = std::move(platform).value();
  } else {
    client = resolve::NewOfflineClient();
  }

  auto variables = flow::DecodeVariables("marlit-resolve", *vars_text);
  if (!variables.ok()) return std::move(variables).error();
  auto resolved = flow::ResolveConfiguration(util::Context::Background(), *client, *variables,
                                             *config_text, options);
  if (!resolved.ok()) return std::move(resolved).error();
  auto line = util::json::Marshal(*resolved);
  if (!line.ok()) {
    return errors::Error(fmt::format("resolved configuration cannot be written as JSON: {}",
                                     line.error().message()));
  }
  std::cout << *line << '\n' << std::flush;
  return errors::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  util::cli::App cli{"marlit-resolve",
                     "离线解析任务配置: 按流程任务的方式替换变量、平台数据与脚本",
                     kVersion,
                     {{"vars", "", "流程变量文件(JSON对象)", true},
                      {"config", "", "任务配置文件(header config 的内容)", true},
                      {"conf", "c", "服务配置文件(.json,.yaml,.toml), 用于查询平台数据", false}},
                     Resolve};
  auto status = cli.Run(std::vector<std::string>(argv, argv + argc), std::cout);
  std::cout.flush();
  if (!status.ok()) {
    std::cerr << status.error().message() << '\n' << std::flush;
    return 1;
  }
  return 0;
}
