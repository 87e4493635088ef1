#include "admin_http.h"

#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>

namespace marlit::standins::gateway {

// The library finds these conversions through the enum's own namespace, so they stay outside the
// unnamed one below. A value without an entry is written as the first pair: a new JobState left
// out here would read as "activatable".
NLOHMANN_JSON_SERIALIZE_ENUM(JobState, {{JobState::kActivatable, "activatable"},
                                        {JobState::kActivated, "activated"},
                                        {JobState::kCompleted, "completed"},
                                        {JobState::kIncident, "incident"}})
NLOHMANN_JSON_SERIALIZE_ENUM(Activation, {{Activation::kNone, "none"},
                                          {Activation::kPolled, "polled"},
                                          {Activation::kPushed, "pushed"}})

namespace {

using admin::PostJson;
using admin::Reply;
using nlohmann::json;

// A JSON text as a value when it parses, else the text itself.
json Embedded(const std::string& text) {
  // Parsing an empty text would throw and give back an empty string; this makes it null instead.
  if (text.empty()) return json();
  try {
    // The text {"a":1} becomes an object and 5 a number, while the broken {"a": is shown as a
    // plain string, so one bad document does not spoil the whole reply.
    return json::parse(text);
  } catch (const std::exception&) {
    return text;
  }
}

json ToJson(const JobRecord& job) {
  // The library builds an object only while every element is a pair that starts with a string; one
  // element of another shape would turn the whole into an array.
  return json{{"key", job.key},
              {"type", job.spec.type},
              {"state", job.state},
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
              {"activatedBy", job.activatedBy},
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
  // Here "open" is computed by the record's own method, while the other values are plain fields.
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
  // Null counts as absent. The test must come before the lookup, because operator[] on a const
  // object requires the key to exist.
  if (!body.contains(name) || body[name].is_null()) return fallback;
  const json& v = body[name];
  // The object {"a":1} is stored as that text, but the JSON string "x" is stored as a bare x
  // without quotes, which is how a malformed document gets in.
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Starts from JobSpec's defaults and overwrites what the body supplies; only "type" is required.
// Throws on bad input, so a caller never gets a half-filled spec.
JobSpec ParseSpec(const json& body) {
  if (!body.is_object()) throw std::invalid_argument("the body must be a JSON object");
  JobSpec spec;
  spec.type = body.at("type").get<std::string>();
  if (spec.type.empty()) throw std::invalid_argument("type must not be empty");
  spec.customHeaders = JsonText(body, "customHeaders", spec.customHeaders);
  spec.variables = JsonText(body, "variables", spec.variables);
  // value() falls back only when the key is missing; unlike in JsonText, an explicit null or a
  // wrong type throws.
  spec.retries = body.value("retries", spec.retries);
  spec.bpmnProcessId = body.value("bpmnProcessId", spec.bpmnProcessId);
  spec.elementId = body.value("elementId", spec.elementId);
  spec.tenantId = body.value("tenantId", spec.tenantId);
  // Checked after the default is applied, so it covers the resulting value and not just what the
  // body sent.
  if (spec.tenantId.empty()) throw std::invalid_argument("tenantId must not be empty");
  return spec;
}

}  // namespace

AdminServer::AdminServer(GatewayStandin& standin) : standin_(standin) {}

errors::Status AdminServer::Start(int port) {
  // The callback and the handlers it registers capture this, so the object must stay alive while
  // the listener serves.
  return listener_.Start(port, [this](httplib::Server& server) { Routes(server); });
}

void AdminServer::Stop() { listener_.Stop(); }

void AdminServer::Routes(httplib::Server& server) {
  PostJson(server, "/jobs", [this](const json& body, httplib::Response& res) {
    // ParseSpec runs first, so a body it rejects creates no job. The returned key is the one GET
    // /jobs/KEY takes.
    Reply(res, 201, json{{"key", standin_.CreateJob(ParseSpec(body))}});
  });
  server.Get("/jobs", [this](const httplib::Request&, httplib::Response& res) {
    // Starting from an explicit array makes an empty list come out as [] and not null.
    json out = json::array();
    for (const auto& job : standin_.Jobs()) out.push_back(ToJson(job));
    Reply(res, 200, out);
  });
  server.Get(R"(/jobs/(-?\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::int64_t key = 0;
    try {
      // The route pattern lets only digits with an optional minus through, but stoll still throws
      // when the number exceeds 64 bits, as 99999999999999999999 does; that gives 400, while a
      // valid but unknown key gives 404.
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
  PostJson(server, "/faults/refuse-activations", [this](const json& body, httplib::Response& res) {
    standin_.RefuseActivations(body.at("count").get<int>(), body.at("code").get<int>(),
                               body.value("message", std::string("refused")));
    Reply(res, 200, json::object());
  });
  PostJson(server, "/faults/reject-calls", [this](const json& body, httplib::Response& res) {
    standin_.RejectNextCalls(body.at("count").get<int>(), body.value("method", std::string()));
    Reply(res, 200, json::object());
  });
  PostJson(server, "/faults/tokens-issued-from", [this](const json& body, httplib::Response& res) {
    // The value is whole seconds since the Unix epoch: 60 means one minute after it.
    standin_.AcceptTokensIssuedFrom(std::chrono::system_clock::time_point(
        std::chrono::seconds(body.at("epochSeconds").get<std::int64_t>())));
    Reply(res, 200, json::object());
  });
  server.Get("/streams", [this](const httplib::Request&, httplib::Response& res) {
    json out = json::array();
    for (const auto& r : standin_.Streams()) out.push_back(ToJson(r));
    Reply(res, 200, out);
  });
  server.Get("/counters", [this](const httplib::Request&, httplib::Response& res) {
    const auto c = standin_.Counters();
    Reply(res, 200,
          json{{"pushed", c.pushed},
               {"yielded", c.yielded},
               {"givenBackOnClose", c.given_back_on_close}});
  });
  PostJson(server, "/faults/stall-streams", [this](const json& body, httplib::Response& res) {
    // "open" and "next" are independent and may come together: {"open":true,"next":2} stalls the
    // streams open now and also passes 2 on for later ones. The reply counts only the former, so
    // it is 0 when "open" is absent or false.
    const int stalled = body.value("open", false) ? standin_.StallOpenStreams() : 0;
    if (body.contains("next")) standin_.StallNextStreams(body.at("next").get<int>());
    Reply(res, 200, json{{"stalled", stalled}});
  });
  PostJson(server, "/faults/streams-unimplemented",
           [this](const json& body, httplib::Response& res) {
             // Needs a real JSON boolean, since get<bool> throws on 1 or "true"; the same route
             // with false passes the opposite setting.
             standin_.SetStreamsUnimplemented(body.at("on").get<bool>());
             Reply(res, 200, json::object());
           });
  server.Get("/calls", [this](const httplib::Request&, httplib::Response& res) {
    json calls = json::array();
    for (const auto& c : standin_.Calls()) calls.push_back(ToJson(c));
    // The count is fetched after the list was copied, so under live traffic it can be newer than
    // the calls beside it.
    Reply(res, 200, json{{"unauthenticated", standin_.Unauthenticated()}, {"calls", calls}});
  });
  server.Get("/requests", [this](const httplib::Request&, httplib::Response& res) {
    json out = json::array();
    for (const auto& r : standin_.Requests()) out.push_back(ToJson(r));
    Reply(res, 200, out);
  });
}

}  // namespace marlit::standins::gateway
