#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "support/sync.h"

namespace marlit::init::zeebe::testing {

// The shared bounded waits.
using support::Gate;
using support::WaitFor;

// A gateway served in-process on a free loopback port (written to `port`), and a plaintext
// channel to it.
inline std::unique_ptr<grpc::Server> ServeOnLoopback(grpc::Service& gateway, int& port) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&gateway);
  return builder.BuildAndStart();
}
inline std::shared_ptr<grpc::Channel> LoopbackChannel(int port) {
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                             grpc::InsecureChannelCredentials());
}

}  // namespace marlit::init::zeebe::testing
