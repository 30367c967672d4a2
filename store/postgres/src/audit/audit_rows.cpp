/*
 * Stores and reads the audit chain, its Merkle leaves and signed tree heads, and federation trust
 * grants in PostgreSQL. An operation takes a client from the backend's pool, runs its SQL inside a
 * step wrapper and decodes the rows by column name. The wrappers decide which error the caller
 * sees: chain statements are sorted by SQLSTATE, grant and lineage lookups become plain backend
 * errors, and Merkle work becomes a transparency storage error. Appending an entry or a leaf takes
 * several statements, so those two run in an explicit transaction that is rolled back on failure.
 */
#include "fenra/store/postgres/audit/audit_rows.hpp"

#include <string>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/store/postgres/backend.hpp"

namespace fenra::store::postgres {

namespace {

using store::AuditEntry;
using store::AuditError;
using store::TransparencyError;

// Shared by scan_range and list_entries, whose rows both go through entry_from_row. A column that
// function reads must be listed here under the same name. The id is cast to text because it is
// decoded as text.
constexpr std::string_view kEntryColumns =
    "entry_id::text AS entry_id, sequence_number, tenant_id, actor_id, action_type, "
    "subject_kind, subject_id, "
    "payload, prev_hash, entry_hash, recorded_at, signature";

// Runs a chain statement and passes its PgError to audit_pg_error, so that a uniqueness or CHECK
// violation stays distinguishable from other failures. Errors of other types pass through
// unchanged; pool failures are translated in pool_client instead.
template <typename F>
decltype(auto) audit_step(std::string_view context, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const PgError& error) {
    throw audit_pg_error(context, error);
  }
}

// "pg merkle store {step}: {error}" for a PgError, and for the pool's own failure.
template <typename F>
decltype(auto) merkle_step(std::string_view step, F&& fn) {
  // Both types are caught because merkle_client also takes its connection through this wrapper,
  // and the pool reports failure with StoreError.
  try {
    return std::forward<F>(fn)();
  } catch (const PgError& error) {
    throw TransparencyError::storage("pg merkle store " + std::string(step) + ": " + error.what());
  } catch (const StoreError& error) {
    throw TransparencyError::storage("pg merkle store " + std::string(step) + ": " + error.what());
  }
}

// Reads one cell through the PgResult member function given as `read`, so the return type follows
// from the reader. The column selects the cell, while the label only appears in the error: column
// "sequence_number" with label "seq" fails as "decode seq: ...".
template <typename T>
T decode(const PgResult& result, int row, std::string_view column, std::string_view label,
         T (PgResult::*read)(int, Column) const) {
  try {
    return (result.*read)(row, column);
  } catch (const PgError& error) {
    throw AuditError::backend("decode " + std::string(label) + ": " + error.what());
  }
}

// Rebuilds one entry from a row selected with kEntryColumns. The first cell that cannot be read
// throws a backend error, so a partly filled entry is never returned.
AuditEntry entry_from_row(const PgResult& result, int row) {
  AuditEntry entry;
  entry.entry_id = decode(result, row, "entry_id", "entry_id", &PgResult::text);
  entry.sequence_number = decode(result, row, "sequence_number", "seq", &PgResult::int64);
  entry.tenant_id = decode(result, row, "tenant_id", "tenant_id", &PgResult::text);
  entry.actor_id = decode(result, row, "actor_id", "actor_id", &PgResult::text);
  entry.action_type = decode(result, row, "action_type", "action_type", &PgResult::text);
  entry.subject_kind = decode(result, row, "subject_kind", "subject_kind", &PgResult::text);
  entry.subject_id = decode(result, row, "subject_id", "subject_id", &PgResult::text);
  entry.payload = decode(result, row, "payload", "payload", &PgResult::json);
  entry.prev_hash = decode(result, row, "prev_hash", "prev_hash", &PgResult::bytes);
  entry.entry_hash = decode(result, row, "entry_hash", "entry_hash", &PgResult::bytes);
  entry.recorded_at = decode(result, row, "recorded_at", "recorded_at", &PgResult::instant);
  entry.signature = decode(result, row, "signature", "signature", &PgResult::text);
  return entry;
}

// Turns a "newest entry" result into a chain tail. No rows means that the tenant has no entries
// yet, which is reported as nullopt and not as an error.
std::optional<store::ChainTail> tail_of(const PgResult& result) {
  if (result.rows() == 0) return std::nullopt;
  return store::ChainTail{decode(result, 0, "sequence_number", "prev seq", &PgResult::int64),
                          decode(result, 0, "entry_hash", "prev hash", &PgResult::bytes)};
}

// Runs `fn` and turns a PostgreSQL failure into a backend audit error "{context}: {error}".
template <typename F>
decltype(auto) backend_step(std::string_view context, F&& fn) {
  // Unlike audit_step, this does not look at the SQLSTATE, so a constraint violation is reported
  // as a backend error too.
  try {
    return std::forward<F>(fn)();
  } catch (const PgError& error) {
    throw AuditError::backend(std::string(context) + ": " + error.what());
  }
}

// Common head of the three grant reads that decode through trust_grant_from_row; callers append
// their own WHERE and ORDER BY. The column names must match the ones read there.
constexpr std::string_view kGrantSelect =
    "SELECT grant_id::text AS grant_id, grantee_key, granter_key, purpose, scope, granted_at, "
    "expires_at, revoked_at, revoked_by, chain_event_id, chain_event_hash, tenant_id FROM "
    "fenralens.federation_trust_grants";

// The shared backend is the only state. Each database operation takes its own client, so no
// transaction or row lock carries over from one call to the next.
class PgAuditRows final : public store::AuditRows {
 public:
  explicit PgAuditRows(std::shared_ptr<PostgresBackend> backend) : backend_(std::move(backend)) {}

