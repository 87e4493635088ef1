// floor-client: what one property-update job costs in exchanges alone, as a floor for the
// worker's CPU per job. For each activated job it makes the worker's calls with nothing around
// them: GET the first device, GET the model, PATCH the first device, GET the second device,
// PATCH the second device, then CompleteJob with the job's variables as they came. The token is
// read from Redis once; one libcurl handle keeps one connection; no template is resolved and no
// answer is decoded.
//
// Usage: floor-client --gateway HOST:PORT --redis HOST:PORT --platform HOST:PORT --type TYPE
//                     --jobs N [--project P] [--devices D1,D2] [--model M]
// Prints "done N" once N jobs are completed, then waits for SIGTERM or SIGINT (so the caller can
// read its CPU time before it exits). Exit status 1 on any failed exchange.

#include <curl/curl.h>
#include <grpcpp/grpcpp.h>
#include <hiredis/hiredis.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proto/gateway.grpc.pb.h"

namespace {

namespace gw = gateway_protocol;

constexpr long kHttpTimeoutMs = 10'000;
constexpr int kMaxJobsPerActivation = 32;
constexpr std::chrono::seconds kJobTimeout{300};
constexpr std::chrono::seconds kLongPoll{1};

struct Options {
  std::string gateway, redis, platform, type, project = "p1", model = "m-sensor";
  std::vector<std::string> devices = {"dev-001", "dev-002"};
  long jobs = 0;
};

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

bool Parse(int argc, char** argv, Options* o) {
  std::map<std::string, std::string> kv;
  for (int i = 1; i + 1 < argc; i += 2) kv[argv[i]] = argv[i + 1];
  if (argc % 2 != 1) return false;
  o->gateway = kv["--gateway"];
  o->redis = kv["--redis"];
  o->platform = kv["--platform"];
  o->type = kv["--type"];
  o->jobs = std::atol(kv["--jobs"].c_str());
  if (kv.count("--project")) o->project = kv["--project"];
  if (kv.count("--model")) o->model = kv["--model"];
  if (kv.count("--devices")) o->devices = Split(kv["--devices"]);
  return !o->gateway.empty() && !o->redis.empty() && !o->platform.empty() && !o->type.empty() &&
         o->jobs > 0 && o->devices.size() == 2;
}

// The project's "Authorization" value from the hash "authToken", or "" on failure.
std::string Token(const Options& o) {
  auto colon = o.redis.rfind(':');
  std::unique_ptr<redisContext, void (*)(redisContext*)> ctx(
      redisConnect(o.redis.substr(0, colon).c_str(), std::atoi(o.redis.c_str() + colon + 1)),
      redisFree);
  if (!ctx || ctx->err) return "";
  std::unique_ptr<redisReply, void (*)(redisReply*)> reply(
      static_cast<redisReply*>(redisCommand(ctx.get(), "HGET authToken %s", o.project.c_str())),
      [](redisReply* r) { freeReplyObject(r); });
  if (!reply || reply->type != REDIS_REPLY_STRING) return "";
  // Cut the two members out of {"tokenType":..,"accessToken":..} without a JSON library.
  std::string text(reply->str, reply->len);
  auto member = [&](const std::string& key) {
    auto at = text.find("\"" + key + "\"");
    if (at == std::string::npos) return std::string();
    auto open = text.find('"', text.find(':', at) + 1);
    auto close = text.find('"', open + 1);
    return text.substr(open + 1, close - open - 1);
  };
  return member("tokenType") + " " + member("accessToken");
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

class Http {
 public:
  Http(const Options& o, const std::string& authorization)
      : base_("http://" + o.platform + "/"), easy_(curl_easy_init(), curl_easy_cleanup) {
    for (const std::string& h : std::vector<std::string>{
             "Content-Type: application/json", "Accept: application/json", "Request-Type: service",
             "Expect:", "x-request-project: " + o.project, "Authorization: " + authorization}) {
      headers_ = curl_slist_append(headers_, h.c_str());
    }
  }
  ~Http() { curl_slist_free_all(headers_); }
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  bool Call(const char* method, const std::string& path, const std::string* body) {
    CURL* h = easy_.get();
    std::string url = base_ + path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kHttpTimeoutMs);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    if (body != nullptr) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    }
    long status = 0;
    if (curl_easy_perform(h) != CURLE_OK) return false;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status <= 204;
  }

 private:
  std::string base_;
  std::unique_ptr<CURL, void (*)(CURL*)> easy_;
  curl_slist* headers_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: floor-client --gateway H:P --redis H:P --platform H:P --type T --jobs N "
                 "[--project P] [--devices D1,D2] [--model M]\n");
    return 2;
  }
  // Taken by sigwait at the end, in no other thread (blocked before any thread starts).
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string authorization = Token(o);
  if (authorization.empty()) {
    std::fprintf(stderr, "floor-client: no token for %s\n", o.project.c_str());
    return 1;
  }
  Http http(o, authorization);
  auto stub =
      gw::Gateway::NewStub(grpc::CreateChannel(o.gateway, grpc::InsecureChannelCredentials()));
  const std::string patch = R"({"custom":{"note":"floor","status":1,"temperature":21}})";
  long done = 0;
  while (done < o.jobs) {
    gw::ActivateJobsRequest request;
    request.set_type(o.type);
    request.set_worker("floor");
    request.set_timeout(std::chrono::milliseconds(kJobTimeout).count());
    request.set_maxjobstoactivate(kMaxJobsPerActivation);
    request.set_requesttimeout(std::chrono::milliseconds(kLongPoll).count());
    grpc::ClientContext call;
    auto reader = stub->ActivateJobs(&call, request);
    gw::ActivateJobsResponse response;
    while (reader->Read(&response)) {
      for (const auto& job : response.jobs()) {
        bool ok = http.Call("GET", "core/node/_id/" + o.devices[0], nullptr) &&
                  http.Call("GET", "core/model/" + o.model, nullptr) &&
                  http.Call("PATCH", "core/node/" + o.devices[0], &patch) &&
                  http.Call("GET", "core/node/_id/" + o.devices[1], nullptr) &&
                  http.Call("PATCH", "core/node/" + o.devices[1], &patch);
        if (!ok) {
          std::fprintf(stderr, "floor-client: a platform call failed\n");
          return 1;
        }
        gw::CompleteJobRequest complete;
        complete.set_jobkey(job.key());
        complete.set_variables(job.variables());
        gw::CompleteJobResponse completed;
        grpc::ClientContext unary;
        unary.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        if (!stub->CompleteJob(&unary, complete, &completed).ok()) {
          std::fprintf(stderr, "floor-client: CompleteJob failed\n");
          return 1;
        }
        ++done;
      }
    }
    if (!reader->Finish().ok()) {
      std::fprintf(stderr, "floor-client: ActivateJobs failed\n");
      return 1;
    }
  }
  std::printf("done %ld\n", done);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
