/*
 * Builds store errors and maps each one back to a fixed word. An error holds a kind, a display
 * text that usually starts with the kind's prefix, the bare detail and, where a factory sets them,
 * extra fields such as a code token. The factories construct first and fill those fields
 * afterwards; the mapping then reads only the kind and the code. A code is reported only when it
 * equals an entry in its family's token table, so a new token has to be added there too.
 */
#include "fenra/store/common/store_error.hpp"

#include <algorithm>
#include <array>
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
      // The timeout's factory supplies a finished display text through the three-argument
      // constructor, so there is nothing to put in front of it.
      return "";
  }
  // The switch has no default, which lets a compiler with switch warnings on point out an
  // unhandled kind. Only a value outside the enumerators gets here.
  return "";
}

}  // namespace

// With kind kSchema and detail "x", the display text is "schema: x" and the detail stays "x". Both
// arguments read `detail` and their evaluation order is unspecified, so moving it into the last
// one could leave the prefixed text without its detail.
StoreError::StoreError(Kind kind, std::string detail)
    : StoreError(kind, prefix_of(kind) + detail, detail) {}

StoreError::StoreError(Kind kind, std::string display, std::string detail)
    : Error(std::move(display)), kind_(kind), detail_(std::move(detail)) {}

// The token goes only into the code, never into the display text or the detail, so a reader of the
// message sees just `text`.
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

StoreError StoreError::storage_contention(std::string token, std::string text) {
  StoreError error(Kind::kStorageContention, std::move(text));
  error.code_ = std::move(token);
  return error;
}

// An empty `sqlstate` means no database state is attached to the failure.
StoreError StoreError::migration(std::string detail, std::optional<std::string> sqlstate) {
  StoreError error(Kind::kMigration, std::move(detail));
  error.sqlstate_ = std::move(sqlstate);
  return error;
}

StoreError StoreError::migration_lock_timeout(std::int64_t lock_id, std::uint64_t waited_secs,
                                              std::string text) {
  // The same text serves as display and detail, which bypasses the prefixing constructor.
  StoreError error(Kind::kMigrationLockTimeout, text, text);
  error.lock_id_ = lock_id;
  error.waited_secs_ = waited_secs;
  return error;
}

namespace {

// Each family's tokens in the order of its sub-kind's values.
constexpr std::array<std::string_view, 8> kSchemaTokens = {
    "schema_malformed_json",       "schema_unsupported_version",
    "schema_unknown_trace_level",  "schema_missing_field",
    "schema_field_type_mismatch",  "schema_negative_attempt_index",
    "schema_data_too_deep",        "schema_attempt_index_out_of_range"};
constexpr std::array<std::string_view, 9> kFountainAdmitTokens = {
    "fountain_admit_hybrid_required",     "fountain_admit_hybrid_verify",
    "fountain_admit_canonicalization",    "fountain_admit_unsupported_version",
    "fountain_admit_symbol_hashes_len",   "fountain_admit_symbol_id_range",
    "fountain_admit_duplicate_symbol_id", "fountain_admit_symbol_content_id",
    "fountain_admit_symbol_hash"};
constexpr std::array<std::string_view, 6> kAggregationMetaTokens = {
    "aggregation_meta_hybrid_required",  "aggregation_meta_missing_pubkey",
    "aggregation_meta_invalid",          "aggregation_meta_member_commitment",
    "aggregation_meta_dominated",        "aggregation_meta_multiplicity"};
constexpr std::array<std::string_view, 5> kStorageContentionTokens = {
    "storage_contention_malformed_json", "storage_contention_invalid",
    "storage_contention_malformed_base64", "storage_contention_signature_failed",
    "storage_contention_revision_rollback"};

// The family's static entry equal to `code`, or `family` when the error carries none of them.
template <std::size_t N>
std::string_view sub_kind(const std::array<std::string_view, N>& tokens, const std::string& code,
                          std::string_view family) noexcept {
  // An empty code, as on an error whose factory set none, equals no entry and so yields the family
  // word.
  const auto found = std::find(tokens.begin(), tokens.end(), std::string_view(code));
  // Hands back the table's own view rather than one into `code`: the literals have static
  // lifetime, so the word stays valid after the error is destroyed.
  return found == tokens.end() ? family : *found;
}

}  // namespace

std::string_view store_error_kind(const StoreError& error) noexcept {
  using K = StoreError::Kind;
  switch (error.kind()) {
    case K::kSchema:
      return sub_kind(kSchemaTokens, error.code(), "schema");
    case K::kNotImplemented:
      return "store_not_implemented";
    case K::kBackend:
      return "store_backend";
    case K::kFountainAdmit:
      return sub_kind(kFountainAdmitTokens, error.code(), "fountain_admit_rejected");
    case K::kFountainIntegrity:
      return "fountain_integrity";
    case K::kAggregationMetaRejected:
      return sub_kind(kAggregationMetaTokens, error.code(), "aggregation_meta_rejected");
    case K::kStorageContention:
      return sub_kind(kStorageContentionTokens, error.code(), "storage_contention_rejected");
    case K::kMigration:
      return "store_migration";
    case K::kMigrationLockTimeout:
      return "store_migration_lock_timeout";
  }
  // Fallback for a value outside the enumerators; being noexcept, the function has to answer with
  // some word.
  return "store_backend";
}

}  // namespace fenra::store
