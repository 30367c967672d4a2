#pragma once

// `fenra-server config get|set`: one entry of the node's configuration plane read or written on
// the operator's machine without starting the server. Access rests on access to the home
// directory and the node's keys in it; no HTTP owner gate is involved.

#include <optional>
#include <string>
#include <vector>

namespace fenra::server {

struct ConfigGetArgs {
  std::optional<std::string> home;
  std::string key_id = "fenra-server";
  std::string key;
};
struct ConfigSetArgs {
  std::optional<std::string> home;
  std::string key_id = "fenra-server";
  std::string key;
  std::string value_text;
  std::string reason = "console-cli";
};

// The arguments after `get` / `set`. Throw NodeError with the command's refusal texts.
ConfigGetArgs parse_config_get_args(const std::vector<std::string>& args);
ConfigSetArgs parse_config_set_args(const std::vector<std::string>& args);

// Open the node from its home, then read (value to standard output, or the no-config line to
// standard error) or write (confirmation and value to standard output). Throw NodeError.
void run_config_get(const std::vector<std::string>& args);
void run_config_set(const std::vector<std::string>& args);

}  // namespace fenra::server
