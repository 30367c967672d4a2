#pragma once

// The secrets store as the engine sees it: the rows and errors every secrets operation shares,
// and the storage primitives each relational backend (SQLite, PostgreSQL) supplies. Sealing,
// key lookup and detection are written once above this interface (engine/secrets); a backend
// only runs its statements. No plaintext and no master-key byte ever crosses this interface
// into storage: a claim carries sealed bytes and a content HMAC.
//
// Threads: implementations are synchronous and thread-safe; async callers reach them through
// the blocking pool.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::store::secrets {

// The error of every secrets operation: what() is the kind's prefix followed by detail().
class SecretsError : public base::Error {
 public:
  enum class Kind {
    InvalidArgument,
    NotAuthorized,
    NotFound,
    Crypto,
    Backend,
    HardwareKeyUnavailable,
    RotationConflict,
    Internal,
  };
  SecretsError(Kind kind, std::string detail);
  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  // The token a host maps to its exception class ("secrets_crypto", ...).
  std::string_view code() const noexcept;

  static SecretsError invalid_argument(std::string detail);
  static SecretsError crypto(std::string detail);
  static SecretsError backend(std::string detail);
  static SecretsError hardware_unavailable(std::string detail);
  static SecretsError internal(std::string detail);

 private:
  Kind kind_;
  std::string detail_;
};

// ---- UUIDs and instants ---------------------------------------------------------------------

// Hyphenated, simple (32 hex), braced and "urn:uuid:" forms, either letter case; the result is
// the 36-character lower-case hyphenated form. Throws SecretsError of `kind` "uuid parse: ...".
std::string parse_uuid_text(std::string_view text,
                            SecretsError::Kind kind = SecretsError::Kind::InvalidArgument);

// A stored SQLite timestamp: RFC 3339, or the column default's "YYYY-MM-DD HH:MM:SS.SSS"
// without a zone (taken as UTC). Throws SecretsError::Backend
// "datetime parse: {reason} (raw={text})".
base::Instant parse_datetime_column(std::string_view text);
// The form SQLite writers store: "YYYY-MM-DDTHH:MM:SS.ffffffZ".
std::string sqlite_write_instant(base::Instant instant);
// A listing bound rounded up to a whole `unit_nanos`: against stored times held in whole units,
// c >= bound exactly when c >= the rounded bound, and c < bound exactly when c < it.
base::Instant round_bound_up(base::Instant bound, std::uint32_t unit_nanos);

// ---- master keys ----------------------------------------------------------------------------

// The one active row of the lifecycle table, without its bytes (never stored).
struct MasterKeyRow {
  std::string key_ref;
  std::string key_kind;  // "software" or "hardware"
  std::optional<std::string> descriptor;
};

// ---- access log ------------------------------------------------------------------------------

enum class AccessOperation { Store, Retrieve, Recall, Forget, Encrypt, Decrypt, Reencrypt, Rotate };
std::string_view access_operation_word(AccessOperation operation);
// Throws SecretsError::Backend "unknown access_log.operation: {word}".
AccessOperation access_operation_from_word(std::string_view word);

struct AccessLogRecord {
  std::string accessor;
  AccessOperation operation = AccessOperation::Store;
  std::optional<std::string> secret_uuid;  // lower-case hyphenated
  std::optional<std::string> action_type;
  std::optional<std::string> purpose;
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> trace_id;
  std::optional<std::string> thought_id;
};

struct AccessLogEntry {
  std::int64_t log_id = 0;
  std::optional<std::string> secret_uuid;
  std::string accessor;
  AccessOperation operation = AccessOperation::Store;
  std::optional<std::string> action_type;
  std::optional<std::string> purpose;
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> trace_id;
  std::optional<std::string> thought_id;
  base::Instant created_at;
};
base::json::Value access_log_entry_json(const AccessLogEntry& entry);

// The most rows one listing returns.
inline constexpr std::uint64_t kMaxListedRows = 10000;

// ---- filter configuration ----------------------------------------------------------------------

struct FilterConfig {
  std::string config_id;
  base::json::Value config_value;
  std::int32_t version = 0;
  base::Instant updated_at;
  std::string updated_by;
};
// What get_filter_config answers when "global" was never written.
FilterConfig default_filter_config(base::Instant now);
base::json::Value filter_config_json(const FilterConfig& config);

struct FilterUpdateResult {
  std::int32_t new_version = 0;
  base::Instant updated_at;
};
base::json::Value filter_update_result_json(const FilterUpdateResult& result);

