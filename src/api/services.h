/*
 * Ties each service tag to a built-in host and port that can be read at compile time. The views
 * refer to string literals, so what DefaultHost returns stays valid for the whole run.
 */
#pragma once
// The platform services that own the REST resources, and the address each one has when the
// configuration names no host.

#include <string_view>

namespace marlit::api {

// The operation table's rows give these names bare and its runner prefixes Service::, so a renamed
// enumerator must be renamed there too.
enum class Service {
  kCore,
  kExtension,
  kEvent,
  kWarning,
  kGateway,
  kFlow,
  kDriver,
  kDataSource,
  kProject,
};

inline constexpr std::string_view kCoreHost = "core:9000";
inline constexpr std::string_view kExtensionHost = "ext:9000";
inline constexpr std::string_view kEventHost = "event:9000";
inline constexpr std::string_view kWarningHost = "warning:9000";
inline constexpr std::string_view kGatewayHost = "gateway:9000";
inline constexpr std::string_view kFlowHost = "flow:9000";
inline constexpr std::string_view kDriverHost = "driver:9000";
inline constexpr std::string_view kDataSourceHost = "datasource:9000";
inline constexpr std::string_view kProjectHost = "spm:9000";

constexpr std::string_view DefaultHost(Service s) {
  switch (s) {
    case Service::kCore:
      return kCoreHost;
    case Service::kExtension:
      return kExtensionHost;
    case Service::kEvent:
      return kEventHost;
    case Service::kWarning:
      return kWarningHost;
    case Service::kGateway:
      return kGatewayHost;
    case Service::kFlow:
      return kFlowHost;
    case Service::kDriver:
      return kDriverHost;
    case Service::kDataSource:
      return kDataSourceHost;
    case Service::kProject:
      return kProjectHost;
  }
  // Reached only by a value outside the enumerators, such as static_cast<Service>(42), which gets
  // core:9000.
  return kCoreHost;
}

}  // namespace marlit::api
