#pragma once

// The legacy trace import's pieces below run_import_traces: the row conversion and the import
// over an explicit home (run_import_traces always passes the default home).

#include <filesystem>
#include <optional>
#include <string>

namespace fenra::base::json {
class Value;
}

namespace fenra::server::node_functions {

// The compact JSON text of a one-trace batch (schema "2.7.legacy") for one dump row; none when
// the row is not an object or lacks a text trace_id, thought_id or started_at.
std::optional<std::string> legacy_row_to_batch(const base::json::Value& row, bool salvaged);

// "sqlite:///{data_dir}/fenra_engine.db".
std::string engine_dsn_for(const std::filesystem::path& data_dir);

// The whole import into `home`'s store under the key id "fenra-server". NodeError on a fatal
// failure (set-up, an unopenable dump, a read error or invalid UTF-8); everything else is
// counted and logged.
void import_legacy_traces(const std::filesystem::path& home, const std::string& dump_dir);

}  // namespace fenra::server::node_functions
