#pragma once

// The store a node home belongs to. A home is made on its embedded SQLite file unless it is
// first served over a host's Engine on another store; it then keeps that store's connection
// string (never its password) in data/store_url, and every later command opens that store or
// refuses: its keys never come up on a second, empty store that would read as unclaimed.

#include <filesystem>
#include <string>
#include <string_view>

#include "fenra/server/config.hpp"

namespace fenra::server::compose {

inline constexpr std::string_view kStoreRecordName = "store_url";

// "sqlite:///{data_dir}/fenra_engine.db".
std::string embedded_store_dsn(const std::filesystem::path& data_dir);

// A PostgreSQL URL with the password of its user part and every "password" parameter of its
// query left out; any other connection string as given.
std::string without_password(std::string_view dsn);

struct HomeStore {
  std::string dsn;        // what the home's own commands open
  bool recorded = false;  // read from data/store_url (else the embedded file)
};
// NodeError "read {path}: ..." when the record exists but cannot be read.
HomeStore home_store(const config::ServerConfig& config);

// Refuses (NodeError) to serve the home over an Engine on `dsn` when the home belongs to another
// store: the one it recorded, or its embedded file when that exists and nothing is recorded.
void check_home_store(const config::ServerConfig& config, std::string_view dsn);

// Records the live Engine's store as the home's when it is not the embedded file and the home
// has recorded none yet. Called once the node's identity holds on that store.
void remember_home_store(const config::ServerConfig& config);

// The context of a failure to open `store`: the engine's own, naming the recorded store (and
// where its password comes from) when the home recorded one.
std::string open_failure_context(const HomeStore& store, const config::ServerConfig& config);

}  // namespace fenra::server::compose
