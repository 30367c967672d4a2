#pragma once

// The migration vocabulary every store's runner shares: a script as the build embeds it, the
// checksum a history row records, the refusals of a run with their texts, and the timing log a
// successful run appends to. The runners themselves (which database, which history table, which
// transaction) live with their store.
//
// Threads: plain values and pure functions; the timing log serialises its appends itself.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/base/error.hpp"

namespace fenra::store {

// One script as the build embeds it (persist/embed.cmake).
struct EmbeddedMigration {
  std::int32_t version;
  std::string_view name;    // without the "V<version>__" prefix
  std::string_view script;  // UTF-8, run as one batch
};

// The history table of databases this release creates; a deployment whose databases carry
// another name configures that (the SQLite store's MigrationSettings).
inline constexpr std::string_view kDefaultMigrationHistoryTable = "fenra_schema_history";

// SipHash-1-3 under the all-zero key of: the name's bytes, 0xFF, the version as four bytes
// little-endian two's complement, the script's bytes, 0xFF. Stored as decimal text.
std::uint64_t migration_checksum(std::int32_t version, std::string_view name,
                                 std::string_view script);

// A refusal or failure of a migration run, with the texts every store's runner uses.
class MigrationError : public base::Error {
 public:
  enum class Kind {
    kInvalidHistoryTable,    // "invalid migration history table name '{name}'"
    kAssertTable,            // "error asserting migrations table"
    kReadApplied,            // "error getting applied migrations"
    kMissingFromFilesystem,  // "migration {recorded} is missing from the filesystem"
    kDivergent,   // "applied migration {recorded} is different than filesystem one {embedded}"
    kNotApplied,  // "found migration on file system {migration} not applied"
    kApply,       // "error applying migration {migration}"
    kRepeated,    // "migration {migration} is repeated, migration versions must be unique"
  };

  MigrationError(Kind kind, std::string message, std::string cause = {},
                 std::optional<std::string> sqlstate = {})
      : Error(std::move(message)),
        kind_(kind),
        cause_(std::move(cause)),
        sqlstate_(std::move(sqlstate)) {}

  Kind kind() const noexcept { return kind_; }
  // The database's or client's error behind kAssertTable, kReadApplied and kApply; empty
  // otherwise.
  const std::string& cause() const noexcept { return cause_; }
  // The server's code when a server raised the cause (PostgreSQL's SQLSTATE); none otherwise.
  const std::optional<std::string>& sqlstate() const noexcept { return sqlstate_; }
  // what() followed by ": {cause}" when there is a cause.
  std::string full_text() const { return cause_.empty() ? message_ : message_ + ": " + cause_; }

 private:
  Kind kind_;
  std::string cause_;
  std::optional<std::string> sqlstate_;
};

// When FENRA_PERSIST_MIGRATION_TIMING_LOG is set, appends one JSON line
//   {"unix_ms":…,"backend":"…","total_wall_us":…,"applied_count":…,"applied_versions":"1,3"}
// to the file it names, "{pid}" replaced by the process id (or ".<pid>" appended when the name
// holds no "{pid}"). Writes are serialised process-wide; every failure to write is ignored.
void write_migration_timing_log(std::string_view backend, std::chrono::microseconds elapsed,
                                std::span<const std::int32_t> applied_versions) noexcept;

}  // namespace fenra::store
