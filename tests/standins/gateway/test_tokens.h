#pragma once
// Tokens from the authorization server the tests run, asked for as the engine's clients ask.

#include <httplib.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "standins/gateway/token_check.h"
#include "standins/oauth/process.h"

namespace marlit::standins::gateway::testing {

inline constexpr const char* kAudience = "zeebe-api";

// The access token for client "worker", or "" when the server refused.
inline std::string Token(const oauth::OAuthServerProcess& server, const std::string& secret,
                         const std::string& audience) {
  httplib::Client client(server.issuer());
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(10, 0);
  auto res = client.Post("/token", httplib::Params{{"grant_type", "client_credentials"},
                                                   {"client_id", "worker"},
                                                   {"client_secret", secret},
                                                   {"audience", audience}});
  if (!res || res->status != 200) return "";
  return nlohmann::json::parse(res->body).value("access_token", "");
}

// One decoded part of a token (0 header, 1 claims), read without checking anything.
inline std::string TokenPart(const std::string& token, int part) {
  std::size_t begin = 0;
  for (int i = 0; i < part; ++i) begin = token.find('.', begin) + 1;
  std::string out;
  Base64UrlDecode(token.substr(begin, token.find('.', begin) - begin), out);
  return out;
}

inline std::int64_t IssuedAt(const std::string& token) {
  return nlohmann::json::parse(TokenPart(token, 1)).value("iat", std::int64_t{0});
}

}  // namespace marlit::standins::gateway::testing
