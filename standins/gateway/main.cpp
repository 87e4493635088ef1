// gateway-standin: the workflow engine gateway stand-in as a process.
//   gateway-standin [--port P] [--admin-port Q] [--tls-cert FILE --tls-key FILE]
//                   [--jwks-url URL [--audience AUD] [--jwks-ca FILE] [--leeway SECONDS]]
//                   [--stall-streams N] [--streams-unimplemented]
// --jwks-url secures it: every call needs a bearer token signed by a key published there, for
// the audience AUD when given; --jwks-ca holds the roots for an https JWKS URL; --leeway is
// the tolerance on a token's times (see token_check.h). --stall-streams makes the first N
// StreamActivatedJobs streams stall (held open, never pushed to); --streams-unimplemented answers
// that call UNIMPLEMENTED, like a gateway older than it.
// Prints "listening grpc=127.0.0.1:P admin=127.0.0.1:Q" on stdout once both listen, then serves
// until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "admin_http.h"
#include "gateway_standin.h"

namespace gw = marlit::standins::gateway;

namespace {

int Usage() {
  std::cerr << "usage: gateway-standin [--port P] [--admin-port Q] [--tls-cert FILE --tls-key "
               "FILE] [--jwks-url URL [--audience AUD] [--jwks-ca FILE] [--leeway SECONDS]] "
               "[--stall-streams N] [--streams-unimplemented]\n";
  return 2;
}

bool ParseNumber(const char* text, long max, int& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > max) return false;
  out = static_cast<int>(value);
  return true;
}

bool ParsePort(const char* text, int& port) { return ParseNumber(text, 65535, port); }

}  // namespace

int main(int argc, char** argv) {
  gw::StandinOptions options;
  int admin_port = 0;
  int stall_streams = 0;
  bool streams_unimplemented = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--streams-unimplemented") {
      streams_unimplemented = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    if (flag == "--port") {
      if (!ParsePort(value, options.port)) return Usage();
    } else if (flag == "--admin-port") {
      if (!ParsePort(value, admin_port)) return Usage();
    } else if (flag == "--tls-cert") {
      options.tls_cert_file = value;
    } else if (flag == "--tls-key") {
      options.tls_key_file = value;
    } else if (flag == "--jwks-url") {
      options.token_check.jwks_url = value;
    } else if (flag == "--audience") {
      options.token_check.audience = value;
    } else if (flag == "--jwks-ca") {
      options.token_check.jwks_ca_file = value;
    } else if (flag == "--stall-streams") {
      if (!ParseNumber(value, 1'000'000, stall_streams)) return Usage();
    } else if (flag == "--leeway") {
      int seconds = 0;
      if (!ParseNumber(value, 86400, seconds)) return Usage();
      options.token_check.leeway = std::chrono::seconds(seconds);
    } else {
      return Usage();
    }
  }
  if (options.tls_cert_file.empty() != options.tls_key_file.empty()) return Usage();
  if (options.token_check.jwks_url.empty() &&
      (!options.token_check.audience.empty() || !options.token_check.jwks_ca_file.empty())) {
    return Usage();
  }

  // Block the stop signals before any thread starts, so only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  gw::GatewayStandin standin(options);
  standin.StallNextStreams(stall_streams);
  standin.SetStreamsUnimplemented(streams_unimplemented);
  if (auto status = standin.Start(); !status.ok()) {
    std::cerr << status.error().message() << "\n";
    return 1;
  }
  gw::AdminServer admin(standin);
  if (auto status = admin.Start(admin_port); !status.ok()) {
    std::cerr << status.error().message() << "\n";
    return 1;
  }
  std::cout << "listening grpc=127.0.0.1:" << standin.port() << " admin=127.0.0.1:" << admin.port()
            << std::endl;

  int signal = 0;
  sigwait(&stop_signals, &signal);
  admin.Stop();
  standin.Stop();
  return 0;
}
