#pragma once
// The two device calls of the property update: reading a device record and writing its custom
// properties back.

#include <optional>
#include <string>

#include "api/client.h"
#include "entity/param.h"
#include "errors/error.h"
#include "util/json/value.h"

namespace marlit::bll {

// The device, or none when the read fails (logged as a warning with the cause) or the platform
// answers null (not logged).
std::optional<entity::Device> queryNodeById(api::Client& client, const std::string& projectId,
                                            const std::string& deviceId);

// Lays the validated values `data` over the device's current custom object `original` (keys of
// `data` win, even with a null value), then sends {"custom": data} as a partial update of the
// device. `data` holds the merged object afterwards. The REST client's error comes back unchanged.
errors::Status updateProperty(api::Client& client, const std::string& projectId,
                              const std::string& deviceId, const util::json::Object& original,
                              util::json::Object& data);

}  // namespace marlit::bll
