/*
 * Decides which database a node home belongs to and keeps it from being served on a different one.
 * The home's store is the one named in its record file, or the embedded SQLite file when there is
 * no record. A connection string to be checked or recorded goes through the password filter first,
 * so it can be compared with a record that was written the same way. Checking throws on a
 * mismatch, and recording leaves an existing record alone. A record that exists but cannot be read
 * raises an error instead of counting as absent.
 */
#include "compose/home_store.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <system_error>

#include "fenra/base/log.hpp"
#include "fenra/engine/live_dsn.hpp"
#include "fenra/keyring/key_directory.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::compose {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "fenra_server::compose";
constexpr std::string_view kEmbeddedName = "fenra_engine.db";

fs::path record_path(const config::ServerConfig& config) {
  return config.data_dir / kStoreRecordName;
}

bool is_postgres(std::string_view dsn) {
  return dsn.starts_with("postgresql://") || dsn.starts_with("postgres://");
}

std::optional<std::string> read_record(const fs::path& path) {
  std::error_code ec;
  // The link itself is looked at, not its target, so a dangling link counts as a record and fails
  // at the open below. A library may set `ec` for a missing file too, which is why not_found is
  // tested before `ec`.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (ec) throw NodeError("read " + path.string() + ": " + ec.message());
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) throw NodeError("read " + path.string() + ": the file cannot be opened");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw NodeError("read " + path.string() + ": the read failed");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // An empty record must not pass for a missing one: the caller would then fall back to the
  // embedded file and open the wrong store.
  if (text.empty()) throw NodeError("read " + path.string() + ": the file is empty");
  return text;
}

// Whether two connection strings name one store: the same text, or two spellings of one SQLite
// file (a relative path, a link) once that file exists.
bool same_store(const std::string& a, const std::string& b) {
  if (a == b) return true;
  constexpr std::string_view kFile = "sqlite:///";
  if (!a.starts_with(kFile) || !b.starts_with(kFile)) return false;
  std::error_code ec;
  return fs::equivalent(a.substr(kFile.size()), b.substr(kFile.size()), ec) && !ec;
}

NodeError refusal(std::string belongs, std::string_view asked) {
  return NodeError(belongs + "; refusing to serve it on " + std::string(asked) +
                   ": the node's keys would come up on a second store, unclaimed. Serve the home "
                   "on its own store, or give the other store a new home");
}

}  // namespace

std::string embedded_store_dsn(const fs::path& data_dir) {
  return "sqlite:///" + (data_dir / kEmbeddedName).string();
}

std::string without_password(std::string_view dsn) {
  std::string text(dsn);
  if (!is_postgres(text)) return text;
  const std::size_t authority = text.find("://") + 3;
  const std::size_t end = std::min(text.find_first_of("/?#", authority), text.size());
  const std::size_t at = text.rfind('@', end);
  if (at != std::string::npos && at >= authority) {
    const std::size_t colon = text.find(':', authority);
    if (colon < at) text.erase(colon, at - colon);
  }
  const std::size_t query = text.find('?');
  if (query == std::string::npos) return text;
  const std::size_t fragment = std::min(text.find('#', query), text.size());
  std::string kept;
  // Rebuilds the query from the parameters to keep, in their order: "?password=pw&sslmode=require"
  // becomes "?sslmode=require". If none is left the '?' goes as well, and a fragment stays at the
  // end.
  for (std::size_t param = query + 1; param < fragment;) {
    const std::size_t next = std::min(text.find('&', param), fragment);
    const std::string_view item(text.data() + param, next - param);
    if (!item.empty() && !item.starts_with("password=")) {
      kept += kept.empty() ? "" : "&";
      kept += item;
    }
    param = next + 1;
  }
  return text.substr(0, query) + (kept.empty() ? "" : "?" + kept) + text.substr(fragment);
}

HomeStore home_store(const config::ServerConfig& config) {
  if (std::optional<std::string> recorded = read_record(record_path(config))) {
    return {std::move(*recorded), true};
  }
  return {embedded_store_dsn(config.data_dir), false};
}

void check_home_store(const config::ServerConfig& config, std::string_view dsn) {
  const std::string asked = without_password(dsn);
  const HomeStore own = home_store(config);
  if (same_store(asked, own.dsn)) return;
  if (own.recorded) {
    throw refusal("this home's store is " + own.dsn + " (recorded in " +
                      record_path(config).string() + ")",
                  asked);
  }
  // With no record, an existing embedded file marks the home as already made there. A home with
  // neither passes, which lets a new home start on a host's store.
  const fs::path embedded = config.data_dir / kEmbeddedName;
  std::error_code ec;
  // A file that cannot even be looked at may be the home's store as well.
  if (fs::symlink_status(embedded, ec).type() != fs::file_type::not_found) {
    throw refusal("this home was made on its embedded SQLite store " + embedded.string(), asked);
  }
}

void remember_home_store(const config::ServerConfig& config) {
  const std::optional<std::string> live = engine::live_engine_dsn();
  if (!live) return;
  const std::string dsn = without_password(*live);
  // The embedded file is the default and needs no record. The first record stands, so later calls
  // write nothing.
  if (same_store(dsn, embedded_store_dsn(config.data_dir)) || home_store(config).recorded) return;
  const std::string line = dsn + "\n";
  try {
    keyring::create_file_atomically(
        record_path(config),
        std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  } catch (const std::exception& e) {
    throw NodeError::context("record this home's store in " + record_path(config).string(), e);
  }
  base::log::info(kTarget, "this home is served on a store of its host's: recorded, and every "
                           "later command on the home opens that store",
                  {{"store", dsn}, {"record", record_path(config).string()}});
}

std::string open_failure_context(const HomeStore& store, const config::ServerConfig& config) {
  std::string text = "build shared persist Engine (hybrid hardware signer)";
  if (!store.recorded) return text;
  text += " on this home's store " + store.dsn + " (recorded in " + record_path(config).string() +
          ")";
  // The password was dropped before the record was written, so the operator has to supply it from
  // outside.
  if (is_postgres(store.dsn)) {
    text += "; the home keeps no password: give it through PGPASSWORD or ~/.pgpass";
  }
  return text;
}

}  // namespace fenra::server::compose
