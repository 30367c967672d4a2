// The configuration command line and the opening of a node for it: the same seeds, Engine,
// derived federation key id and self registration a booting node has, and nothing more (no
// listener, loop or server).

#include "fenra/server/config_cli.hpp"

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "boot/node_key_boot.hpp"
#include "compose/federation_signer.hpp"
#include "compose/home_store.hpp"
#include "node/config_plane/config_plane.hpp"
#include "node/config_plane/setting_rules.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/server/config.hpp"
#include "fenra/server/error.hpp"
#include "fenra/server/serve.hpp"

namespace fenra::server {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kComposeTarget = "fenra_server::compose";

// A bare "--" counts as an option too and is refused as unknown. A single dash does not, so a
// value such as -1 is still taken as a positional argument.
bool is_long_option(const std::string& arg) {
  return arg.size() >= 2 && arg.compare(0, 2, "--") == 0;
}

// Moves `i` onto the value, so the caller's loop steps past it: for {"--home", "/x", "k"} with i
// at 0 it returns "/x" and leaves i at 1, and the loop goes on with "k". The next argument is
// taken whatever it looks like, even when it starts with "--". The reference points into `args`.
const std::string& option_value(const std::vector<std::string>& args, std::size_t& i,
                                const char* missing) {
  if (i + 1 >= args.size()) throw NodeError(missing);
  return args[++i];
}

// The command's view of the node: its Engine and a configuration whose node key id is the
// Engine's derived federation key id.
struct CliNodeContext {
  engine::EngineHandle engine;
  config::ServerConfig config;
  std::shared_ptr<const keyring::HardwareSigner> ed25519;  // the node's classical half
};

// The order matters. The directories must exist before seeds are written to them, both seeds must
// exist before an Engine is built because it is told not to create an identity, and the key id can
// be derived only once the Engine is open.
CliNodeContext open_cli_node_context(const config::ServerConfig& config) {
  for (const fs::path& dir : {config.data_dir, config.identity_dir}) {
    std::error_code ec;
    // A directory that is already there is no error for create_directories, so running the command
    // again on the same home passes.
    fs::create_directories(dir, ec);
    if (ec) throw NodeError::context("create " + dir.string(), std::system_error(ec));
  }
  // The two halves exactly as a boot opens them (a legacy seed is adopted, an absent
  // post-quantum seed minted); the Engine keeps its own references to them.
  std::shared_ptr<const keyring::HardwareSigner> ed25519 = compose::migrate_legacy_seed(config);
  compose::ensure_ml_dsa_seed(config);
  // The context gets its own copy of the configuration. The key ids are replaced in that copy,
  // while `config` keeps the caller's values and is what remember_home_store receives below.
  CliNodeContext context{compose::fold_or_build_engine(config), config, ed25519};
  std::string key_id;
  try {
    const auto& local = context.engine.parts().local_signer;
    // An Engine with a local signer gives the id directly from it; without one the id is asked of
    // the Engine's services, inside engine.run. A failure on either way is reported under the same
    // context.
    key_id = local ? engine::derive_key_id(*local) : context.engine.run([&] {
      return engine::federation_key_id_of(context.engine.parts().services);
    });
  } catch (const std::exception& e) {
    throw NodeError::context("resolve the engine's derived federation key_id", e);
  }
  context.config.node_key_id = key_id;
  context.config.federation_key_id = key_id;
  boot::register_configured_key(
      context.engine, node::config_plane::config_plane_of(context.engine, context.ed25519), key_id);
  // Comes after the opening and the registration, so a home for which either of them threw is not
  // recorded by this run.
  compose::remember_home_store(config);
  return context;
}

// Writes by length, so a zero byte inside the text does not cut it short.
void write_stdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Text that does not read as JSON becomes a string instead of an error, so plain words need no
// inner quotes: true gives a boolean, hello gives the string hello, and "true" with its quotes
// kept gives the string true. An exception that is not a base::Error goes on to the caller.
node::config_plane::ConfigValue parse_cli_value(const std::string& text) {
  try {
    return node::config_plane::ConfigValue::read(base::json::parse(text));
  } catch (const base::Error&) {
    return node::config_plane::ConfigValue::of_string(text);
  }
}

}  // namespace

