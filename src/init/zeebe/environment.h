#pragma once
// The engine clients' environment variables, under the names operators already use for them.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "errors/error.h"
#include "init/zeebe/settings.h"

namespace marlit::init::zeebe {

inline constexpr char kEnvAddress[] = "ZEEBE_ADDRESS";
inline constexpr char kEnvInsecure[] = "ZEEBE_INSECURE_CONNECTION";
inline constexpr char kEnvCaFile[] = "ZEEBE_CA_CERTIFICATE_PATH";
inline constexpr char kEnvClientId[] = "ZEEBE_CLIENT_ID";
inline constexpr char kEnvClientSecret[] = "ZEEBE_CLIENT_SECRET";
inline constexpr char kEnvAuthServer[] = "ZEEBE_AUTHORIZATION_SERVER_URL";
inline constexpr char kEnvAudience[] = "ZEEBE_TOKEN_AUDIENCE";
inline constexpr char kEnvScope[] = "ZEEBE_TOKEN_SCOPE";
inline constexpr char kEnvKeepAlive[] = "ZEEBE_KEEP_ALIVE";
inline constexpr char kEnvOverrideAuthority[] = "ZEEBE_OVERRIDE_AUTHORITY";

// A variable's value; empty when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
EnvLookup ProcessEnvironment();

// The configuration's settings with the variables over them. A variable set to the empty text
// counts as not set. Errors name the variable, never its value. Reads no file: the CA file is
// read when the client is made.
errors::Result<ConnectionSettings> SettingsFromEnvironment(const config::Zeebe& config,
                                                           const EnvLookup& env);

// The host of a "host:port" address ("[::1]:26500" gives "::1").
std::string HostOf(std::string_view address);

}  // namespace marlit::init::zeebe
