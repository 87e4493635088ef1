// Stops the gateway stand-in process for each given number of seconds (default 6 and 60) while a
// job worker on the real engine client runs against it, starts it again on the same port with a
// job waiting, and prints how long after the return the job was done and how many lines the
// outage wrote: the worker's log at the default level (info) and gRPC's own lines on stderr.
//   outage_bench [seconds ...]

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "init/zeebe/client.h"
#include "logger/logger.h"
#include "standins/gateway/process.h"
#include "support/temp_dir.h"
#include "util/file/file.h"

namespace {

using namespace marlit;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kType[] = "outage-bench";

class CountingLog final : public logger::Writer {
 public:
  errors::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    ++lines_;
    std::cout << "  log: " << line;
    return errors::Ok();
  }
  int lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  int lines_ = 0;
};

class Done {
 public:
  void Add(std::int64_t key) {
    {
      std::lock_guard lock(mu_);
      keys_.insert(key);
    }
    cv_.notify_all();
  }
  void Forget() {
    std::lock_guard lock(mu_);
    keys_.clear();
  }
  bool Wait(std::int64_t key, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return keys_.count(key) > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::int64_t> keys_;
};

std::unique_ptr<standins::gateway::StandinProcess> Spawn(int port) {
  std::vector<std::string> args;
  if (port != 0) args = {"--port", std::to_string(port)};
  auto spawned = standins::gateway::StandinProcess::Spawn(args);
  if (!spawned.ok()) {
    std::cerr << spawned.error().message() << "\n";
    std::exit(1);
  }
  return std::move(*spawned);
}

std::int64_t CreateJob(const standins::gateway::StandinProcess& gateway) {
  httplib::Client admin("127.0.0.1", gateway.admin_port());
  admin.set_read_timeout(10s);
  auto res = admin.Post("/jobs", std::string(R"({"type":")") + kType + "\"}", "application/json");
  if (!res || res->status != 201) {
    std::cerr << "cannot create a job\n";
    std::exit(1);
  }
  return nlohmann::json::parse(res->body).at("key").get<std::int64_t>();
}

// Lines written to stderr (fd 2) while it is redirected into a file of a scratch directory.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = util::file::UniqueFd(dup(2));
    const util::file::UniqueFd file(
        open(Path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    dup2(file.get(), 2);
  }
  int Finish() {
    std::fflush(stderr);
    dup2(saved_.get(), 2);
    saved_ = util::file::UniqueFd();
    std::ifstream in(Path());
    int lines = 0;
    for (std::string line; std::getline(in, line);) {
      ++lines;
      std::cout << "  grpc: " << line << "\n";
    }
    return lines;
  }

 private:
  std::string Path() const { return (scratch_ / "stderr").string(); }

  support::TempDir scratch_{"outage_bench"};
  util::file::UniqueFd saved_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> outages;
  for (int i = 1; i < argc; ++i) outages.push_back(std::atoi(argv[i]));
  if (outages.empty()) outages = {6, 60};

  auto log = std::make_shared<CountingLog>();
  logger::SetLevel(static_cast<std::int64_t>(logger::Level::kInfo));
  logger::SetOutput(log);

  auto gateway = Spawn(0);
  const int port = gateway->grpc_port();
  auto made = init::zeebe::NewZeebe(
      {.GatewayAddress = gateway->grpc_address(), .UsePlaintextConnection = true});
  if (!made.ok()) return 1;
  Done done;
  auto worker = made->client->NewJobWorker({.job_type = kType},
                                           [&](const util::Context&, init::zeebe::JobClient& client,
                                               const init::zeebe::ActivatedJob& job) {
                                             // A job made after the gateway's return is handled
                                             // only once it is back: the completion sent is the job
                                             // done.
                                             client.Complete(job, "{}");
                                             done.Add(job.key);
                                           });
  if (!worker.ok()) return 1;
  if (!done.Wait(CreateJob(*gateway), 30s)) {
    std::cerr << "no job done before the first outage\n";
    return 1;
  }

  for (int seconds : outages) {
    const int lines_before = log->lines();
    StderrCapture grpc_lines;
    gateway->Stop();
    done.Forget();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    gateway = Spawn(port);
    const auto back = Clock::now();
    const bool ok = done.Wait(CreateJob(*gateway), 120s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back);
    const int grpc = grpc_lines.Finish();
    std::cout << "outage " << seconds << " s: "
              << (ok ? "job done " + std::to_string(took.count()) + " ms after the gateway returned"
                     : std::string("no job done within 120 s"))
              << "; " << log->lines() - lines_before << " worker log lines, " << grpc
              << " gRPC lines" << std::endl;
  }
  (*worker)->Close();
  (*worker)->AwaitClose();
  made->cleanup();
  gateway->Stop();
  logger::SetOutput(logger::StderrWriter());
  return 0;
}
