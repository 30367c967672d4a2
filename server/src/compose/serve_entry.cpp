/*
 * Turns a command line into one of three actions (a config get or set, a trace import, or serving
 * a node) and builds the runtime a serve runs on. In run_main_command a help request is answered
 * first, then the home and command are parsed, logging starts, and the command is dispatched.
 * Embedded callers enter through serve_on_fresh_runtime instead, which skips parsing and logging
 * setup and takes a ready request. Both serve routes size their runtime through
 * serve_runtime_options, so a worker override has to be stored before the runtime is built.
 */
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "node/compose_status.hpp"
#include "fenra/base/log.hpp"
#include "fenra/server/config_cli.hpp"
#include "fenra/server/error.hpp"
#include "fenra/server/logging.hpp"
#include "fenra/server/node_functions.hpp"
#include "fenra/server/serve.hpp"
#include "node/process/signals.hpp"
#include "node/sign_in/claim_pin.hpp"

namespace fenra::server {

namespace {

// Zero means no override. It is read once per runtime, while the options are put together, so a
// later store leaves a running runtime as it is.
std::atomic<std::uint64_t> worker_override{0};

// Limits how long the caller waits, not how long the runtime may take to end.
constexpr auto kRetireWait = std::chrono::seconds(2);

constexpr std::string_view kServeUsage =
    "(usage: fenra-server [--home <path>] [--key-id <name>] [--diagnostics])";

// Unset, unparsable and zero all give nullopt, so callers use their default and a returned count
// is at least 1.
std::optional<std::uint64_t> env_count(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  auto value = config::parse_u64_setting(raw);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

constexpr std::string_view kHelpText =
    "usage: fenra-server [--home <path>] [--key-id <name>] [--diagnostics]\n"
    "       fenra-server config get <key> [--home <path>] [--key-id <name>]\n"
    "       fenra-server config set <key> <json-value> [--home <path>] [--key-id <name>]\n"
    "       fenra-server import-traces <dump-dir>\n"
    "\n"
    "Serves the node whose files all live under --home (default /var/lib/fenra); --key-id\n"
    "names its key (default fenra-server); --diagnostics turns diagnostics on, as\n"
    "FENRA_DIAGNOSTICS=1 does.\n";

// Whether the serve form's flags ask for the usage (--help or -h, a flag's value aside). Asked
// before anything else runs, so that reading the usage touches no file.
bool asks_for_help(const std::vector<std::string>& argv) {
  // These subcommands parse their own arguments, so `config --help` reaches parse_main_args and
  // ends in its usage error.
  if (argv.size() > 1 && (argv[1] == "config" || argv[1] == "import-traces")) return false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--help" || argv[i] == "-h") return true;
    // Steps over the flag's value: in `--home -h` the `-h` is a directory name, not a request for
    // help.
    if (argv[i] == "--home" || argv[i] == "--key-id") ++i;
  }
  return false;
}

}  // namespace

// Scans every argument, whichever command they belong to, because logging needs the home before
// the command runs. The last occurrence wins, and a trailing `--home` without a value leaves the
// earlier result in place.
std::string home_of_args(const std::vector<std::string>& argv) {
  std::string home(config::kDefaultHome);
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (argv[i] == "--home") {
      if (i + 1 < argv.size()) home = argv[i + 1];
    } else if (argv[i].rfind("--home=", 0) == 0) {
      // 7 is the length of `--home=`, so `--home=/srv/a` yields `/srv/a`.
      home = argv[i].substr(7);
    }
  }
  return home;
}

