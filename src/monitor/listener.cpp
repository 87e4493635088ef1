#include "monitor/listener.h"

#include <fmt/format.h>
#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "logger/logger.h"
#include "monitor/exposition.h"

namespace marlit::monitor {

namespace {

// Probes and scrapes are small and few: two threads serve them, nothing waits long.
constexpr std::size_t kThreads = 2;
constexpr time_t kIoTimeoutSeconds = 5;
constexpr std::size_t kMaxRequestBody = 4096;
constexpr std::chrono::seconds kStartTimeout{5};

std::string ReasonJson(const std::string& reason) {
  return nlohmann::json{{"reason", reason}}.dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace) +
         "\n";
}

void Answer(httplib::Response& res, const std::string& reason) {
  if (reason.empty()) {
    res.set_content("ok\n", "text/plain; charset=utf-8");
  } else {
    res.status = 503;
    res.set_content(ReasonJson(reason), "application/json");
  }
}

}  // namespace

errors::Result<std::pair<std::string, int>> SplitAddress(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return errors::Error(fmt::format("monitor address {:?} has no port", address));
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  const std::string_view port_text = std::string_view(address).substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return errors::Error(fmt::format("monitor address {:?} has no valid port", address));
  }
  return std::make_pair(std::move(host), port);
}

Listener::Listener(ListenerOptions options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  if (options_.registry == nullptr) options_.registry = &Global();
  if (options_.health == nullptr) options_.health = &GlobalHealth();
  if (!options_.now) options_.now = [] { return Clock::now(); };
}

Listener::~Listener() { Stop(); }

errors::Result<std::unique_ptr<Listener>> Listener::Start(ListenerOptions options) {
  auto split = SplitAddress(options.address);
  if (!split.ok()) return std::move(split).error();
  const auto& [host, port] = *split;
  std::unique_ptr<Listener> l(new Listener(std::move(options)));
  l->server_->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  l->server_->set_read_timeout(kIoTimeoutSeconds, 0);
  l->server_->set_write_timeout(kIoTimeoutSeconds, 0);
  // One request per connection: while a kept connection waits for the next scrape, the library
  // polls it every few milliseconds, which cost an idle worker ten times its CPU.
  l->server_->set_keep_alive_max_count(1);
  l->server_->set_payload_max_length(kMaxRequestBody);
  // The library's default adds SO_REUSEPORT, which would let a second worker share the port
  // silently; a taken port must be an error.
  l->server_->set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  l->Route();

  errno = 0;
  if (port == 0) {
    l->port_ = l->server_->bind_to_any_port(host);
  } else {
    l->port_ = l->server_->bind_to_port(host, port) ? port : -1;
  }
  if (l->port_ <= 0) {
    const int err = errno;
    return errors::Error(fmt::format("monitor: cannot listen on {}: {}", l->options_.address,
                                     err != 0 ? std::strerror(err) : "bind failed"));
  }
  l->bound_ =
      fmt::format("{}:{}", host.find(':') == std::string::npos ? host : "[" + host + "]", l->port_);
  l->options_.health->Arm(l->options_.now());
  try {
    l->thread_ = std::thread([server = l->server_.get(), done = &l->done_] {
      try {
        server->listen_after_bind();
      } catch (const std::exception& e) {
        logger::Errorf("monitor: the listener stopped: {}", e.what());
      }
      done->store(true);
    });
  } catch (const std::system_error& e) {
    return errors::Error(fmt::format("monitor: cannot start the listener: {}", e.what()));
  }
  // Stop may only be called once the server runs, else it would miss the accept loop.
  const auto give_up = std::chrono::steady_clock::now() + kStartTimeout;
  while (!l->server_->is_running() && !l->done_.load()) {
    if (std::chrono::steady_clock::now() > give_up) {
      return errors::Error("monitor: the listener did not start");  // the destructor joins
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (l->done_.load()) return errors::Error("monitor: the listener stopped at once");
  logger::Infof("monitor: listening on {} (/metrics, /healthz, /readyz)", l->bound_);
  return l;
}

void Listener::Route() {
  server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    std::optional<ProcessStats> process;
    if (auto stats = ReadProcessStats(options_.proc); stats.ok()) {
      process = *stats;
    } else {
      logger::Debugf("monitor: process metrics: {}", stats.error().message());
    }
    res.set_content(Render(*options_.registry, process, NotReady().empty()),
                    kExpositionContentType);
  });
  server_->Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
    Answer(res, options_.health->Liveness(options_.now()));
  });
  server_->Get("/readyz", [this](const httplib::Request&, httplib::Response& res) {
    Answer(res, NotReady());
  });
}

std::string Listener::NotReady() const {
  std::string reason =
      options_.health->Readiness(options_.now(), options_.registry->jobs_in_flight.Value());
  // A missing token also fails the activation requests: its reason is the one that helps.
  if (options_.credentials && !options_.health->stopping()) {
    if (std::string why = options_.credentials(); !why.empty()) reason = std::move(why);
  }
  if (reason.empty() && options_.ping) {
    if (auto st = options_.ping(options_.ping_timeout); !st.ok()) {
      reason = "Redis did not answer PING: " + st.error().message();
    }
  }
  return reason;
}

void Listener::Stopping() { options_.health->SetStopping(true); }

void Listener::Stop() {
  if (!thread_.joinable()) return;
  // A stop before the accept loop has begun would be lost; Start waits for it, so this wait is
  // only for a listener that failed to start in time.
  while (!server_->is_running() && !done_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stop();
  thread_.join();
}

}  // namespace marlit::monitor
