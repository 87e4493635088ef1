#pragma once
// Real redis-server processes for tests: a single node (optionally with a password) or a cluster
// of masters, each on free 127.0.0.1 ports with its own temporary directory and no persistence.
//
//   auto server = marlit::support::RedisServer::Start({.password = "secret"});
//   ASSERT_TRUE(server.ok()) << server.error().message();
//   std::string addr = (*server)->Address();            // "127.0.0.1:<port>"
//   (*server)->Command({"HSET", "authToken", "p1", "{...}"});  // seed data
//   (*server)->Restart();                                // same port, empty data
//
//   auto cluster = marlit::support::RedisCluster::Start({.masters = 3});
//   std::vector<std::string> seeds = (*cluster)->Addrs();
//
// Every process is killed and reaped when its owner is destroyed (and, should the test process
// die first, by the kernel: start servers from a thread that outlives them, e.g. the test's own).
// Every wait is bounded; a server that does not come up gives an error with its log's tail.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"
#include "support/temp_dir.h"

namespace marlit::support {

struct RedisServerOptions {
  std::string password{};  // requirepass (and masterauth); empty: none
  bool cluster = false;    // cluster-enabled, with its own bus port (RedisCluster sets it)
  std::chrono::milliseconds ready_timeout{15'000};
};

class RedisServer {
 public:
  static errors::Result<std::unique_ptr<RedisServer>> Start(RedisServerOptions options = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::string Address() const;  // "127.0.0.1:<port>"
  int port() const { return port_; }
  const std::string& password() const { return options_.password; }
  bool running() const { return pid_ > 0; }

  // Kills the process (SIGKILL) and reaps it; the port and directory stay for Restart.
  void Stop();
  // Stop, then a new process on the same port, waited for until it answers PING. Data is lost;
  // a cluster node keeps its identity and slots (nodes.conf survives in its directory).
  errors::Status Restart();

  // One command on a fresh connection (authenticated when there is a password). The reply as
  // text: strings and statuses as they are, integers in decimal, nil as "(nil)", arrays as their
  // elements' texts joined by '\n'. An error reply is an error with the server's text.
  errors::Result<std::string> Command(const std::vector<std::string>& args) const;

  const std::string& dir() const { return dir_; }
  std::string LogTail() const;

 private:
  explicit RedisServer(RedisServerOptions options) : options_(std::move(options)) {}
  errors::Status Launch();
  errors::Status WaitReady();

  RedisServerOptions options_;
  TempDir scratch_{"marlit-redis"};
  std::string dir_;  // the scratch directory's path
  int port_ = 0;
  int bus_port_ = 0;
  pid_t pid_ = -1;
};

struct RedisClusterOptions {
  int masters = 3;
  std::string password{};
  std::chrono::milliseconds ready_timeout{60'000};
};

class RedisCluster {
 public:
  // Starts the masters, joins them with `redis-cli --cluster create` (slots split evenly, no
  // replicas) and waits until every node reports cluster_state:ok and knows all the others.
  static errors::Result<std::unique_ptr<RedisCluster>> Start(RedisClusterOptions options = {});

  std::vector<std::string> Addrs() const;  // one "127.0.0.1:<port>" per master
  std::size_t size() const { return nodes_.size(); }
  RedisServer& node(std::size_t i) { return *nodes_.at(i); }
  // The node's cluster id (CLUSTER MYID).
  errors::Result<std::string> NodeId(std::size_t i) const;
  // Index of the master that serves the key's slot, as the cluster itself says.
  errors::Result<std::size_t> NodeForKey(const std::string& key) const;

 private:
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

}  // namespace marlit::support