MainCommand parse_main_args(const std::vector<std::string>& argv) {
  if (argv.size() > 1 && argv[1] == "config") {
    // The size check also keeps begin() + 3 valid below: `config get` alone has three entries and
    // passes on an empty argument list.
    if (argv.size() > 2 && (argv[2] == "get" || argv[2] == "set")) {
      return ConfigSubcommand{argv[2] == "set",
                              std::vector<std::string>(argv.begin() + 3, argv.end())};
    }
    const std::string got = argv.size() > 2 ? "Some(\"" + argv[2] + "\")" : "None";
    throw NodeError(
        "usage: fenra-server config set <key> <json-value> [--home <path>] [--key-id <name>]\n"
        "       fenra-server config get <key> [--home <path>] [--key-id <name>] (got " +
        got + ")");
  }
  if (argv.size() > 1 && argv[1] == "import-traces") {
    if (argv.size() < 3) throw NodeError("usage: fenra-server import-traces <dump-dir>");
    return ImportTracesSubcommand{argv[2]};
  }
  ServeFlags flags;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // Splits at the first `=` only, so `--home=/a=b` gives the value `/a=b`. Without one, eq is
    // npos and substr returns the whole argument.
    const auto eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    // Kept optional so that `--home=` (an empty value) differs from `--home` (the value is the
    // next argument).
    const std::optional<std::string> inline_value =
        eq == std::string::npos ? std::nullopt : std::optional<std::string>(arg.substr(eq + 1));
    if (name == "--home" || name == "--key-id") {
      std::string value;
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < argv.size()) {
        // Takes the next argument whatever it looks like, in step with the skip in asks_for_help.
        value = argv[++i];
      } else {
        throw NodeError(name + " needs a value");
      }
      (name == "--home" ? flags.home : flags.key_id) = value;
    } else if (name == "--diagnostics" && !inline_value) {
      // Reached only without an inline value; `--diagnostics=1` is rejected as unknown.
      flags.diagnostics = true;
    } else {
      throw NodeError("unknown serve arg: " + name + " " + std::string(kServeUsage));
    }
  }
  return flags;
}

void set_worker_override(std::uint64_t workers) { worker_override.store(workers); }

// The worker count comes from the override, then the environment, then the online processors, then
// 4. The result is held between 4 and 1024, so 2 becomes 4 and 5000 becomes 1024. Clamping happens
// before the cast to unsigned, so a huge 64-bit value cannot wrap to a small one.
engine::RuntimeOptions serve_runtime_options(const std::string& thread_name) {
  std::uint64_t candidate = worker_override.load();
  if (candidate == 0) {
    if (auto env = env_count("FENRA_RUNTIME_WORKERS")) {
      candidate = *env;
    } else {
      // sysconf returns -1 when it cannot tell, hence the fallback.
      const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
      candidate = online > 0 ? static_cast<std::uint64_t>(online) : 4;
    }
  }
  engine::RuntimeOptions options;
  options.worker_threads =
      static_cast<unsigned>(std::min<std::uint64_t>(std::max<std::uint64_t>(candidate, 4), 1024));
  // A set value is raised to at least 16 (8 becomes 16) and has no upper limit here.
  if (auto blocking = env_count("FENRA_RUNTIME_MAX_BLOCKING_THREADS")) {
    options.max_blocking_threads = static_cast<std::size_t>(std::max<std::uint64_t>(*blocking, 16));
  } else {
    options.max_blocking_threads = 32;
  }
  options.thread_name = thread_name;
  return options;
}

// Deletes the runtime on a detached thread and waits up to kRetireWait, so a task that refuses to
// end cannot hold the caller for good.
void RuntimeRetirer::operator()(engine::Runtime* runtime) const noexcept {
  if (runtime == nullptr) return;
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;  // guarded by mutex
  };
  // Shared with the thread, which may still be running after this call has timed out and returned;
  // state on this stack would dangle.
  auto done = std::make_shared<Done>();
  try {
    std::thread([runtime, done] {
      // Exactly 15 characters, the Linux limit for a thread name; a longer one would be refused.
      pthread_setname_np(pthread_self(), "fenra-rt-retire");
      // Runs without the mutex, since a timed-out wait_for must retake it before it can return.
      delete runtime;
      {
        // Setting the flag under the mutex keeps the notification from falling between the
        // waiter's check and its sleep.
        std::lock_guard lock(done->mutex);
        done->done = true;
      }
      done->cv.notify_all();
    }).detach();
  } catch (const std::exception&) {
    // The thread never started, so the runtime is still undeleted; it ends here, with no time
    // limit.
    delete runtime;
    return;
  }
  std::unique_lock lock(done->mutex);
  // The predicate covers spurious wakeups and a deletion that finished before the wait began.
  // After a timeout the thread carries on deleting.
  if (!done->cv.wait_for(lock, kRetireWait, [&] { return done->done; })) {
    base::log::warn(
        "fenra_server",
        "serve runtime still ends a task the teardown left behind — not waiting for it");
  }
}

// Rethrows any standard exception as NodeError, keeping only its message.
ServeRuntime build_serve_runtime(const std::string& thread_name) {
  try {
    return ServeRuntime(new engine::Runtime(serve_runtime_options(thread_name)));
  } catch (const std::exception& e) {
    throw NodeError(e.what());
  }
}

