#pragma once

// The portable-default repair: table statements written with the default
// "datetime('now', 'subsec')" (which SQLite before 3.42 evaluates to NULL, failing every insert
// that relies on it for a NOT NULL column) get their stored schema text rewritten, in place, to
// a replacement that yields the same text on every version. It edits sqlite_master under
// writable_schema inside one transaction, so the text is either fully rewritten or untouched,
// and bumps the schema cookie so that every connection to the file reloads the schema.
//
// Threads: runs on the writer connection, which the caller holds exclusively.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"

namespace fenra::store::sqlite {

class Connection;

class RepairError : public base::Error {
 public:
  enum class Kind {
    kSchemaWritesRefused,  // "this SQLite ({version}) evaluates the subsec modifier to NULL ..."
    kInjectedFault,        // "injected fault after writable_schema = ON"
    kIntegrity,            // "portable-default repair: integrity_check answered {answer}"
    kStillObsolete,        // "portable-default repair: {n} CREATE TABLE statement(s) still ..."
    kMinterSentinelLeft,  // "{count} community-DEK row(s) still carry the V145 minter sentinel ..."
  };
  RepairError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

inline constexpr std::string_view kObsoleteTimestampDefault = "datetime('now', 'subsec')";
inline constexpr std::string_view kPortableTimestampDefault =
    "strftime('%Y-%m-%d %H:%M:%f', 'now')";

// For exercising the refusal paths; the open always passes kNone.
enum class RepairFault {
  kNone,
  kRefuse,           // leave writable_schema off, as a connection that refuses it would
  kFailAfterEnable,  // fail right after writable_schema was switched on
};

// Returns the number of table statements rewritten (0 when none carried the obsolete default,
// or when this connection refuses schema writes on a library where the default evaluates).
// Throws SqliteError, or RepairError for the repair's own refusals.
std::int64_t repair_portable_defaults(Connection& writer, std::string_view replacement,
                                      RepairFault fault = RepairFault::kNone);

// The minter recorded for community data-key state that this node minted before its key id
// could be known to SQL; repair_minter_sentinel replaces it by the node's key id.
inline constexpr std::string_view kMinterSentinel = "__this_node__";

// Rewrites every minter_key_id equal to kMinterSentinel to `node_key_id` in the four community
// data-key tables (epoch counters, self wraps, member grants, blob bindings), in one
// transaction, and returns the rows rewritten. With no key id nothing is rewritten. When any
// sentinel is left afterwards the transaction rolls back and RepairError kMinterSentinelLeft is
// thrown, so a failed run changes nothing: a minter of nobody is a key nobody can be asked for.
// Throws SqliteError for a failing statement (after the rollback).
std::int64_t repair_minter_sentinel(Connection& writer,
                                    const std::optional<std::string>& node_key_id);

}  // namespace fenra::store::sqlite
