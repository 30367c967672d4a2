#pragma once

// StoreError: the error of the relational store backends (SQLite and PostgreSQL). Its display
// text is a fixed prefix per kind followed by the kind's message; interfaces built on a backend
// (the directory, the engine, the Python surface) convert it by their own rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"

namespace fenra::store {

class StoreError : public base::Error {
 public:
  enum class Kind {
    kSchema,                   // "schema: {text}"
    kNotImplemented,           // "not implemented: {text}"
    kBackend,                  // "backend: {text}"
    kFountainAdmit,            // "fountain admission rejected: {text}"
    kFountainIntegrity,        // "fountain integrity: {text}"
    kAggregationMetaRejected,  // "aggregation meta rejected: {text}"
    kStorageContention,        // "storage budget install rejected: {text}"
    kMigration,                // "migration: {detail}", with the server's SQLSTATE when known
    kMigrationLockTimeout,     // the migration phase's own text, with the lock and the wait
  };

  // Any kind but kMigrationLockTimeout; `detail` is the message after the kind's prefix.
  StoreError(Kind kind, std::string detail);

  static StoreError backend(std::string text) { return {Kind::kBackend, std::move(text)}; }
  // An admission refusal: `token` names its sub-kind ("fountain_admit_symbol_hash", ...), `text`
  // is the refusal's message.
  static StoreError fountain_admit(std::string token, std::string text);
  // An aggregation-meta refusal: `token` names its sub-kind ("aggregation_meta_dominated", ...).
  static StoreError aggregation_meta_rejected(std::string token, std::string text);
  // A storage-contention refusal: `token` names its sub-kind ("storage_contention_invalid", ...).
  static StoreError storage_contention(std::string token, std::string text);
  static StoreError migration(std::string detail, std::optional<std::string> sqlstate = {});
  // `text` is the full display text the migration phase gives the time-out.
  static StoreError migration_lock_timeout(std::int64_t lock_id, std::uint64_t waited_secs,
                                           std::string text);

  Kind kind() const noexcept { return kind_; }
  // The message after the kind's prefix (the whole text for kMigrationLockTimeout).
  const std::string& detail() const noexcept { return detail_; }
  const std::optional<std::string>& sqlstate() const noexcept { return sqlstate_; }
  std::int64_t lock_id() const noexcept { return lock_id_; }
  std::uint32_t lock_id_low() const noexcept { return static_cast<std::uint32_t>(lock_id_); }
  std::uint64_t waited_secs() const noexcept { return waited_secs_; }
  // The refusal's own token where the kind carries one (kFountainAdmit from fountain_admit,
  // kAggregationMetaRejected from aggregation_meta_rejected, kStorageContention from
  // storage_contention); empty otherwise.
  const std::string& code() const noexcept { return code_; }

 private:
  StoreError(Kind kind, std::string display, std::string detail);

  Kind kind_;
  std::string detail_;
  std::optional<std::string> sqlstate_;
  std::int64_t lock_id_ = 0;
  std::uint64_t waited_secs_ = 0;
  std::string code_;
};

// The kind token by which a store failure is classified: "store_backend", "store_not_implemented",
// "fountain_integrity", "store_migration", "store_migration_lock_timeout", and for the four kinds
// with a sub-kind (schema, fountain admission, aggregation meta, storage contention) the
// sub-kind's token ("schema_missing_field", "fountain_admit_symbol_hash",
// "aggregation_meta_dominated", "storage_contention_revision_rollback", ...). One of those kinds
// raised without its sub-kind (the plain constructor) answers its family: "schema",
// "fountain_admit_rejected", "aggregation_meta_rejected", "storage_contention_rejected". Always a
// static text; never fails.
std::string_view store_error_kind(const StoreError& error) noexcept;

}  // namespace fenra::store
