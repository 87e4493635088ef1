#pragma once
// The worker's life: start options, the start-up sequence (configuration, start line, logger,
// components, job worker), the wait for stop signals, shutdown in order and the exit status.

#include <functional>
#include <string>
#include <vector>

#include "app/signal_queue.h"
#include "errors/error.h"
#include "util/context/context.h"

namespace marlit::app {

// The start options record.
struct options {
  std::string ConfigFile;  // the configuration file's path
  std::string Version;     // shown in the start line
};

using Option = std::function<void(options&)>;
using CleanFunc = std::function<void()>;
// Closes the job worker; true when its running jobs finished within the shutdown grace.
using WorkCleanFunc = std::function<bool()>;

Option SetConfigFile(std::string path);
Option SetVersion(std::string version);

// What the component wiring hands back once the job worker is open.
struct Components {
  CleanFunc injectorCleanFunc;  // closes the cache client, then the engine client
  // Stops asking for jobs, hands back those not started and lets the running ones finish within
  // the shutdown grace; false when the grace ran out.
  WorkCleanFunc workCleanFunc;
};
// Builds the components and opens the job worker. On an error it has already closed whatever it
// had created, and the worker is not open.
using ComponentBuilder = std::function<errors::Result<Components>()>;

// Plugs the component wiring into Init; an empty function restores the default. By default there
// are no components: Init opens nothing and the process only waits for stop signals.
void SetComponentBuilder(ComponentBuilder builder);

// The start-up sequence. A configuration that cannot be loaded ends the process with status 1.
// Returns the combined clean-up, which closes the job worker first (so no handler runs against
// closed clients), then the components, then the logger's (empty) clean-up; it returns the job
// worker's answer (false: the shutdown grace ran out).
errors::Result<WorkCleanFunc> Init(const util::Context& ctx, const std::vector<Option>& opts);

// Subscribes to hangup, interrupt, terminate and quit, runs Init and returns Init's error if it
// fails. Otherwise tells systemd it is ready (when run by it), waits for a stop signal, tells
// systemd it is stopping, cleans up, logs "服务退出", waits one second and ends
// the process with status 0, or 1 when running jobs had to be cut at the end of the shutdown
// grace; it never returns.
errors::Status Run(const util::Context& ctx, const std::vector<Option>& opts);

// The signals Run subscribes to.
std::vector<int> StopSignals();

// Logs every signal taken from `queue` until one of interrupt, terminate or quit arrives (hangup
// and others are logged and ignored); returns the exit status.
int WaitForStop(const util::Context& ctx, SignalQueue& queue);

}  // namespace marlit::app
