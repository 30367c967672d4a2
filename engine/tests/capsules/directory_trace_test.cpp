// The directory trace seen from outside the process: the switch is read once per process, so the
// test runs its child case in a fresh copy of this binary with FENRA_PERSIST_TRACE set (to the
// empty value) and reads what the child wrote on standard error. One proxied call writes the six
// stages in order, each with the op text cut to its first 90 bytes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/engine/capsules.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/capsule/directory_ops_proxy.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

extern char** environ;

namespace fenra::engine::capsules {
namespace {

constexpr const char* kChildMark = "FENRA_DIRECTORY_TRACE_CHILD";

// Runs in the child only: two lookups through the proxy over a real directory capsule.
TEST(DirectoryTraceChild, LooksUpTwoKeysThroughTheProxy) {
  if (std::getenv(kChildMark) == nullptr) GTEST_SKIP() << "run by DirectoryTrace";
  std::shared_ptr<const federation::FederationDirectory> direct;
  {
    base::log::Capture quiet;
    direct = store::sqlite::SqliteDirectory::create(store::sqlite::open("sqlite::memory:", true));
  }
  FenraCapsuleHandle* directory = new_directory_handle(direct);
  FenraCapsuleHandle* executor =
      new_executor_handle(RuntimeHold::adopt(std::make_unique<Runtime>(RuntimeOptions{1})));
  auto exec = std::make_shared<federation::capsule::AsyncExecutorHandle>();
  exec->data = executor->data;
  exec->vtable = static_cast<const FenraExecutorTable*>(executor->vtable);
  auto proxy = federation::capsule::directory_ops_proxy_from_capsule(
      directory->data, static_cast<const FenraOpsTable*>(directory->vtable), exec);
  EXPECT_EQ(proxy->lookup_public_key(std::string(200, 'k')), std::nullopt);
  EXPECT_EQ(proxy->lookup_public_key(std::string(57, 'e')), std::nullopt);  // a 90-byte op
  (void)proxy->node_key_id();  // answered here: no line
  proxy.reset();
  exec.reset();
  free_capsule_handle(directory);
  free_capsule_handle(executor);
}

std::vector<std::string> trace_lines_of_child() {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.emplace_back("FENRA_PERSIST_TRACE=");
  env_text.emplace_back(std::string(kChildMark) + "=1");
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=DirectoryTraceChild.*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[fenra_persist directory_op] ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

TEST(DirectoryTrace, EachStageOfAProxiedCallIsTracedWithTheFirst90BytesOfTheOp) {
  const std::string long_op = R"({"LookupPublicKey":{"key_id":")" + std::string(200, 'k') + "\"}}";
  const std::string exact_op = R"({"LookupPublicKey":{"key_id":")" + std::string(57, 'e') + "\"}}";
  ASSERT_EQ(exact_op.size(), 90u);
  std::vector<std::string> expected;
  for (const std::string* op : {&long_op, &exact_op}) {
    for (const char* stage : {"SEND", "BUILD_OP", "EXECUTE", "COMPLETE", "CALLBACK", "RECV"}) {
      expected.push_back("[fenra_persist directory_op] " + std::string(stage) + " " +
                         op->substr(0, 90));
    }
  }
  EXPECT_EQ(trace_lines_of_child(), expected);
}

}  // namespace
}  // namespace fenra::engine::capsules
