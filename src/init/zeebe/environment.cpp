/*
 * Builds the connection settings by laying environment variables over the configuration, through a
 * lookup function passed in by the caller. SettingsFromEnvironment settles the address and
 * transport first, because the OAuth part derives its default audience and one of its warnings
 * from the final address. Bad values end in an error, while risky but usable combinations only add
 * to the warnings. HostOf serves both the audience and the loopback check.
 */
#include "init/zeebe/environment.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstdlib>

namespace marlit::init::zeebe {
namespace {

// Folds empty into unset, so an empty boolean variable leaves the configured value in place
// instead of failing to parse.
std::optional<std::string> Get(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The texts the engine's Go client accepts for a boolean.
std::optional<bool> ParseBool(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  for (auto f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

errors::Error Missing(std::string_view missing, std::string_view given) {
  return errors::Error(fmt::format("{} is not set, but {} is", missing, given));
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The copy supplies the terminating null that getenv needs and a string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::string HostOf(std::string_view address) {
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    // For "[::1]:26500" the bracket closes at index 4, so three characters from index 1 give
    // "::1". Without a closing bracket the rest of the text is taken.
    return std::string(close == std::string_view::npos ? address.substr(1)
                                                       : address.substr(1, close - 1));
  }
  const auto colon = address.rfind(':');
  // More than one colon without brackets: an IPv6 address without a port.
  if (colon == std::string_view::npos || address.find(':') != colon) return std::string(address);
  return std::string(address.substr(0, colon));
}

errors::Result<ConnectionSettings> SettingsFromEnvironment(const config::Zeebe& config,
                                                           const EnvLookup& env) {
  ConnectionSettings s{.address = config.GatewayAddress,
                       .plaintext = config.UsePlaintextConnection};
  if (auto v = Get(env, kEnvAddress)) s.address = *v;
  if (auto v = Get(env, kEnvInsecure)) {
    auto b = ParseBool(*v);
    if (!b) return errors::Error(fmt::format("{} is neither true nor false", kEnvInsecure));
    s.plaintext = *b;
  }
  if (auto v = Get(env, kEnvCaFile)) s.ca_file = *v;
  if (auto v = Get(env, kEnvOverrideAuthority)) s.override_authority = *v;
  if (auto v = Get(env, kEnvKeepAlive)) {
    long long ms = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), ms);
    // The whole text must be digits: "30000" passes, while "30s" stops at the "s" and is refused.
    // A number too large for long long sets ec, and one above INT_MAX is refused by the last test.
    if (ec != std::errc() || end != v->data() + v->size() || ms <= 0 || ms > INT_MAX) {
      return errors::Error(
          fmt::format("{} is not a positive whole number of milliseconds", kEnvKeepAlive));
    }
    s.keep_alive = std::chrono::milliseconds(ms);
  }

  const auto id = Get(env, kEnvClientId);
  const auto secret = Get(env, kEnvClientSecret);
  const auto server = Get(env, kEnvAuthServer);
  // OAuth is all or nothing: with none of the three the connection carries no credentials, with
  // some of them the error names one missing and one given variable. An audience or scope alone
  // does not turn it on.
  if (!id && !secret && !server) return s;
  if (!id) return Missing(kEnvClientId, secret ? kEnvClientSecret : kEnvAuthServer);
  if (!secret) return Missing(kEnvClientSecret, kEnvClientId);
  if (!server) return Missing(kEnvAuthServer, kEnvClientId);
  auto endpoint = oauth::ParseEndpoint(*server);
  if (!endpoint.ok()) {
    return errors::Error(fmt::format("{} {}", kEnvAuthServer, endpoint.error().message()));
  }
  // An empty address is an error only with OAuth; without it, the settings were already returned
  // above.
  if (s.address.empty()) {
    return errors::Error(fmt::format("{} is set, but no gateway address is", kEnvClientId));
  }
  // Without an audience variable, the address "gw:26500" gives the audience "gw".
  OAuthSettings o{.client_id = *id,
                  .client_secret = *secret,
                  .authorization_server = std::move(*endpoint),
                  .audience = Get(env, kEnvAudience).value_or(HostOf(s.address)),
                  .scope = Get(env, kEnvScope).value_or("")};
  if (o.authorization_server.scheme == "http" && !o.authorization_server.loopback) {
    s.warnings.push_back(
        fmt::format("{} is a plain http URL to another host: the client secret travels unencrypted",
                    kEnvAuthServer));
  }
  // Judged on the final address, so a gateway on this machine draws no warning even over
  // plaintext.
  if (s.plaintext && !oauth::IsLoopbackHost(HostOf(s.address))) {
    s.warnings.push_back(fmt::format(
        "{} is set on a plaintext gateway connection: the access tokens travel unencrypted",
        kEnvClientId));
  }
  s.oauth = std::move(o);
  return s;
}

}  // namespace marlit::init::zeebe
