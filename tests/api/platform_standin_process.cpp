#include "api/platform_standin_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

extern char** environ;

namespace marlit::standin {
namespace {

using nlohmann::json;

// How long the destructor waits after SIGTERM before it turns to SIGKILL.
constexpr std::chrono::seconds kStopWait{5};
// Applied to connecting, reading and writing separately, so one control call may take longer than
// this in total.
constexpr std::chrono::seconds kControlTimeout{10};

// The size check has to come first: std::equal reads as many characters from `b` as `a` has.
bool EqualFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, which a plain char above
           // 0x7f can be, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads up to the first '\n' within `timeout`.
errors::Result<std::string> ReadLine(int fd, std::chrono::milliseconds timeout) {
  // One deadline covers the whole line, so bytes that trickle in do not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return errors::Error("platform-standin: no listening line in time");
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A timeout or a poll failure goes back to the top, where the time left is worked out again
    // and ends the loop once it is used up.
    if (n <= 0) continue;
    char c = 0;
    // One byte per read, so nothing after the newline is taken from the pipe.
    ssize_t got = read(fd, &c, 1);
    if (got <= 0) return errors::Error("platform-standin: exited before listening");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

// Walks the headers because a lookup by key would be case-sensitive, while header names are not.
// The pointer leads into `headers`, so it is valid only as long as this record is alive and
// unchanged; it is null when no name matches.
const nlohmann::json* RecordedRequest::Header(const std::string& name) const {
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

// Once `self` holds the pid and the pipe ends, an early return leaves the clean-up of child and
// pipes to the destructor. Before that point descriptors are closed by hand.
errors::Result<std::unique_ptr<PlatformStandin>> PlatformStandin::Start(
    PlatformStandinOptions options) {
  std::unique_ptr<PlatformStandin> self(new PlatformStandin());
  // The fixture goes through a file so any size passes.
  char fixture_path[] = "/tmp/platform-standin-fixture-XXXXXX";
  // mkstemp replaces the XXXXXX in place, so the array must be writable and afterwards holds the
  // real file name.
  int ffd = mkstemp(fixture_path);
  if (ffd < 0) return errors::Error("platform-standin: cannot create fixture file");
  std::string text = options.fixture.dump();
  // A short write counts as a failure too, since the child would otherwise load cut-off JSON.
  bool written = write(ffd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(ffd);
  if (!written) {
    unlink(fixture_path);
    return errors::Error("platform-standin: cannot write fixture file");
  }

  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps the parent's ends out of the child. A child that inherited the write end
  // of its own stdin would never see end of file there.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return errors::Error("platform-standin: pipe failed");
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return errors::Error("platform-standin: pipe failed");
  }
  // The last flag asks the child to exit when its stdin closes. The kernel closes the write end
  // when this process dies, so that works even if the destructor never runs.
  std::vector<std::string> args = {MARLIT_PLATFORM_STANDIN_PATH,
                                   "--port",
                                   std::to_string(options.port),
                                   "--fixture",
                                   fixture_path,
                                   "--exit-on-stdin-eof"};
  if (options.delay.count() > 0) {
    args.insert(args.end(), {"--delay-ms", std::to_string(options.delay.count())});
  }
  if (options.hang) args.emplace_back("--hang");
  // Tests for presence and not for a value above zero, so an explicit size of 0 is still passed
  // on.
  if (options.answer_bytes) {
    args.insert(args.end(), {"--answer-bytes", std::to_string(*options.answer_bytes)});
  }
  if (options.max_requests_per_connection > 0) {
    args.insert(args.end(), {"--max-requests-per-connection",
                             std::to_string(options.max_requests_per_connection)});
  }
  if (options.idle_timeout.count() > 0) {
    args.insert(args.end(), {"--idle-timeout-s", std::to_string(options.idle_timeout.count())});
  }
  // The two modes exclude each other: with an empty address the child gets --no-auth and
  // redis_password is not used.
  if (options.redis_addr.empty()) {
    args.emplace_back("--no-auth");
  } else {
    args.insert(args.end(), {"--redis", options.redis_addr});
    if (!options.redis_password.empty()) {
      args.insert(args.end(), {"--redis-password", options.redis_password});
    }
  }
  // The pointers lead into the strings of `args`, so `args` must stay unchanged until posix_spawn
  // has returned. The null entry ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry the close-on-exec flag, so they stay open in the new
  // program.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  pid_t pid = -1;
  // posix_spawn returns the error number itself and, unlike posix_spawnp, does not search PATH.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies by now. If out_pipe[1] stayed open here, ReadLine would see no
  // end of file when the child dies early and would wait out its whole timeout.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    unlink(fixture_path);
    return errors::Error(fmt::format("platform-standin: cannot start {}", argv[0]));
  }
  self->pid_ = pid;
  self->stdin_fd_ = in_pipe[1];
  self->stdout_fd_ = out_pipe[0];

  // The unlink that follows comes before the error check, so the file is removed whether or not
  // the line arrived.
  auto line = ReadLine(self->stdout_fd_, options.ready_timeout);
  unlink(fixture_path);  // read at start only
  if (!line) return std::move(line).error();
  constexpr std::string_view kPrefix = "listening 127.0.0.1:";
  if (!line->starts_with(kPrefix)) {
    return errors::Error("platform-standin: unexpected first line: " + *line);
  }
  // A line ending in ":40123" gives 40123. The port is taken from the child and not from
  // options.port; atoi gives 0 for text that is no number, which the next check rejects.
  self->port_ = std::atoi(line->c_str() + kPrefix.size());
  if (self->port_ <= 0) return errors::Error("platform-standin: bad port in: " + *line);
  return self;
}

// Closing stdin and sending SIGTERM both ask the child to exit, and SIGKILL follows if it does
// not. stdout is closed last, so a child that still prints while it shuts down does not write to a
// pipe without a reader.
PlatformStandin::~PlatformStandin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // The pidfd becomes readable when the child exits.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    // Without a pidfd there is nothing to wait on, and the code goes straight to the check below.
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStopWait).count()));
      close(pidfd);
    }
    // WNOHANG gives 0 while the child still runs. Once the pid comes back the child is reaped, and
    // the number must not be signalled again because the system may reuse it.
    if (waitpid(pid_, nullptr, WNOHANG) != pid_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

std::string PlatformStandin::Address() const { return fmt::format("127.0.0.1:{}", port_); }

// Each call opens a client of its own. Anything but "GET" is sent as a JSON POST, and `body` is
// ignored for GET. Only status 200 is a success; other statuses and transport failures become
// errors that name the method and path.
errors::Result<std::string> PlatformStandin::Control(const std::string& method,
                                                     const std::string& path,
                                                     const std::string& body) const {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_connection_timeout(kControlTimeout);
  cli.set_read_timeout(kControlTimeout);
  cli.set_write_timeout(kControlTimeout);
  auto res = method == "GET" ? cli.Get(path) : cli.Post(path, body, "application/json");
  if (!res) {
    return errors::Error(fmt::format("platform-standin control {} {}: {}", method, path,
                                     httplib::to_string(res.error())));
  }
  if (res->status != 200) {
    return errors::Error(
        fmt::format("platform-standin control {} {}: {} {}", method, path, res->status, res->body));
  }
  return res->body;
}

errors::Result<std::vector<RecordedRequest>> PlatformStandin::Requests() const {
  auto body = Control("GET", "/_standin/requests", "");
  if (!body) return std::move(body).error();
  // With exceptions turned off, bad JSON gives a discarded value, which is not an array and so
  // ends in the same error.
  json all = json::parse(*body, nullptr, false);
  if (!all.is_array()) return errors::Error("platform-standin: requests are not a list");
  std::vector<RecordedRequest> out;
  for (const auto& r : all) {
    // A missing field takes the default given here, but a present one must have the matching type
    // or value() throws. The result type follows the default, hence the 64-bit zero for the
    // connection number.
    out.push_back({r.value("method", ""), r.value("target", ""), r.value("path", ""),
                   r.value("query", ""), r.value("headers", json::object()), r.value("body", ""),
                   r.value("connection", std::uint64_t{0})});
  }
  return out;
}

errors::Status PlatformStandin::Override(const std::string& method, const std::string& path,
                                         int status, const std::string& body,
                                         const std::string& content_type,
                                         std::chrono::milliseconds delay) const {
  return Override(
      method, path,
      Answer{.status = status, .body = body, .content_type = content_type, .delay = delay});
}

errors::Status PlatformStandin::Override(const std::string& method, const std::string& path,
                                         const Answer& answer) const {
  // The nested pairs become a JSON object because each has two elements and starts with a string.
  json o = {{"method", method},
            {"path", path},
            {"status", answer.status},
            {"body", answer.body},
            {"content_type", answer.content_type},
            {"delay_ms", answer.delay.count()},
            {"hang", answer.hang},
            {"drop", answer.drop},
            {"chunked", answer.chunked},
            {"headers", answer.headers}};
  // Left out when unset, so that no size and a size of 0 remain different requests.
  if (answer.answer_bytes) o["answer_bytes"] = *answer.answer_bytes;
  auto r = Control("POST", "/_standin/override", o.dump());
  if (!r) return std::move(r).error();
  return errors::Ok();
}

errors::Result<ConnectionCounts> PlatformStandin::Connections() const {
  auto body = Control("GET", "/_standin/connections", "");
  if (!body) return std::move(body).error();
  json c = json::parse(*body, nullptr, false);
  if (!c.is_object()) return errors::Error("platform-standin: connections are not an object");
  // Filled by position, so the order here must match the fields of ConnectionCounts.
  return ConnectionCounts{c.value("accepted", 0), c.value("open", 0), c.value("platform", 0)};
}

errors::Status PlatformStandin::LoadFixture(const nlohmann::json& fixture) const {
  auto r = Control("POST", "/_standin/fixture", fixture.dump());
  if (!r) return std::move(r).error();
  return errors::Ok();
}

errors::Status PlatformStandin::Reset() const {
  auto r = Control("POST", "/_standin/reset", "{}");
  if (!r) return std::move(r).error();
  return errors::Ok();
}

errors::Result<nlohmann::json> PlatformStandin::Node(const std::string& project,
                                                     const std::string& id) const {
  auto body = Control("GET", "/_standin/nodes/" + id + "?project=" + project, "");
  if (!body) return std::move(body).error();
  json node = json::parse(*body, nullptr, false);
  // Any JSON value is handed back, null included; Requests and Connections insist on a shape, this
  // one only on text that parses.
  if (node.is_discarded()) return errors::Error("platform-standin: node is not JSON");
  return node;
}

}  // namespace marlit::standin
