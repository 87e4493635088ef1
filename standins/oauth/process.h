#pragma once
// Runs the OAuth2 authorization server of server.mjs (oidc-provider, client-credentials grant,
// RS256 JWT access tokens whose `aud` is the request's `audience`) as a child process for tests:
//
//   auto server = OAuthServerProcess::Spawn({.clients = {{"worker", "s3cret"}},
//                                            .token_lifetime = std::chrono::seconds(5)});
//   ASSERT_TRUE(server.ok()) << server.error().message();
//   (*server)->token_url();   // POST grant_type, client_id, client_secret, audience[, scope]
//   (*server)->jwks_url();    // the signing keys, for the gateway stand-in
//   (*server)->SetClientSecret("worker", "other");  // the old secret now gets invalid_client
//   (*server)->TokenRequests();  // {"ok": 3, "invalid_client": 1}
//   (*server)->Stop(); (*server)->Start();  // down and up again on the same port and key
//
// Create() chooses the port and starts nothing, for a server that comes up after its clients.
// The signing key lives in a private temporary directory, kept across restarts, removed with the
// object. Secrets reach the child on its standard input, never its command line or a log. The
// server ends with the process that started it, from whichever thread it was started.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errors/error.h"
#include "util/file/file.h"

namespace marlit::standins::oauth {

struct OAuthClient {
  std::string id;
  std::string secret;
};

struct OAuthServerOptions {
  std::vector<OAuthClient> clients{};
  std::chrono::seconds token_lifetime{300};
  int port = 0;  // 0: a free port, chosen once and kept across Stop and Start
  // PEM files; both given: https on the port (issuer and URLs say so), else plain http.
  std::string tls_cert_file{};
  std::string tls_key_file{};
  // Bound on each start (node loading the provider) and on each admin call.
  std::chrono::milliseconds start_timeout{20'000};
  std::chrono::milliseconds admin_timeout{5'000};
};

// Token requests the server answered, by outcome: "ok", or the OAuth error code it answered with
// ("invalid_client", "invalid_request", ...). Outcomes never seen are absent.
using TokenRequestCounts = std::map<std::string, int>;

class OAuthServerProcess {
 public:
  // Picks the port (when 0) and the temporary directory; the server is not running yet.
  static errors::Result<std::unique_ptr<OAuthServerProcess>> Create(OAuthServerOptions options);
  // Create, then Start.
  static errors::Result<std::unique_ptr<OAuthServerProcess>> Spawn(OAuthServerOptions options);

  ~OAuthServerProcess();
  OAuthServerProcess(const OAuthServerProcess&) = delete;
  OAuthServerProcess& operator=(const OAuthServerProcess&) = delete;

  // Starts the server on its port with the clients' current secrets and waits until it answers;
  // does nothing when it runs.
  errors::Status Start();
  // Stops it (SIGTERM, then SIGKILL) and reaps it; its token request counts are kept.
  void Stop();
  bool running() const;

  int port() const { return port_; }
  std::string issuer() const;     // http(s)://127.0.0.1:<port>
  std::string token_url() const;  // issuer + "/token"
  std::string jwks_url() const;   // issuer + "/jwks"

  // Takes effect at the next token request; kept for later starts. An unknown id is an error.
  errors::Status SetClientSecret(const std::string& id, const std::string& secret);
  // Summed over every run so far.
  errors::Result<TokenRequestCounts> TokenRequests() const;

  // The last lines the server wrote to its standard error (never secrets), for failure messages.
  std::string LogTail() const;

 private:
  explicit OAuthServerProcess(OAuthServerOptions options) : options_(std::move(options)) {}
  errors::Status LaunchLocked();
  errors::Result<TokenRequestCounts> FetchCountsLocked() const;
  void StopLocked();

  mutable std::mutex mu_;
  OAuthServerOptions options_;
  std::string dir_;
  int port_ = 0;
  int admin_port_ = 0;
  pid_t pid_ = -1;
  util::file::UniqueFd control_;  // the server's standard input
  TokenRequestCounts earlier_runs_;
};

}  // namespace marlit::standins::oauth
