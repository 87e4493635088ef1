#include "admin_http.h"

#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>

namespace marlit::standins::gateway {

namespace {

using nlohmann::json;

// A JSON text as a value when it parses, else the text itself.
json Embedded(const std::string& text) {
  if (text.empty()) return json();
  try {
    return json::parse(text);
  } catch (const std::exception&) {
    return text;
  }
}

json ToJson(const JobRecord& job) {
  return json{{"key", job.key},
              {"type", job.spec.type},
              {"state", JobStateName(job.state)},
              {"retries", job.retries},
              {"errorMessage", job.errorMessage},
              {"customHeaders", Embedded(job.spec.customHeaders)},
              {"variables", Embedded(job.spec.variables)},
              {"completionVariables", Embedded(job.completionVariables)},
              {"bpmnProcessId", job.spec.bpmnProcessId},
              {"elementId", job.spec.elementId},
              {"worker", job.worker},
              {"deadline", job.deadline},
              {"activations", job.activations},
              {"tenantId", job.spec.tenantId},
              {"activatedBy", ActivationName(job.activatedBy)},
              {"stream", job.stream},
              {"pushes", job.pushes},
              {"yielded", job.yielded}};
}

json ToJson(const ActivateRequestRecord& r) {
  return json{{"type", r.type},
              {"worker", r.worker},
              {"timeout", r.timeout},
              {"maxJobsToActivate", r.maxJobsToActivate},
              {"fetchVariable", r.fetchVariable},
              {"requestTimeout", r.requestTimeout},
              {"tenantIds", r.tenantIds},
              {"jobsReturned", r.jobsReturned}};
}

json ToJson(const StreamRecord& r) {
  return json{{"id", r.id},
              {"type", r.type},
              {"worker", r.worker},
              {"timeout", r.timeout},
              {"fetchVariable", r.fetchVariable},
              {"tenantIds", r.tenantIds},
              {"opened", r.opened},
              {"closed", r.closed},
              {"open", r.open()},
              {"status", r.status},
              {"stalled", r.stalled},
              {"jobsPushed", r.jobsPushed},
              {"jobsDelivered", r.jobsDelivered},
              {"jobsGivenBack", r.jobsGivenBack}};
}

json ToJson(const CallRecord& c) {
  return json{{"method", c.method},       {"hadToken", c.had_token}, {"tokenValid", c.token_valid},
              {"rejection", c.rejection}, {"tokenIat", c.token_iat}, {"clientId", c.client_id}};
}

// Objects are encoded; texts are taken as they are, so malformed documents can be sent too.
std::string JsonText(const json& body, const char* name, const std::string& fallback) {
  if (!body.contains(name) || body[name].is_null()) return fallback;
  const json& v = body[name];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

JobSpec ParseSpec(const std::string& text) {
  const json body = json::parse(text);
  if (!body.is_object()) throw std::invalid_argument("the body must be a JSON object");
  JobSpec spec;
  spec.type = body.at("type").get<std::string>();
  if (spec.type.empty()) throw std::invalid_argument("type must not be empty");
  spec.customHeaders = JsonText(body, "customHeaders", spec.customHeaders);
  spec.variables = JsonText(body, "variables", spec.variables);
  spec.retries = body.value("retries", spec.retries);
  spec.bpmnProcessId = body.value("bpmnProcessId", spec.bpmnProcessId);
  spec.elementId = body.value("elementId", spec.elementId);
  spec.tenantId = body.value("tenantId", spec.tenantId);
  if (spec.tenantId.empty()) throw std::invalid_argument("tenantId must not be empty");
  return spec;
}

void Reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

AdminServer::AdminServer(GatewayStandin& standin) : standin_(standin) {}

AdminServer::~AdminServer() { Stop(); }

errors::Status AdminServer::Start(int port) {
  if (server_) return errors::Ok();
  auto server = std::make_unique<httplib::Server>();
  server->Post("/jobs", [this](const httplib::Request& req, httplib::Response& res) {
    try {
      Reply(res, 201, json{{"key", standin_.CreateJob(ParseSpec(req.body))}});
    } catch (const std::exception& e) {
      Reply(res, 400, json{{"error", e.what()}});
    }
  });
  server->Get("/jobs", [this](const httplib::Request&, httplib::Response& res) {
    json out = json::array();
    for (const auto& job : standin_.Jobs()) out.push_back(ToJson(job));
    Reply(res, 200, out);
  });
  server->Get(R"(/jobs/(-?\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::int64_t key = 0;
    try {
      key = std::stoll(req.matches[1].str());
    } catch (const std::exception&) {
      Reply(res, 400, json{{"error", "bad job key"}});
      return;
    }
    if (auto job = standin_.Job(key)) {
      Reply(res, 200, ToJson(*job));
    } else {
      Reply(res, 404, json{{"error", fmt::format("no job {}", key)}});
    }
  });
  server->Post(
      "/faults/refuse-activations", [this](const httplib::Request& req, httplib::Response& res) {
        try {
          const json body = json::parse(req.body);
          standin_.RefuseActivations(body.at("count").get<int>(), body.at("code").get<int>(),
                                     body.value("message", std::string("refused")));
          Reply(res, 200, json::object());
        } catch (const std::exception& e) {
          Reply(res, 400, json{{"error", e.what()}});
        }
      });
  server->Post("/faults/reject-calls", [this](const httplib::Request& req, httplib::Response& res) {
    try {
      const json body = json::parse(req.body);
      standin_.RejectNextCalls(body.at("count").get<int>(), body.value("method", std::string()));
      Reply(res, 200, json::object());
    } catch (const std::exception& e) {
      Reply(res, 400, json{{"error", e.what()}});
    }
  });
  server->Post("/faults/tokens-issued-from",
               [this](const httplib::Request& req, httplib::Response& res) {
                 try {
                   const json body = json::parse(req.body);
                   standin_.AcceptTokensIssuedFrom(std::chrono::system_clock::time_point(
                       std::chrono::seconds(body.at("epochSeconds").get<std::int64_t>())));
                   Reply(res, 200, json::object());
                 } catch (const std::exception& e) {
                   Reply(res, 400, json{{"error", e.what()}});
                 }
               });
  server->Get("/streams", [this](const httplib::Request&, httplib::Response& res) {
    json out = json::array();
    for (const auto& r : standin_.Streams()) out.push_back(ToJson(r));
    Reply(res, 200, out);
  });
  server->Get("/counters", [this](const httplib::Request&, httplib::Response& res) {
    const auto c = standin_.Counters();
    Reply(res, 200,
          json{{"pushed", c.pushed},
               {"yielded", c.yielded},
               {"givenBackOnClose", c.given_back_on_close}});
  });
  server->Post("/faults/stall-streams",
               [this](const httplib::Request& req, httplib::Response& res) {
                 try {
                   const json body = json::parse(req.body);
                   const int stalled = body.value("open", false) ? standin_.StallOpenStreams() : 0;
                   if (body.contains("next")) standin_.StallNextStreams(body.at("next").get<int>());
                   Reply(res, 200, json{{"stalled", stalled}});
                 } catch (const std::exception& e) {
                   Reply(res, 400, json{{"error", e.what()}});
                 }
               });
  server->Post("/faults/streams-unimplemented",
               [this](const httplib::Request& req, httplib::Response& res) {
                 try {
                   standin_.SetStreamsUnimplemented(json::parse(req.body).at("on").get<bool>());
                   Reply(res, 200, json::object());
                 } catch (const std::exception& e) {
                   Reply(res, 400, json{{"error", e.what()}});
                 }
               });
  server->Get("/calls", [this](const httplib::Request&, httplib::Response& res) {
    json calls = json::array();
    for (const auto& c : standin_.Calls()) calls.push_back(ToJson(c));
    Reply(res, 200, json{{"unauthenticated", standin_.Unauthenticated()}, {"calls", calls}});
  });
  server->Get("/requests", [this](const httplib::Request&, httplib::Response& res) {
    json out = json::array();
    for (const auto& r : standin_.Requests()) out.push_back(ToJson(r));
    Reply(res, 200, out);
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
  // stop() is a no-op until the listen loop runs, so do not hand out a server that could not stop.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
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

}  // namespace marlit::standins::gateway
