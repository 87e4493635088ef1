#pragma once
// A scripted stand-in for a Redis server, for the connection-loss cases a real server cannot be
// made to show on cue (closing right after reading a command, half a reply). It serves one
// connection at a time; the n-th command received, across connections, gets the n-th step.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace marlit::init::redisdb {

class FakeRedis {
 public:
  struct Step {
    std::string reply;   // raw bytes sent back (may be empty or cut short)
    bool close = false;  // close the connection after sending
  };

  explicit FakeRedis(std::vector<Step> steps) : steps_(std::move(steps)) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listen_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeRedis() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Replaces the steps not yet used (for replies that must name this server's own port).
  void Script(std::vector<Step> steps) {
    std::lock_guard lk(mu_);
    steps_ = std::move(steps);
  }
  // The commands received so far, each as its words joined by spaces.
  std::vector<std::string> commands() {
    std::lock_guard lk(mu_);
    return commands_;
  }
  int connections() const { return connections_.load(); }

 private:
  // Waits for `fd` to be readable, re-checking stop_ (the fake's owner ends it at any time).
  bool Readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void Serve() {
    while (Readable(listen_)) {
      int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      ServeConnection(fd);
      close(fd);
    }
  }

  void ServeConnection(int fd) {
    std::string buf;
    while (Readable(fd)) {
      char chunk[4096];
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
      std::vector<std::string> words;
      while (ParseCommand(buf, words)) {
        std::string joined;
        for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
        Step step;
        {
          std::lock_guard lk(mu_);
          size_t i = commands_.size();
          commands_.push_back(joined);
          step = i < steps_.size() ? steps_[i] : Default(words);
        }
        if (!step.reply.empty()) (void)!write(fd, step.reply.data(), step.reply.size());
        if (step.close) return;
      }
    }
  }

  static Step Default(const std::vector<std::string>& words) {
    if (!words.empty() && words[0] == "PING") return {"+PONG\r\n"};
    return {"$1\r\nv\r\n"};
  }

  // Takes one "*N\r\n$len\r\nword\r\n..." command off the front of `buf`, if it is complete.
  static bool ParseCommand(std::string& buf, std::vector<std::string>& words) {
    words.clear();
    size_t pos = 0;
    auto line = [&](std::string& out) {
      auto end = buf.find("\r\n", pos);
      if (end == std::string::npos) return false;
      out = buf.substr(pos, end - pos);
      pos = end + 2;
      return true;
    };
    std::string head;
    if (!line(head) || head.empty() || head[0] != '*') return false;
    int count = std::stoi(head.substr(1));
    for (int i = 0; i < count; ++i) {
      std::string len;
      if (!line(len)) return false;
      size_t n = std::stoul(len.substr(1));
      if (buf.size() < pos + n + 2) return false;
      words.push_back(buf.substr(pos, n));
      pos += n + 2;
    }
    buf.erase(0, pos);
    return true;
  }

  std::vector<Step> steps_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

}  // namespace marlit::init::redisdb
