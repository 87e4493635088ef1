/*
 * Runs an HTTP server on the loopback address in a thread of its own and passes JSON in and out of
 * its routes. Start adds the routes, binds, widens the listen queue, and only then starts the
 * thread and waits for its loop. Stop ends the loop and joins the thread before it destroys the
 * server. The server pointer doubles as the running flag, so a Start after Stop builds a fresh
 * server.
 */
#include "admin_http.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <vector>

namespace marlit::standins::admin {

namespace {

// stop() does nothing until the listen loop runs, so a server is handed out only once it does.
constexpr auto kListenStart = std::chrono::seconds(5);

}  // namespace

void Reply(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void PostJson(httplib::Server& server, const std::string& path, JsonHandler handler) {
  server.Post(path,
              [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
                try {
                  handler(nlohmann::json::parse(req.body), res);
                } catch (const std::exception& e) {
                  Reply(res, 400, nlohmann::json{{"error", e.what()}});
                }
              });
}

bool WidenBacklog(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  std::vector<int> fds;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') fds.push_back(std::atoi(e->d_name));
  }
  closedir(dir);
  bool widened = false;
  for (const int fd : fds) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Descriptors that are no sockets, such as files and pipes, fail here and drop out.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != port) continue;
    int listening = 0;
    len = sizeof listening;
    // A connection accepted from a listener has the same local port, so the port alone does not
    // pick out the listening socket.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) {
      continue;
    }
    // The call stands before the || so that it runs for each match, even after one has succeeded.
    widened = listen(fd, SOMAXCONN) == 0 || widened;
  }
  return widened;
}

Listener::Listener(std::size_t threads) : threads_(threads) {}

Listener::~Listener() { Stop(); }

errors::Status Listener::Start(int port, const std::function<void(httplib::Server&)>& routes) {
  if (server_) return errors::Ok();
  auto server = std::make_unique<httplib::Server>();
  if (threads_ > 0) {
    server->new_task_queue = [n = threads_] { return new httplib::ThreadPool(n); };
  }
  routes(*server);
  if (port == 0) {
    port = server->bind_to_any_port("127.0.0.1");
    if (port < 0) return errors::Error("admin: cannot listen on 127.0.0.1");
  } else if (!server->bind_to_port("127.0.0.1", port)) {
    return errors::Error(fmt::format("admin: cannot listen on 127.0.0.1:{}", port));
  }
  // Has to follow the bind, because cpp-httplib already listens as part of binding; before that no
  // socket would match.
  if (!WidenBacklog(port)) {
    return errors::Error(fmt::format("admin: no listening socket on 127.0.0.1:{}", port));
  }
  port_ = port;
  server_ = std::move(server);
  thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
  const auto end = std::chrono::steady_clock::now() + kListenStart;
  while (!server_->is_running() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_->is_running()) return errors::Error("admin: the listen loop did not start");
  return errors::Ok();
}

void Listener::Stop() {
  if (!server_) return;
  server_->stop();
  // The thread uses the server through a raw pointer, so it must end before the reset.
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace marlit::standins::admin
