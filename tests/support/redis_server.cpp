/*
 * Real redis-server processes are run on loopback ports for tests, alone or joined into a cluster.
 * A start picks a free port, forks the server and probes it with PING until it answers, exits or
 * runs out of time; a failed launch is tried again on a new port. Each command opens its own
 * connection. A cluster is a set of such servers joined by redis-cli, then polled until all nodes
 * agree. Destroying a server object kills its process.
 */
#include "support/redis_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/files.h"
#include "support/temp_dir.h"

namespace marlit::support {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kLaunchAttempts = 5;  // a free port can be taken by someone else before we bind it

// Gap between two readiness probes: the servers give no signal of their own.
constexpr auto kProbeInterval = 20ms;

// Deleters for the hiredis handles, so that every return path in RunCommand frees them.
struct FreeContext {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct FreeReply {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};

// Binds to port 0 so that the kernel picks a free port, then reads the choice back with
// getsockname. The socket is closed before returning, since the server must bind the port itself;
// nothing reserves it in between.
errors::Result<int> FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return errors::Error(fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) rc = getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Saved because close may overwrite errno before the message is built.
  int saved = errno;
  close(fd);
  if (rc != 0) return errors::Error(fmt::format("bind: {}", std::strerror(saved)));
  return static_cast<int>(ntohs(addr.sin_port));
}

// Starts argv[0] with stdout and stderr into `log`; the child is killed if this thread ends.
errors::Result<pid_t> Spawn(const std::vector<std::string>& args, const std::string& log) {
  // Built before the fork so that the child only makes system calls before execvp. The pointers
  // refer to the strings in args, and execvp needs the closing null.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return errors::Error(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If it died between fork and
    // prctl, the child already has another parent and leaves here instead of living on.
    if (getppid() != parent) _exit(127);
    // Append mode keeps the output of earlier launches, as a retry or Restart writes to the same
    // file.
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      close(out);
    }
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, STDIN_FILENO);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails, for example because the program is not installed. The caller
    // still gets a pid from Spawn and sees the failure later, as exit status 127.
    _exit(127);
  }
  return pid;
}

// Waits (bounded) for the child to end; kills it at the limit. Returns its exit status.
errors::Result<int> WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // Death by a signal is given as 128 plus its number, as shells do: SIGKILL (9) gives 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno != EINTR) return errors::Error(fmt::format("waitpid: {}", strerror(errno)));
    if (Clock::now() >= end) {
      kill(pid, SIGKILL);
      // Reaps the killed child so that no zombie is left. The caller gets an error here, not a
      // status.
      waitpid(pid, &status, 0);
      return errors::Error("timed out");
    }
    std::this_thread::sleep_for(kProbeInterval);
  }
}

// Turns a reply into text. Array elements are joined by newlines and nested arrays merge into the
// same list: [a, [b, c]] gives "a\nb\nc", and an empty array gives "". Nil and any type not named
// here become "(nil)".
std::string Flatten(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      return std::string(r->str, r->len);
    case REDIS_REPLY_INTEGER:
      return std::to_string(r->integer);
    case REDIS_REPLY_ARRAY: {
      std::string out;
      for (size_t i = 0; i < r->elements; ++i) {
        if (i) out += '\n';
        out += Flatten(r->element[i]);
      }
      return out;
    }
    default:
      return "(nil)";
  }
}

errors::Result<std::string> RunCommand(int port, const std::string& password,
                                       const std::vector<std::string>& args) {
  // Five seconds to connect, then ten for socket reads and writes. The connection ends with this
  // call, so state such as a selected database or an open MULTI does not carry over to the next
  // one.
  std::unique_ptr<redisContext, FreeContext> c(
      redisConnectWithTimeout("127.0.0.1", port, timeval{5, 0}));
  if (!c || c->err) {
    return errors::Error(
        fmt::format("connect 127.0.0.1:{}: {}", port, c ? c->errstr : "no memory"));
  }
  redisSetTimeout(c.get(), timeval{10, 0});
  auto call = [&](const std::vector<std::string>& a) -> errors::Result<std::string> {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& s : a) {
      argv.push_back(s.data());
      lens.push_back(s.size());
    }
    // Passing lengths lets arguments hold spaces or zero bytes unchanged. A null reply means the
    // connection failed, with the reason in the context; an error reply from the server is turned
    // into an error as well.
    std::unique_ptr<redisReply, FreeReply> r(static_cast<redisReply*>(
        redisCommandArgv(c.get(), static_cast<int>(a.size()), argv.data(), lens.data())));
    if (!r) return errors::Error(fmt::format("127.0.0.1:{}: {}", port, c->errstr));
    if (r->type == REDIS_REPLY_ERROR) return errors::Error(std::string(r->str, r->len));
    return Flatten(r.get());
  };
  if (!password.empty()) {
    auto auth = call({"AUTH", password});
    if (!auth.ok()) return auth;
  }
  return call(args);
}

}  // namespace

