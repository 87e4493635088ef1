/*
 * Runs a Node script as a child process and keeps on this side what must outlive it. A launch
 * writes one line of JSON settings to the child's standard input, then waits for a first line that
 * names the issuer and the admin port; secrets and request counts afterwards travel over HTTP to
 * that port. Client secrets stay in options_ and the counts of ended runs in earlier_runs_, so
 * Stop and Start can alternate. mu_ guards the child's state, and the methods ending in Locked
 * expect the caller to hold it.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <utility>

#include "standins/launcher/launcher.h"

namespace marlit::standins::oauth {

namespace {

using nlohmann::json;

constexpr auto kStopGrace = std::chrono::seconds(5);
// A free port can be taken by someone else before the server binds it.
constexpr int kLaunchAttempts = 3;
constexpr std::size_t kLogTailBytes = 2048;

// Binds port 0 so that the kernel picks a port, reads the number back and closes the socket. The
// number is not reserved afterwards, which is why Spawn tries again with another.
errors::Result<int> FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Error(fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) rc = getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // close() may overwrite errno, so the failure is kept first.
  const int saved = errno;
  close(fd);
  if (rc != 0) return errors::Error(fmt::format("bind: {}", std::strerror(saved)));
  return static_cast<int>(ntohs(addr.sin_port));
}

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A signal can cut a write short; `done` makes the next one go on from there.
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the child died; its exit is seen while reading its first line
    done += static_cast<std::size_t>(n);
  }
}

void AddCounts(TokenRequestCounts& into, const TokenRequestCounts& from) {
  // An outcome not yet in `into` starts at 0: {"ok": 3} plus {"ok": 2, "invalid_client": 1} gives
  // {"ok": 5, "invalid_client": 1}.
  for (const auto& [outcome, n] : from) into[outcome] += n;
}

}  // namespace

errors::Result<std::unique_ptr<OAuthServerProcess>> OAuthServerProcess::Create(
    OAuthServerOptions options) {
  if (options.tls_cert_file.empty() != options.tls_key_file.empty()) {
    return errors::Error("oauth server: give both a TLS certificate and its key, or neither");
  }
  // make_unique cannot reach the private constructor.
  std::unique_ptr<OAuthServerProcess> server(new OAuthServerProcess(std::move(options)));
  std::string dir = (std::filesystem::temp_directory_path() / "marlit-oauth-XXXXXX").string();
  // mkdtemp makes it 0700: the signing key inside is the server's alone.
  if (!mkdtemp(dir.data())) {
    return errors::Error(fmt::format("oauth server: mkdtemp: {}", std::strerror(errno)));
  }
  // Set only once the directory exists, since the destructor removes whatever dir_ names.
  server->dir_ = dir;
  server->port_ = server->options_.port;
  if (server->port_ == 0) {
    auto port = FreePort();
    if (!port.ok()) return std::move(port).error();
    server->port_ = *port;
  }
  return server;
}

errors::Result<std::unique_ptr<OAuthServerProcess>> OAuthServerProcess::Spawn(
    OAuthServerOptions options) {
  // Must be read before the options are moved away.
  const bool any_port = options.port == 0;
  auto created = Create(std::move(options));
  if (!created.ok()) return created;
  auto& server = *created;
  for (int attempt = 1;; ++attempt) {
    auto started = server->Start();
    if (started.ok()) return created;
    // A port the caller asked for gets a single try. Otherwise any failed start, whatever its
    // cause, leads to a new port, until the third failure is returned; with the default
    // start_timeout, three silent starts take a minute or more.
    if (!any_port || attempt == kLaunchAttempts) return std::move(started).error();
    auto port = FreePort();
    if (!port.ok()) return std::move(port).error();
    // Locked only now: Start takes mu_ itself, and a std::mutex must not be locked twice by one
    // thread.
    std::lock_guard lock(server->mu_);
    server->port_ = *port;
  }
}

OAuthServerProcess::~OAuthServerProcess() {
  // The child goes first, as its key file and log are in the directory removed below.
  Stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// Takes no lock, because LaunchLocked calls it with mu_ held; port_ changes only before Create or
// Spawn hands the object out.
std::string OAuthServerProcess::issuer() const {
  const bool tls = !options_.tls_cert_file.empty();
  return fmt::format("{}://127.0.0.1:{}", tls ? "https" : "http", port_);
}

std::string OAuthServerProcess::token_url() const { return issuer() + "/token"; }

std::string OAuthServerProcess::jwks_url() const { return issuer() + "/jwks"; }

bool OAuthServerProcess::running() const {
  std::lock_guard lock(mu_);
  // Judged from pid_ alone, without asking the child: true from a launch until it is stopped.
  return pid_ > 0;
}

errors::Status OAuthServerProcess::Start() {
  std::lock_guard lock(mu_);
  if (pid_ > 0) return errors::Ok();
  return LaunchLocked();
}

errors::Status OAuthServerProcess::LaunchLocked() {
  json clients = json::array();
  for (const auto& c : options_.clients) clients.push_back({{"id", c.id}, {"secret", c.secret}});
  // The admin port is left to the server, whose first line reports it. The key file has the same
  // path at every launch, so a restart finds the earlier key.
  json settings = {{"port", port_},
                   {"admin_port", 0},
                   {"token_ttl_s", options_.token_lifetime.count()},
                   {"keys_file", dir_ + "/signing-key.json"},
                   {"clients", std::move(clients)}};
  if (!options_.tls_cert_file.empty()) {
    settings["tls_cert"] = options_.tls_cert_file;
    settings["tls_key"] = options_.tls_key_file;
  }
  // The pipe stays open after the settings, so the newline, not an end of file, marks their end;
  // dump() without indentation writes none of its own.
  const std::string settings_text = settings.dump() + "\n";

  auto spawned = launcher::Spawn({.argv = {"node", MARLIT_OAUTH_SERVER_SCRIPT},
                                  .search_path = true,
                                  .stdin_pipe = true,
                                  .stderr_file = dir_ + "/server.log"});
  if (!spawned.ok()) {
    return errors::Error(fmt::format("oauth server: {}", spawned.error().message()));
  }
  // Recorded before any step that can fail, so that StopLocked has a child to reap.
  pid_ = spawned->pid;
  // Kept open while the server should run: it ends when this process does, whichever thread
  // started it (a parent-death signal would follow the thread).
  control_ = std::move(spawned->stdin_fd);
  WriteAll(control_.get(), settings_text);

  const auto first = launcher::ReadFirstLine(spawned->stdout_fd.get(), options_.start_timeout);
  if (first.outcome != launcher::LineOutcome::kLine) {
    StopLocked();
    const bool timed_out = first.outcome == launcher::LineOutcome::kTimedOut;
    // The log's tail is copied into the error because a failed Spawn destroys the object, and the
    // log with it.
    return errors::Error(fmt::format("oauth server on port {}: {}; its log: {}", port_,
                                     timed_out ? "not listening in time" : "exited at start",
                                     LogTail()));
  }
  char issuer_text[256] = {};
  int admin_port = 0;
  if (std::sscanf(first.text.c_str(), "listening issuer=%255s admin=127.0.0.1:%d", issuer_text,
                  &admin_port) != 2 ||
      issuer_text != issuer()) {
    StopLocked();
    return errors::Error(fmt::format("oauth server: unexpected first line: {}", first.text));
  }
  admin_port_ = admin_port;
  return errors::Ok();
}

void OAuthServerProcess::Stop() {
  std::lock_guard lock(mu_);
  // Makes a second Stop, or the destructor after a Stop, do nothing, so no run is counted twice.
  if (pid_ <= 0) return;
  // Counts live in the process: keep them before it goes.
  if (auto counts = FetchCountsLocked(); counts.ok()) AddCounts(earlier_runs_, *counts);
  StopLocked();
}

void OAuthServerProcess::StopLocked() {
  // Dropping the pipe already tells the child to stop; the signals follow. pid_ is reset before
  // the wait, so a reaped pid, which the system may reuse, is never signalled again.
  control_ = util::file::UniqueFd();
  launcher::Stop(std::exchange(pid_, -1), kStopGrace);
  admin_port_ = 0;
}

errors::Status OAuthServerProcess::SetClientSecret(const std::string& id,
                                                   const std::string& secret) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(options_.clients.begin(), options_.clients.end(),
                         [&](const OAuthClient& c) { return c.id == id; });
  if (it == options_.clients.end()) {
    return errors::Error(fmt::format("oauth server: no client {}", id));
  }
  // A running server is told first, and the stored secret changes only after its 204, so a refused
  // call leaves the old one for later starts. With no server running, the stored secret alone
  // changes and the next launch sends it.
  if (pid_ > 0) {
    httplib::Client admin("127.0.0.1", admin_port_);
    admin.set_connection_timeout(options_.admin_timeout);
    admin.set_read_timeout(options_.admin_timeout);
    admin.set_write_timeout(options_.admin_timeout);
    auto res = admin.Post("/client-secret", json{{"id", id}, {"secret", secret}}.dump(),
                          "application/json");
    if (!res) {
      return errors::Error(fmt::format("oauth server admin: {}", httplib::to_string(res.error())));
    }
    if (res->status != 204) {
      return errors::Error(fmt::format("oauth server admin: status {}", res->status));
    }
  }
  it->secret = secret;
  return errors::Ok();
}

errors::Result<TokenRequestCounts> OAuthServerProcess::TokenRequests() const {
  std::lock_guard lock(mu_);
  TokenRequestCounts total = earlier_runs_;
  if (pid_ > 0) {
    auto current = FetchCountsLocked();
    // A running server that cannot be asked gives an error, not the sum of the earlier runs alone.
    if (!current.ok()) return current;
    AddCounts(total, *current);
  }
  return total;
}

errors::Result<TokenRequestCounts> OAuthServerProcess::FetchCountsLocked() const {
  httplib::Client admin("127.0.0.1", admin_port_);
  admin.set_connection_timeout(options_.admin_timeout);
  admin.set_read_timeout(options_.admin_timeout);
  auto res = admin.Get("/token-requests");
  if (!res) {
    return errors::Error(fmt::format("oauth server admin: {}", httplib::to_string(res.error())));
  }
  if (res->status != 200) {
    return errors::Error(fmt::format("oauth server admin: status {}", res->status));
  }
  try {
    // Throws on a body that is not JSON as well as on one that is not an object of numbers; both
    // become an error result.
    return json::parse(res->body).get<TokenRequestCounts>();
  } catch (const std::exception& e) {
    return errors::Error(fmt::format("oauth server admin: {}", e.what()));
  }
}

// Takes no lock, as LaunchLocked calls it with mu_ held. A missing or empty log gives an empty
// string.
std::string OAuthServerProcess::LogTail() const {
  // Only the tail is read: the server's log grows for as long as a test keeps it running.
  std::ifstream in(dir_ + "/server.log", std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
  if (size <= 0) return {};
  // A log of 5000 bytes is read from 2952 on, one of 500 bytes from 0; the text can therefore
  // begin in the middle of a line.
  const std::streamoff start =
      std::max<std::streamoff>(0, size - static_cast<std::streamoff>(kLogTailBytes));
  in.seekg(start);
  std::string text(static_cast<std::size_t>(size - start), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace marlit::standins::oauth
