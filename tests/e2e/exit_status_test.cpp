// The exit statuses the README's table promises, each read from the built worker in the situation
// its row names: the table and the code cannot drift apart unnoticed.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/worker_stack.h"
#include "support/files.h"

namespace marlit::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Reads the status table out of README.md at run time, pairs each row with a lambda that brings
// about its situation, and compares the exit status that lambda returns with the number in the
// row. A row and a lambda are paired by a phrase found in the row's text, so rewording a row past
// its phrase fails the test. The lambdas run in the table's order, not the map's, and share the
// fixture's worker, platform and directory.
constexpr char kProject[] = "p1";
constexpr char kJobType[] = "exit-status";

struct Row {
  int status;
  std::string when;
};

// The rows of the README's "Exit status" table.
std::vector<Row> ReadmeRows() {
  std::istringstream readme(support::ReadFile(MARLIT_SOURCE_DIR "/README.md"));
  std::vector<Row> rows;
  std::string line;
  bool in_section = false;
  // Takes "| 7 | some text |" as status 7 with "some text". A number cell padded with extra spaces
  // doesn't match, and the row is skipped.
  const std::regex row(R"(^\| (\d+) \| (.+) \|$)");
  while (std::getline(readme, line)) {
    // A heading of any level sets the flag anew, so the next one ends the section.
    if (line.rfind("#", 0) == 0) in_section = line == "### Exit status";
    std::smatch m;
    if (in_section && std::regex_match(line, m, row)) rows.push_back({std::stoi(m[1]), m[2]});
  }
  return rows;
}

class ExitStatus : public WorkerStack {
 protected:
  ExitStatus()
      : WorkerStack(
            {.project = kProject, .job_type = kJobType, .fixture = NoteDeviceFixture(kProject)}) {}

  // Waits until the worker's log holds `part`.
  bool WaitLogged(const std::string& part) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      if (worker_->Log().find(part) != std::string::npos) return true;
      if (!worker_->Running()) break;
      std::this_thread::sleep_for(20ms);
    }
    // Looks once more, for text written between the last search and the worker's exit.
    return worker_->Log().find(part) != std::string::npos;
  }

  // The status of a run with these arguments that ends by itself.
  int RunAlone(const std::vector<std::string>& args) {
    auto worker = WorkerProcess::Run(args, (dir_ / "alone.log").string());
    // The pattern for rows admits digits only, so -1 can't equal a status from the table.
    if (!worker.ok()) return -1;
    auto status = (*worker)->Wait(30s);
    return status.ok() ? *status : -1;
  }

  // The status after a stop signal.
  int StopStatus() {
    worker_->Signal(SIGTERM);
    auto status = worker_->Wait(30s);
    return status.ok() ? *status : -1;
  }
};

TEST_F(ExitStatus, EveryStatusTheReadmeTableGives) {
  // Each situation by a phrase of its row.
  const std::map<std::string, std::function<int()>> situations = {
      {"every running job finished",
       [&] {
         StartWorker();
         const json job = WaitEnded(PostNoteJob());
         EXPECT_EQ(job.value("state", ""), "completed") << job.dump();
         return StopStatus();
       }},
      {"`--help` or `--version`",
       [&] {
         const int help = RunAlone({"--help"});
         const int version = RunAlone({"--version"});
         // Both runs must agree; otherwise -1 fails the row.
         return help == version ? help : -1;
       }},
      {"a wrong command line",
       [&] {
         const int none = RunAlone({});
         const int unknown = RunAlone({"-c", "x.yaml", "--port", "1"});
         return none == unknown ? none : -1;
       }},
      {"cannot be found, read, parsed or decoded",
       [&] {
         const int absent = RunAlone({"-c", (dir_ / "absent.yaml").string()});
         std::ofstream(dir_ / "bad.yaml") << "log: {level: high}\n";
         const int bad = RunAlone({"-c", (dir_ / "bad.yaml").string()});
         std::ofstream(dir_ / "threads.yaml") << "worker: {concurrency: 8, maxJobsActive: 2}\n";
         const int threads = RunAlone({"-c", (dir_ / "threads.yaml").string()});
         return absent == bad && bad == threads ? absent : -1;
       }},
      {"a failed start",
       [&] {
         StartWorker({{"Redis", {{"Addrs", {"127.0.0.1:1"}}}}});
         auto status = worker_->Wait(30s);
         // Ties the exit to Redis, so that another startup failure can't pass for this one.
         EXPECT_NE(worker_->Log().find("Redis客户端Ping错误"), std::string::npos) << worker_->Log();
         return status.ok() ? *status : -1;
       }},
      {"the shutdown grace ran out",
       [&] {
         // The device read never answers, which keeps the job running past the one second of
         // grace. Nothing here removes the override afterwards.
         standins::platform::Answer hang;
         hang.hang = true;
         EXPECT_TRUE(platform_->Override("GET", "/core/node/_id/dev-1", hang).ok());
         StartWorker({{"ShutdownGrace", 1}, {"Log", {{"Level", 5}}}});
         PostNoteJob();
         // The job's headers are logged once a handler has it.
         EXPECT_TRUE(WaitLogged("头数据")) << worker_->Log();
         return StopStatus();
       }},
  };

  const std::vector<Row> rows = ReadmeRows();
  ASSERT_EQ(rows.size(), situations.size()) << "README exit status rows vs situations here";
  std::map<std::string, int> used;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.when);
    std::string match;
    for (const auto& [phrase, run] : situations) {
      if (row.when.find(phrase) != std::string::npos) {
        // The phrases must stay distinct enough that no row contains two of them.
        ASSERT_TRUE(match.empty()) << "two situations fit the row";
        match = phrase;
      }
    }
    ASSERT_FALSE(match.empty()) << "no situation for the row";
    ++used[match];
    const int status = situations.at(match)();
    // No worker exists in the fixture until a situation calls StartWorker, hence the null check.
    EXPECT_EQ(status, row.status) << (worker_ ? worker_->Log() : "");
  }
  // Catches two rows sharing one phrase: six rows over five phrases pass the size check above but
  // leave five entries here.
  EXPECT_EQ(used.size(), situations.size());
}

}  // namespace
}  // namespace marlit::e2e