// ---- RedisServer ----

errors::Result<std::unique_ptr<RedisServer>> RedisServer::Start(RedisServerOptions options) {
  std::unique_ptr<RedisServer> server(new RedisServer(std::move(options)));
  if (!server->scratch_.ok()) return errors::Error("mkdtemp failed");
  server->dir_ = server->scratch_.string();
  std::optional<errors::Error> last;
  for (int attempt = 0; attempt < kLaunchAttempts; ++attempt) {
    auto port = FreePort();
    if (!port.ok()) return std::move(port).error();
    server->port_ = *port;
    if (server->options_.cluster) {
      auto bus = FreePort();
      if (!bus.ok()) return std::move(bus).error();
      // The first probe socket is already closed, so the kernel may hand out the same port twice.
      // The server needs two different ones, so this attempt is given up.
      if (*bus == *port) continue;
      server->bus_port_ = *bus;
    }
    auto st = server->Launch();
    if (st.ok()) return server;
    last = std::move(st).error();
  }
  return *last;
}

RedisServer::~RedisServer() { Stop(); }

std::string RedisServer::Address() const { return fmt::format("127.0.0.1:{}", port_); }

errors::Status RedisServer::Launch() {
  // The server must stay in the foreground: with daemonize on, the forked child would exit at once
  // and pid_ would no longer name the running server.
  std::vector<std::string> args = {"redis-server",
                                   "--port",
                                   std::to_string(port_),
                                   "--bind",
                                   "127.0.0.1",
                                   "--dir",
                                   dir_,
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--daemonize",
                                   "no",
                                   "--protected-mode",
                                   "no",
                                   "--logfile",
                                   dir_ + "/redis.log"};
  if (!options_.password.empty()) {
    args.insert(args.end(),
                {"--requirepass", options_.password, "--masterauth", options_.password});
  }
  if (options_.cluster) {
    // The bus port is set explicitly because the default is the client port plus 10000, which can
    // pass the limit of 65535: a free port of 60000 would give 70000.
    args.insert(args.end(),
                {"--cluster-enabled", "yes", "--cluster-config-file", dir_ + "/nodes.conf",
                 "--cluster-port", std::to_string(bus_port_), "--cluster-node-timeout", "5000"});
  }
  auto pid = Spawn(args, dir_ + "/stdout.log");
  if (!pid.ok()) return std::move(pid).error();
  pid_ = *pid;
  auto ready = WaitReady();
  // Leaves no process behind after a failed launch. If WaitReady has already reaped the child,
  // pid_ is -1 and Stop does nothing.
  if (!ready.ok()) Stop();
  return ready;
}

errors::Status RedisServer::WaitReady() {
  auto end = Clock::now() + options_.ready_timeout;
  for (;;) {
    int status = 0;
    // Checked before each probe, so a server that quits early, say because its port was taken, is
    // reported at once with its log instead of at the time limit. waitpid has reaped it, so pid_
    // is cleared to keep Stop from signalling a number that may be reused.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return errors::Error(fmt::format("redis-server on port {} exited: {}", port_, LogTail()));
    }
    auto pong = RunCommand(port_, options_.password, {"PING"});
    if (pong.ok() && *pong == "PONG") return errors::Ok();
    // The limit is tested after the probe, so at least one PING is sent, and a slow probe can run
    // past the limit.
    if (Clock::now() >= end) {
      return errors::Error(fmt::format("redis-server on port {} not ready: {}; log: {}", port_,
                                       pong.ok() ? *pong : pong.error().message(), LogTail()));
    }
    std::this_thread::sleep_for(kProbeInterval);
  }
}

