#pragma once
// gRPC's own error lines (a TLS handshake refused, a certificate for another name) say why the
// gateway cannot be reached; they go through the worker's log, each text once in a while rather
// than at every reconnection attempt.

#include <chrono>

namespace marlit::init::zeebe {

// The same text again at error level only after this long; in between at debug level.
inline constexpr std::chrono::minutes kGrpcRepeatAfter{10};

// Routes gRPC's log into the worker's log from now on. Idempotent.
void RouteGrpcLog();

}  // namespace marlit::init::zeebe