  std::string_view log_target() const noexcept override { return "fenra_persist::audit::postgres"; }
  // Reads the newest entry's sequence number and hash without locking it. Another writer may
  // extend the chain after this returns, which is why insert_extending reads the tail again inside
  // its own transaction.
  std::optional<store::ChainTail> chain_tail(std::string_view tenant_id) override {
    auto client = pool_client();
    return tail_of(audit_step("next_chain_position tail probe", [&] {
      return client->exec(
          "SELECT sequence_number, entry_hash FROM fenralens.audit_log WHERE tenant_id = $1 "
          "ORDER BY sequence_number DESC LIMIT 1",
          {tenant_id});
    }));
  }

  // Appends one entry in a single transaction: lock the tail, let `check` judge it, insert,
  // compare the stored payload with the given one, then commit. A refusal or failure at any of
  // these steps throws and leaves nothing stored by this call. The entry must arrive complete,
  // with its sequence number, hashes and signature set, because nothing is computed here.
  void insert_extending(
      const AuditEntry& entry,
      const std::function<void(const std::optional<store::ChainTail>&)>& check) override {
    std::string entry_id;
    try {
      // An id that does not parse is the caller's error and is refused before a connection is
      // taken.
      entry_id = store::canonical_uuid(entry.entry_id);
    } catch (const base::Error& error) {
      throw AuditError::invalid_argument(std::string("entry_id parse: ") + error.what());
    }
    // The column reads back as hyphenated lower case, and the entry hash covers the id's text:
    // any other spelling would be stored with a hash no later walk can re-derive.
    if (entry_id != entry.entry_id) {
      throw AuditError::invalid_argument("entry_id parse: not in hyphenated lower-case form: " +
                                         entry.entry_id);
    }
    const std::string payload = base::json::write_compact(entry.payload);
    auto client = pool_client();
    try {
      // BEGIN stands outside the block that rolls back, since there is no transaction to undo if
      // it fails.
      client->exec("BEGIN");
    } catch (const PgError& error) {
      throw AuditError::backend(std::string("begin tx: ") + error.what());
    }
    try {
      // FOR UPDATE holds the tail row until the transaction ends, so another call that wants to
      // lock the same row has to wait. `check` returns nothing and can refuse the entry only by
      // throwing; for a tenant without entries it receives nullopt.
      check(tail_of(audit_step("record_entry tail read", [&] {
        return client->exec(
            "SELECT sequence_number, entry_hash FROM fenralens.audit_log WHERE tenant_id = $1 "
            "ORDER BY sequence_number DESC LIMIT 1 FOR UPDATE",
            {entry.tenant_id});
      })));
      // RETURNING hands back the payload as jsonb stored it, so the comparison below needs no
      // second query and takes place before anything is committed.
      const PgResult inserted = audit_step("record_entry insert", [&] {
        return client->exec(
            "INSERT INTO fenralens.audit_log (entry_id, sequence_number, tenant_id, actor_id, "
            "action_type, subject_kind, subject_id, payload, prev_hash, entry_hash, recorded_at, "
            "signature, signing_key_id, signature_verified, persist_row_hash) VALUES ($1::uuid, "
            "$2, $3, $4, $5, $6, $7, $8::jsonb, $9, $10, $11, $12, $13, TRUE, $14) RETURNING "
            "payload",
            {entry_id, entry.sequence_number, entry.tenant_id, entry.actor_id, entry.action_type,
             entry.subject_kind, entry.subject_id, payload, PgParam::bytes(entry.prev_hash),
             PgParam::bytes(entry.entry_hash), entry.recorded_at, entry.signature, entry.actor_id,
             entry.signature});
      });
      // JSONB re-writes some number texts (1e3 becomes 1000) and the entry hash covers the
      // payload's text: a payload that does not read back in its own form would be stored with
      // a hash no later walk can re-derive, so it is refused and the transaction undone.
      std::string given;
      std::string kept;
      // jsonb does not keep key order or spacing. Writing both sides in canonical form keeps those
      // differences from counting, so that only a real change in the content refuses the entry.
      base::json::write_canonical_json(given, entry.payload);
      base::json::write_canonical_json(kept,
                                       decode(inserted, 0, "payload", "payload", &PgResult::json));
      if (given != kept) {
        throw AuditError::invalid_argument(
            "payload does not keep its form in jsonb (number text re-written): " + kept);
      }
      try {
        // A failed commit gets its own "commit: " context and is always a backend error, whatever
        // its SQLSTATE. It still reaches the outer handler, which rolls back.
        client->exec("COMMIT");
      } catch (const PgError& error) {
        throw AuditError::backend(std::string("commit: ") + error.what());
      }
    } catch (...) {
      // Catching everything covers exceptions thrown by `check` as well as database errors. The
      // rollback comes before the rethrow so that the connection does not leave this method with
      // an open transaction.
      rollback(*client);
      throw;
    }
  }