void RedisServer::Stop() {
  // The guard matters beyond repeated calls: kill with pid -1 would signal every process this user
  // may signal, and with 0 the whole process group.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // Blocks until the process is gone, so its port is free again when Restart launches on it; an
  // interrupted wait is resumed.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// Keeps the port and directory, so clients find the server at the same address and a cluster node
// reads its nodes.conf again. Unlike Start, it does not try another port if this one has been
// taken.
errors::Status RedisServer::Restart() {
  Stop();
  return Launch();
}

errors::Result<std::string> RedisServer::Command(const std::vector<std::string>& args) const {
  return RunCommand(port_, options_.password, args);
}

std::string RedisServer::LogTail() const {
  std::string log = ReadFile(dir_ + "/redis.log") + ReadFile(dir_ + "/stdout.log");
  // Keeps the last 2000 bytes of both logs joined, so 2500 bytes lose the first 500. The cut falls
  // on redis.log first, because stdout.log comes last.
  return log.size() > 2000 ? log.substr(log.size() - 2000) : log;
}

// ---- RedisCluster ----

errors::Result<std::unique_ptr<RedisCluster>> RedisCluster::Start(RedisClusterOptions options) {
  // Owns the nodes from the start, so an early return below also stops the servers already
  // running. options.masters must be at least 3, the fewest redis-cli accepts for a new cluster.
  std::unique_ptr<RedisCluster> cluster(new RedisCluster());
  for (int i = 0; i < options.masters; ++i) {
    // Only the password and cluster mode are passed on; options.ready_timeout does not apply to a
    // node's own start.
    auto node = RedisServer::Start({.password = options.password, .cluster = true});
    if (!node.ok()) return std::move(node).error();
    cluster->nodes_.push_back(std::move(node).value());
  }
  std::vector<std::string> args = {"redis-cli", "--cluster", "create"};
  for (const auto& a : cluster->Addrs()) args.push_back(a);
  // With zero replicas every node becomes a master. The yes flag answers the prompt about the slot
  // layout, which could not be answered otherwise, as Spawn connects stdin to /dev/null.
  args.insert(args.end(), {"--cluster-replicas", "0", "--cluster-yes"});
  if (!options.password.empty()) {
    args.insert(args.end(), {"-a", options.password, "--no-auth-warning"});
  }
  const std::string log = cluster->nodes_[0]->dir() + "/cluster-create.log";
  auto pid = Spawn(args, log);
  if (!pid.ok()) return std::move(pid).error();
  auto code = WaitExit(*pid, options.ready_timeout);
  if (!code.ok() || *code != 0) {
    return errors::Error(fmt::format("redis-cli --cluster create failed ({}): {}",
                                     code.ok() ? std::to_string(*code) : code.error().message(),
                                     ReadFile(log)));
  }
  // Joined once every node sees a complete map and every other node.
  const std::string known = fmt::format("cluster_known_nodes:{}", options.masters);
  // The limit starts afresh here, so joining can take up to one ready_timeout for redis-cli and
  // about another for this loop. All nodes are asked because the slot map spreads between them by
  // gossip, and one that lags would still refuse commands.
  auto end = Clock::now() + options.ready_timeout;
  for (;;) {
    bool all = true;
    std::string last;
    for (auto& node : cluster->nodes_) {
      auto info = node->Command({"CLUSTER", "INFO"});
      last = info.ok() ? *info : info.error().message();
      if (!info.ok() || info->find("cluster_state:ok") == std::string::npos ||
          info->find(known) == std::string::npos) {
        all = false;
        break;
      }
    }
    if (all) return cluster;
    if (Clock::now() >= end) return errors::Error("cluster not ready: " + last);
    std::this_thread::sleep_for(kProbeInterval);
  }
}

std::vector<std::string> RedisCluster::Addrs() const {
  std::vector<std::string> out;
  for (const auto& n : nodes_) out.push_back(n->Address());
  return out;
}

errors::Result<std::string> RedisCluster::NodeId(std::size_t i) const {
  // An index past the last node throws std::out_of_range.
  return nodes_.at(i)->Command({"CLUSTER", "MYID"});
}

// Asks the first node for the key's slot, then searches its node table for the owner. The result
// is an index in the order of Addrs(), usable with NodeId.
errors::Result<std::size_t> RedisCluster::NodeForKey(const std::string& key) const {
  auto slot_text = nodes_.at(0)->Command({"CLUSTER", "KEYSLOT", key});
  if (!slot_text.ok()) return std::move(slot_text).error();
  const int slot = std::stoi(*slot_text);
  auto table = nodes_.at(0)->Command({"CLUSTER", "NODES"});
  if (!table.ok()) return std::move(table).error();
  // "<id> <ip:port@bus> <flags> <master> <ping> <pong> <epoch> <link> <slot ranges...>"
  std::istringstream lines(*table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // A line without a ninth field lists no slots, as for a replica or an empty master.
    if (f.size() < 9) continue;
    const std::string addr = f[1].substr(0, f[1].find('@'));
    for (size_t k = 8; k < f.size(); ++k) {
      if (f[k].front() == '[') continue;  // a slot being migrated or imported
      // A field is a range or a single slot: "0-5460" gives 0 and 5460, so slot 5000 matches,
      // while "7" has no dash and gives 7 for both ends.
      auto dash = f[k].find('-');
      int first = std::stoi(f[k].substr(0, dash));
      int last = dash == std::string::npos ? first : std::stoi(f[k].substr(dash + 1));
      if (slot < first || slot > last) continue;
      for (size_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i]->Address() == addr) return i;
      }
    }
  }
  return errors::Error(fmt::format("no master serves slot {}", slot));
}

}  // namespace marlit::support