// The flag can only switch diagnostics on; the environment cannot cancel it. The match is exact,
// so `TRUE` counts as off.
bool diagnostics_enabled(bool flag) {
  if (flag) return true;
  const char* value = std::getenv("FENRA_DIAGNOSTICS");
  if (value == nullptr) return false;
  const std::string_view text(value);
  return text == "1" || text == "yes" || text == "true";
}

void serve_from_home(const std::string& home, const std::string& key_id, bool diagnostics,
                     engine::Runtime& runtime) {
  config::ServerConfig config = config::ServerConfig::from_home(home, key_id);
  const bool diag = diagnostics_enabled(diagnostics);
  base::log::info("fenra_server",
                  "FENRAServer (the fabric node) starting \u2014 lens-only (0.1); ZERO env vars: "
                  "home is the one input (--home), all other config is baked constants or "
                  "config:* MRG resolved at boot (Server 0.5)",
                  {{"home", config.home.string()},
                   {"data_dir", config.data_dir.string()},
                   // Not yet known: net.listen_addr is read once the store is open, and the
                   // line "listen addresses resolved" names where the node listens.
                   {"listen", "net.listen_addr (default " + config.listen_addr.to_string() + ")"},
                   {"key_id", key_id}});
  // Moves config away, so the log line that reads its fields has to come first.
  serve_with_adapter(std::move(config), std::nullopt, diag, runtime);
}

void run_main_command(const std::vector<std::string>& argv, const ConfigRunner& run_config) {
  if (asks_for_help(argv)) {
    std::fwrite(kHelpText.data(), 1, kHelpText.size(), stdout);
    std::fflush(stdout);
    return;
  }
  const std::string home = home_of_args(argv);
  // Parsing comes before logging setup, so a malformed command line throws without opening logs
  // under the home.
  const MainCommand command = parse_main_args(argv);
  // A command's answer alone goes to standard output (`$(fenra-server config get k)` is the
  // value); its log goes to standard error. A serve logs to standard output.
  logging::init_tracing_with(std::filesystem::path(home) / "logs",
                             std::holds_alternative<ServeFlags>(command)
                                 ? logging::ConsoleStream::Stdout
                                 : logging::ConsoleStream::Stderr);
  if (const auto* config_command = std::get_if<ConfigSubcommand>(&command)) {
    // Captures a pointer into the local command, so a runner must finish with the body before it
    // returns.
    auto body = [config_command] {
      (config_command->set ? run_config_set : run_config_get)(config_command->args);
    };
    if (run_config) {
      run_config(body);
    } else {
      body();
    }
    return;
  }
  if (const auto* import = std::get_if<ImportTracesSubcommand>(&command)) {
    node_functions::run_import_traces(import->dump_dir);
    return;
  }
  const auto& flags = std::get<ServeFlags>(command);
  // Owned here for the whole serve, which only borrows it by reference; it is released on return
  // or on an exception.
  ServeRuntime runtime = build_serve_runtime("fenra-node");
  set_host_owns_sigterm(false);
  serve_from_home(flags.home, flags.key_id, flags.diagnostics, *runtime);
}

// Uses request.diagnostics as given, without consulting FENRA_DIAGNOSTICS, and does not call
// set_host_owns_sigterm, which is left to the caller.
void serve_on_fresh_runtime(const EmbeddedServeRequest& request) {
  ServeRuntime runtime = build_serve_runtime("fenra-node");
  // The initial text stays in the log if the lookup fails.
  char name[32] = "<unnamed>";
  pthread_getname_np(pthread_self(), name, sizeof name);
  base::log::info("fenra_server::python",
                  "serve runtime created (embedded entry) \u2014 2s timer heartbeat armed",
                  {{"thread", name}, {"flavor", "multi_thread"}});
  serve_with_adapter(request.config, request.adapter, request.diagnostics, *runtime);
}

void set_host_owns_sigterm(bool owns) { node::process::set_host_owns_sigterm(owns); }
void write_stderr(std::string_view line) { node::process::stderr_line(line); }
std::string compose_status_text() { return node::compose_status_json(); }
std::optional<std::string> first_run_claim_pin() { return routes::setup::first_run_claim_pin(); }

}  // namespace fenra::server