  // Returns the highest sequence number of the tenant. MAX over no rows is NULL, which COALESCE
  // turns into 0, so an empty chain yields 0 and the result always has one row to decode.
  std::int64_t tail_sequence(std::string_view tenant_id) override {
    auto client = pool_client();
    const PgResult result = audit_step("verify_chain tail probe", [&] {
      return client->exec(
          "SELECT COALESCE(MAX(sequence_number), 0) AS tail FROM fenralens.audit_log WHERE "
          "tenant_id = $1",
          {tenant_id});
    });
    return decode(result, 0, "tail", "tail", &PgResult::int64);
  }

  // Visits the entries from `from` to `to`, both ends included, in ascending order: 3 and 5 visit
  // 3, 4 and 5 where they exist. Missing numbers are not reported, so the visitor has to notice
  // gaps itself. The client is held while the visitor runs.
  void scan_range(std::string_view tenant_id, std::int64_t from, std::int64_t to,
                  const std::function<bool(const AuditEntry&)>& visit) override {
    auto client = pool_client();
    const PgResult result = audit_step("verify_chain scan", [&] {
      return client->exec("SELECT " + std::string(kEntryColumns) +
                              " FROM fenralens.audit_log WHERE tenant_id = $1 AND "
                              "sequence_number BETWEEN $2 AND $3 ORDER BY sequence_number ASC",
                          {tenant_id, from, to});
    });
    for (int row = 0; row < result.rows(); ++row) {
      // The visitor ends the scan by returning false. Rows are decoded one at a time, so those
      // after the stop are not decoded and cannot raise a decode error.
      if (!visit(entry_from_row(result, row))) break;
    }
  }

  // Lists each tenant with at least one entry once. The "C" collation sorts by byte value, so the
  // order does not depend on the database's locale.
  std::vector<std::string> chain_tenants() override {
    auto client = pool_client();
    const PgResult result = audit_step("verify_all_chains tenants", [&] {
      return client->exec(
          "SELECT tenant_id FROM fenralens.audit_log GROUP BY tenant_id ORDER BY tenant_id "
          "COLLATE \"C\" ASC");
    });
    std::vector<std::string> tenants;
    for (int row = 0; row < result.rows(); ++row) {
      tenants.push_back(decode(result, row, "tenant_id", "tenant_id", &PgResult::text));
    }
    return tenants;
  }

  // Lists entries newest first, with the id as the tie-breaker among equal recorded_at values. The
  // shared builder writes the WHERE text and supplies its values; this method adds the limit and
  // runs the statement.
  std::vector<AuditEntry> list_entries(const store::AuditFilter& filter,
                                       const std::optional<store::AuditCursor>& cursor,
                                       std::int64_t limit) override {
    // The id column is a UUID: a cursor's id is checked (and written in the column's own form)
    // before any statement, so a bad one is the caller's error, not the database's.
    std::optional<store::AuditCursor> bound = cursor;
    if (bound) {
      try {
        bound->last_id = store::canonical_uuid(bound->last_id);
      } catch (const base::Error& error) {
        throw AuditError::invalid_argument(std::string("entry_id parse: ") + error.what());
      }
    }
    std::vector<store::AuditListParam> params;
    // The builder asks the lambda for each placeholder and puts the matching values into `params`.
    // Both must stay in the same order, because the parameters are passed by position.
    const std::string where = store::audit_list_where(
        filter, bound, [](std::size_t n) { return "$" + std::to_string(n); }, params);
    std::vector<PgParam> values;
    for (const store::AuditListParam& param : params) {
      // Instants are bound as instants and not as text; every other kind is taken from the text
      // member.
      if (param.kind == store::AuditListParam::Kind::kInstant) {
        values.emplace_back(param.instant);
      } else {
        values.emplace_back(param.text);
      }
    }
    // The limit is added last, so its placeholder number equals the number of values: with two
    // filter values it becomes LIMIT $3. Adding a value after it would break that.
    values.emplace_back(limit);
    const std::string text =
        "SELECT " + std::string(kEntryColumns) + " FROM fenralens.audit_log WHERE " + where +
        " ORDER BY recorded_at DESC, entry_id DESC LIMIT $" + std::to_string(values.size());
    auto client = pool_client();
    const PgResult result = audit_step("list_entries", [&] { return client->exec(text, values); });
    std::vector<AuditEntry> entries;
    entries.reserve(static_cast<std::size_t>(result.rows()));
    for (int row = 0; row < result.rows(); ++row) entries.push_back(entry_from_row(result, row));
    return entries;
  }

