/*
 * Takes an activated job from its JSON texts to a completion or a failure. Flow reports the
 * outcome, while flowHandler runs the steps in order: headers, variables, configuration, handler,
 * encoding. The first step to fail ends the chain, and its text becomes the job's failure message.
 * JobVariables holds the variables twice, because path lookups read the encoded document while the
 * handler's result is added to the decoded map.
 */
#include "flow/flow.h"

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>

#include "flow/extra.h"
#include "flow/template.h"
#include "logger/logger.h"
#include "util/json/json.h"
#include "util/jsonpath/jsonpath.h"

namespace marlit::flow {
namespace {

using util::json::Object;
using util::json::Value;

constexpr std::string_view kConfigHeader = "config";
constexpr std::string_view kProjectVariable = "#project";

// The code is carried over so that callers can still test for it after wrapping; the inner error's
// call stack is not.
errors::Error Wrap(std::string_view prefix, const errors::Error& error) {
  return errors::Error(fmt::format("{},{}", prefix, error.message()), error.code());
}

// Asked before each costly debug line, so the JSON text is not built when nobody will see it.
bool DebugEnabled() { return logger::Enabled(logger::Level::kDebug); }

}  // namespace

errors::Result<JobVariables> DecodeVariables(std::string_view process_id,
                                             std::string_view variables) {
  JobVariables out;
  auto decoded = util::json::Parse(variables);
  errors::Status st = decoded.ok()
                          ? util::json::FromValue(std::move(decoded).value(), &out.variables)
                          : errors::Status(std::move(decoded).error());
  if (!st.ok()) return Wrap("获取变量错误", st.error());
  // The map is moved into a Value for encoding and moved back afterwards, which spares a copy. In
  // between, out.variables must not be read.
  Value map(std::move(out.variables));
  if (DebugEnabled()) {
    logger::Debugf("流程 [{}] 变量数据: {}", process_id, util::json::DetailedTextForm(map));
  }
  auto document = util::json::Marshal(map);
  // A map decoded from JSON always encodes; the check keeps a codec fault from passing silently.
  if (!document.ok()) return Wrap("获取变量错误", document.error());
  out.document = std::move(document).value();
  out.variables = std::move(map.as_object());

  const util::jsonpath::Result project = util::jsonpath::Get(out.document, kProjectVariable);
  // Only a missing member is refused here. An empty text form passes and is rejected in FindExtra,
  // when a reference needs the project for a request.
  if (!project.Exists()) return errors::Error("未找到项目ID");
  out.project = project.TextForm();
  return out;
}

errors::Result<Value> ResolveConfiguration(const util::Context& ctx, api::Client& client,
                                           const JobVariables& variables, std::string_view config,
                                           const Options& options) {
  // Parsing comes before replacement, so the configuration must be valid JSON with its
  // placeholders still in place.
  auto decoded = util::json::Parse(config);
  if (!decoded.ok()) return Wrap("转换配置信息错误", decoded.error());
  auto resolved =
      ConvertVariable(ctx, client, variables.document, std::move(decoded).value(), options);
  if (!resolved.ok()) return Wrap("变量替换错误", resolved.error());
  return resolved;
}

errors::Result<std::string> flowHandler(const util::Context& ctx,
                                        const init::zeebe::ActivatedJob& job, api::Client& client,
                                        const Handler& handler, const Options& options) {
  std::map<std::string, std::string> headers;
  if (auto st = util::json::Unmarshal(job.customHeaders, &headers); !st.ok()) {
    return Wrap("获取header错误", st.error());
  }
  const auto config = headers.find(std::string(kConfigHeader));
  if (config == headers.end()) return errors::Error("未找到配置字段");
  if (DebugEnabled()) {
    Object shown(headers.begin(), headers.end());
    logger::Debugf("流程 [{}] 头数据: {}", job.bpmnProcessId,
                   util::json::DetailedTextForm(Value(std::move(shown))));
  }

  auto variables = DecodeVariables(job.bpmnProcessId, job.variables);
  if (!variables.ok()) return std::move(variables).error();

  auto resolved = ResolveConfiguration(ctx, client, *variables, config->second, options);
  if (!resolved.ok()) return std::move(resolved).error();
  if (DebugEnabled()) logger::Debugf("处理后的数据: {}", util::json::DetailedTextForm(*resolved));

  // The handler runs only once everything before it has succeeded, so a missing header or an
  // unresolved placeholder stops the job before the task acts.
  auto result = handler(variables->project, std::move(resolved).value());
  if (!result.ok()) return Wrap("处理结果错误", result.error());
  // Without a result the variables go back as they came, and the document is their encoding.
  if (!result->has_value() || (*result)->empty()) return std::move(variables->document);
  // A variable already named like the element is replaced. With variables {"a":1}, element "t" and
  // result {"x":2}, the job completes with {"a":1,"t":{"x":2}}.
  variables->variables.insert_or_assign(job.elementId, Value(std::move(**result)));

  auto body = util::json::Marshal(Value(std::move(variables->variables)));
  if (!body.ok()) return Wrap("创建请求错误", body.error());
  return std::move(body).value();
}

void Flow(const util::Context& ctx, init::zeebe::JobClient& jobs,
          const init::zeebe::ActivatedJob& job, api::Client& client, const Handler& handler,
          const Options& options) {
  auto body = flowHandler(ctx, job, client, handler, options);
  // Finished work is reported even if the context was cancelled meanwhile; cancellation matters
  // only on the error path.
  if (body.ok()) {
    jobs.Complete(job, std::move(body).value());
    return;
  }
  std::string message = std::move(body).error().message();
  // The context is asked rather than the error, whose code need not show why a step stopped. A
  // passed deadline has a different code, so such a job is still failed.
  if (auto cut = ctx.Err(); cut && cut->Is(errors::Code::kCanceled)) {
    // Cut by the worker's shutdown, which names the job: it is left to the engine as it is.
    logger::Debugf("流程 [{}] {}", job.bpmnProcessId, message);
    return;
  }
  // The text goes out verbatim: percent signs and braces in it are not format directives.
  jobs.Fail(job, std::move(message));
}

}  // namespace marlit::flow
