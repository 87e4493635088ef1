// platform-standin: answers the platform REST calls that the worker makes, from an in-memory store,
// for tests and the demo. It is a test tool: it records every request in full, tokens included.
//
// Usage: platform-standin [--port N] [--fixture FILE] [--redis HOST:PORT] [--redis-password PW]
//                         [--token-cache-ms N] [--no-auth] [--exit-on-stdin-eof] [fault and serving
//                         switches]
//   --port N              port on 127.0.0.1; 0 (the default) picks a free one
//   --fixture FILE        JSON store loaded at start (format below); default: an empty store
//   --redis HOST:PORT     Redis whose hash "authToken" holds each project's token as JSON
//                         {"tokenType","expiresAt","accessToken"}; a cluster node is fine (MOVED
//                         and ASK are followed). Required unless --no-auth.
//   --redis-password PW   AUTH sent on connecting
//   --token-cache-ms N    use a project's token read from Redis for N ms before reading it again
//                         (0, the default: every request reads it); a rig whose tokens never
//                         change saves a Redis round trip per request
//   --no-auth             accept every request without checking "Authorization"
//   --exit-on-stdin-eof   stop when standard input closes (so a crashed parent leaves nothing)
// Faults, for every platform request (control requests are never affected):
//   --delay-ms N          answer each request N milliseconds late
//   --hang                never answer; the request is held until the client goes away
//   --answer-bytes N      answer 200 with a JSON document of exactly N bytes, streamed
// Serving, as a production server does it (TCP_NODELAY is always on):
//   --max-requests-per-connection N   close a kept connection after N requests (default 100000;
//                                     the last answer says "Connection: close")
//   --idle-timeout-s N    close a kept connection idle for N seconds (default 60), silently
// The first line on standard output is "listening 127.0.0.1:PORT". SIGINT and SIGTERM stop it.
//
// Fixture: {"projects": {"<project>": {"nodes": {"<id>": {...}}, "models": {"<id>": {...}},
//           "users": {...}, "departments": {...}, "systemVariables": [{"uid","type","value"}]}}}
//
// Platform requests. The project is the "x-request-project" header ("default" when absent); the
// "Authorization" header must equal the project's "<tokenType> <accessToken>" from Redis, or the
// answer is 401 with a text body. Ids are single path segments, percent-decoded.
//   GET   /core/node/_id/{id}          the node
//   GET   /core/model/{id}             the model
//   GET   /core/user/{id}              the user
//   GET   /core/department/{id}        the department
//   PATCH /core/node/{id}              body {"custom": {...}} replaces the node's "custom"; answers
//                                      the updated node
//   GET   /core/systemVariable?query=  JSON {"filter": {k: v}, "project": {k: 1}}: the records
//                                      equal to every filter entry, cut to the projected keys
// A missing record is 404 "资源不存在"; any other request is 404 "not found" (text bodies).
//
// Control, under /_standin/ (neither recorded nor checked):
//   GET  /_standin/requests                platform requests so far, oldest first:
//                                          [{"method","target","path","query","headers","body"}]
//                                          (path and query as sent, still percent-encoded; the
//                                          target as the request line had it, which is the
//                                          absolute form "http://host/path" through a proxy)
//   POST /_standin/requests/take           the same, and forgets them: a long run takes its
//                                          records as it goes instead of holding them all
//   GET  /_standin/nodes/{id}?project=P    the stored node (404 when missing)
//   POST /_standin/fixture                 replaces the store (and the one reset goes back to)
//   POST /_standin/override                {"method","path","status","body","content_type",
//                                          "headers","delay_ms","hang","drop","answer_bytes",
//                                          "chunked"}: answer that method and encoded path so
//                                          from now on (content_type defaults to JSON; "headers"
//                                          are added to the answer; "hang" holds the request
//                                          until the client goes away; "drop" closes the
//                                          connection once the request is read, without an
//                                          answer; "answer_bytes" streams a JSON document of that
//                                          size, without a length when "chunked")
//   POST /_standin/reset                   forgets requests and overrides, restores the fixture
//   GET  /_standin/connections             {"accepted","open","platform"}: connections accepted
//                                          since start, open now, and how many of the accepted
//                                          ones carried platform requests (each recorded request
//                                          also names its "connection", numbered from 1)

#include <arpa/inet.h>
#include <dirent.h>
#include <hiredis/hiredis.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "standins/admin/admin_http.h"

