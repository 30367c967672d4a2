#pragma once

// Tiny named-entity models made by tools/ner/tiny_model.py in a temporary directory, and the
// model hub that script serves on 127.0.0.1.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fenra/testing/temp_dir.hpp"

extern char** environ;

namespace fenra::engine::trace::testing {

inline const std::string kTinyModelTool = FENRA_TEST_DATA_DIR "/../../tools/ner/tiny_model.py";

// Runs the tool with `args`; the test fails when it does not exit 0.
inline void run_tool(const std::vector<std::string>& args) {
  std::string command = "/usr/bin/python3 '" + kTinyModelTool + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A temporary directory removed with its contents at the end of the scope.
using test_support::TempDir;

// Writes a tiny model into `dir`: "xlmr" or "distilbert", random or crafted weights.
inline void make_model(const std::filesystem::path& dir, const std::string& backbone,
                       bool crafted = false, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"make", dir.string(), "--backbone", backbone};
  if (crafted) args.push_back("--crafted");
  args.insert(args.end(), extra.begin(), extra.end());
  run_tool(args);
}

// The script's hub, serving `root` until destroyed.
class TinyHub {
 public:
  explicit TinyHub(const std::filesystem::path& root) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string py = "/usr/bin/python3";
    std::string tool = kTinyModelTool;
    std::string cmd = "serve";
    std::string dir = root.string();
    char* argv[] = {py.data(), tool.data(), cmd.data(), dir.data(), nullptr};
    if (posix_spawn(&pid_, py.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char line[32] = {};
    if (std::fgets(line, sizeof line, f) == nullptr) std::abort();
    std::fclose(f);
    port_ = std::atoi(line);
  }
  ~TinyHub() {
    ::close(stdin_);  // the server stops when its input closes
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  TinyHub(const TinyHub&) = delete;
  TinyHub& operator=(const TinyHub&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  int port_ = 0;
};

// Sets an environment variable for the scope, restoring what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace fenra::engine::trace::testing