  // Stores a leaf at the end of the tenant's tree and returns its index. The index is the number
  // of leaves already present, so the first leaf gets 0 and a leaf added to five gets 5. Count and
  // insert share one transaction, and the index is returned only after the commit has succeeded.
  std::int64_t append_leaf(std::string_view tenant_id, const store::LeafWrite& leaf) override {
    auto client = merkle_client();
    merkle_step("begin tx", [&] { client->exec("BEGIN"); });
    try {
      const PgResult counted = merkle_step("count leaves", [&] {
        return client->exec(
            "SELECT COUNT(*)::BIGINT AS n FROM fenralens.merkle_leaves WHERE tenant_id = $1",
            {tenant_id});
      });
      const std::int64_t index = merkle_step("decode count", [&] { return counted.int64(0, "n"); });
      merkle_step("insert leaf", [&] {
        client->exec(
            "INSERT INTO fenralens.merkle_leaves (tenant_id, leaf_index, chain_event_id, "
            "leaf_hash, canonical_bytes, leaf_serialized) VALUES ($1, $2, $3, $4, $5, $6)",
            {tenant_id, index, leaf.chain_event_id, PgParam::bytes(leaf.leaf_hash),
             PgParam::bytes(as_bytes(leaf.canonical_bytes)),
             PgParam::bytes(as_bytes(leaf.leaf_serialized))});
      });
      merkle_step("commit", [&] { client->exec("COMMIT"); });
      return index;
    } catch (...) {
      // Undoes the transaction and keeps the original error, which already names the step that
      // failed.
      rollback(*client);
      throw;
    }
  }

  // Returns the serialized leaf exactly as it was stored, or nullopt if the tenant has no leaf at
  // that index.
  std::optional<std::string> leaf_serialized(std::string_view tenant_id,
                                             std::int64_t index) override {
    auto client = merkle_client();
    const PgResult result = merkle_step("select leaf", [&] {
      return client->exec(
          "SELECT leaf_serialized FROM fenralens.merkle_leaves WHERE tenant_id = $1 AND "
          "leaf_index = $2",
          {tenant_id, index});
    });
    if (result.rows() == 0) return std::nullopt;
    const auto bytes =
        merkle_step("decode leaf_serialized", [&] { return result.bytes(0, "leaf_serialized"); });
    // The column holds raw bytes. Building the string from the range keeps its full length, zero
    // bytes included.
    return std::string(bytes.begin(), bytes.end());
  }

  std::optional<store::Bytes> leaf_hash(std::string_view tenant_id, std::int64_t index) override {
    auto client = merkle_client();
    const PgResult result = merkle_step("select leaf_hash", [&] {
      return client->exec(
          "SELECT leaf_hash FROM fenralens.merkle_leaves WHERE tenant_id = $1 AND leaf_index = "
          "$2",
          {tenant_id, index});
    });
    // A missing leaf is an ordinary answer here; only database and decode failures throw.
    if (result.rows() == 0) return std::nullopt;
    return merkle_step("decode leaf_hash", [&] { return result.bytes(0, "leaf_hash"); });
  }

  // Counts the same rows as append_leaf does, so the result is also the index the next leaf would
  // get if nothing else is appended first.
  std::int64_t leaf_count(std::string_view tenant_id) override {
    auto client = merkle_client();
    const PgResult result = merkle_step("tree_size", [&] {
      return client->exec(
          "SELECT COUNT(*)::BIGINT AS n FROM fenralens.merkle_leaves WHERE tenant_id = $1",
          {tenant_id});
    });
    return merkle_step("decode tree_size", [&] { return result.int64(0, "n"); });
  }

