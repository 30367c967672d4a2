#pragma once

// The two entries that run a whole node to completion, and what they share: the command line
// of `fenra-server`, the serve runtime and the serve procedure.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fenra/engine/runtime.hpp"
#include "fenra/server/adapter.hpp"
#include "fenra/server/config.hpp"

namespace fenra::server {

struct ServeFlags {
  std::string home = std::string(config::kDefaultHome);
  std::string key_id = std::string(config::kDefaultKeyId);
  bool diagnostics = false;
};
struct ConfigSubcommand {
  bool set = false;
  std::vector<std::string> args;  // the arguments after get / set
};
struct ImportTracesSubcommand {
  std::string dump_dir;
};
using MainCommand = std::variant<ServeFlags, ConfigSubcommand, ImportTracesSubcommand>;

// The home the log directory is taken from: the last --home / --home=, else the default.
std::string home_of_args(const std::vector<std::string>& argv);
// argv[0] is the program path. Throws NodeError with the usage texts.
MainCommand parse_main_args(const std::vector<std::string>& argv);

// The process-wide worker override (0: none); never unset once set.
void set_worker_override(std::uint64_t workers);
engine::RuntimeOptions serve_runtime_options(const std::string& thread_name);

// Ends a serve runtime on a thread of its own and waits a moment for it: a task the teardown
// left behind (a hook that never returns) cannot hold the caller, which goes on without it.
struct RuntimeRetirer {
  void operator()(engine::Runtime* runtime) const noexcept;
};
using ServeRuntime = std::unique_ptr<engine::Runtime, RuntimeRetirer>;
// Throws NodeError with the operating system's text.
ServeRuntime build_serve_runtime(const std::string& thread_name);

// --diagnostics or FENRA_DIAGNOSTICS.
bool diagnostics_enabled(bool flag);

// The serve procedure: boots the node, serves it until a stop and tears it down. Runs on the
// calling thread (which must not be a runtime thread); the listener and tasks run on `runtime`.
// Throws NodeError from the first fatal step.
void serve_with_adapter(config::ServerConfig config,
                        const std::optional<adapter::AdapterConfig>& adapter, bool diagnostics,
                        engine::Runtime& runtime);

// main's serve: from_home, diagnostics, the start line, then the serve without an adapter.
void serve_from_home(const std::string& home, const std::string& key_id, bool diagnostics,
                     engine::Runtime& runtime);

// Runs a config subcommand's body; a caller holding a lock of its own (an interpreter's) may
// release it around the store work. Empty: the body runs as it is.
using ConfigRunner = std::function<void(const std::function<void()>&)>;
// The `fenra-server` command line from argv (argv[0] the program path): the log subscriber on
// the home's logs, then config get / set, import-traces, or a serve from the flags until the
// node stops. SIGTERM is the process's own. Throws NodeError (or the step's error) on failure.
void run_main_command(const std::vector<std::string>& argv, const ConfigRunner& run_config = {});

struct EmbeddedServeRequest {
  config::ServerConfig config;
  std::string key_id;
  bool diagnostics = false;
  adapter::AdapterConfig adapter;
};
// The embedded entry's driver: a fresh serve runtime and the serve on it.
void serve_on_fresh_runtime(const EmbeddedServeRequest& request);

// Whether the embedding host owns SIGTERM: then a SIGTERM that stopped the node returns to it
// instead of terminating the process.
void set_host_owns_sigterm(bool owns);
// One line to standard error, written directly (no buffering, no logging).
void write_stderr(std::string_view line);
// The compose progress of this process's serve as JSON text.
std::string compose_status_text();
// The one-time claim PIN minted at this process's start (none while the node has its owner,
// or before a serve), for a host that embeds the node.
std::optional<std::string> first_run_claim_pin();

}  // namespace fenra::server
