#pragma once
// Asks the authorization server for an access token with the client-credentials grant (RFC 6749
// section 4.4), with the form fields the engine's own clients send. One request per Fetch, no
// state between them; the caller decides when to ask.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "errors/error.h"
#include "init/oauth/certificates.h"
#include "init/oauth/endpoint.h"
#include "init/oauth/token.h"

namespace marlit::init::oauth {

// A token request's own time limit, connection included.
inline constexpr std::chrono::milliseconds kTokenRequestTimeout{10000};
// A token answer is a few kilobytes at most.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} * 1024;

struct Credentials {
  std::string client_id;
  std::string client_secret;  // a secret: sent in the request body only
  std::string audience;       // empty: not sent
  std::string scope;          // empty: not sent
};

struct TokenClientOptions {
  Endpoint endpoint;
  Credentials credentials;
  // PEM certificates trusted besides the system's roots; empty: the system's roots only.
  std::string extra_roots_pem{};
  std::chrono::milliseconds timeout = kTokenRequestTimeout;
  std::size_t max_answer_bytes = kMaxAnswerBytes;
};

class TokenClient {
 public:
  // Fails only on certificates that do not parse.
  static errors::Result<std::unique_ptr<TokenClient>> New(TokenClientOptions options);

  // One token request, within the time limit; `abort` set from another thread ends it early
  // (kAborted). Counts its outcome in the token request metric. Callable from any one thread at a
  // time per call; calls on different threads do not share state.
  FetchResult Fetch(const std::atomic<bool>& abort) const;

  const Endpoint& endpoint() const { return options_.endpoint; }

 private:
  TokenClient(TokenClientOptions options, std::optional<Certificates> extra_roots);

  TokenClientOptions options_;
  std::string form_;  // the request body; holds the secret
  std::optional<Certificates> extra_roots_;
};

}  // namespace marlit::init::oauth