  // Picks the tree head with the largest tree_size, not the latest signed_at. The signer's key id
  // is not selected, so that field of the returned row is left as SthRow initialises it.
  std::optional<store::SthRow> latest_sth(std::string_view tenant_id) override {
    auto client = merkle_client();
    const PgResult result = merkle_step("latest_sth select", [&] {
      return client->exec(
          "SELECT tree_size, root_hash, signed_at, signature_blob, witness_signatures FROM "
          "fenralens.merkle_sth_log WHERE tenant_id = $1 ORDER BY tree_size DESC LIMIT 1",
          {tenant_id});
    });
    if (result.rows() == 0) return std::nullopt;
    store::SthRow row;
    row.tree_size = merkle_step("decode tree_size", [&] { return result.int64(0, "tree_size"); });
    row.root_hash = merkle_step("decode root_hash", [&] { return result.bytes(0, "root_hash"); });
    row.signed_at = merkle_step("decode signed_at", [&] { return result.instant(0, "signed_at"); });
    row.signature_blob =
        merkle_step("decode signature_blob", [&] { return result.bytes(0, "signature_blob"); });
    // The signatures come back as a JSON value and are written out again as compact text, which
    // can differ in spelling from the text first given to put_sth. The flag set below tells the
    // caller that the text was produced this way.
    row.witness_signatures = base::json::write_compact(merkle_step(
        "decode witness_signatures", [&] { return result.json(0, "witness_signatures"); }));
    row.witnesses_from_json_value = true;
    return row;
  }

  // Stores a signed tree head once per tenant and tree size. If one already exists for that size,
  // DO NOTHING keeps it and the call still succeeds, so the caller is not told that its row was
  // ignored.
  void put_sth(std::string_view tenant_id, const store::SthRow& row) override {
    auto client = merkle_client();
    const std::string witnesses = merkle_step("witness json roundtrip", [&] {
      // Parsing first means malformed witness JSON fails before the insert is sent. The error is
      // rethrown as PgError because that is a type merkle_step translates; a base::Error thrown
      // from here would not be given the step's context.
      try {
        return base::json::write_compact(base::json::parse(row.witness_signatures));
      } catch (const base::Error& error) {
        throw PgError(error.what());
      }
    });
    merkle_step("insert sth", [&] {
      client->exec(
          "INSERT INTO fenralens.merkle_sth_log (tenant_id, tree_size, root_hash, signed_at, "
          "signer_key_id, signature_blob, witness_signatures) VALUES ($1, $2, $3, $4, $5, $6, "
          "$7::jsonb) ON CONFLICT (tenant_id, tree_size) DO NOTHING",
          {tenant_id, row.tree_size, PgParam::bytes(row.root_hash), row.signed_at,
           row.signer_key_id, PgParam::bytes(row.signature_blob), witnesses});
    });
  }

  // Returns the tenant's leaf hashes in tree order. The order matters because a Merkle root
  // depends on the position of its leaves. An unknown tenant gives an empty list.
  std::vector<store::Bytes> all_leaf_hashes(std::string_view tenant_id) override {
    auto client = merkle_client();
    const PgResult result = merkle_step("all_leaf_hashes", [&] {
      return client->exec(
          "SELECT leaf_hash FROM fenralens.merkle_leaves WHERE tenant_id = $1 ORDER BY "
          "leaf_index ASC",
          {tenant_id});
    });
    std::vector<store::Bytes> hashes;
    hashes.reserve(static_cast<std::size_t>(result.rows()));
    for (int row = 0; row < result.rows(); ++row) {
      hashes.push_back(
          merkle_step("decode leaf_hash", [&] { return result.bytes(row, "leaf_hash"); }));
    }
    return hashes;
  }

  // Sorted by chain_event_id and not by leaf_index, so a position in this list must not be used as
  // a leaf index.
  std::vector<std::int64_t> leaf_chain_event_ids(std::string_view tenant_id) override {
    auto client = merkle_client();
    const PgResult result = merkle_step("select chain_event_ids", [&] {
      return client->exec(
          "SELECT chain_event_id FROM fenralens.merkle_leaves WHERE tenant_id = $1 ORDER BY "
          "chain_event_id ASC",
          {tenant_id});
    });
    std::vector<std::int64_t> ids;
    for (int row = 0; row < result.rows(); ++row) {
      ids.push_back(merkle_step("decode chain_event_id",
                                [&] { return result.int64(row, "chain_event_id"); }));
    }
    return ids;
  }

  // Writes a grant, or overwrites the one with the same grantee, granter, purpose and scope. The
  // revocation fields are overwritten as well, so writing a row without revoked_at clears an
  // earlier revocation. grant_id is not among the updated columns, so an existing grant keeps its
  // id.
  void upsert_trust_grant(const store::TrustGrantWrite& row) override {
    // The optional lets the client outlive the first try block, so that a pool failure and a
    // statement failure can carry different messages. Both are reported as trust-grant errors,
    // which is why pool_client is not used here.
    std::optional<PgPool::Client> client;
    try {
      client.emplace(backend_->client());
    } catch (const StoreError& error) {
      throw AuditError::trust_grant(std::string("pool: ") + error.what());
    }
    try {
      (*client)->exec(
          "INSERT INTO fenralens.federation_trust_grants (grantee_key, granter_key, purpose, "
          "scope, granted_at, expires_at, revoked_at, revoked_by, chain_event_id, "
          "chain_event_hash, tenant_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) "
          "ON CONFLICT (grantee_key, granter_key, purpose, scope) DO UPDATE SET granted_at = "
          "EXCLUDED.granted_at, expires_at = EXCLUDED.expires_at, chain_event_id = "
          "EXCLUDED.chain_event_id, chain_event_hash = EXCLUDED.chain_event_hash, tenant_id = "
          "EXCLUDED.tenant_id, revoked_at = EXCLUDED.revoked_at, revoked_by = "
          "EXCLUDED.revoked_by",
          {row.grantee_key, row.granter_key, std::string(store::purpose_word(row.purpose)),
           row.scope, row.granted_at, row.expires_at, row.revoked_at, row.revoked_by,
           row.chain_event_id, PgParam::bytes(row.chain_event_hash), row.tenant_id});
    } catch (const PgError& error) {
      throw AuditError::trust_grant(std::string("UPSERT federation_trust_grants: ") + error.what());
    }
  }

