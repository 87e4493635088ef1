#include "bll/device.h"

#include <utility>

#include "logger/logger.h"
#include "util/json/json.h"

namespace marlit::bll {

std::optional<entity::Device> queryNodeById(api::Client& client, const std::string& projectId,
                                            const std::string& deviceId) {
  api::Headers headers{{"x-request-project", projectId}};
  util::json::Value answer;
  if (auto st = client.FindNodeById(headers, deviceId, &answer); !st.ok()) {
    logger::Warnln({"根据ID查询资产出错:", st.error().message()});
    return std::nullopt;
  }
  if (answer.is_null()) return std::nullopt;
  entity::Device device;
  // A record of the wrong shape is a failed read, as a decoder error of the call would be.
  if (auto st = util::json::FromValue(std::move(answer), &device); !st.ok()) {
    logger::Warnln({"根据ID查询资产出错:", st.error().message()});
    return std::nullopt;
  }
  return device;
}

errors::Status updateProperty(api::Client& client, const std::string& projectId,
                              const std::string& deviceId, const util::json::Object& original,
                              util::json::Object& data) {
  for (const auto& [key, value] : original) data.emplace(key, value);  // keeps data's own keys
  api::Headers headers{{"x-request-project", projectId}};
  // The merged object is lent to the body for the call and taken back after it.
  util::json::Value body = util::json::Object{};
  util::json::Value& custom = body.as_object()["custom"];
  custom = util::json::Value(std::move(data));
  auto st = client.UpdateNodeById(headers, deviceId, body, api::UnreadAnswer());
  data = std::move(custom.as_object());
  return st;
}

}  // namespace marlit::bll
