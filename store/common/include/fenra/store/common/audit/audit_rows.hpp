#pragma once

// The audit chain's rows as the relational backends keep them: the entry, its error type, the
// Merkle log's leaf and head rows, the trust-grant projection row, and AuditRows, the interface
// each backend implements with its own SQL. Every rule over these rows (hashing, signature and
// link checks, tree views, record codecs) is written once in the engine; a backend only runs
// statements, maps its database errors and decodes its columns.
//
// Threads: an AuditRows is shared by every caller and thread-safe; each operation takes its own
// connection (SQLite: the writer under its mutex; PostgreSQL: one pooled client) for its whole
// run and keeps nothing afterwards.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/verify/transparency.hpp"

namespace fenra::store {

using Bytes = std::vector<std::uint8_t>;

// One entry of a tenant's hash chain. The actor id is the standard padded base64 of the actor's
// Ed25519 public key; the signature the padded base64 of its 64-byte signature.
struct AuditEntry {
  std::string entry_id;
  std::int64_t sequence_number = 0;
  std::string tenant_id;
  std::string actor_id;
  std::string action_type;
  std::string subject_kind;
  std::string subject_id;
  base::json::Value payload;
  Bytes prev_hash;
  Bytes entry_hash;
  base::Instant recorded_at;
  std::string signature;
  bool operator==(const AuditEntry&) const = default;
};

// The selection of one page of entries: exactly one tenant (no cross-tenant reads), each other
// member an exact match or an inclusive time bound when present, all combined with AND.
struct AuditFilter {
  std::string tenant_id;
  std::optional<std::string> actor_id;
  std::optional<std::string> action_type;
  std::optional<std::string> subject_kind;
  std::optional<std::string> subject_id;
  std::optional<base::Instant> recorded_after;
  std::optional<base::Instant> recorded_before;
};

// The position after the last entry of a page in the order recorded_at descending, entry_id
// descending: the whole state of a walk over pages.
struct AuditCursor {
  std::string version;  // "v1"
  base::Instant last_ts;
  std::string last_id;
};

// One bound value of an entry listing, in placeholder order.
struct AuditListParam {
  enum class Kind : std::uint8_t { kText, kInstant, kInt64 };
  Kind kind = Kind::kText;
  std::string text;
  base::Instant instant;
  std::int64_t number = 0;
};

// The WHERE text and bound values of a listing, rendered once for both dialects: "tenant_id =
// {p}", then each given member in the order action_type, actor_id, subject_kind, subject_id,
// recorded_after, recorded_before, then the cursor "(recorded_at, entry_id) < ({p}, {p})",
// joined with " AND ". `placeholder(n)` writes the n-th (1-based) placeholder of the dialect.
std::string audit_list_where(const AuditFilter& filter, const std::optional<AuditCursor>& cursor,
                             const std::function<std::string(std::size_t)>& placeholder,
                             std::vector<AuditListParam>& params);

// The error of every audit-chain, Merkle-mirroring and trust-grant operation. what() is the
// kind's prefix followed by message(); code() the token the host chooses its exception by.
class AuditError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    InvalidArgument,
    ChainIntegrity,
    Signature,
    Conflict,
    NotFound,
    Backend,
    NotImplemented,
    Internal,
    Merkle,
    TrustGrant,
  };

  AuditError(Kind kind, std::string message);
  static AuditError invalid_argument(std::string m) {
    return {Kind::InvalidArgument, std::move(m)};
  }
  static AuditError chain_integrity(std::string m) { return {Kind::ChainIntegrity, std::move(m)}; }
  static AuditError signature(std::string m) { return {Kind::Signature, std::move(m)}; }
  static AuditError conflict(std::string m) { return {Kind::Conflict, std::move(m)}; }
  static AuditError backend(std::string m) { return {Kind::Backend, std::move(m)}; }
  static AuditError internal(std::string m) { return {Kind::Internal, std::move(m)}; }
  static AuditError merkle(std::string m) { return {Kind::Merkle, std::move(m)}; }
  static AuditError trust_grant(std::string m) { return {Kind::TrustGrant, std::move(m)}; }

  Kind kind() const noexcept { return kind_; }
  // The text after the prefix.
  const std::string& detail() const noexcept { return detail_; }
  // "audit_invalid_argument", "audit_chain_integrity", ... "audit_trust_grant".
  std::string_view code() const noexcept;
  // "invalid argument: ", "chain integrity: ", ... "trust_grant: ".
  static std::string_view prefix(Kind kind) noexcept;

 private:
  Kind kind_;
  std::string detail_;
};

// The error of every Merkle-log operation (the verification core's, which owns the tree
// arithmetic).
using TransparencyError = verify::TransparencyError;

// The tail of a tenant's chain: its highest sequence number and that row's entry hash, as
// stored (the length is checked by the caller).
struct ChainTail {
  std::int64_t sequence_number = 0;
  Bytes entry_hash;
};