  // Finds the grant written for a given chain event of the tenant. No match gives nullopt.
  std::optional<std::string> lookup_grant_id(std::string_view tenant_id,
                                             std::int64_t chain_event_id) override {
    auto client = pool_client();
    const PgResult result = backend_step("lookup_grant_id", [&] {
      return client->exec(
          "SELECT grant_id::text AS grant_id FROM fenralens.federation_trust_grants WHERE "
          "tenant_id = $1 AND chain_event_id = $2",
          {tenant_id, chain_event_id});
    });
    if (result.rows() == 0) return std::nullopt;
    return decode(result, 0, "grant_id", "grant_id", &PgResult::text);
  }

  // Finds the grants that cover a grantee for one purpose and scope, newest first. Expiry is
  // judged by the database's NOW(), and the Instant argument is left unnamed because it is not
  // read.
  std::vector<store::TrustGrantRow> lookup_trust_grant(std::string_view grantee_key,
                                                       store::TrustPurpose purpose,
                                                       std::string_view scope, bool include_revoked,
                                                       bool include_expired,
                                                       base::Instant) override {
    // A grant with scope '*' covers any requested scope, whereas a request for '*' matches only
    // '*' grants. The parentheses are needed: AND binds tighter than OR, so without them '*'
    // grants of every grantee and purpose would match.
    std::string sql = std::string(kGrantSelect) +
                      " WHERE grantee_key = $1 AND purpose = $2 AND (scope = $3 OR scope = '*')";
    if (!include_revoked) sql += " AND revoked_at IS NULL";
    // A grant without expires_at does not expire. One whose expires_at equals NOW() already counts
    // as expired, because the comparison is strict.
    if (!include_expired) sql += " AND (expires_at IS NULL OR expires_at > NOW())";
    sql += " ORDER BY granted_at DESC, grant_id";
    auto client = pool_client();
    const PgResult result = backend_step("lookup_trust_grant", [&] {
      return client->exec(sql, {grantee_key, std::string(store::purpose_word(purpose)), scope});
    });
    std::vector<store::TrustGrantRow> rows;
    for (int row = 0; row < result.rows(); ++row) rows.push_back(trust_grant_from_row(result, row));
    return rows;
  }

  // The id is cast by the database, so text that is not a UUID fails in the statement and surfaces
  // as a backend error, while a well-formed but unknown id gives nullopt.
  std::optional<store::TrustGrantRow> get_trust_grant(std::string_view grant_id) override {
    auto client = pool_client();
    const PgResult result = backend_step("get_trust_grant", [&] {
      return client->exec(std::string(kGrantSelect) + " WHERE grant_id = $1::uuid", {grant_id});
    });
    if (result.rows() == 0) return std::nullopt;
    return trust_grant_from_row(result, 0);
  }

  // Lists grants with a WHERE clause from the shared builder, which fills `values` as it numbers
  // the placeholders. No current time is passed to the builder, and the Instant argument is not
  // read.
  std::vector<store::TrustGrantRow> list_trust_grants(const store::TrustGrantFilter& filter,
                                                      base::Instant) override {
    std::vector<std::string> values;
    const std::string sql =
        std::string(kGrantSelect) +
        store::trust_grant_list_where(
            filter, [](std::size_t n) { return "$" + std::to_string(n); }, std::nullopt, values) +
        " ORDER BY granted_at DESC, grant_id";
    // Made only after the builder has run, since `values` is empty until then. All filter values
    // are bound as text.
    const std::vector<PgParam> params(values.begin(), values.end());
    auto client = pool_client();
    const PgResult result =
        backend_step("list_trust_grants", [&] { return client->exec(sql, params); });
    std::vector<store::TrustGrantRow> rows;
    for (int row = 0; row < result.rows(); ++row) rows.push_back(trust_grant_from_row(result, row));
    return rows;
  }

