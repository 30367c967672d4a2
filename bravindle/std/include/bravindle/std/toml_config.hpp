#pragma once

// The node's configuration file in its TOML layout: a `reticulum` table of node settings and an
// `interfaces` table with one sub-table per interface section. Both layouts of the file fill the
// same record; unlike the INI reader, this one refuses a value of the wrong kind or width and
// reports no key it does not know.

#include <filesystem>
#include <string>
#include <string_view>

#include "bravindle/core/result.hpp"
#include "bravindle/std/ini_config.hpp"

namespace fenra::base::json {
class Object;
}

namespace bravindle::interfaces {

// The whole file: the node settings and the interface sections by section name.
using ConfigFile = IniConfig;

// The whole TOML text -> its settings, or the reader's message: a syntax error as "TOML parse
// error at line {}, column {}", the offending line and what is wrong; a value refused with the
// reader's words followed by "in `{}`" and the value's dotted key path. Top-level tables other
// than `reticulum` and `interfaces` are ignored. A section's `name` is only what it says.
Result<ConfigFile, std::string> parse_toml_config(std::string_view text);

// The configuration file at `path`, in whichever layout it is written: a name whose extension is
// exactly "toml" is read as TOML only; other text holding "[[" anywhere as INI only; any other
// text as TOML, then as INI when TOML refuses it. A path that names nothing gives the defaults.
// Failures: "Failed to read config: {}", "Failed to parse TOML config {}: {}", "Failed to parse
// INI config {}: {}", "Failed to parse config {}: not valid Reticulum INI ({}) and not valid
// TOML ({})".
Result<ConfigFile, std::string> load_config_file(const std::filesystem::path& path);

// The file as a format-neutral tree (members in file order) -> its settings; refusals throw
// InterfaceConfigError with the key path appended.
ConfigFile read_config_file(const fenra::base::json::Object& root);

}  // namespace bravindle::interfaces
