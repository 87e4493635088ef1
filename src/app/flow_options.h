#pragma once
// How the configuration shapes a job's resolution: one place for the worker and the offline
// resolver, so that a dry run resolves as a job would.

#include "app/config/config.h"
#include "flow/options.h"

namespace marlit::app {

flow::Options FlowOptions(const config::Config& cfg);

}  // namespace marlit::app