  // Reads the keys trusted by the given key that have a trust_relationship, oldest trust first.
  // Keys with equal times are ordered by the bytes of key_id, so the order is the same under any
  // database locale.
  std::vector<store::V020TrustRow> read_v020_trust_rows(std::string_view trusted_by) override {
    // Refused before a client is taken, so an empty key never reaches the database.
    if (trusted_by.empty()) throw AuditError::invalid_argument("local_pubkey must be non-empty");
    auto client = pool_client();
    const PgResult result = backend_step("read_v020_trust_rows", [&] {
      return client->exec(
          "SELECT key_id, pubkey_ed25519_base64, trust_type, trust_relationship, trust_domains, "
          "trusted_at, expires_at FROM fenralens.federation_keys WHERE trusted_by = $1 AND "
          "trust_relationship IS NOT NULL ORDER BY trusted_at ASC, key_id COLLATE \"C\" ASC",
          {trusted_by});
    });
    std::vector<store::V020TrustRow> rows;
    for (int row = 0; row < result.rows(); ++row) {
      store::V020TrustRow out;
      out.key_id = decode(result, row, "key_id", "key_id", &PgResult::text);
      out.pubkey_ed25519_base64 =
          decode(result, row, "pubkey_ed25519_base64", "pubkey_ed25519_base64", &PgResult::text);
      out.trust_type = decode(result, row, "trust_type", "trust_type", &PgResult::text);
      out.trust_relationship =
          decode(result, row, "trust_relationship", "trust_relationship", &PgResult::text);
      // The optional readers are used where NULL is a valid value: trust_domains here and
      // expires_at below. The other columns are read with the plain readers.
      out.trust_domains =
          decode(result, row, "trust_domains", "trust_domains", &PgResult::opt_text_list);
      out.trusted_at = decode(result, row, "trusted_at", "trusted_at", &PgResult::instant);
      out.expires_at = decode(result, row, "expires_at", "expires_at", &PgResult::opt_instant);
      rows.push_back(std::move(out));
    }
    return rows;
  }

  // Maps a chain event to its position in the tenant's tree, or nullopt if no leaf was stored for
  // it. Although it reads the Merkle table, it goes through pool_client and backend_step, so
  // failures arrive as audit errors and not as transparency errors.
  std::optional<std::int64_t> lookup_leaf_index(std::string_view tenant_id,
                                                std::int64_t chain_event_id) override {
    auto client = pool_client();
    const PgResult result = backend_step("inclusion_proof leaf_index lookup", [&] {
      return client->exec(
          "SELECT leaf_index FROM fenralens.merkle_leaves WHERE tenant_id = $1 AND "
          "chain_event_id = $2",
          {tenant_id, chain_event_id});
    });
    if (result.rows() == 0) return std::nullopt;
    const std::int64_t index = decode(result, 0, "leaf_index", "leaf_index", &PgResult::int64);
    // Leaf indexes start at 0, so a negative value is treated as bad stored data and not passed on
    // as a position.
    if (index < 0) throw AuditError::backend("leaf_index negative");
    return index;
  }

  // Like lookup_leaf_index, but returns the canonical bytes stored with the leaf. They are
  // returned as stored and not rebuilt from the audit entry.
  std::optional<store::Bytes> lookup_leaf_canonical_bytes(std::string_view tenant_id,
                                                          std::int64_t chain_event_id) override {
    auto client = pool_client();
    const PgResult result = backend_step("leaf_canonical_bytes", [&] {
      return client->exec(
          "SELECT canonical_bytes FROM fenralens.merkle_leaves WHERE tenant_id = $1 AND "
          "chain_event_id = $2",
          {tenant_id, chain_event_id});
    });
    if (result.rows() == 0) return std::nullopt;
    return decode(result, 0, "canonical_bytes", "canonical_bytes", &PgResult::bytes);
  }

  // Finds where a subject is recorded, as a tenant and a sequence number. The query is not limited
  // to one tenant; it takes the row with the lowest sequence number, and the tenant comes from
  // that row.
  std::optional<store::LineageStart> locate_subject(std::string_view subject_id) override {
    auto client = pool_client();
    const PgResult result = backend_step("locate trace", [&] {
      return client->exec(
          "SELECT tenant_id, sequence_number FROM fenralens.audit_log WHERE subject_id = $1 "
          "ORDER BY sequence_number ASC LIMIT 1",
          {subject_id});
    });
    if (result.rows() == 0) return std::nullopt;
    // Decoding runs inside the wrapper because the readers are called directly here, without
    // decode, and their PgError would otherwise escape untranslated.
    return backend_step("locate trace", [&] {
      return store::LineageStart{result.text(0, "tenant_id"), result.int64(0, "sequence_number")};
    });
  }

