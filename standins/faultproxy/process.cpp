/*
 * Turns a launcher child into an owned proxy process: the launcher returns the first output line,
 * both ports are parsed from it, and destruction stops the child.
 */
#include "process.h"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "standins/launcher/launcher.h"

namespace marlit::standins::faultproxy {

std::string ProxyProcess::DefaultBinary() { return MARLIT_FAULT_PROXY_BINARY; }

errors::Result<std::unique_ptr<ProxyProcess>> ProxyProcess::Spawn(const std::string& upstream,
                                                                  std::vector<std::string> args,
                                                                  std::chrono::milliseconds timeout,
                                                                  std::string binary) {
  launcher::SpawnOptions options{.argv = {binary, "--upstream", upstream},
                                 .parent_death_signal = true};
  // These follow --upstream, and main.cpp lets a later flag overwrite an earlier one, so a second
  // --upstream given here would win.
  for (auto& a : args) options.argv.push_back(std::move(a));
  launcher::Child child;
  auto line = launcher::SpawnListening(options, timeout, &child);
  if (!line.ok()) return std::move(line).error();
  // The owner exists before the line is parsed, so the error return below destroys it and thereby
  // stops the child.
  std::unique_ptr<ProxyProcess> process(new ProxyProcess(child.pid, std::move(child.stdout_fd)));
  if (std::sscanf(line->c_str(), "listening proxy=127.0.0.1:%d admin=127.0.0.1:%d",
                  &process->proxy_port_, &process->admin_port_) != 2) {
    return errors::Error(fmt::format("spawn {}: unexpected first line: {}", binary, *line));
  }
  return process;
}

ProxyProcess::~ProxyProcess() { Stop(); }

// Leaving -1 behind keeps a second call, such as the destructor's after an explicit Stop, from
// signalling a pid the system may have reused.
int ProxyProcess::Stop() { return launcher::Stop(std::exchange(pid_, -1)); }

}  // namespace marlit::standins::faultproxy
