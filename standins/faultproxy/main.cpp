// fault-proxy: a TCP proxy with switchable network faults, as a process.
//   fault-proxy --upstream HOST:PORT [--port P] [--admin-port Q] [--buffer-bytes N]
//               [--max-connections N] [--seed N]
// Prints "listening proxy=127.0.0.1:P admin=127.0.0.1:Q" on stdout once both listen, then serves
// until SIGINT or SIGTERM. The admin side is described in admin_http.h.

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "admin_http.h"
#include "fault_proxy.h"

namespace fp = marlit::standins::faultproxy;

namespace {

int Usage() {
  std::cerr << "usage: fault-proxy --upstream HOST:PORT [--port P] [--admin-port Q] "
               "[--buffer-bytes N] [--max-connections N] [--seed N]\n";
  return 2;
}

bool ParseNumber(const char* text, long long min, long long max, long long& out) {
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || value < min || value > max) return false;
  out = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fp::ProxyOptions options;
  long long admin_port = 0;
  bool have_upstream = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    long long n = 0;
    if (flag == "--upstream") {
      const std::string text = value;
      const auto colon = text.rfind(':');
      if (colon == std::string::npos || !ParseNumber(text.c_str() + colon + 1, 1, 65535, n)) {
        return Usage();
      }
      options.upstream_host = text.substr(0, colon);
      options.upstream_port = static_cast<int>(n);
      have_upstream = true;
    } else if (flag == "--port") {
      if (!ParseNumber(value, 0, 65535, n)) return Usage();
      options.port = static_cast<int>(n);
    } else if (flag == "--admin-port") {
      if (!ParseNumber(value, 0, 65535, admin_port)) return Usage();
    } else if (flag == "--buffer-bytes") {
      if (!ParseNumber(value, 1024, 64LL << 20, n)) return Usage();
      options.buffer_cap = static_cast<std::size_t>(n);
    } else if (flag == "--max-connections") {
      if (!ParseNumber(value, 1, 65536, n)) return Usage();
      options.max_connections = static_cast<std::size_t>(n);
    } else if (flag == "--seed") {
      if (!ParseNumber(value, 0, (1LL << 62), n)) return Usage();
      options.seed = static_cast<std::uint64_t>(n);
    } else {
      return Usage();
    }
  }
  if (!have_upstream) return Usage();

  // Block the stop signals before any thread starts, so only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto proxy = fp::FaultProxy::Start(options);
  if (!proxy.ok()) {
    std::cerr << "fault-proxy: " << proxy.error().message() << "\n";
    return 1;
  }
  fp::AdminServer admin(**proxy);
  if (auto status = admin.Start(static_cast<int>(admin_port)); !status.ok()) {
    std::cerr << "fault-proxy: " << status.error().message() << "\n";
    return 1;
  }
  std::cout << "listening proxy=127.0.0.1:" << (*proxy)->port()
            << " admin=127.0.0.1:" << admin.port() << std::endl;

  int signal = 0;
  sigwait(&stop_signals, &signal);
  admin.Stop();
  (*proxy)->Stop();
  return 0;
}