// ---- stored secrets --------------------------------------------------------------------------

enum class Sensitivity { Low, Medium, High, Critical };
std::string_view sensitivity_word(Sensitivity sensitivity);
std::optional<Sensitivity> sensitivity_from_word(std::string_view word);

struct SecretReference {
  std::string uuid;
  std::string description;
  std::optional<std::string> context_hint;
  Sensitivity sensitivity = Sensitivity::High;
  std::string detected_pattern;
  std::vector<std::string> auto_decapsulate_actions;
  base::Instant created_at;
  std::optional<base::Instant> last_accessed;
};
base::json::Value secret_reference_json(const SecretReference& reference);

struct SecretsListFilter {
  std::optional<Sensitivity> sensitivity;
  std::optional<std::string> pattern;
  std::optional<std::string> source_message_id;
  std::optional<base::Instant> created_after;
  std::optional<base::Instant> created_before;
};
// The members of a JSON object text, in order, refusing a member given twice ("duplicate field
// `name`") and anything that is not one object (`expected` names it in the reader's text).
// Throws SecretsError::InvalidArgument with the reader's reason.
base::json::Object read_unique_members(std::string_view text, std::string_view expected);

// As read_unique_members, also taking the array form: the values by position in `names`, of
// which the first `required` must be present, and no more values than names.
base::json::Object read_struct_members(std::string_view text, std::string_view expected,
                                       std::span<const std::string_view> names,
                                       std::size_t required);

// Decodes the JSON object (or five-element array) text of a listing's filter; null members set
// no condition; unknown members are ignored, a member
// given twice or of the wrong type is refused. Throws SecretsError::InvalidArgument with the
// decoder's reason.
SecretsListFilter decode_list_filter(std::string_view filter_json);

// The store's share of the service statistics; the engine adds what the key lookup says.
struct SecretsStatsCounts {
  std::int64_t total_secrets = 0;
  std::int64_t active_filters = 0;
  std::int64_t filter_matches_today = 0;
  std::optional<base::Instant> last_filter_update;
  std::optional<base::Instant> last_rotation;
  std::int64_t rotation_count = 0;
};

// A plaintext sealed for a claim: everything the row needs, nothing it must not hold.
struct SealedClaim {
  std::string secret_uuid;
  std::vector<std::uint8_t> encrypted_value;  // ciphertext and 16-byte tag
  std::string encryption_key_ref;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> nonce;
  std::string description;
  Sensitivity sensitivity = Sensitivity::High;
  std::vector<std::string> auto_decapsulate_actions;
  std::array<std::uint8_t, 32> content_hmac{};
  std::string accessor;  // logged by a backend that records a failed insert
};

struct ClaimOutcome {
  bool stored = false;  // false: a row with the same content HMAC already held the plaintext
  SecretReference reference;
};

// The sealed parts of one stored row, as opening it needs them.
struct SealedRow {
  std::string secret_uuid;  // lower-case hyphenated
  std::vector<std::uint8_t> encrypted_value;
  std::string encryption_key_ref;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> nonce;
};

// A secret the caller detected itself: the claim under the caller's UUID with its metadata.
struct SealedDetected {
  SealedClaim claim;
  std::string detected_pattern;
  std::optional<std::string> context_hint;
  std::optional<std::string> source_message_id;
  bool manual_access_only = false;
};

struct DetectedOutcome {
  enum class Kind { Stored, AlreadyClaimed, UuidTaken };
  Kind kind = Kind::Stored;
  SecretReference reference;  // unset for UuidTaken
};

// What staging a new software master key did: made it active (no key was active), left it
// staged behind the active one, or lost a concurrent first activation to another key.
enum class StagedKey { Activated, Staged, LostFirstUse };

// A loaded row sealed again under a new master key. `loaded_nonce` is the nonce the row held
// when it was read: the write applies only while the row still holds it, so a row deleted or
// rewritten meanwhile is never overwritten with what was read before.
struct ResealedRow {
  std::string secret_uuid;
  std::vector<std::uint8_t> encrypted_value;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> nonce;
  std::vector<std::uint8_t> loaded_nonce;
};

// The storage primitives of one backend. Every failure is a SecretsError with the texts the
// backend's statements give ("{context}: {database error}").
class SecretsStore {
 public:
  virtual ~SecretsStore() = default;

  // The single active lifecycle row. Crypto "no active master key. Initialize via
  // rotate_master_key first." when none; Internal when more than one.
  virtual MasterKeyRow active_master_key_row() const = 0;

