/*
 * Starts a Prometheus process for tests and queries it over HTTP. Start writes the configuration
 * to a scratch folder, forks, and then polls until the child has a listening port and reports
 * itself ready. The port is found by matching the child's open socket inodes against the kernel's
 * TCP table. The server object owns the child from the fork on, so a failed start cleans up
 * through the same destructor as a normal end.
 */
#include "monitor/prometheus_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/files.h"

namespace marlit::monitor::testing {

namespace {

using namespace std::chrono_literals;

// The socket inodes the process holds open.
std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> out;
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  // The folder cannot be opened once the process is gone; the set then stays empty, and no port is
  // found.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return out;
  while (const dirent* e = ::readdir(d.get())) {
    char target[256];
    const std::string link = dir + "/" + e->d_name;
    // readlink adds no terminator, so the length has to come from n. It fails for "." and "..",
    // which are not links, and the loop skips them.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string t(target, static_cast<std::size_t>(n));
    // "socket:[12345]" has 14 characters: 8 go before the number and 1 after it, leaving 14 - 9 =
    // 5.
    if (t.rfind("socket:[", 0) == 0) out.insert(t.substr(8, t.size() - 9));
  }
  return out;
}

// The port of the first IPv4 socket in LISTEN state that the process holds; 0 when none yet.
int ListeningPort(pid_t pid) {
  const auto inodes = SocketInodes(pid);
  // This table lists the sockets of the whole network namespace, not just the process's own, hence
  // the filter by inode.
  std::ifstream tcp(fmt::format("/proc/{}/net/tcp", pid));
  std::string line;
  std::getline(tcp, line);  // header
  while (std::getline(tcp, line)) {
    std::istringstream words(line);
    std::string sl, local, remote, state, queues, timer, retransmit, uid, timeout, inode;
    words >> sl >> local >> remote >> state >> queues >> timer >> retransmit >> uid >> timeout >>
        inode;
    // 0A is the kernel's hexadecimal code for LISTEN.
    if (state != "0A" || inodes.count(inode) == 0) continue;
    // Address and port are hexadecimal: "0100007F:24F8" gives 0x24F8 = 9464.
    return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
  }
  return 0;
}

}  // namespace

errors::Result<std::unique_ptr<PrometheusServer>> PrometheusServer::Start(
    const std::vector<std::string>& targets, std::chrono::milliseconds ready_timeout) {
  // The constructor is private, so make_unique cannot be used.
  std::unique_ptr<PrometheusServer> server(new PrometheusServer());
  if (!server->scratch_.ok()) return errors::Error("mkdtemp failed");
  server->dir_ = server->scratch_.string();
  std::string target_list;
  // Builds a quoted YAML list, such as 'a:1', 'b:2'.
  for (const auto& t : targets) target_list += (target_list.empty() ? "'" : ", '") + t + "'";
  std::ofstream(server->dir_ + "/prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
      << "scrape_configs:\n  - job_name: marlit\n    static_configs:\n      - targets: ["
      << target_list << "]\n";

  // These strings are built before the fork, so the child need not allocate memory, which could
  // deadlock if another thread held the allocator's lock at that moment.
  const std::string config = "--config.file=" + server->dir_ + "/prometheus.yml";
  const std::string storage = "--storage.tsdb.path=" + server->dir_ + "/data";
  const std::string log = server->dir_ + "/prometheus.log";
  const pid_t pid = ::fork();
  if (pid < 0) return errors::Error("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit skips the exit handlers and stream buffers inherited from the test. The parent sees
    // the early end in its waitpid, as it does when the program cannot be executed.
    if (out < 0) ::_exit(127);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execlp("prometheus", "prometheus", config.c_str(), storage.c_str(),
             "--web.listen-address=127.0.0.1:0", "--log.level=info", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // From here on every early return kills and reaps the child through the destructor.
  server->pid_ = pid;

  // It does not say which port it got: read it from the process's listening socket, then wait
  // until the server says it is ready.
  const auto end = std::chrono::steady_clock::now() + ready_timeout;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has already reaped the child, so its number may be reused; -1 keeps the destructor
      // from signalling a stranger.
      server->pid_ = -1;
      return errors::Error("prometheus exited at start:\n" + server->LogTail());
    }
    // Looked up until found, then kept; 0 stands for not listening yet.
    if (server->port_ == 0) server->port_ = ListeningPort(pid);
    if (server->port_ != 0) {
      httplib::Client client("127.0.0.1", server->port_);
      client.set_connection_timeout(1s);
      client.set_read_timeout(1s);
      if (auto res = client.Get("/-/ready"); res && res->status == 200) return server;
    }
    std::this_thread::sleep_for(50ms);
  }
  // The message copies the log before the server object, and with it the scratch folder's owner,
  // is destroyed.
  return errors::Error("prometheus did not become ready:\n" + server->LogTail());
}

// Waits after the kill so that no zombie remains and the process has stopped writing before
// scratch_ is destroyed, which happens after this body.
PrometheusServer::~PrometheusServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// The HTTP status is not looked at: an error answer that is JSON is returned like any other, so
// callers have to check its content.
errors::Result<nlohmann::json> PrometheusServer::Api(const std::string& path_and_query) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5s);
  client.set_read_timeout(5s);
  auto res = client.Get(path_and_query);
  if (!res) return errors::Error(fmt::format("GET {}: {}", path_and_query, to_string(res.error())));
  // The last argument turns exceptions off; bad input then yields a discarded value, tested next.
  auto body = nlohmann::json::parse(res->body, nullptr, false);
  if (body.is_discarded()) return errors::Error("not JSON: " + res->body);
  return body;
}

// At most the last 4000 bytes, since the end of the log is where a failed start shows.
std::string PrometheusServer::LogTail() const {
  const std::string all = support::ReadFile(dir_ + "/prometheus.log");
  return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
}

}  // namespace marlit::monitor::testing
