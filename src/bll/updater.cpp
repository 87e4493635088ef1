/*
 * Runs property-update jobs: Start opens a job worker whose handler passes each job to flow::Flow,
 * and Flow is given a callback into `handle` for the update itself. There the job's tuples are
 * grouped by device, and each device is read, validated against its model and written back in
 * turn. The object must be owned by a shared_ptr, because the handler keeps it alive through one.
 * Stopping goes through the function that Start returns.
 */
#include "bll/updater.h"

#include <fmt/format.h>

#include <map>
#include <utility>
#include <vector>

#include "api/call_scope.h"
#include "bll/device.h"
#include "bll/validate.h"
#include "entity/param.h"
#include "flow/flow.h"
#include "init/zeebe/worker_options.h"
#include "monitor/metrics.h"
#include "util/json/json.h"

namespace marlit::bll {

UpdateProperty::UpdateProperty(std::shared_ptr<init::zeebe::Client> zbcClient,
                               std::shared_ptr<init::redisdb::Client> redisClient,
                               std::shared_ptr<api::Client> apiClient, Options options)
    : ZbcClient(std::move(zbcClient)),
      RedisClient(std::move(redisClient)),
      APIClient(std::move(apiClient)),
      options_(std::move(options)) {}

std::shared_ptr<UpdateProperty> NewUpdateProperty(
    std::shared_ptr<init::zeebe::Client> zbcClient,
    std::shared_ptr<init::redisdb::Client> redisClient, std::shared_ptr<api::Client> apiClient,
    Options options) {
  return std::make_shared<UpdateProperty>(std::move(zbcClient), std::move(redisClient),
                                          std::move(apiClient), std::move(options));
}

errors::Result<std::function<bool()>> UpdateProperty::Start() {
  // Locking the weak pointer gives null for an object without a shared owner, where
  // shared_from_this would throw. The handler captures `self`, so the object lives as long as the
  // handler.
  auto self = weak_from_this().lock();
  if (!self) return errors::Error("property update: not owned by a shared_ptr, cannot start");
  if (!ZbcClient) return errors::Error("property update: no engine client");
  if (!APIClient) return errors::Error("property update: no REST client");
  auto opened = ZbcClient->NewJobWorker(
      options_.worker,
      [self](const util::Context& ctx, init::zeebe::JobClient& jobClient,
             const init::zeebe::ActivatedJob& job) { self->handleJob(ctx, jobClient, job); });
  if (!opened.ok()) return std::move(opened).error();
  monitor::JobsInFlightLimit(options_.worker.concurrency);
  // std::function needs a copyable capture, which a shared_ptr is. The worker stays alive as long
  // as a copy of the returned function does.
  std::shared_ptr<init::zeebe::JobWorker> worker = std::move(*opened);
  return std::function<bool()>([worker] {
    worker->Close();
    return worker->AwaitClose();
  });
}

void UpdateProperty::handleJob(const util::Context& ctx, init::zeebe::JobClient& jobClient,
                               const init::zeebe::ActivatedJob& job) const {
  // The scope is a named local so that it lasts through the whole Flow call; a temporary would end
  // on this line.
  const api::CallScope scope(ctx);
  flow::Flow(
      ctx, jobClient, job, *APIClient,
      [this](const std::string& projectId, const util::json::Value& config) {
        return handle(projectId, config);
      },
      options_.flow);
}

errors::Result<std::optional<util::json::Object>> UpdateProperty::handle(
    const std::string& projectId, const util::json::Value& config) const {
  std::vector<entity::UpdateTuple> tuples;
  if (auto st = util::json::CopyByJson(&tuples, config); !st.ok()) {
    return errors::Error(fmt::format("格式转换错误:{}", st.error().message()));
  }

  // Ordered by device id, so devices are processed in ascending id order; a later tuple for the
  // same device and property replaces the earlier value.
  std::map<std::string, PropertyTable> groupedProperties;
  // Tuples (d2, a, 1), (d1, b, 2), (d2, a, 3) become d1 {b: 2} and d2 {a: 3}, so each device is
  // read and written once.
  for (auto& tuple : tuples) {
    groupedProperties[tuple.DeviceId].insert_or_assign(tuple.PropertyKey,
                                                       std::move(tuple.PropertyValue));
  }

  // Shared by the validations of all devices in this call and dropped at its end, so nothing
  // carries over to the next job.
  ModelCache modelProperties;
  // The first failure ends the loop. Devices handled before it keep their new values, and later
  // ones are not touched.
  for (auto& [deviceId, properties] : groupedProperties) {
    auto device = queryNodeById(*APIClient, projectId, deviceId);
    // A failed read and a null answer both arrive as an empty result, so they give the same
    // message.
    if (!device) return errors::Error(fmt::format("未查询到资产:{}", deviceId));

    auto modelId = device->Model.find("id");
    // The id must be a string; a numeric one is refused and shown in the message, while an absent
    // one is shown as null.
    if (modelId == device->Model.end() || !modelId->second.is_string()) {
      const util::json::Value missing;
      const auto& shown = modelId == device->Model.end() ? missing : modelId->second;
      return errors::Error(
          fmt::format("资产{}没有模型id, model={}", device->Id, util::json::TextForm(shown)));
    }
    // Validation covers all of the device's properties before the write, so one bad value leaves
    // that device unchanged.
    if (auto st = validateProperty(*APIClient, projectId, modelId->second.as_string(), properties,
                                   modelProperties);
        !st.ok()) {
      return errors::Error(fmt::format("验证属性报错:{}", st.error().message()));
    }
    // `properties` is also the output: it holds the merged object afterwards and is not read
    // again.
    if (auto st = updateProperty(*APIClient, projectId, deviceId, device->Custom, properties);
        !st.ok()) {
      return errors::Error(fmt::format("更新资产属性报错:{}", st.error().message()));
    }
  }
  // Success carries an empty optional, as the update has no result object to give.
  return std::optional<util::json::Object>();
}

}  // namespace marlit::bll
