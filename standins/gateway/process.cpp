/*
 * Turns a spawned binary into an owned object: the launcher starts it and returns its first output
 * line, both ports are scanned from that line, and the object then holds the pid and stdout until
 * the child is stopped, explicitly or by the destructor.
 */
#include "process.h"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "standins/launcher/launcher.h"

namespace marlit::standins::gateway {

std::string StandinProcess::DefaultBinary() { return MARLIT_GATEWAY_STANDIN_BINARY; }

errors::Result<std::unique_ptr<StandinProcess>> StandinProcess::Spawn(
    std::vector<std::string> args, std::chrono::milliseconds timeout, std::string binary) {
  launcher::SpawnOptions options{.argv = {binary}, .parent_death_signal = true};
  for (auto& a : args) options.argv.push_back(std::move(a));
  launcher::Child child;
  auto line = launcher::SpawnListening(options, timeout, &child);
  if (!line.ok()) return std::move(line).error();
  std::unique_ptr<StandinProcess> process(
      new StandinProcess(child.pid, std::move(child.stdout_fd)));
  // The object already owns the child here, so the error return below also stops it through the
  // destructor.
  if (std::sscanf(line->c_str(), "listening grpc=127.0.0.1:%d admin=127.0.0.1:%d",
                  &process->grpc_port_, &process->admin_port_) != 2) {
    return errors::Error(fmt::format("spawn {}: unexpected first line: {}", binary, *line));
  }
  return process;
}

StandinProcess::~StandinProcess() { Stop(); }

// Leaves -1 behind, so the real pid reaches the launcher once and later calls pass -1.
int StandinProcess::Stop() { return launcher::Stop(std::exchange(pid_, -1)); }

std::string StandinProcess::grpc_address() const { return fmt::format("127.0.0.1:{}", grpc_port_); }

std::string StandinProcess::admin_address() const {
  return fmt::format("127.0.0.1:{}", admin_port_);
}

}  // namespace marlit::standins::gateway
