#include "fenra/store/common/store_error.hpp"

#include <utility>

namespace fenra::store {
namespace {

const char* prefix_of(StoreError::Kind kind) {
  switch (kind) {
    case StoreError::Kind::kSchema:
      return "schema: ";
    case StoreError::Kind::kNotImplemented:
      return "not implemented: ";
    case StoreError::Kind::kBackend:
      return "backend: ";
    case StoreError::Kind::kFountainAdmit:
      return "fountain admission rejected: ";
    case StoreError::Kind::kFountainIntegrity:
      return "fountain integrity: ";
    case StoreError::Kind::kAggregationMetaRejected:
      return "aggregation meta rejected: ";
    case StoreError::Kind::kStorageContention:
      return "storage budget install rejected: ";
    case StoreError::Kind::kMigration:
      return "migration: ";
    case StoreError::Kind::kMigrationLockTimeout:
      return "";
  }
  return "";
}

}  // namespace

StoreError::StoreError(Kind kind, std::string detail)
    : StoreError(kind, prefix_of(kind) + detail, detail) {}

StoreError::StoreError(Kind kind, std::string display, std::string detail)
    : Error(std::move(display)), kind_(kind), detail_(std::move(detail)) {}

StoreError StoreError::fountain_admit(std::string token, std::string text) {
  StoreError error(Kind::kFountainAdmit, std::move(text));
  error.code_ = std::move(token);
  return error;
}

StoreError StoreError::aggregation_meta_rejected(std::string token, std::string text) {
  StoreError error(Kind::kAggregationMetaRejected, std::move(text));
  error.code_ = std::move(token);
  return error;
}

StoreError StoreError::migration(std::string detail, std::optional<std::string> sqlstate) {
  StoreError error(Kind::kMigration, std::move(detail));
  error.sqlstate_ = std::move(sqlstate);
  return error;
}

StoreError StoreError::migration_lock_timeout(std::int64_t lock_id, std::uint64_t waited_secs,
                                              std::string text) {
  StoreError error(Kind::kMigrationLockTimeout, text, text);
  error.lock_id_ = lock_id;
  error.waited_secs_ = waited_secs;
  return error;
}

}  // namespace fenra::store