namespace {

using nlohmann::json;

constexpr char kJsonType[] = "application/json; charset=utf-8";
constexpr char kTextType[] = "text/plain; charset=utf-8";
constexpr char kControlPrefix[] = "/_standin/";
constexpr char kNotFoundRecord[] = "资源不存在";
constexpr std::chrono::seconds kRedisTimeout{2};
constexpr size_t kDefaultMaxRequestsPerConnection = 100'000;
constexpr int kDefaultIdleTimeoutSeconds = 60;
// Each kept connection holds a serving thread while it lives, and a connection beyond the threads
// waits unserved until another closes: room for a worker of 64 handlers, each with a connection of
// its own, beside the rig's and a few reconnects.
constexpr size_t kServingThreads = 256;
// How often a held request looks whether its client is still there.
constexpr std::chrono::milliseconds kHangPoll{50};
constexpr size_t kStreamChunk = size_t{64} * 1024;

struct Options {
  int port = 0;
  std::string fixture_path;
  std::string redis_addr;
  std::string redis_password;
  std::chrono::milliseconds token_cache{0};
  bool no_auth = false;
  bool exit_on_stdin_eof = false;
  std::chrono::milliseconds delay{0};
  bool hang = false;
  std::optional<size_t> answer_bytes;
  size_t max_requests = kDefaultMaxRequestsPerConnection;
  int idle_timeout_s = kDefaultIdleTimeoutSeconds;
};

std::optional<long long> Number(const std::string& text, long long min) {
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < min) return std::nullopt;
  return v;
}

