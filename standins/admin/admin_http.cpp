#include "admin_http.h"

#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <exception>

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
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace marlit::standins::admin
