#pragma once
// What the stand-ins' admin sides share: an HTTP listener on 127.0.0.1 with a thread of its own,
// and JSON answers; and what every HTTP side of theirs needs, a listen queue that takes a burst.

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "errors/error.h"

namespace httplib {
class Server;
class Response;
}  // namespace httplib

namespace marlit::standins::admin {

// `body` as the answer, with `status`.
void Reply(httplib::Response& res, int status, const nlohmann::json& body);

// A POST route whose handler reads the body as JSON; a body that does not parse, or a handler that
// throws (nlohmann's `at` and `get` on a missing or mistyped member), answers 400 {"error": ...}.
using JsonHandler = std::function<void(const nlohmann::json& body, httplib::Response& res)>;
void PostJson(httplib::Server& server, const std::string& path, JsonHandler handler);

// cpp-httplib listens with a backlog of 5. A client that opens many connections at once (a worker
// of 64 handlers, a connection each) overflows it, and each handshake the kernel drops then costs
// its request a second or more of retransmission. Listening again on the bound socket widens the
// queue to the kernel's cap. False when this process has no listening socket on `port`.
bool WidenBacklog(int port);

class Listener {
 public:
  // threads: the size of the pool that serves requests; 0 keeps cpp-httplib's default.
  explicit Listener(std::size_t threads = 0);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // A new server whose routes `routes` adds, on `port` (0: any free port), its listen loop running
  // when this returns. Does nothing while one runs.
  errors::Status Start(int port, const std::function<void(httplib::Server&)>& routes);
  void Stop();
  int port() const { return port_; }

 private:
  std::size_t threads_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace marlit::standins::admin