std::optional<Options> ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    auto count = [&](long long min) -> std::optional<long long> {
      auto v = next();
      return v ? Number(*v, min) : std::nullopt;
    };
    if (a == "--no-auth") {
      o.no_auth = true;
    } else if (a == "--exit-on-stdin-eof") {
      o.exit_on_stdin_eof = true;
    } else if (a == "--hang") {
      o.hang = true;
    } else if (a == "--delay-ms") {
      auto v = count(0);
      if (!v) return std::nullopt;
      o.delay = std::chrono::milliseconds(*v);
    } else if (a == "--token-cache-ms") {
      auto v = count(0);
      if (!v) return std::nullopt;
      o.token_cache = std::chrono::milliseconds(*v);
    } else if (a == "--answer-bytes") {
      auto v = count(0);
      if (!v) return std::nullopt;
      o.answer_bytes = static_cast<size_t>(*v);
    } else if (a == "--max-requests-per-connection") {
      auto v = count(1);
      if (!v) return std::nullopt;
      o.max_requests = static_cast<size_t>(*v);
    } else if (a == "--idle-timeout-s") {
      auto v = count(1);
      if (!v) return std::nullopt;
      o.idle_timeout_s = static_cast<int>(std::min<long long>(*v, 86'400));
    } else if (a == "--port" || a == "--fixture" || a == "--redis" || a == "--redis-password") {
      auto v = next();
      if (!v) return std::nullopt;
      if (a == "--port") o.port = std::atoi(v->c_str());
      if (a == "--fixture") o.fixture_path = *v;
      if (a == "--redis") o.redis_addr = *v;
      if (a == "--redis-password") o.redis_password = *v;
    } else {
      return std::nullopt;
    }
  }
  if (!o.no_auth && o.redis_addr.empty()) return std::nullopt;
  return o;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Raw path split at "/" (empty leading segment dropped), each segment decoded on its own so an
// encoded "/" stays inside its segment.
std::vector<std::string> Segments(std::string_view raw_path) {
  std::vector<std::string> out;
  if (!raw_path.empty() && raw_path.front() == '/') raw_path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t slash = raw_path.find('/', start);
    out.push_back(PercentDecode(raw_path.substr(start, slash - start)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The server library hands its handlers no socket, so the faults that act on a connection find
// it among the process's descriptors: a TCP socket on our `local_port`, connected to
// `peer_port` (any peer when 0). `fn` sees each match; returning false ends the walk.
void ForEachConnection(int local_port, int peer_port, const std::function<bool(int fd)>& fn) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  std::vector<int> fds;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') fds.push_back(std::atoi(e->d_name));
  }
  closedir(dir);
  for (int fd : fds) {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != local_port) continue;
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;  // listener
    if (peer_port != 0 && ntohs(peer.sin_port) != peer_port) continue;
    if (!fn(fd)) return;
  }
}

// The socket that carried `req`, or -1.
int SocketOf(const httplib::Request& req) {
  int local = std::atoi(req.get_header_value("LOCAL_PORT").c_str());
  int peer = std::atoi(req.get_header_value("REMOTE_PORT").c_str());
  int found = -1;
  if (local <= 0 || peer <= 0) return found;
  ForEachConnection(local, peer, [&](int fd) {
    found = fd;
    return false;
  });
  return found;
}

// True once the client has closed its side of `fd` (or the socket failed).
bool ClientGone(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int n = poll(&p, 1, static_cast<int>(wait.count()));
  if (n <= 0) return false;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  char c = 0;
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// A JSON document of exactly `size` bytes: {"pad":"xx…"} or, below 10 bytes, a number.
char PaddingByte(size_t size, size_t i) {
  constexpr std::string_view kHead = "{\"pad\":\"";
  constexpr std::string_view kTail = "\"}";
  if (size < kHead.size() + kTail.size()) return i == 0 ? '1' : '0';
  if (i < kHead.size()) return kHead[i];
  if (i >= size - kTail.size()) return kTail[i - (size - kTail.size())];
  return 'x';
}

bool WritePadding(size_t size, size_t offset, size_t length, httplib::DataSink& sink) {
  std::string chunk(std::min(length, kStreamChunk), '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = PaddingByte(size, offset + i);
  return sink.write(chunk.data(), chunk.size());
}

void StreamPadding(httplib::Response& res, size_t size, bool chunked) {
  res.status = 200;
  if (!chunked) {
    res.set_content_provider(size, kJsonType,
                             [size](size_t offset, size_t length, httplib::DataSink& sink) {
                               return WritePadding(size, offset, length, sink);
                             });
    return;
  }
  res.set_chunked_content_provider(kJsonType, [size](size_t offset, httplib::DataSink& sink) {
    if (offset >= size) {
      sink.done();
      return true;
    }
    return WritePadding(size, offset, size - offset, sink);
  });
}

// Counts connections. The server runs each accepted connection as one task from start to close,
// so the task's thread knows which connection a request came on.
struct ConnectionStats {
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::int64_t> open{0};
};

thread_local std::uint64_t t_connection = 0;

class CountingQueue : public httplib::TaskQueue {
 public:
  CountingQueue(ConnectionStats& stats, size_t threads) : stats_(stats), pool_(threads) {}
  void enqueue(std::function<void()> fn) override {
    std::uint64_t id = ++stats_.accepted;
    ++stats_.open;
    pool_.enqueue([this, id, fn = std::move(fn)] {
      t_connection = id;
      fn();
      t_connection = 0;
      --stats_.open;
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  ConnectionStats& stats_;
  httplib::ThreadPool pool_;
};

// Redis access for the token check: pooled connections (a failed one is dropped), redirects
// followed so a cluster node works too, and tokens kept for a while when the rig asks.
class TokenSource {
 public:
  // `cache`: how long a token read stays in use; 0: not at all.
  TokenSource(std::string addr, std::string password, std::chrono::milliseconds cache)
      : addr_(std::move(addr)), password_(std::move(password)), cache_(cache) {}

  // The token JSON text of `project`, or nullopt (also when Redis cannot be reached).
  std::optional<std::string> Find(const std::string& project) {
    if (cache_.count() == 0) return Read(project);
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      auto it = cached_.find(project);
      if (it != cached_.end() && now < it->second.until) return it->second.text;
    }
    auto text = Read(project);
    if (text) {
      std::lock_guard lock(mu_);
      cached_.insert_or_assign(project, Cached{*text, now + cache_});
    }
    return text;
  }

 private:
  struct Cached {
    std::string text;
    std::chrono::steady_clock::time_point until;
  };

  std::optional<std::string> Read(const std::string& project) {
    Context ctx = Take();
    if (!ctx) return std::nullopt;
    Reply reply = HGet(ctx.get(), project);
    if (!reply || ctx->err != 0) return std::nullopt;
    Give(std::move(ctx));
    for (int hop = 0; hop < 3; ++hop) {
      if (reply->type == REDIS_REPLY_STRING) return std::string(reply->str, reply->len);
      if (reply->type != REDIS_REPLY_ERROR) return std::nullopt;
      // "MOVED <slot> <host:port>" or "ASK <slot> <host:port>"
      std::istringstream words(std::string(reply->str, reply->len));
      std::string kind, slot, target;
      words >> kind >> slot >> target;
      if ((kind != "MOVED" && kind != "ASK") || target.empty()) return std::nullopt;
      Context other = Connect(target);
      if (!other) return std::nullopt;
      if (kind == "ASK") Reply(static_cast<redisReply*>(redisCommand(other.get(), "ASKING")));
      reply = HGet(other.get(), project);
      if (!reply) return std::nullopt;
    }
    return std::nullopt;
  }

  struct ContextFree {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  struct ReplyFree {
    void operator()(redisReply* r) const { freeReplyObject(r); }
  };
  using Context = std::unique_ptr<redisContext, ContextFree>;
  using Reply = std::unique_ptr<redisReply, ReplyFree>;

  static Reply HGet(redisContext* ctx, const std::string& project) {
    return Reply(static_cast<redisReply*>(
        redisCommand(ctx, "HGET %s %b", "authToken", project.data(), project.size())));
  }

  Context Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Context c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    return Connect(addr_);
  }

  void Give(Context ctx) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(ctx));
  }

  Context Connect(const std::string& addr) const {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return nullptr;
    timeval tv{static_cast<time_t>(kRedisTimeout.count()), 0};
    Context ctx(redisConnectWithTimeout(addr.substr(0, colon).c_str(),
                                        std::atoi(addr.c_str() + colon + 1), tv));
    if (!ctx || ctx->err != 0) return nullptr;
    redisSetTimeout(ctx.get(), tv);
    if (!password_.empty()) {
      Reply r(static_cast<redisReply*>(redisCommand(ctx.get(), "AUTH %s", password_.c_str())));
      if (!r || r->type == REDIS_REPLY_ERROR) return nullptr;
    }
    return ctx;
  }

  std::mutex mu_;
  std::vector<Context> idle_;
  std::map<std::string, Cached> cached_;
  std::string addr_;
  std::string password_;
  const std::chrono::milliseconds cache_;
};

// How a platform request is answered when a fault or an override says so.
struct Fault {
  std::chrono::milliseconds delay{0};
  bool hang = false;
  bool drop = false;
  std::optional<size_t> answer_bytes;
  bool chunked = false;
};

struct Override {
  int status = 200;
  std::string body;
  std::string content_type = kJsonType;
  std::map<std::string, std::string> headers;
  Fault fault;
};

class Standin {
 public:
  Standin(json fixture, std::unique_ptr<TokenSource> tokens, Fault fault,
          const ConnectionStats& stats)
      : initial_(fixture),
        store_(std::move(fixture)),
        tokens_(std::move(tokens)),
        fault_(fault),
        stats_(stats) {}

  void Handle(const httplib::Request& req, httplib::Response& res) {
    // A delayed answer leaves its delay after the request was taken up, however long the work
    // and the token check took, as a platform with that latency would answer.
    const auto arrived = std::chrono::steady_clock::now();
    std::string_view target = req.target;
    // A client that reaches us as its HTTP proxy sends the absolute form "http://host/path".
    if (auto scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
      auto slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    std::string_view raw_path = target.substr(0, target.find('?'));
    if (raw_path.starts_with(kControlPrefix)) {
      Control(req, raw_path.substr(sizeof(kControlPrefix) - 1), res);
      return;
    }
    Record(req, raw_path);
    auto o = FindOverride(req.method, std::string(raw_path));
    if (o) {
      for (const auto& [k, v] : o->headers) res.set_header(k, v);
    }
    const Fault& fault = o ? o->fault : fault_;
    const auto due = arrived + fault.delay;
    if (!Suffer(req, fault, due, res)) return;
    if (o) {
      res.status = o->status;
      res.set_content(o->body, o->content_type);
    } else {
      Answer(req, raw_path, res);
    }
    WaitUntil(due);  // a stop ends the wait; the answer is made either way
  }

  // Ends waits of delayed and held answers so the server can stop.
  void Stop() {
    {
      std::lock_guard lock(wait_mu_);
      stopping_ = true;
    }
    wait_cv_.notify_all();
  }

 private:
  void Answer(const httplib::Request& req, std::string_view raw_path, httplib::Response& res) {
    std::string project =
        req.has_header("x-request-project") ? req.get_header_value("x-request-project") : "default";
    if (auto refusal = CheckToken(req, project)) {
      res.status = 401;
      res.set_content(*refusal, kTextType);
      return;
    }
    Platform(req, project, Segments(raw_path), res);
  }

  static void Text(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, kTextType);
  }
  static void Json(httplib::Response& res, const json& body) {
    res.status = 200;
    res.set_content(body.dump(), kJsonType);
  }

  // Applies `fault` but a plain delay, which the caller waits out once the answer is made; false
  // when the request gets no regular answer (an oversized one may be set).
  bool Suffer(const httplib::Request& req, const Fault& fault,
              std::chrono::steady_clock::time_point due, httplib::Response& res) {
    if (!fault.drop && !fault.hang && !fault.answer_bytes) return true;
    if (!WaitUntil(due)) return false;
    if (fault.drop) {
      int fd = SocketOf(req);
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
      return false;
    }
    if (fault.hang) {
      int fd = SocketOf(req);
      while (!(fd >= 0 && ClientGone(fd, kHangPoll))) {
        if (!Wait(fd >= 0 ? std::chrono::milliseconds(0) : kHangPoll)) break;
      }
      return false;
    }
    if (fault.answer_bytes) {
      StreamPadding(res, *fault.answer_bytes, fault.chunked);
      return false;
    }
    return true;
  }

  void Record(const httplib::Request& req, std::string_view raw_path) {
    json headers = json::object();
    for (const auto& [k, v] : req.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;  // added by the server library, not sent by the client
      }
      headers[k] = v;
    }
    auto q = req.target.find('?');
    json entry = {{"method", req.method},
                  {"target", req.target},
                  {"path", std::string(raw_path)},
                  {"query", q == std::string::npos ? "" : req.target.substr(q + 1)},
                  {"headers", headers},
                  {"body", req.body},
                  {"connection", t_connection}};
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(entry));
    platform_connections_.insert(t_connection);
  }

  std::optional<Override> FindOverride(const std::string& method, const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = overrides_.find({method, path});
    if (it == overrides_.end()) return std::nullopt;
    return it->second;
  }

  // False when the stand-in stops during the delay. Waits have a lock of their own, so that many
  // delayed answers coming due do not queue behind the store's lock.
  bool Wait(std::chrono::milliseconds delay) {
    return WaitUntil(std::chrono::steady_clock::now() + delay);
  }
  bool WaitUntil(std::chrono::steady_clock::time_point due) {
    std::unique_lock lock(wait_mu_);
    return !wait_cv_.wait_until(lock, due, [this] { return stopping_; });
  }

  std::optional<std::string> CheckToken(const httplib::Request& req, const std::string& project) {
    if (!tokens_) return std::nullopt;
    auto text = tokens_->Find(project);
    if (!text) return "unauthorized: no token for project " + project;
    json token = json::parse(*text, nullptr, false);
    if (!token.is_object()) return "unauthorized: unreadable token for project " + project;
    // Compared as a server reads header values: without surrounding white space.
    std::string expected = token.value("tokenType", "") + " " + token.value("accessToken", "");
    expected.erase(0, expected.find_first_not_of(" \t"));
    expected.erase(expected.find_last_not_of(" \t") + 1);
    if (!req.has_header("Authorization")) return std::string("unauthorized: no Authorization");
    if (req.get_header_value("Authorization") != expected) {
      return std::string("unauthorized: wrong token");
    }
    return std::nullopt;
  }

  // The record `kind`/`id` of the project, or nullptr; the caller holds mu_.
  json* FindRecord(const std::string& project, const char* kind, const std::string& id) {
    auto p = store_["projects"].find(project);
    if (p == store_["projects"].end() || !p->is_object()) return nullptr;
    auto k = p->find(kind);
    if (k == p->end() || !k->is_object()) return nullptr;
    auto r = k->find(id);
    return r == k->end() ? nullptr : &*r;
  }

  void Platform(const httplib::Request& req, const std::string& project,
                const std::vector<std::string>& seg, httplib::Response& res) {
    std::lock_guard lock(mu_);
    auto answer = [&](const char* kind, const std::string& id) {
      if (json* r = FindRecord(project, kind, id)) return Json(res, *r);
      Text(res, 404, kNotFoundRecord);
    };
    const std::string& m = req.method;
    if (m == "GET" && seg.size() == 4 && seg[0] == "core" && seg[1] == "node" && seg[2] == "_id") {
      return answer("nodes", seg[3]);
    }
    if (m == "GET" && seg.size() == 3 && seg[0] == "core") {
      if (seg[1] == "model") return answer("models", seg[2]);
      if (seg[1] == "user") return answer("users", seg[2]);
      if (seg[1] == "department") return answer("departments", seg[2]);
    }
    if (m == "PATCH" && seg.size() == 3 && seg[0] == "core" && seg[1] == "node") {
      json* node = FindRecord(project, "nodes", seg[2]);
      if (node == nullptr) return Text(res, 404, kNotFoundRecord);
      json body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("custom") || !body["custom"].is_object()) {
        return Text(res, 400, "body must be {\"custom\": {...}}");
      }
      (*node)["custom"] = body["custom"];
      return Json(res, *node);
    }
    if (m == "GET" && seg.size() == 2 && seg[0] == "core" && seg[1] == "systemVariable") {
      return SystemVariables(req, project, res);
    }
    Text(res, 404, "not found");
  }

  void SystemVariables(const httplib::Request& req, const std::string& project,
                       httplib::Response& res) {
    json query = json::parse(req.get_param_value("query"), nullptr, false);
    if (!query.is_object()) return Text(res, 400, "query must be a JSON object");
    json filter = query.value("filter", json::object());
    json projection = query.value("project", json::object());
    json out = json::array();
    auto p = store_["projects"].find(project);
    if (p != store_["projects"].end() && p->contains("systemVariables")) {
      for (const auto& rec : (*p)["systemVariables"]) {
        bool match = true;
        for (const auto& [k, v] : filter.items()) match = match && rec.contains(k) && rec[k] == v;
        if (!match) continue;
        if (projection.empty()) {
          out.push_back(rec);
          continue;
        }
        json cut = json::object();
        for (const auto& [k, v] : projection.items()) {
          if (rec.contains(k) && v != 0) cut[k] = rec[k];
        }
        out.push_back(cut);
      }
    }
    Json(res, out);
  }

  void Control(const httplib::Request& req, std::string_view rest, httplib::Response& res) {
    if (req.method == "POST" && rest == "requests/take") {
      json taken = json::array();
      {
        std::lock_guard lock(mu_);
        taken.swap(requests_);
      }
      // Written out without the lock: platform requests record themselves meanwhile.
      return Json(res, taken);
    }
    std::lock_guard lock(mu_);
    if (req.method == "GET" && rest == "requests") return Json(res, requests_);
    if (req.method == "GET" && rest.starts_with("nodes/")) {
      std::string project = req.has_param("project") ? req.get_param_value("project") : "default";
      json* node = FindRecord(project, "nodes", PercentDecode(rest.substr(6)));
      if (node == nullptr) return Text(res, 404, kNotFoundRecord);
      return Json(res, *node);
    }
    if (req.method == "POST" && rest == "fixture") {
      json f = json::parse(req.body, nullptr, false);
      if (!f.is_object()) return Text(res, 400, "fixture must be a JSON object");
      initial_ = f;
      store_ = std::move(f);
      return Json(res, json::object());
    }
    if (req.method == "POST" && rest == "override") {
      json o = json::parse(req.body, nullptr, false);
      if (!o.is_object() || !o.contains("method") || !o.contains("path")) {
        return Text(res, 400, "override needs method and path");
      }
      Override ov;
      ov.status = o.value("status", 200);
      ov.body = o.value("body", "");
      ov.content_type = o.value("content_type", std::string(kJsonType));
      ov.fault.delay = std::chrono::milliseconds(o.value("delay_ms", 0));
      ov.fault.hang = o.value("hang", false);
      ov.fault.drop = o.value("drop", false);
      if (o.contains("answer_bytes")) ov.fault.answer_bytes = o.value("answer_bytes", size_t{0});
      ov.fault.chunked = o.value("chunked", false);
      if (o.contains("headers") && o["headers"].is_object()) {
        for (const auto& [k, v] : o["headers"].items()) {
          if (v.is_string()) ov.headers[k] = v.get<std::string>();
        }
      }
      overrides_[{o["method"].get<std::string>(), o["path"].get<std::string>()}] = ov;
      return Json(res, json::object());
    }
    if (req.method == "GET" && rest == "connections") {
      return Json(res, {{"accepted", stats_.accepted.load()},
                        {"open", stats_.open.load()},
                        {"platform", platform_connections_.size()}});
    }
    if (req.method == "POST" && rest == "reset") {
      requests_ = json::array();
      overrides_.clear();
      store_ = initial_;
      return Json(res, json::object());
    }
    Text(res, 404, "unknown control request");
  }

  std::mutex mu_;
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  bool stopping_ = false;
  json initial_;
  json store_;
  json requests_ = json::array();
  std::map<std::pair<std::string, std::string>, Override> overrides_;
  std::set<std::uint64_t> platform_connections_;
  std::unique_ptr<TokenSource> tokens_;
  const Fault fault_;
  const ConnectionStats& stats_;
};

