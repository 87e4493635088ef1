#include "admin_http.h"

#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <set>
#include <string>

namespace marlit::standins::faultproxy {

namespace {

using nlohmann::json;

// The admin side is driven by one script at a time; two threads are plenty.
constexpr std::size_t kAdminThreads = 2;
constexpr auto kListenStart = std::chrono::seconds(5);

errors::Result<std::int64_t> NonNegative(const json& body, const char* name) {
  if (!body.contains(name)) return std::int64_t{0};
  const json& v = body[name];
  if (!v.is_number_integer() || v.get<std::int64_t>() < 0) {
    return errors::Error(fmt::format("{} must be a whole number, 0 or more", name));
  }
  return v.get<std::int64_t>();
}

errors::Result<bool> Flag(const json& body, const char* name) {
  if (!body.contains(name)) return false;
  if (!body[name].is_boolean()) return errors::Error(fmt::format("{} must be true or false", name));
  return body[name].get<bool>();
}

void Reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

errors::Result<Faults> ParseFaults(const json& body) {
  if (!body.is_object()) return errors::Error("the body must be a JSON object");
  static const std::set<std::string> kKnown = {"latency_ms", "jitter_ms", "bandwidth_bps",
                                               "stall",      "refuse",    "cut"};
  for (const auto& [key, value] : body.items()) {
    if (!kKnown.contains(key)) return errors::Error(fmt::format("unknown member {}", key));
  }
  Faults f;
  auto latency = NonNegative(body, "latency_ms");
  if (!latency.ok()) return latency.error();
  auto jitter = NonNegative(body, "jitter_ms");
  if (!jitter.ok()) return jitter.error();
  auto bandwidth = NonNegative(body, "bandwidth_bps");
  if (!bandwidth.ok()) return bandwidth.error();
  auto stall = Flag(body, "stall");
  if (!stall.ok()) return stall.error();
  auto refuse = Flag(body, "refuse");
  if (!refuse.ok()) return refuse.error();
  f.latency = std::chrono::milliseconds(*latency);
  f.jitter = std::chrono::milliseconds(*jitter);
  f.bandwidth = *bandwidth;
  f.stall = *stall;
  f.refuse = *refuse;
  if (body.contains("cut")) {
    const json& cut = body["cut"];
    const std::string name = cut.is_string() ? cut.get<std::string>() : "";
    if (name == "up") {
      f.cut = Direction::kUp;
    } else if (name == "down") {
      f.cut = Direction::kDown;
    } else if (name != "none") {
      return errors::Error("cut must be \"none\", \"up\" or \"down\"");
    }
  }
  return f;
}

json ToJson(const Faults& f) {
  return json{{"latency_ms", f.latency.count()},
              {"jitter_ms", f.jitter.count()},
              {"bandwidth_bps", f.bandwidth},
              {"stall", f.stall},
              {"refuse", f.refuse},
              {"cut", DirectionName(f.cut)}};
}

AdminServer::AdminServer(FaultProxy& proxy) : proxy_(proxy) {}

AdminServer::~AdminServer() { Stop(); }

errors::Status AdminServer::Start(int port) {
  if (server_) return errors::Ok();
  auto server = std::make_unique<httplib::Server>();
  server->new_task_queue = [] { return new httplib::ThreadPool(kAdminThreads); };
  server->Get("/faults", [this](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200, ToJson(proxy_.faults()));
  });
  server->Post("/faults", [this](const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body, nullptr, false);
    auto faults = ParseFaults(body);
    if (!faults.ok()) return Reply(res, 400, json{{"error", faults.error().message()}});
    if (!proxy_.SetFaults(*faults)) return Reply(res, 503, json{{"error", "proxy not running"}});
    Reply(res, 200, ToJson(proxy_.faults()));
  });
  server->Post("/reset", [this](const httplib::Request&, httplib::Response& res) {
    const int count = proxy_.ResetConnections();
    if (count < 0) return Reply(res, 503, json{{"error", "proxy not running"}});
    Reply(res, 200, json{{"reset", count}});
  });
  server->Get("/stats", [this](const httplib::Request&, httplib::Response& res) {
    const ProxyStats s = proxy_.Stats();
    Reply(res, 200,
          json{{"accepted", s.accepted},
               {"live", s.live},
               {"refused", s.refused},
               {"resets", s.resets},
               {"bytes_up", s.bytes_up},
               {"bytes_down", s.bytes_down},
               {"dropped_up", s.dropped_up},
               {"dropped_down", s.dropped_down}});
  });

  if (port == 0) {
    port = server->bind_to_any_port("127.0.0.1");
    if (port < 0) return errors::Error("admin: cannot listen on 127.0.0.1");
  } else if (!server->bind_to_port("127.0.0.1", port)) {
    return errors::Error(fmt::format("admin: cannot listen on 127.0.0.1:{}", port));
  }
  port_ = port;
  server_ = std::move(server);
  thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
  // stop() does nothing until the listen loop runs, so hand out no server that could not stop.
  const auto end = std::chrono::steady_clock::now() + kListenStart;
  while (!server_->is_running() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_->is_running()) return errors::Error("admin: the listen loop did not start");
  return errors::Ok();
}

void AdminServer::Stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace marlit::standins::faultproxy
