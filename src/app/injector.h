#pragma once
// The composition root: builds the engine client, the cache client and the REST client from the
// loaded configuration, in that order, and the property-update object over them.

#include <functional>
#include <memory>

#include "api/client.h"
#include "app/app.h"
#include "bll/updater.h"
#include "errors/error.h"
#include "init/redisdb/client.h"
#include "init/zeebe/client.h"
#include "monitor/listener.h"

namespace marlit::app {

struct Injector {
  std::shared_ptr<bll::UpdateProperty> UpdatePropertyBll;
};

template <class T>
struct Built {
  T component;
  CleanFunc cleanup;
};

errors::Result<Built<std::shared_ptr<init::zeebe::Client>>> InitZeebeClient();
// On a failed PING the cache client's own clean-up is not returned: nothing was handed out.
errors::Result<Built<std::shared_ptr<init::redisdb::Client>>> InitRedisDB();
std::shared_ptr<api::Client> InitAPIClient(std::shared_ptr<init::redisdb::Client> cache);

// The clean-up closes the cache client, then the engine client. On an error whatever had been
// created is already closed.
errors::Result<Built<std::shared_ptr<Injector>>> BuildInjector();

// The monitoring listener on the configured address (none when the configuration gives no
// address); readiness pings `cache` and asks `engine` whether its calls can be authorised.
errors::Result<std::shared_ptr<monitor::Listener>> StartMonitor(
    std::shared_ptr<init::redisdb::Client> cache,
    std::shared_ptr<init::zeebe::Client> engine = nullptr);

// BuildInjector, then the job worker opened on the configured job type: what Init plugs in.
errors::Result<Components> BuildAndStart();

}  // namespace marlit::app
