#pragma once
// Runs the platform stand-in (standins/platform) as a child process on a free 127.0.0.1 port and
// talks to its control endpoints, for the REST client's tests and the end-to-end tests.
//
//   auto standin = marlit::standins::platform::PlatformStandin::Start({.redis_addr =
//   redis->Address(),
//                                                           .fixture = fixture_json});
//   ASSERT_TRUE(standin.ok()) << standin.error().message();
//   cfg.Host = (*standin)->Address();                       // "127.0.0.1:<port>"
//   (*standin)->Override("GET", "/core/model/m1", 500, "boom");
//   auto requests = (*standin)->Requests();                 // what the platform was sent
//
// The child stops when its owner is destroyed (SIGTERM, then SIGKILL after a bounded wait) and
// also when the test process dies, since it watches its standard input.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "util/file/file.h"

namespace marlit::standins::platform {

struct PlatformStandinOptions {
  std::string redis_addr = {};      // Redis holding the "authToken" hash; empty: no token check
  std::string redis_password = {};  // AUTH for it
  std::chrono::milliseconds token_cache{
      0};  // a token read is used this long; 0: every request reads
  nlohmann::json fixture = nlohmann::json::object({{"projects", nlohmann::json::object()}});
  std::chrono::milliseconds ready_timeout{10'000};
  int port = 0;  // 0: a free one; a given port lets a test restart the platform in place
  // Faults for every platform request (see standins/platform/main.cpp).
  std::chrono::milliseconds delay{0};
  bool hang = false;                            // held until the client goes away
  std::optional<std::size_t> answer_bytes{};    // a JSON answer of exactly this size
  std::size_t max_requests_per_connection = 0;  // 0: the stand-in's default
  std::chrono::seconds idle_timeout{0};         // 0: the stand-in's default
};

// How the stand-in answers one method and path from now on.
struct Answer {
  int status = 200;
  std::string body = {};
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers = {};  // added to the answer
  std::chrono::milliseconds delay{0};
  bool hang = false;  // held until the client goes away
  bool drop = false;  // the connection is closed once the request is read, without an answer
  std::optional<std::size_t> answer_bytes{};  // a JSON answer of exactly this size
  bool chunked = false;                       // ... sent without its length
};

struct ConnectionCounts {
  int accepted = 0;  // since start, control requests' connections included
  int open = 0;      // now
  int platform = 0;  // accepted ones that carried platform requests
};

// One recorded platform request.
struct RecordedRequest {
  std::string method;
  std::string target;  // request line target as sent
  std::string path;    // encoded path, without the query
  std::string query;   // raw query, without "?"
  nlohmann::json headers;
  std::string body;
  std::uint64_t connection = 0;  // the connection it came on, numbered from 1 in accept order

  // The header value (any letter case), or nullptr.
  const nlohmann::json* Header(const std::string& name) const;
};

class PlatformStandin {
 public:
  static errors::Result<std::unique_ptr<PlatformStandin>> Start(PlatformStandinOptions options);
  ~PlatformStandin();
  PlatformStandin(const PlatformStandin&) = delete;
  PlatformStandin& operator=(const PlatformStandin&) = delete;

  std::string Address() const;  // "127.0.0.1:<port>"
  int port() const { return port_; }
  pid_t pid() const { return pid_; }  // the child's, e.g. for a test that pauses it

  errors::Result<std::vector<RecordedRequest>> Requests() const;
  // Answers `method` on the encoded `path` with this status and body from now on.
  errors::Status Override(const std::string& method, const std::string& path, int status,
                          const std::string& body,
                          const std::string& content_type = "application/json",
                          std::chrono::milliseconds delay = std::chrono::milliseconds(0)) const;
  errors::Status Override(const std::string& method, const std::string& path,
                          const Answer& answer) const;
  errors::Result<ConnectionCounts> Connections() const;
  errors::Status LoadFixture(const nlohmann::json& fixture) const;
  errors::Status Reset() const;
  // The stored node (after PATCHes), or an error for a missing one.
  errors::Result<nlohmann::json> Node(const std::string& project, const std::string& id) const;

 private:
  PlatformStandin() = default;
  errors::Result<std::string> Control(const std::string& method, const std::string& path,
                                      const std::string& body) const;

  pid_t pid_ = -1;
  int port_ = 0;
  util::file::UniqueFd stdin_fd_;   // closing it stops the child
  util::file::UniqueFd stdout_fd_;  // kept open so the child never writes into a closed pipe
};

}  // namespace marlit::standins::platform
