#pragma once
// The flow job frame: one activated job handled from end to end. The task configuration (custom
// header "config") is resolved against the job's variables and the platform, handed to the task's
// Handler, and the job is completed with all its variables (plus the handler's result under the
// element id) or failed with the error text and one retry fewer.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "errors/error.h"
#include "flow/options.h"
#include "init/zeebe/job.h"
#include "init/zeebe/job_client.h"
#include "util/context/context.h"
#include "util/json/value.h"

namespace marlit::flow {

// The task callback: (project id, resolved configuration) to the result variables (absent or
// empty: none) or an error. Called at most once per job, on the calling thread.
using Handler = std::function<errors::Result<std::optional<util::json::Object>>(
    const std::string& project, util::json::Value config)>;

// Handles one job and reports its outcome through `jobs`, which sends the completion or the
// failure (the error text, logged, with one retry fewer) and owns their budget, their texts and the
// failure of a refused completion. `ctx` bounds the job's work. A job whose `ctx` was cancelled
// (the worker stopping) before its work was done is not reported: it is left to the engine. Safe
// to call from several threads at once.
void Flow(const util::Context& ctx, init::zeebe::JobClient& jobs,
          const init::zeebe::ActivatedJob& job, api::Client& client, const Handler& handler,
          const Options& options = {});

// The frame's steps up to the completion: the completion's variables (a JSON object), or the first
// failing step's error text.
errors::Result<std::string> flowHandler(const util::Context& ctx,
                                        const init::zeebe::ActivatedJob& job, api::Client& client,
                                        const Handler& handler, const Options& options = {});

// The job's variables as the resolution sees them.
struct JobVariables {
  util::json::Object variables;  // decoded; numbers keep the literal they came with
  std::string document;          // compact JSON, keys sorted: every path lookup reads this
  std::string project;           // text form of "#project"
};

// Decodes the variables text, encodes the document and reads "#project". Errors
// "获取变量错误,<decoder>" and "未找到项目ID". `process_id` only names the job in the debug line.
errors::Result<JobVariables> DecodeVariables(std::string_view process_id,
                                             std::string_view variables);

// Decodes the configuration text and resolves its placeholders. Errors
// "转换配置信息错误,<decoder>" and "变量替换错误,<resolution error>".
errors::Result<util::json::Value> ResolveConfiguration(const util::Context& ctx,
                                                       api::Client& client,
                                                       const JobVariables& variables,
                                                       std::string_view config,
                                                       const Options& options = {});

}  // namespace marlit::flow
