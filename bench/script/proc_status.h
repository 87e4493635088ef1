#pragma once
// The process's own memory figures, as the script benches print them.

#include <cstdlib>
#include <fstream>
#include <string>

namespace marlit::bench {

// A "Vm..." line of /proc/self/status (key with its colon, e.g. "VmHWM:") in MiB; 0 if absent.
inline double StatusMiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::string(key).size()) / 1024.0;
  }
  return 0;
}

}  // namespace marlit::bench
