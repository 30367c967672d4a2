// The command line of fenra-server, the serve runtime's counts and the error chain text.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fenra/testing/scoped_env.hpp"
#include "fenra/server/config.hpp"
#include "fenra/server/error.hpp"
#include "fenra/server/serve.hpp"

namespace fenra::server {
namespace {

std::vector<std::string> argv_of(std::initializer_list<const char*> args) {
  std::vector<std::string> out{"fenra-server"};
  for (const char* a : args) out.emplace_back(a);
  return out;
}

std::string refusal_of(const std::vector<std::string>& argv) {
  try {
    parse_main_args(argv);
  } catch (const NodeError& e) {
    return e.chain_text();
  }
  return "<accepted>";
}

TEST(MainArgs, ServeFlagsTakeDefaultsInlineValuesAndTheLastOccurrence) {
  const auto none = std::get<ServeFlags>(parse_main_args(argv_of({})));
  EXPECT_EQ(none.home, "/var/lib/fenra");
  EXPECT_EQ(none.key_id, "fenra-server");
  EXPECT_FALSE(none.diagnostics);

  const auto argv = argv_of({"--home=/x", "--home", "/y", "--key-id", "k1", "--diagnostics"});
  const auto flags = std::get<ServeFlags>(parse_main_args(argv));
  EXPECT_EQ(flags.home, "/y");
  EXPECT_EQ(flags.key_id, "k1");
  EXPECT_TRUE(flags.diagnostics);
  EXPECT_EQ(home_of_args(argv), "/y");
  // A trailing --home is ignored by the log-directory pass.
  EXPECT_EQ(home_of_args(argv_of({"--home=/a", "--home"})), "/a");
}

TEST(MainArgs, RefusalsNameTheArgument) {
  const struct {
    std::vector<std::string> argv;
    std::string text;
  } cases[] = {
      {argv_of({"--key-id"}), "--key-id needs a value"},
      {argv_of({"--bogus=1"}),
       "unknown serve arg: --bogus (usage: fenra-server [--home <path>] [--key-id <name>] "
       "[--diagnostics])"},
      {argv_of({"--diagnostics=yes"}),
       "unknown serve arg: --diagnostics (usage: fenra-server [--home <path>] [--key-id <name>] "
       "[--diagnostics])"},
      {argv_of({"import-traces"}), "usage: fenra-server import-traces <dump-dir>"},
      {argv_of({"config"}),
       "usage: fenra-server config set <key> <json-value> [--home <path>] [--key-id <name>]\n"
       "       fenra-server config get <key> [--home <path>] [--key-id <name>] (got None)"},
      {argv_of({"config", "list"}),
       "usage: fenra-server config set <key> <json-value> [--home <path>] [--key-id <name>]\n"
       "       fenra-server config get <key> [--home <path>] [--key-id <name>] (got "
       "Some(\"list\"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of(c.argv), c.text) << c.argv.back();
}

TEST(MainArgs, SubcommandsKeepTheirArguments) {
  const auto import =
      std::get<ImportTracesSubcommand>(parse_main_args(argv_of({"import-traces", "/d", "extra"})));
  EXPECT_EQ(import.dump_dir, "/d");
  const auto set = std::get<ConfigSubcommand>(
      parse_main_args(argv_of({"config", "set", "k", "1", "--home", "/h"})));
  EXPECT_TRUE(set.set);
  EXPECT_EQ(set.args, (std::vector<std::string>{"k", "1", "--home", "/h"}));
}

using fenra::test_support::ScopedEnv;

TEST(ServeRuntime, WorkerAndBlockingCountsFollowTheEnvironment) {
  ScopedEnv workers("FENRA_RUNTIME_WORKERS");
  ScopedEnv blocking("FENRA_RUNTIME_MAX_BLOCKING_THREADS");
  const unsigned fallback = std::max(4u, static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN)));
  const struct {
    const char* workers;
    const char* blocking;
    unsigned expect_workers;
    std::size_t expect_blocking;
  } cases[] = {
      {"2", "8", 4, 16},           {"16", nullptr, 16, 32},
      {" +16 ", "40", 16, 40},     {"0", nullptr, fallback, 32},
      {"many", "0", fallback, 32},
  };
  for (const auto& c : cases) {
    workers.set(c.workers);
    blocking.set(c.blocking);
    const engine::RuntimeOptions options = serve_runtime_options("fenra-node");
    EXPECT_EQ(options.worker_threads, c.expect_workers) << c.workers;
    EXPECT_EQ(options.max_blocking_threads, c.expect_blocking) << c.workers;
    EXPECT_EQ(options.thread_name, "fenra-node");
  }
}

TEST(EnvSetting, ReadsUnsignedDecimalsOnly) {
  ScopedEnv guard("FENRA_TEST_U64");
  const struct {
    const char* value;
    std::uint64_t expect;
  } cases[] = {{"-5", 9},   {"1e3", 9},   {"+", 9}, {"", 9},
               {"+42", 42}, {" 42 ", 42}, {"0", 0}, {"18446744073709551616", 9},
               {nullptr, 9}};
  for (const auto& c : cases) {
    guard.set(c.value);
    EXPECT_EQ(config::env_u64("FENRA_TEST_U64", 9), c.expect) << (c.value ? c.value : "<unset>");
  }
}

TEST(ErrorChain, SkipsBlankAndRepeatedCauses) {
  EXPECT_EQ(NodeError("sign_object: read /x: No such file", {"No such file"}).chain_text(),
            "sign_object: read /x: No such file");
  EXPECT_EQ(NodeError("A", {"B"}).chain_text(), "A: B");
  EXPECT_EQ(NodeError("A", {"  ", "B"}).chain_text(), "A: B");
  const NodeError inner("create /h/data", {"Permission denied"});
  EXPECT_EQ(NodeError::context("boot", inner).chain_text(),
            "boot: create /h/data: Permission denied");
}

TEST(Diagnostics, TheFlagOrOnlyTheEnvironmentsYesWordsSwitchThemOn) {
  const test_support::ScopedEnv diagnostics("FENRA_DIAGNOSTICS", nullptr);
  EXPECT_FALSE(diagnostics_enabled(false));
  EXPECT_TRUE(diagnostics_enabled(true));
  for (const auto& [value, on] :
       {std::pair{"1", true}, std::pair{"yes", true}, std::pair{"true", true},
        std::pair{"0", false}, std::pair{"no", false}, std::pair{"", false},
        std::pair{"TRUE", false}}) {
    diagnostics.set(value);
    EXPECT_EQ(diagnostics_enabled(false), on) << value;
    EXPECT_TRUE(diagnostics_enabled(true)) << value;
  }
}

}  // namespace
}  // namespace fenra::server
