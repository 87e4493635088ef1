#pragma once
// How the engine client connects: the configuration's two settings and what the engine clients'
// environment variables add (TLS material, credentials, keep-alive), read once at start.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "init/oauth/endpoint.h"

namespace marlit::init::zeebe {

// A keep-alive ping this often while calls are open, as the engine's own clients do.
inline constexpr std::chrono::milliseconds kKeepAliveTime{45000};

struct OAuthSettings {
  std::string client_id;
  std::string client_secret;  // a secret: never logged, never printed
  oauth::Endpoint authorization_server;
  std::string audience;  // the gateway's host name unless given
  std::string scope;     // empty: none sent
};

struct ConnectionSettings {
  std::string address;  // host:port
  bool plaintext = false;
  std::string ca_file{};  // PEM roots for the gateway instead of the system's; empty: the system's
  std::string override_authority{};  // the name TLS presents and checks; empty: the address's host
  std::chrono::milliseconds keep_alive = kKeepAliveTime;
  std::optional<OAuthSettings> oauth{};  // empty: calls carry no token
  std::vector<std::string> warnings{};   // for the log at start
};

}  // namespace marlit::init::zeebe