// One signed tree head row of merkle_sth_log. The signature and witness list stay in their
// stored JSON form; the engine decodes them.
struct SthRow {
  std::int64_t tree_size = 0;
  Bytes root_hash;
  base::Instant signed_at;
  std::string signer_key_id;  // written only
  Bytes signature_blob;
  std::string witness_signatures;  // JSON array text
  // PostgreSQL hands the witness list over as a JSON value (re-written as text here), so its
  // decoding failure takes that backend's step name.
  bool witnesses_from_json_value = false;
};

enum class TrustPurpose : std::uint8_t { Technical, Deferral, Contribution, Service };
std::string_view purpose_word(TrustPurpose purpose) noexcept;
std::optional<TrustPurpose> parse_purpose(std::string_view word) noexcept;

// The projection row written for one trust-grant entry. The revocation is decided by the
// engine's one rule (expiry present and not later than now) before either backend writes.
struct TrustGrantWrite {
  std::string grantee_key;
  std::string granter_key;
  TrustPurpose purpose = TrustPurpose::Technical;
  std::string scope;
  base::Instant granted_at;
  std::optional<base::Instant> expires_at;
  std::optional<base::Instant> revoked_at;
  std::optional<std::string> revoked_by;
  std::int64_t chain_event_id = 0;
  Bytes chain_event_hash;
  std::string tenant_id;
};

// One decoded row of federation_trust_grants.
struct TrustGrantRow {
  std::string grant_id;  // hyphenated lower-case UUID
  std::string grantee_key;
  std::string granter_key;
  TrustPurpose purpose = TrustPurpose::Technical;
  std::string scope;
  base::Instant granted_at;
  std::optional<base::Instant> expires_at;
  std::optional<base::Instant> revoked_at;
  std::optional<std::string> revoked_by;
  std::int64_t chain_event_id = 0;
  Bytes chain_event_hash;
  std::string tenant_id;
  bool operator==(const TrustGrantRow&) const = default;
};

// The selection of a trust-grant listing: every set member must match (AND); without
// include_revoked a revoked row is left out, without include_expired one whose expiry is not
// later than the present. scope_prefix is a LIKE prefix, unescaped ("%" and "_" keep their
// meaning).
struct TrustGrantFilter {
  std::optional<std::string> grantee_key;
  std::optional<std::string> granter_key;
  std::optional<TrustPurpose> purpose;
  std::optional<std::string> scope_prefix;
  bool include_revoked = false;
  bool include_expired = false;
};

// The WHERE clause (" WHERE ..." or empty) and bound texts of a listing, for both dialects: the
// conditions in the order grantee_key, granter_key, purpose, scope_prefix, revocation, expiry,
// placeholders consecutive from 1. `now_text` set (SQLite) binds the present as the expiry's
// comparison value; unset (PostgreSQL) compares with NOW().
std::string trust_grant_list_where(const TrustGrantFilter& filter,
                                   const std::function<std::string(std::size_t)>& placeholder,
                                   const std::optional<std::string>& now_text,
                                   std::vector<std::string>& params);

// The values of one leaf row, computed by the engine before the backend takes its connection.
struct LeafWrite {
  std::int64_t chain_event_id = 0;
  Bytes leaf_hash;
  std::string canonical_bytes;
  std::string leaf_serialized;
};

// RFC 3339 in UTC with exactly six fractional digits and "Z" (the nanoseconds cut, not
// rounded): the text form of every instant the audit tables keep as text.
std::string micros_text(base::Instant instant);
// A timestamp column written either by the store (RFC 3339) or by a column default (date, one
// blank, time, no zone: read as UTC). Throws base::InstantParseError.
base::Instant parse_datetime_column(std::string_view text);

// A UUID in its simple (32 digits), hyphenated (8-4-4-4-12), braced ("{" hyphenated "}") or
// "urn:uuid:" hyphenated form, digits of either case, as hyphenated lower-case text. Throws
// base::Error naming the fault: "invalid length: found {n}", "invalid group count: expected 5,
// found {n}", "invalid group length in group {g}: expected {e}, found {n}" or "invalid
// character: found `{c}` at {1-based position}".
std::string canonical_uuid(std::string_view text);

// One trust row of the key directory's older trust columns (federation_keys), as the grant
// backfill reads it. The domains are absent when the column is NULL (or, on SQLite, empty).
struct V020TrustRow {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::string trust_type;
  std::string trust_relationship;
  std::optional<std::vector<std::string>> trust_domains;
  base::Instant trusted_at;
  std::optional<base::Instant> expires_at;
};

// One chain entry of an audit lineage, as stored.
struct LineageRow {
  std::int64_t sequence_number = 0;
  std::string tenant_id;
  std::string action_type;
  base::Instant recorded_at;
  Bytes entry_hash;
  Bytes prev_hash;
};

// The entry a lineage walk starts from: the lowest sequence number naming the subject.
struct LineageStart {
  std::string tenant_id;
  std::int64_t sequence_number = 0;
};

class AuditRows {
 public:
  virtual ~AuditRows() = default;

  // "fenra_persist::audit::sqlite" or "fenra_persist::audit::postgres": the log target of the
  // chain's events on this backend.
  virtual std::string_view log_target() const noexcept = 0;

