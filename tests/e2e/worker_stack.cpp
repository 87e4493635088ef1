/*
 * Brings up the services in dependency order and drives jobs through the gateway's HTTP admin
 * port. Redis comes first because the token and the platform need it; the worker comes last
 * because its configuration is written from the addresses the services have at that moment. A test
 * that replaces a service therefore does so before StartWorker if the worker is to be told the new
 * address. Jobs go in through PostJob, and WaitEnded polls Job until the gateway shows an end
 * state.
 */
#include "e2e/worker_stack.h"

#include <unistd.h>

#include <fstream>
#include <thread>

namespace marlit::e2e {

using nlohmann::json;
using namespace std::chrono_literals;

json NoteDeviceFixture(const std::string& project) {
  // In these braces a list whose elements are all pairs led by a string becomes an object; the
  // one-element {"note"} becomes an array, which makes "form" a list of field names.
  json model = {
      {"id", "m1"},
      {"custom",
       {{"schema", {{"form", {"note"}}, {"properties", {{"note", {{"fieldType", "Input"}}}}}}}}}};
  return {
      {"projects",
       {{project,
         {{"nodes",
           {{"dev-1", {{"id", "dev-1"}, {"model", {{"id", "m1"}}}, {"custom", json::object()}}}}},
          {"models", {{"m1", model}}}}}}}};
}

void WorkerStack::SetUp() {
  ASSERT_TRUE(scratch_.ok());
  auto redis = support::RedisServer::Start();
  ASSERT_TRUE(redis.ok()) << redis.error().message();
  redis_ = std::move(*redis);
  SeedToken(std::chrono::hours(1));
  RestartPlatform({});
  RestartGateway({});
}

void WorkerStack::RestartGateway(std::vector<std::string> args) {
  gateway_.reset();
  auto gateway = standins::gateway::StandinProcess::Spawn(std::move(args));
  ASSERT_TRUE(gateway.ok()) << gateway.error().message();
  gateway_ = std::move(*gateway);
  // The admin client is bound to one port, so it is rebuilt with each gateway process.
  admin_ = std::make_unique<httplib::Client>("127.0.0.1", gateway_->admin_port());
  admin_->set_read_timeout(10, 0);
}

// Ends the worker while the services it talks to are still up; they go later, with the fixture's
// members.
void WorkerStack::TearDown() { worker_.reset(); }

void WorkerStack::SeedToken(std::chrono::seconds valid_for) {
  // Expiry is in whole seconds since the epoch; a negative `valid_for` seeds a token that has
  // already expired.
  const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch() + valid_for)
                           .count();
  json token = {{"tokenType", "Bearer"}, {"accessToken", "e2e-token"}, {"expiresAt", expires}};
  auto st = redis_->Command({"HSET", "authToken", options_.project, token.dump()});
  ASSERT_TRUE(st.ok()) << st.error().message();
}

void WorkerStack::RestartPlatform(standins::platform::PlatformStandinOptions options) {
  platform_.reset();
  options.redis_addr = redis_->Address();
  options.fixture = options_.fixture;
  auto platform = standins::platform::PlatformStandin::Start(std::move(options));
  ASSERT_TRUE(platform.ok()) << platform.error().message();
  platform_ = std::move(*platform);
}

void WorkerStack::StartWorker(const json& extra, const std::vector<std::string>& env) {
  const auto config = (dir_ / "marlit.json").string();
  json cfg = {
      {"FlowTypeName", options_.job_type},
      {"Zeebe", {{"GatewayAddress", gateway_->grpc_address()}, {"UsePlaintextConnection", true}}},
      {"Redis", {{"Addrs", {redis_->Address()}}}},
      {"API", {{"Host", platform_->Address()}, {"Timeout", 10}}},
      {"Log", {{"Level", 4}}}};
  // Objects merge member by member, so {"API": {"Timeout": 3}} keeps Host, while an array such as
  // Addrs is replaced whole.
  cfg.merge_patch(extra);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // worker reads it.
  std::ofstream(config) << cfg.dump();
  auto worker = WorkerProcess::Run({"-c", config}, (dir_ / "marlit.log").string(), env);
  ASSERT_TRUE(worker.ok()) << worker.error().message();
  worker_ = std::move(*worker);
}

std::int64_t WorkerStack::PostJob(json body) {
  if (!body.contains("type")) body["type"] = options_.job_type;
  auto res = admin_->Post("/jobs", body.dump(), "application/json");
  // EXPECT, since ASSERT can't be used in a function that returns a value; the caller goes on with
  // -1.
  EXPECT_TRUE(res && res->status / 100 == 2) << (res ? res->body : "no answer");
  return res && res->status / 100 == 2 ? json::parse(res->body).at("key").get<std::int64_t>() : -1;
}

std::int64_t WorkerStack::PostNoteJob() {
  const json config = json::array({{{"id", "dev-1"}, {"property", "note"}, {"value", "x"}}});
  // Both "variables" and "config" are sent as JSON text inside the JSON body, hence the inner dump
  // calls.
  return PostJob({{"variables", json{{"#project", options_.project}}.dump()},
                  {"customHeaders", {{"config", config.dump()}}},
                  {"retries", 3}});
}

json WorkerStack::Job(std::int64_t key) {
  auto res = admin_->Get("/jobs/" + std::to_string(key));
  if (!res || res->status != 200) return json::object();
  return json::parse(res->body);
}

json WorkerStack::WaitEnded(std::int64_t key, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  json job;
  while (std::chrono::steady_clock::now() < end) {
    job = Job(key);
    const auto state = job.value("state", "");
    // Any other state keeps the loop going, and so does the empty object Job returns for a failed
    // request, whose state reads as "".
    if (state == "completed" || state == "incident") return job;
    std::this_thread::sleep_for(50ms);
  }
  // The failure is not fatal: the caller gets the job as last seen and its own checks still run.
  ADD_FAILURE() << "job " << key << " did not end: " << job.dump() << "\nworker log:\n"
                << (worker_ ? worker_->Log() : "");
  return job;
}

}  // namespace marlit::e2e
