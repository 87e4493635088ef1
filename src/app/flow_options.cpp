/*
 * Copies the configured script root into the flow options, empty when absent.
 */
#include "app/flow_options.h"

namespace marlit::app {

flow::Options FlowOptions(const config::Config& cfg) {
  flow::Options options;
  options.script.working_directory = cfg.ScriptRoot.value_or("");
  return options;
}

}  // namespace marlit::app
