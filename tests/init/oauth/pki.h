/*
 * Runs the openssl command-line tool in child processes to write keys and certificates into a
 * directory. MakePki builds the command lines and passes them one after another to Run, stopping
 * at the first that fails.
 */
#pragma once
// A private CA and a server certificate for 127.0.0.1, made with openssl at run time.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace marlit::init::oauth::testing {

// Runs a command to its end, at most 30 s; true when it exited with 0.
inline bool Run(std::vector<std::string> args) {
  // The pointers lead into the strings of args, which is taken by value because argv needs
  // writable text. The list must hold at least the program name and ends with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  // Descriptor 2 is stderr, so the tool's messages do not mix with the test output.
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (rc != 0) return false;
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // waitpid with WNOHANG gives 0 while the child still runs, which allows the time limit to be
  // checked every 10 ms.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      // Reaps the killed child so that no zombie is left.
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `dir`/<name>-ca.pem, and `dir`/<name>.pem with its key `dir`/<name>.key for 127.0.0.1 and
// localhost, signed by that CA.
inline bool MakePki(const std::filesystem::path& dir, const std::string& name) {
  // The directory must already exist, since ofstream does not create it.
  const std::string d = dir.string() + "/" + name;
  std::ofstream(d + ".cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                               "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  // The -nodes option leaves the key unencrypted, so openssl does not stop to ask for a
  // passphrase.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  auto req = [&](std::vector<std::string> tail) {
    std::vector<std::string> args = {"openssl", "req"};
    args.insert(args.end(), ec.begin(), ec.end());
    args.insert(args.end(), tail.begin(), tail.end());
    return Run(args);
  };
  // The order matters: the CA signs itself first, then the server's request is made, and the last
  // step needs the files of both. The names from the .cnf file are given at signing, because that
  // is where the extensions of the certificate are set.
  return req({"-x509", "-keyout", d + "-ca.key", "-out", d + "-ca.pem", "-days", "2", "-subj",
              "/CN=" + name + " test CA", "-batch"}) &&
         req({"-keyout", d + ".key", "-out", d + ".csr", "-subj", "/CN=localhost", "-batch"}) &&
         Run({"openssl", "x509", "-req", "-in", d + ".csr", "-CA", d + "-ca.pem", "-CAkey",
              d + "-ca.key", "-CAcreateserial", "-out", d + ".pem", "-days", "2", "-extfile",
              d + ".cnf"});
}

}  // namespace marlit::init::oauth::testing
