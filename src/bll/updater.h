#pragma once
// The property update: the job worker for the configured job type, and the body that every job
// runs inside the flow job frame. The body groups the requested changes by device and, device
// after device in ascending id order, reads the device, validates the values against its model
// and writes its merged custom properties; the first failure ends the job's body.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/client.h"
#include "errors/error.h"
#include "flow/options.h"
#include "init/redisdb/client.h"
#include "init/zeebe/client.h"
#include "init/zeebe/job.h"
#include "init/zeebe/job_client.h"
#include "init/zeebe/worker_options.h"
#include "util/context/context.h"
#include "util/json/value.h"

namespace marlit::bll {

struct Options {
  // The job worker Start opens: job type (required), handler threads, jobs held, shutdown grace.
  init::zeebe::JobWorkerOptions worker{};
  flow::Options flow{};  // how placeholders and scripts are resolved
};

class UpdateProperty : public std::enable_shared_from_this<UpdateProperty> {
 public:
  UpdateProperty(std::shared_ptr<init::zeebe::Client> zbcClient,
                 std::shared_ptr<init::redisdb::Client> redisClient,
                 std::shared_ptr<api::Client> apiClient, Options options = {});

  std::shared_ptr<init::zeebe::Client> ZbcClient;      // opens the job worker
  std::shared_ptr<init::redisdb::Client> RedisClient;  // held only
  std::shared_ptr<api::Client> APIClient;              // every device and model call

  // Opens the job worker with the options' `worker` settings and returns its clean-up: close,
  // hand back the jobs that never started, wait for the running ones until the shutdown grace has
  // passed and cut those left; true when all finished within the grace. The object must be owned
  // by a std::shared_ptr (NewUpdateProperty); the worker keeps it alive.
  errors::Result<std::function<bool()>> Start();

  // The worker's handler: runs the flow job frame with this object's REST client and the body.
  // Every REST call of the job is bound to `ctx` (the worker ends it before the engine's claim
  // on the job does, and cancels it when the shutdown grace runs out).
  void handleJob(const util::Context& ctx, init::zeebe::JobClient& jobClient,
                 const init::zeebe::ActivatedJob& job) const;

  // The body, the frame's callback: (project id, resolved configuration) to no result, or the
  // first error ("格式转换错误:...", "未查询到资产:...", "资产...没有模型id, model=...",
  // "验证属性报错:...", "更新资产属性报错:...").
  errors::Result<std::optional<util::json::Object>> handle(const std::string& projectId,
                                                           const util::json::Value& config) const;

 private:
  Options options_;
};

std::shared_ptr<UpdateProperty> NewUpdateProperty(
    std::shared_ptr<init::zeebe::Client> zbcClient,
    std::shared_ptr<init::redisdb::Client> redisClient, std::shared_ptr<api::Client> apiClient,
    Options options = {});

}  // namespace marlit::bll