  // Returns the tenant's chain from sequence number 1 up to and including `upto`, in order. An
  // `upto` below 1 makes the range empty and gives no rows.
  std::vector<store::LineageRow> lineage_rows(std::string_view tenant_id,
                                              std::int64_t upto) override {
    auto client = pool_client();
    const PgResult result = backend_step("walk chain", [&] {
      return client->exec(
          "SELECT sequence_number, tenant_id, action_type, recorded_at, entry_hash, prev_hash "
          "FROM fenralens.audit_log WHERE tenant_id = $1 AND sequence_number BETWEEN 1 AND $2 "
          "ORDER BY sequence_number ASC",
          {tenant_id, upto});
    });
    std::vector<store::LineageRow> rows;
    // One wrapper covers the whole loop, so a bad cell is reported as "walk chain: ..." without
    // the column label that decode would add.
    backend_step("walk chain", [&] {
      for (int row = 0; row < result.rows(); ++row) {
        rows.push_back(
            store::LineageRow{result.int64(row, "sequence_number"), result.text(row, "tenant_id"),
                              result.text(row, "action_type"), result.instant(row, "recorded_at"),
                              result.bytes(row, "entry_hash"), result.bytes(row, "prev_hash")});
      }
    });
    return rows;
  }

 private:
  // Gives pool failures the audit error type, so callers of the chain and lookup methods do not
  // have to handle StoreError.
  PgPool::Client pool_client() {
    try {
      return backend_->client();
    } catch (const StoreError& error) {
      throw AuditError::backend(std::string("pool: ") + error.what());
    }
  }

  // Counterpart of pool_client for the Merkle methods: a pool failure becomes a transparency
  // storage error with the step name "pool get".
  PgPool::Client merkle_client() {
    return merkle_step("pool get", [&] { return backend_->client(); });
  }

  // Swallows every exception because it runs while another error is being handled. A failed
  // ROLLBACK must not replace the error the caller needs to see.
  static void rollback(PgConnection& connection) noexcept {
    try {
      connection.exec("ROLLBACK");
    } catch (...) {
    }
  }

  // Gives a view of the string's bytes without copying them, so the string must outlive the span.
  // The explicit size keeps zero bytes inside the text.
  static std::span<const std::uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }

  // Shared ownership keeps the backend alive for as long as this object exists, even if its
  // creator releases it.
  std::shared_ptr<PostgresBackend> backend_;
};

}  // namespace

// Hands the class out through its interface only. The backend must not be null, since the first
// database call dereferences it without a check.
std::shared_ptr<store::AuditRows> make_audit_rows(std::shared_ptr<PostgresBackend> backend) {
  return std::make_shared<PgAuditRows>(std::move(backend));
}

store::AuditError audit_pg_error(std::string_view context, const PgError& error) {
  const std::string ctx(context);
  // 23505 is PostgreSQL's unique_violation. Reporting it as a conflict lets a caller tell a row
  // that already exists from a database failure.
  if (error.sqlstate() == "23505") return AuditError::conflict(ctx + ": " + error.what());
  // 23514 is check_violation: the database is working but the given values break a table rule, so
  // this counts as an invalid argument.
  if (error.sqlstate() == "23514")
    return AuditError::invalid_argument(ctx + " CHECK: " + error.what());
  return AuditError::backend(ctx + ": " + error.what());
}

// Decodes one row selected with kGrantSelect. It throws a backend error if a cell cannot be read
// or the purpose is not known.
store::TrustGrantRow trust_grant_from_row(const PgResult& result, int row) {
  store::TrustGrantRow out;
  out.grant_id = decode(result, row, "grant_id", "grant_id", &PgResult::text);
  out.grantee_key = decode(result, row, "grantee_key", "grantee_key", &PgResult::text);
  out.granter_key = decode(result, row, "granter_key", "granter_key", &PgResult::text);
  const std::string purpose = decode(result, row, "purpose", "purpose", &PgResult::text);
  const auto parsed = store::parse_purpose(purpose);
  // The purpose is stored as a word and must map back to a TrustPurpose. An unknown word fails the
  // whole read, so a list containing one such row returns nothing and the grant is not skipped
  // silently.
  if (!parsed) throw AuditError::backend("unknown purpose: " + purpose);
  out.purpose = *parsed;
  out.scope = decode(result, row, "scope", "scope", &PgResult::text);
  out.granted_at = decode(result, row, "granted_at", "granted_at", &PgResult::instant);
  // expires_at, revoked_at and revoked_by may be NULL, meaning that the grant has no expiry or has
  // not been revoked, so they use the optional readers.
  out.expires_at = decode(result, row, "expires_at", "expires_at", &PgResult::opt_instant);
  out.revoked_at = decode(result, row, "revoked_at", "revoked_at", &PgResult::opt_instant);
  out.revoked_by = decode(result, row, "revoked_by", "revoked_by", &PgResult::opt_text);
  out.chain_event_id = decode(result, row, "chain_event_id", "chain_event_id", &PgResult::int64);
  out.chain_event_hash =
      decode(result, row, "chain_event_hash", "chain_event_hash", &PgResult::bytes);
  out.tenant_id = decode(result, row, "tenant_id", "tenant_id", &PgResult::text);
  return out;
}

}  // namespace fenra::store::postgres
