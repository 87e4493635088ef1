#pragma once
// The REST client of a dry run without platform settings: every call is refused, so a "#$"
// reference that needs the platform fails with a clear message instead of reaching anything.

#include <memory>
#include <string>

#include "api/client.h"

namespace marlit::resolve {

inline constexpr const char* kOfflineMessage = "no platform connection: run with --conf";

std::shared_ptr<api::Client> NewOfflineClient();

}  // namespace marlit::resolve
