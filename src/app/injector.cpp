/*
 * Assembles the service from the global config::C and starts it. BuildAndStart has BuildInjector
 * create the clients and the update object, then starts the monitoring listener, and only then
 * opens the job worker. When a later step fails, the clients already made are closed before the
 * error goes back. On success the caller gets two functions: the one that drains the work has to
 * run before the clean-up, because running jobs still use the clients that the clean-up closes.
 */
#include "app/injector.h"

#include <fmt/format.h>

#include "app/cache_tokens.h"
#include "app/config/config.h"
#include "app/flow_options.h"
#include "app/worker_settings.h"
#include "init/redisdb/command_client.h"
#include "init/zeebe/environment.h"
#include "logger/logger.h"

namespace marlit::app {

// Settings combine the Zeebe section with the process environment. Only an error in them gets the
// prefix; one from NewZeebe passes unchanged.
errors::Result<Built<std::shared_ptr<init::zeebe::Client>>> InitZeebeClient() {
  auto settings =
      init::zeebe::SettingsFromEnvironment(config::C.Zeebe, init::zeebe::ProcessEnvironment());
  if (!settings.ok()) {
    return errors::Error("创建流程引擎客户端错误: " + settings.error().message());
  }
  auto zb = init::zeebe::NewZeebe(*settings);
  if (!zb.ok()) return std::move(zb).error();
  return Built<std::shared_ptr<init::zeebe::Client>>{zb->client, zb->cleanup};
}

errors::Result<Built<std::shared_ptr<init::redisdb::Client>>> InitRedisDB() {
  auto db = init::redisdb::NewRedisDB(config::C.Redis);
  if (!db.status.ok()) return std::move(db.status).error();
  return Built<std::shared_ptr<init::redisdb::Client>>{db.client, db.cleanup};
}

std::shared_ptr<api::Client> InitAPIClient(std::shared_ptr<init::redisdb::Client> cache) {
  return api::NewClient(CacheTokens(std::move(cache)), config::C.API);
}

errors::Result<Built<std::shared_ptr<Injector>>> BuildInjector() {
  // Loading has refused settings that cannot work, so this fails only for a record filled
  // otherwise; nothing is created then.
  auto settings = JobWorkerSettings(config::C);
  if (!settings.ok()) return std::move(settings).error();
  auto zb = InitZeebeClient();
  if (!zb.ok()) return std::move(zb).error();
  auto db = InitRedisDB();
  if (!db.ok()) {
    // The caller receives only an error and no clean-up function, so the engine client has to be
    // closed here.
    zb->cleanup();
    return std::move(db).error();
  }
  auto api_client = InitAPIClient(db->component);
  auto injector = std::make_shared<Injector>();
  bll::Options options{.worker = std::move(*settings), .flow = FlowOptions(config::C)};
  injector->UpdatePropertyBll = bll::NewUpdateProperty(zb->component, db->component,
                                                       std::move(api_client), std::move(options));
  // Copies of the two close functions are captured, so the clean-up does not depend on the local
  // results. It runs in reverse order of creation.
  CleanFunc cleanup = [close_db = db->cleanup, close_zb = zb->cleanup] {
    close_db();
    close_zb();
  };
  return Built<std::shared_ptr<Injector>>{std::move(injector), std::move(cleanup)};
}

errors::Result<std::shared_ptr<monitor::Listener>> StartMonitor(
    std::shared_ptr<init::redisdb::Client> cache, std::shared_ptr<init::zeebe::Client> engine) {
  // A null listener returned as a success means monitoring is off; BuildAndStart tests for it.
  if (!config::C.Monitor || config::C.Monitor->Address.empty()) {
    return std::shared_ptr<monitor::Listener>();
  }
  auto ping = [cache = std::move(cache)](std::chrono::milliseconds limit) -> errors::Status {
    auto* client = dynamic_cast<init::redisdb::CommandClient*>(cache.get());
    // A cache client without the command interface cannot be pinged and counts as ready, as does a
    // null one.
    if (client == nullptr) return errors::Ok();
    return client->Ping(util::Context::Background().WithTimeout(limit));
  };
  std::function<std::string()> credentials;
  // The callback shares ownership of the engine client, which therefore stays alive while the
  // callback exists. Without an engine `credentials` stays an empty function.
  if (engine) {
    credentials = [engine = std::move(engine)] { return engine->CredentialsUnavailable(); };
  }
  auto listener = monitor::Listener::Start(
      {.address = config::C.Monitor->Address, .ping = ping, .credentials = credentials});
  if (!listener.ok()) return std::move(listener).error();
  return std::shared_ptr<monitor::Listener>(std::move(*listener));
}

errors::Result<Components> BuildAndStart() {
  auto built = BuildInjector();
  if (!built.ok()) return std::move(built).error();
  const auto& bll = built->component->UpdatePropertyBll;
  // The listener starts before the job worker, so a failure to start it is reported before any job
  // is taken.
  auto listener = StartMonitor(bll->RedisClient, bll->ZbcClient);
  if (!listener.ok()) {
    built->cleanup();
    return std::move(listener).error();
  }
  auto work = built->component->UpdatePropertyBll->Start();
  if (!work.ok()) {
    built->cleanup();
    return std::move(work).error();
  }
  // With no listener to switch over, the worker's stop function is handed out as it is.
  if (*listener == nullptr) return Components{built->cleanup, std::move(*work)};
  // Not ready from the stop on; metrics and liveness are served while the jobs drain.
  WorkCleanFunc drain = [listener = *listener, work = std::move(*work)] {
    listener->Stopping();
    const bool drained = work();
    listener->Stop();
    return drained;
  };
  return Components{built->cleanup, std::move(drain)};
}

}  // namespace marlit::app