  // ---- chain (AuditError) ----
  // The tail row of the tenant, read without a lock or transaction.
  virtual std::optional<ChainTail> chain_tail(std::string_view tenant_id) = 0;
  // In one transaction: reads the tenant's tail (PostgreSQL locks it FOR UPDATE), hands it to
  // `check`, which throws to refuse, then inserts the entry and commits. Any failure rolls the
  // transaction back, so the row is stored completely or not at all.
  virtual void insert_extending(
      const AuditEntry& entry,
      const std::function<void(const std::optional<ChainTail>&)>& check) = 0;
  // The highest sequence number of the tenant, 0 without rows.
  virtual std::int64_t tail_sequence(std::string_view tenant_id) = 0;
  // Hands the tenant's rows with sequence numbers in [from, to] to `visit` in ascending order
  // until it returns false. SQLite holds the writer for the whole walk.
  virtual void scan_range(std::string_view tenant_id, std::int64_t from, std::int64_t to,
                          const std::function<bool(const AuditEntry&)>& visit) = 0;
  // Every tenant that has chain rows, in ascending byte order.
  virtual std::vector<std::string> chain_tenants() = 0;
  // At most `limit` entries of the filter's tenant after `cursor`, newest first (recorded_at,
  // then entry_id, both descending). The arguments were checked by the caller.
  virtual std::vector<AuditEntry> list_entries(const AuditFilter& filter,
                                               const std::optional<AuditCursor>& cursor,
                                               std::int64_t limit) = 0;

  // ---- Merkle log (TransparencyError of the storage kind) ----
  // Counts the tenant's leaves and inserts one at that index, in one transaction; returns it.
  virtual std::int64_t append_leaf(std::string_view tenant_id, const LeafWrite& leaf) = 0;
  virtual std::optional<std::string> leaf_serialized(std::string_view tenant_id,
                                                     std::int64_t index) = 0;
  virtual std::optional<Bytes> leaf_hash(std::string_view tenant_id, std::int64_t index) = 0;
  virtual std::int64_t leaf_count(std::string_view tenant_id) = 0;
  virtual std::optional<SthRow> latest_sth(std::string_view tenant_id) = 0;
  // ON CONFLICT (tenant_id, tree_size) DO NOTHING: the first head of a size stays.
  virtual void put_sth(std::string_view tenant_id, const SthRow& row) = 0;
  virtual std::vector<Bytes> all_leaf_hashes(std::string_view tenant_id) = 0;
  // The chain_event_id of every leaf of the tenant, ascending.
  virtual std::vector<std::int64_t> leaf_chain_event_ids(std::string_view tenant_id) = 0;

  // ---- trust grants (AuditError of the trust_grant kind) ----
  // Upserts the row of (grantee, granter, purpose, scope); an existing row keeps its grant_id.
  virtual void upsert_trust_grant(const TrustGrantWrite& row) = 0;

  // ---- trust-grant ledger reads (AuditError of the backend kind) ----
  // The grant_id of the projection row (tenant_id, chain_event_id), hyphenated lower case.
  virtual std::optional<std::string> lookup_grant_id(std::string_view tenant_id,
                                                     std::int64_t chain_event_id) = 0;
  // The rows of (grantee, purpose) whose scope is `scope` or "*", newest grant first; without
  // include_revoked a revoked row is left out, without include_expired one whose expiry is not
  // later than `now`.
  virtual std::vector<TrustGrantRow> lookup_trust_grant(std::string_view grantee_key,
                                                        TrustPurpose purpose,
                                                        std::string_view scope,
                                                        bool include_revoked, bool include_expired,
                                                        base::Instant now) = 0;
  // The row with this id (hyphenated lower case), whatever its state.
  virtual std::optional<TrustGrantRow> get_trust_grant(std::string_view grant_id) = 0;
  // Every row the filter selects, newest grant first (granted_at descending, grant_id
  // ascending), unpaged. `now` is the expiry's comparison time where the dialect binds one. The
  // relational backends answer; any other AuditRows is refused as not implemented.
  virtual std::vector<TrustGrantRow> list_trust_grants(const TrustGrantFilter& filter,
                                                       base::Instant now);
  // The key directory's trust rows granted by `trusted_by`, ascending by trusted_at, key_id.
  virtual std::vector<V020TrustRow> read_v020_trust_rows(std::string_view trusted_by) = 0;

  // ---- Merkle leaves by chain entry (AuditError of the backend kind) ----
  virtual std::optional<std::int64_t> lookup_leaf_index(std::string_view tenant_id,
                                                        std::int64_t chain_event_id) = 0;
  virtual std::optional<Bytes> lookup_leaf_canonical_bytes(std::string_view tenant_id,
                                                           std::int64_t chain_event_id) = 0;

  // ---- audit lineage (AuditError of the backend kind, the walk's step in the message) ----
  // Among every tenant's entries, the one with the lowest sequence number whose subject_id is
  // `subject_id`.
  virtual std::optional<LineageStart> locate_subject(std::string_view subject_id) = 0;
  // The tenant's entries with sequence numbers 1 ..= upto, ascending.
  virtual std::vector<LineageRow> lineage_rows(std::string_view tenant_id, std::int64_t upto) = 0;
};

}  // namespace fenra::store
