#pragma once

// Runs the attestation_peer helper as a separate process: to completion, or started with its
// standard output on a pipe so the caller can follow its progress and kill it. The helper's path
// is compiled into the test binary (FENRA_ATTESTATION_PEER).

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fenra/testing/temp_dir.hpp"

extern char** environ;

namespace fenra::store::test {

struct PeerRun {
  int status = -1;  // as waitpid gives it
  std::string out;
  std::string err;
  bool exited_cleanly() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// A started helper; its stdout is read line by line. Killed and reaped on destruction if the
// caller did not reap it.
class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& args)
      : PeerProcess(FENRA_ATTESTATION_PEER, args) {}
  // Another helper program, at `program`.
  PeerProcess(std::string program, const std::vector<std::string>& args) {
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<std::string> argv_text = {std::move(program)};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& each : argv_text) argv.push_back(each.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error("posix_spawn " + argv_text[0] +
                               " failed: " + std::to_string(spawned));
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  pid_t pid() const { return pid_; }

  // The next line of its stdout without the newline; none at end of output.
  std::optional<std::string> read_line() {
    for (;;) {
      const auto newline = buffered_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffered_.substr(0, newline);
        buffered_.erase(0, newline + 1);
        return line;
      }
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads the rest of both outputs and reaps the process.
  PeerRun finish() {
    PeerRun run;
    run.out = std::move(buffered_);
    drain(out_, run.out);
    drain(err_, run.err);
    ::waitpid(pid_, &run.status, 0);
    pid_ = -1;
    return run;
  }

 private:
  static void drain(int fd, std::string& into) {
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      into.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string buffered_;
};

// A fresh directory for the stores and hand-off files of one test, removed with its contents.
using ScratchDir = test_support::TempDir;

inline PeerRun run_peer(const std::vector<std::string>& args) { return PeerProcess(args).finish(); }

}  // namespace fenra::store::test
