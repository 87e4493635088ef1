#pragma once
// A gRPC service served in-process on a free loopback port, for tests that stand in for a server.

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

namespace marlit::support {

// Serves `service` on a free loopback port (written to `port`); and a plaintext channel to it.
inline std::unique_ptr<grpc::Server> ServeOnLoopback(grpc::Service& service, int& port) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  return builder.BuildAndStart();
}
inline std::shared_ptr<grpc::Channel> LoopbackChannel(int port) {
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                             grpc::InsecureChannelCredentials());
}

}  // namespace marlit::support
