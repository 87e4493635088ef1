/*
 * Translates HTTP requests into calls on the proxy and the results into JSON. A change of faults
 * is parsed and checked in full before the proxy is touched, so a rejected body changes nothing.
 * The answer is then read back from the proxy instead of echoing the request. A 400 means the body
 * was refused, a 503 that the proxy did not confirm the command.
 */
#include "admin_http.h"

#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <set>
#include <string>

namespace marlit::standins::faultproxy {

namespace {

using admin::Reply;
using nlohmann::json;

// The admin side is driven by one script at a time; two threads are plenty.
constexpr std::size_t kAdminThreads = 2;

// An absent member counts as 0. 1.5 and "5" fail the type test and -1 the range test;
// 9223372036854775808 turns negative in the conversion and is refused as well.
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

}  // namespace

// Used by both ParseFaults and ToJson. It stands outside the unnamed namespace because nlohmann
// looks the conversions up through the namespace of Direction itself.
NLOHMANN_JSON_SERIALIZE_ENUM(Direction, {{Direction::kNone, "none"},
                                         {Direction::kUp, "up"},
                                         {Direction::kDown, "down"}})

errors::Result<Faults> ParseFaults(const json& body) {
  if (!body.is_object()) return errors::Error("the body must be a JSON object");
  static const std::set<std::string> kKnown = {"latency_ms", "jitter_ms", "bandwidth_bps",
                                               "stall",      "refuse",    "cut"};
  // Without this check a misspelt member would count as absent, and its fault would stay off
  // without a word.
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
    // The table maps a name it does not know to its first entry, so the name must come back.
    const json& cut = body["cut"];
    f.cut = cut.get<Direction>();
    // For example "left" becomes kNone, which turns back into "none" and so differs from the
    // input; a number or null fails the same way.
    if (json(f.cut) != cut) return errors::Error("cut must be \"none\", \"up\" or \"down\"");
  }
  return f;
}

json ToJson(const Faults& f) {
  return json{{"latency_ms", f.latency.count()},
              {"jitter_ms", f.jitter.count()},
              {"bandwidth_bps", f.bandwidth},
              {"stall", f.stall},
              {"refuse", f.refuse},
              {"cut", f.cut}};
}

// Only a reference is kept, so the proxy has to outlive this object.
AdminServer::AdminServer(FaultProxy& proxy) : proxy_(proxy), listener_(kAdminThreads) {}

errors::Status AdminServer::Start(int port) {
  // The routes capture this object, so it must stay in place while they can run. The listener is
  // the last member and is destroyed first, which stops the server.
  return listener_.Start(port, [this](httplib::Server& server) { Routes(server); });
}

void AdminServer::Stop() { listener_.Stop(); }

void AdminServer::Routes(httplib::Server& server) {
  server.Get("/faults", [this](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200, ToJson(proxy_.faults()));
  });
  // A body that is no JSON object is refused by ParseFaults with its own text.
  server.Post("/faults", [this](const httplib::Request& req, httplib::Response& res) {
    // With exceptions turned off, malformed text yields a discarded value, which is no object.
    const json body = json::parse(req.body, nullptr, false);
    auto faults = ParseFaults(body);
    if (!faults.ok()) return Reply(res, 400, json{{"error", faults.error().message()}});
    if (!proxy_.SetFaults(*faults)) return Reply(res, 503, json{{"error", "proxy not running"}});
    Reply(res, 200, ToJson(proxy_.faults()));
  });
  server.Post("/reset", [this](const httplib::Request&, httplib::Response& res) {
    const int count = proxy_.ResetConnections();
    // A negative count is the failure signal; 0 is a normal answer when no connection was live.
    if (count < 0) return Reply(res, 503, json{{"error", "proxy not running"}});
    Reply(res, 200, json{{"reset", count}});
  });
  server.Get("/stats", [this](const httplib::Request&, httplib::Response& res) {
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
}

}  // namespace marlit::standins::faultproxy
