#pragma once
// The worker's configuration: the record, its one loaded instance `C`, loading from a JSON, YAML,
// TOML (or properties, ini, dotenv) file with environment overrides, and its printing.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/config.h"
#include "config/config.h"
#include "config/fields.h"
#include "errors/error.h"

namespace marlit::app::config {

// The job worker's settings without a Worker section, and their bounds (a thread each, and a count
// sent to the gateway as a 32-bit number).
inline constexpr std::int64_t kDefaultConcurrency = 4;
inline constexpr std::int64_t kDefaultMaxJobsActive = 32;
inline constexpr std::int64_t kMaxConcurrency = 1024;
inline constexpr std::int64_t kMaxMaxJobsActive = 65536;

// The monitoring listener: absent from the printout when the file has no such section.
struct Monitor {
  std::string Address;  // "host:port" serving /metrics, /healthz and /readyz; empty: no listener
};

constexpr auto JsonFields(const Monitor*) {
  using util::json::F;
  return util::json::Fields("Monitor", F("Address", &Monitor::Address));
}

// The job worker's settings: absent from the printout when the file has no such section, and
// without it the worker runs with the defaults below.
struct Worker {
  // Also take the jobs the gateway pushes over a stream, beside polling.
  bool Stream = false;
  std::int64_t Concurrency = kDefaultConcurrency;  // handler threads
  // Jobs queued or being handled, at most; absent: 32, or the concurrency when that is larger.
  std::optional<std::int64_t> MaxJobsActive;
  // The tenants whose jobs are taken; empty: the engine's default tenant.
  std::vector<std::string> TenantIds;

  std::int64_t MaxJobsActiveOrDefault() const {
    return MaxJobsActive.value_or(std::max(kDefaultMaxJobsActive, Concurrency));
  }
};

constexpr auto JsonFields(const Worker*) {
  using util::json::F;
  return util::json::Fields("Worker", F("Stream", &Worker::Stream),
                            F("Concurrency", &Worker::Concurrency),
                            F("MaxJobsActive", &Worker::MaxJobsActive, util::json::kOmitEmpty),
                            F("TenantIds", &Worker::TenantIds));
}

struct Config {
  std::string RunMode;
  bool PrintConfig = false;
  std::string FlowTypeName;
  ::marlit::config::Log Log;
  ::marlit::config::Zeebe Zeebe;
  ::marlit::config::Redis Redis;
  api::Config API;
  std::optional<::marlit::app::config::Monitor> Monitor;
  // Seconds that running jobs get to finish after a stop signal; absent: the job worker's default
  // (20 s); 0 or less: calls in flight are cut at once. Printed only when the file gives it.
  std::optional<std::int64_t> ShutdownGrace;
  // The folder scripts' require() reads modules from and may not leave; absent or empty: the
  // worker's working directory. Relative to the working directory. Printed only when given.
  std::optional<std::string> ScriptRoot;
  std::optional<::marlit::app::config::Worker> Worker;

  // Not a setting: the lists the file gave, so that the print tells an empty one from an absent
  // one ("Log.HookLevels").
  std::set<std::string, std::less<>> given_lists;

  // True exactly when RunMode is "debug" (letter case counts).
  bool IsDebugMode() const { return RunMode == "debug"; }
};

constexpr auto JsonFields(const Config*) {
  using util::json::F;
  return util::json::Fields(
      "Config", F("RunMode", &Config::RunMode), F("PrintConfig", &Config::PrintConfig),
      F("FlowTypeName", &Config::FlowTypeName), F("Log", &Config::Log), F("Zeebe", &Config::Zeebe),
      F("Redis", &Config::Redis), F("API", &Config::API),
      F("Monitor", &Config::Monitor, util::json::kOmitEmpty),
      F("ShutdownGrace", &Config::ShutdownGrace, util::json::kOmitEmpty),
      F("ScriptRoot", &Config::ScriptRoot, util::json::kOmitEmpty),
      F("Worker", &Config::Worker, util::json::kOmitEmpty));
}

// The program-wide configuration: empty until MustLoad fills it, read-only afterwards.
extern Config C;

// What loading reads from outside; tests replace both.
struct LoadOptions {
  // Environment lookup; empty: the process environment.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // Base of relative directories; empty: the current working directory.
  std::filesystem::path working_dir;
};

// Finds, parses and decodes the configuration named by `paths` into `*out` (left untouched on
// failure). The error text is the whole message after the time stamp, e.g.
// "Fatal error config file:  Config File \"app\" Not Found in [\"/srv/conf/\"]",
// "unable to decode into struct:  'Log.Level' cannot parse ..." or
// "invalid config:  'Worker.Concurrency' must be between 1 and 1024, got 0" (Check).
errors::Status Load(const std::vector<std::string>& paths, Config* out,
                    const LoadOptions& options = {});

// The values of `cfg` that decode but cannot work: a Worker section with a concurrency or a
// maximum held outside its bounds, a maximum held below the concurrency, or an empty tenant id.
// The text names every such key, e.g. "'Worker.Concurrency' must be between 1 and 1024, got 0".
errors::Status Check(const Config& cfg);

// Loads into C on the first call (later calls do nothing). On failure writes
// "YYYY/MM/DD HH:MM:SS <message>" to standard error and ends the process with status 1.
void MustLoad(const std::vector<std::string>& paths);

// Writes C as indented JSON (one space per level) and a line break to standard output when
// PrintConfig is true. The Redis password is masked.
void PrintWithJSON();
// The text PrintWithJSON writes for `cfg` (without the check of PrintConfig).
std::string PrintText(const Config& cfg);

// What a non-empty Redis password is shown as.
inline constexpr const char* kPasswordMask = "******";

}  // namespace marlit::app::config