  virtual void record_secret_access(const AccessLogRecord& record) const = 0;
  // Newest first; `secret_uuid` any accepted UUID form; limit capped at kMaxListedRows.
  virtual std::vector<AccessLogEntry> get_access_logs(std::optional<std::string_view> secret_uuid,
                                                      std::uint64_t limit) const = 0;

  // The "global" document, or default_filter_config when none was written.
  virtual FilterConfig get_filter_config() const = 0;
  virtual FilterUpdateResult update_filter_config(std::string_view config_id,
                                                  const base::json::Value& new_config,
                                                  std::string_view accessor) const = 0;

  virtual std::vector<SecretReference> list_stored_secrets(
      std::uint64_t limit, const SecretsListFilter& filter) const = 0;
  virtual SecretsStatsCounts stats_counts() const = 0;

  // Inserts the row unless one with the same content HMAC exists, then reads back the row that
  // holds the plaintext. Concurrent claims of one plaintext, from any process sharing the
  // database, all return that one row.
  virtual ClaimOutcome claim_sealed_secret(const SealedClaim& claim) const = 0;

  // A manually keyed row (description = the key, "medium", "manual"); "store_secret: {error}".
  virtual void insert_manual_secret(const SealedRow& row, std::string_view description) const = 0;
  // The newest row whose description is `description`; "retrieve_secret lookup: {error}".
  virtual std::optional<SealedRow> newest_sealed_by_description(
      std::string_view description) const = 0;
  // The row of a lower-case hyphenated UUID; "recall_secret lookup: {error}".
  virtual std::optional<SealedRow> sealed_by_uuid(std::string_view secret_uuid) const = 0;
  // last_accessed = now, access_count + 1; SQLite failures are "{context}: {error}".
  virtual void bump_access_count(std::string_view secret_uuid, std::string_view context) const = 0;
  // Whether a row was deleted; "forget_secret: {error}".
  virtual bool delete_secret(std::string_view secret_uuid) const = 0;
  // Inserts the detected row unless its content HMAC is held already; a UUID held by another
  // plaintext is UuidTaken. Failures are "store_detected_secret insert|readback|
  // conflict-recovery: {error}".
  virtual DetectedOutcome store_detected_secret(const SealedDetected& detected) const = 0;
  // Records `key_ref` as a staged software key and activates it when no key is active, in one
  // transaction. Failures are "{step}: {error}" with the steps "begin rotate tx",
  // "rotate_master_key insert", "rotate count", "rotate activate", "rotate commit" (and "pool").
  virtual StagedKey stage_software_master_key(std::string_view key_ref) const = 0;
  // Records `key_ref` as a staged hardware key with its derivation descriptor;
  // "migrate_to_hardware_key insert: {error}" (and "pool").
  virtual void stage_hardware_master_key(std::string_view key_ref,
                                         std::string_view descriptor) const = 0;

  // Every stored row's sealed parts, in the order the database returns them. SQLite failures
  // are "reencrypt_all prepare load", "reencrypt_all query load" or "reencrypt_all row";
  // PostgreSQL "reencrypt_all load" (and "pool").
  virtual std::vector<SealedRow> load_all_sealed() const = 0;
  // In one transaction: writes every row under `key_ref` (a row no longer holding its loaded
  // nonce is left alone) and, when `switch_keys`, retires every other unretired key in favour
  // of `key_ref` and activates it, keeping an earlier activation time. Either all of it
  // commits or none. Answers the number of rows written. Failures are "{step}: {error}" with
  // the steps "reencrypt_all begin chunk tx" (PostgreSQL "begin chunk tx"; with `switch_keys`
  // "reencrypt_all begin key-flip tx", "begin key-flip tx"), "reencrypt update",
  // "deactivate old key", "activate new key", "commit chunk" or "commit key-flip".
  virtual std::uint64_t commit_resealed(std::string_view key_ref, std::span<const ResealedRow> rows,
                                        bool switch_keys) const = 0;

  // Whether the database answers: SQLite runs "SELECT 1" on the store's connection
  // ("is_healthy probe: {error}"), PostgreSQL takes a pooled connection and hands it back at
  // once ("pool: {error}"). Both fail as Backend.
  virtual void probe() const = 0;
  // Placeholders in action parameters are not substituted by either backend: every call throws
  // Internal with the backend's refusal, reading no key and writing no access-log row.
  virtual void decapsulate_secrets_in_parameters() const = 0;
};

}  // namespace fenra::store::secrets