int Run(int argc, char** argv) {
  auto options = ParseArgs(argc, argv);
  if (!options) {
    std::cerr << "usage: platform-standin [--port N] [--fixture FILE] (--redis HOST:PORT "
                 "[--redis-password PW] [--token-cache-ms N] | --no-auth) [--exit-on-stdin-eof] "
                 "[--delay-ms N] "
                 "[--hang] [--answer-bytes N] [--max-requests-per-connection N] "
                 "[--idle-timeout-s N]\n";
    return 2;
  }
  json fixture = json::object({{"projects", json::object()}});
  if (!options->fixture_path.empty()) {
    std::ifstream in(options->fixture_path);
    fixture = json::parse(in, nullptr, false);
    if (!fixture.is_object()) {
      std::cerr << "platform-standin: cannot read fixture " << options->fixture_path << "\n";
      return 2;
    }
  }
  std::unique_ptr<TokenSource> tokens;
  if (!options->no_auth) {
    tokens = std::make_unique<TokenSource>(options->redis_addr, options->redis_password,
                                           options->token_cache);
  }
  ConnectionStats stats;
  Standin standin(
      std::move(fixture), std::move(tokens),
      {.delay = options->delay, .hang = options->hang, .answer_bytes = options->answer_bytes},
      stats);
  // A client that went away must not kill us while we answer it.
  signal(SIGPIPE, SIG_IGN);

  // Signals are taken by sigwait below, in no other thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  httplib::Server server;
  // Answers go out in two writes (headers, body); with Nagle's algorithm the second would wait
  // for the client's delayed acknowledgement on a kept connection.
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(options->max_requests);
  server.set_keep_alive_timeout(options->idle_timeout_s);
  server.new_task_queue = [&stats] { return new CountingQueue(stats, kServingThreads); };
  auto handler = [&standin](const httplib::Request& req, httplib::Response& res) {
    standin.Handle(req, res);
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  int port = options->port == 0
                 ? server.bind_to_any_port("127.0.0.1")
                 : (server.bind_to_port("127.0.0.1", options->port) ? options->port : -1);
  if (port <= 0) {
    std::cerr << "platform-standin: cannot bind 127.0.0.1:" << options->port << "\n";
    return 1;
  }
  // A worker's handlers connect at once, a connection each.
  if (!marlit::standins::admin::WidenBacklog(port)) {
    std::cerr << "platform-standin: no listening socket on 127.0.0.1:" << port << "\n";
    return 1;
  }
  std::printf("listening 127.0.0.1:%d\n", port);
  std::fflush(stdout);

  std::thread serving([&server] { server.listen_after_bind(); });
  std::atomic<bool> done{false};
  std::thread stdin_watch;
  if (options->exit_on_stdin_eof) {
    stdin_watch = std::thread([&done] {
      char buf[256];
      while (!done.load()) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        int n = poll(&p, 1, 200);
        if (n > 0 && read(STDIN_FILENO, buf, sizeof buf) <= 0) {
          kill(getpid(), SIGTERM);
          return;
        }
      }
    });
  }
  int sig = 0;
  sigwait(&stop_signals, &sig);
  done.store(true);
  standin.Stop();
  server.stop();
  // Kept connections would otherwise hold their threads until their idle timeout.
  ForEachConnection(port, 0, [](int fd) {
    shutdown(fd, SHUT_RDWR);
    return true;
  });
  serving.join();
  if (stdin_watch.joinable()) stdin_watch.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "platform-standin: " << e.what() << "\n";
    return 1;
  }
}
