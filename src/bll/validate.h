#pragma once
// Checking requested values against the property definitions of a device's model: the model's
// form names the keys it defines, and each key's field type decides what a value may be.

#include <map>
#include <string>
#include <string_view>

#include "api/client.h"
#include "errors/error.h"
#include "util/json/value.h"

namespace marlit::bll {

// One device's requested values: property key to value. Validation changes it in place.
using PropertyTable = util::json::Object;
// A model's property key to its field type, as stored in the model.
using ModelPropertyTable = std::map<std::string, std::string>;
// The model cache of one job (`modelProperties`): model id to its property table.
using ModelCache = std::map<std::string, ModelPropertyTable>;

// Reads the model and turns its custom schema into key -> field type. Errors:
// "根据ID查询模型出错:<err>", "模型<id>没有自定义属性", "模型<id>没有自定义属性form",
// "模型<id>s属性form为空" (each also logged as a warning).
errors::Result<ModelPropertyTable> queryModelProperties(api::Client& client,
                                                        const std::string& projectId,
                                                        const std::string& modelId);

// Drops keys the model does not define, turns "input" values into text and refuses values their
// field type cannot hold (the first failure is returned; nothing is dropped then). Properties are
// examined in ascending key order. The model is read once per cache.
errors::Status validateProperty(api::Client& client, const std::string& projectId,
                                const std::string& modelId, PropertyTable& properties,
                                ModelCache& modelProperties);

// Whether `text` is a date "2006-01-02" or a date and time "2006-01-02 15:04:05[.fraction]"
// (hour of one or two digits) naming a day that exists.
bool IsDatePickerText(std::string_view text);

}  // namespace marlit::bll
