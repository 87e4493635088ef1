/*
 * Makes a private CA and a server certificate by running the openssl command line three times:
 * first the self-signed CA, then the server's key and signing request, then the signature of that
 * request with the CA's key. The order matters, because the last run reads files the first two
 * leave in the scratch directory. All runs append to one log there, and the first failure ends the
 * work with an error. The object owns the directory before the first run, so an early return
 * removes it too.
 */
#include "support/test_pki.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/files.h"
#include "support/temp_dir.h"

extern char** environ;

namespace marlit::support {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReapInterval = std::chrono::milliseconds(10);

// Runs openssl with `args`, its output into `log`, bounded by `timeout`.
errors::Status Openssl(std::vector<std::string> args, const std::string& log,
                       std::chrono::milliseconds timeout) {
  // By convention argv[0] is the program's name, which leaves the subcommand in args[1], where the
  // error messages below pick it up.
  args.insert(args.begin(), "openssl");
  // These pointers go into the strings of `args`, so `args` must not change from here until the
  // spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order they were added: stdout must already be the log when stderr is
  // made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  // The error number is the return value, not errno.
  const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return errors::Error(fmt::format("openssl: {}", std::strerror(rc)));
  int status = 0;
  const auto end = Clock::now() + timeout;
  while (true) {
    // With WNOHANG the result is 0 while the child still runs, which leads to the deadline check
    // and a short sleep.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return errors::Error("openssl: lost the child");
    if (Clock::now() >= end) {
      kill(pid, SIGKILL);
      // Blocks only briefly after SIGKILL, and leaves no zombie behind.
      waitpid(pid, &status, 0);
      return errors::Error(
          fmt::format("openssl {}: no end within {} ms", args[1], timeout.count()));
    }
    std::this_thread::sleep_for(kReapInterval);
  }
  // A child ended by a signal has no exit code, so it counts as a failure as well.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return errors::Error(fmt::format("openssl {} failed: {}", args[1], ReadFile(log)));
  }
  return errors::Ok();
}

}  // namespace

errors::Result<std::unique_ptr<TestPki>> TestPki::Make(TestPkiOptions options) {
  TempDir scratch("marlit-pki");
  if (!scratch.ok()) return errors::Error("mkdtemp failed");
  const std::string dir = scratch.string();
  // `dir` was copied before this move, which leaves `scratch` with an empty path.
  std::unique_ptr<TestPki> pki(new TestPki(std::move(scratch)));
  const std::string log = dir + "/openssl.log";
  std::string sans;
  for (const auto& san : options.subject_alt_names) sans += (sans.empty() ? "" : ",") + san;
  // The temporary stream closes at the end of this statement, so the file is fully written before
  // openssl reads it.
  std::ofstream(dir + "/server.cnf") << "subjectAltName=" << sans << "\n"
                                     << "basicConstraints=CA:FALSE\n"
                                     << "keyUsage=digitalSignature,keyEncipherment\n"
                                     << "extendedKeyUsage=serverAuth\n";
  const auto t = options.openssl_timeout;
  // P-256 keys: made in milliseconds, accepted by gRPC, Node.js and curl alike.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), ec.begin(), ec.end());
  ca.insert(ca.end(), {"-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj",
                       "/CN=marlit test CA", "-batch"});
  if (auto st = Openssl(ca, log, t); !st.ok()) return std::move(st).error();
  std::vector<std::string> csr = {"req"};
  csr.insert(csr.end(), ec.begin(), ec.end());
  csr.insert(csr.end(), {"-keyout", pki->server_key(), "-out", dir + "/server.csr", "-subj",
                         "/CN=" + options.common_name, "-batch"});
  if (auto st = Openssl(csr, log, t); !st.ok()) return std::move(st).error();
  // The request carries no extensions; the names that clients check come in through -extfile.
  if (auto st = Openssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", pki->ca_cert(),
                         "-CAkey", dir + "/ca.key", "-CAcreateserial", "-out", pki->server_cert(),
                         "-days", "2", "-extfile", dir + "/server.cnf"},
                        log, t);
      !st.ok()) {
    return std::move(st).error();
  }
  return pki;
}

}  // namespace marlit::support