// Options and the key may come in any order, and a repeated option keeps its last value.
// `have_key` records that a key was seen apart from its text, so an empty argument still counts as
// the key.
ConfigGetArgs parse_config_get_args(const std::vector<std::string>& args) {
  ConfigGetArgs out;
  bool have_key = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--home") {
      out.home = option_value(args, i, "--home needs a path");
    } else if (arg == "--key-id") {
      out.key_id = option_value(args, i, "--key-id needs a name");
    } else if (is_long_option(arg)) {
      throw NodeError("unknown config-get arg: " + arg);
    } else if (!have_key) {
      out.key = arg;
      have_key = true;
    } else {
      throw NodeError("unexpected extra config-get arg: " + arg);
    }
  }
  if (!have_key) throw NodeError("config get requires <key> (e.g. net.announce_ownership)");
  return out;
}

// The first positional argument is the key and the second the value, wherever the options stand:
// {"--reason", "test", "k", "true"} gives reason test, key k and value text true. A value that
// itself begins with "--" is refused as an unknown option.
ConfigSetArgs parse_config_set_args(const std::vector<std::string>& args) {
  ConfigSetArgs out;
  int positional = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--home") {
      out.home = option_value(args, i, "--home needs a path");
    } else if (arg == "--key-id") {
      out.key_id = option_value(args, i, "--key-id needs a name");
    } else if (arg == "--reason") {
      out.reason = option_value(args, i, "--reason needs a value");
    } else if (is_long_option(arg)) {
      throw NodeError("unknown config-set arg: " + arg);
    } else if (positional == 0) {
      out.key = arg;
      ++positional;
    } else if (positional == 1) {
      out.value_text = arg;
      ++positional;
    } else {
      throw NodeError("unexpected extra config-set arg: " + arg);
    }
  }
  if (positional == 0) throw NodeError("config set requires <key> (e.g. net.announce_ownership)");
  if (positional == 1) {
    throw NodeError("config set requires <json-value> (e.g. true or '[\"203.0.113.7:4242\"]')");
  }
  return out;
}

// Reading opens the node in the same way as setting does, so a get on a fresh home also creates
// its directories and seeds.
void run_config_get(const std::vector<std::string>& args) {
  const ConfigGetArgs parsed = parse_config_get_args(args);
  const config::ServerConfig config = config::ServerConfig::from_home(
      parsed.home.value_or(std::string(config::kDefaultHome)), parsed.key_id);
  const CliNodeContext context = open_cli_node_context(config);
  const node::config_plane::ConfigPlane plane =
      node::config_plane::config_plane_of(context.engine, context.ed25519);
  const std::optional<node::config_plane::ConfigEntry> entry =
      context.engine.run([&] { return node::config_plane::read_config_value(plane, parsed.key); });
  // An absent key is not a failure: the note goes to stderr, stdout stays empty and the function
  // returns normally, so a script reading stdout never takes the note for a value.
  if (!entry) {
    write_stderr("(no config for key " + parsed.key + ")\n");
    return;
  }
  write_stdout(node::config_plane::indented_json(entry->value.to_json()) + "\n");
}

void run_config_set(const std::vector<std::string>& args) {
  const ConfigSetArgs parsed = parse_config_set_args(args);
  const node::config_plane::ConfigValue value = parse_cli_value(parsed.value_text);
  // A refused key or value opens nothing: the home is left as it was.
  node::config_plane::validate_config_key(parsed.key);
  node::config_plane::require_setting_fits(parsed.key, value);
  const config::ServerConfig config = config::ServerConfig::from_home(
      parsed.home.value_or(std::string(config::kDefaultHome)), parsed.key_id);
  const CliNodeContext context = open_cli_node_context(config);
  const node::config_plane::ConfigPlane plane =
      node::config_plane::config_plane_of(context.engine, context.ed25519);
  const node::config_plane::ConfigEntry entry = context.engine.run([&] {
    return node::config_plane::write_config_entry(plane, parsed.key, value, parsed.reason,
                                            node::config_plane::ConfigScope::Local);
  });
  // Printed from the entry the write returned, not from the arguments, which is where the version
  // and the author come from.
  write_stdout("\u2705 config set " + entry.key + " (version " + std::to_string(entry.version) +
               ", authored by " + entry.updated_by + ")\n" +
               node::config_plane::indented_json(entry.value.to_json()) + "\n");
}

}  // namespace fenra::server
