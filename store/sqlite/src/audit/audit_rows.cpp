/*
 * Keeps the audit hash chain, the Merkle leaves with their signed roots, and the trust grants in
 * SQLite tables. Reads as well as writes run as writer tasks of the shared backend, and small
 * wrappers turn SQLite failures into audit or transparency errors that name the failing step.
 * Extending the chain and appending a leaf each open a write transaction, read the current end and
 * insert before committing, so no other writer can take the same position in between. Sequence
 * numbers, hashes and signatures arrive from the caller, whereas leaf indexes are assigned here.
 */
#include "fenra/store/sqlite/audit/audit_rows.hpp"

#include <sqlite3.h>

#include <string>
#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::store::sqlite {

namespace {

using store::AuditEntry;
using store::AuditError;
using store::TransparencyError;

// Shared by scan_range and list_entries, whose rows both go through entry_from_row. That decoder
// looks columns up by name, so the order here is free, but a name dropped from the list makes
// decoding fail.
constexpr std::string_view kEntryColumns =
    "entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, subject_id, "
    "payload, prev_hash, entry_hash, recorded_at, signature";

// Scans the result columns from the left and returns the zero-based position of the first match. A
// missing name means that the SELECT and its decoder disagree, which is reported as a backend
// error instead of reading a wrong column.
int column_index(const Statement& statement, std::string_view name) {
  for (int i = 0; i < statement.column_count(); ++i) {
    if (name == sqlite3_column_name(statement.handle(), i)) return i;
  }
  throw AuditError::backend("decode " + std::string(name) + ": no such column");
}

// The twelve entry columns, read by name in the order the failures are reported: payload and
// recorded_at as text first, then the ids and texts, the two hashes (stored as BLOBs only: a
// hash kept as text is a damaged row), the time parsed, the signature.
AuditEntry entry_from_row(const Statement& row) {
  AuditEntry entry;
  // The label is the name shown in the error message, kept apart from the column name that is
  // looked up.
  auto text = [&](std::string_view column, std::string_view label) {
    try {
      return row.column_text(column_index(row, column));
    } catch (const SqliteError& error) {
      throw AuditError::backend("decode " + std::string(label) + ": " + error.what());
    }
  };
  auto blob = [&](std::string_view column) {
    const int index = column_index(row, column);
    const ColumnType type = row.column_type(index);
    // The type is checked before the read because SQLite columns can hold a value of another type
    // than declared. Without the check, a hash stored as text could pass for valid bytes.
    if (type != ColumnType::kBlob) {
      // The names are indexed by the numeric column type, which starts at 1 for INTEGER, so slot 0
      // is an empty filler. A TEXT value, type 3, gives "holds TEXT, not BLOB".
      static constexpr const char* kNames[] = {"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
      throw AuditError::backend("decode " + std::string(column) + ": column " +
                                std::to_string(index) + " holds " + kNames[static_cast<int>(type)] +
                                ", not BLOB");
    }
    return row.column_blob(index);
  };
  // The payload is read and parsed first, so in a row with several damaged columns a bad payload
  // is the failure that gets reported.
  const std::string payload = text("payload", "payload");
  try {
    entry.payload = base::json::parse_bytes(payload);
  } catch (const base::Error& error) {
    throw AuditError::backend(std::string("payload JSON decode: ") + error.what());
  }
  const std::string recorded_at = text("recorded_at", "recorded_at");
  entry.entry_id = text("entry_id", "entry_id");
  try {
    entry.sequence_number = row.column_int64(column_index(row, "sequence_number"));
  } catch (const SqliteError& error) {
    throw AuditError::backend(std::string("decode seq: ") + error.what());
  }
  entry.tenant_id = text("tenant_id", "tenant_id");
  entry.actor_id = text("actor_id", "actor_id");
  entry.action_type = text("action_type", "action_type");
  entry.subject_kind = text("subject_kind", "subject_kind");
  entry.subject_id = text("subject_id", "subject_id");
  entry.prev_hash = blob("prev_hash");
  entry.entry_hash = blob("entry_hash");
  try {
    // Parsing waits until the ids and hashes are read, so their errors come first. The raw text is
    // added to the message to show what the column held.
    entry.recorded_at = store::parse_datetime_column(recorded_at);
  } catch (const base::Error& error) {
    throw AuditError::backend("datetime parse: " + std::string(error.what()) +
                              " (raw=" + recorded_at + ")");
  }
  entry.signature = text("signature", "signature");
  return entry;
}

// Runs `fn` and turns a SQLite failure into an audit error with the given context.
template <typename F>
decltype(auto) audit_step(std::string_view context, F&& fn) {
  // SqliteError is the one type translated here. An AuditError thrown inside the step passes
  // through unchanged and keeps its own message. The decltype(auto) return lets a step hand back a
  // prepared statement, a value or nothing.
  try {
    return std::forward<F>(fn)();
  } catch (const SqliteError& error) {
    // The translation separates constraint violations from other failures, so a caller can tell a
    // lost race for a sequence number from a broken database.
    throw audit_sqlite_error(context, error);
  }
}

// Runs `fn` and turns a SQLite failure into "sqlite merkle store {step}: {error}".
template <typename F>
decltype(auto) merkle_step(std::string_view step, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const SqliteError& error) {
    throw TransparencyError::storage("sqlite merkle store " + std::string(step) + ": " +
                                     error.what());
  }
}

// Runs `fn` and turns a SQLite failure into a backend audit error "{context}: {error}".
template <typename F>
decltype(auto) backend_step(std::string_view context, F&& fn) {
  try {
    // Unlike audit_step, this reports a constraint violation as a plain backend error too, with no
    // conflict kind.
    return std::forward<F>(fn)();
  } catch (const SqliteError& error) {
    throw AuditError::backend(std::string(context) + ": " + error.what());
  }
}

// Read by name in read_trust_grant_row, so a column added there must be added here as well. The
// text ends without a space, and the callers begin their WHERE clause with one.
constexpr std::string_view kGrantSelect =
    "SELECT grant_id, grantee_key, granter_key, purpose, scope, granted_at, expires_at, "
    "revoked_at, revoked_by, chain_event_id, chain_event_hash, tenant_id FROM "
    "federation_trust_grants";

// One row of the backfill's statement; trust_domains is JSON array text there.
store::V020TrustRow v020_row(const Statement& row) {
  // Wraps a single column read so that the error names the column. The instant helper below does
  // the same for time parsing, whose failures are base::Error and not SqliteError.
  auto read = [&](std::string_view column, auto&& fn) {
    try {
      return fn();
    } catch (const SqliteError& error) {
      throw AuditError::backend("decode " + std::string(column) + ": " + error.what());
    }
  };
  auto instant = [](std::string_view column, const std::string& text) {
    try {
      return store::parse_datetime_column(text);
    } catch (const base::Error& error) {
      throw AuditError::backend("decode " + std::string(column) + ": " + error.what());
    }
  };
  store::V020TrustRow out;
  // Columns are taken by position, 0 to 6, matching the SELECT in read_v020_trust_rows. The two
  // must be changed together.
  out.key_id = read("key_id", [&] { return row.column_text(0); });
  out.pubkey_ed25519_base64 = read("pubkey_ed25519_base64", [&] { return row.column_text(1); });
  out.trust_type = read("trust_type", [&] { return row.column_text(2); });
  out.trust_relationship = read("trust_relationship", [&] { return row.column_text(3); });
  const auto domains = read("trust_domains", [&] { return row.column_optional_text(4); });
  // NULL and empty text both leave trust_domains at its default, while "[]" assigns an empty list.
  if (domains && !domains->empty()) {
    std::vector<std::string> list;
    try {
      const base::json::Value value = base::json::parse(*domains);
      if (!value.is_array()) throw base::Error("expected a JSON array of strings");
      for (const base::json::Value& item : value.as_array()) {
        // One member of another type rejects the whole value: ["a", 3] throws at the 3 and does
        // not yield a list with just "a". The error leaves the row loop too, so the backfill read
        // returns nothing.
        if (!item.is_string()) throw base::Error("expected a JSON array of strings");
        list.push_back(item.as_string());
      }
    } catch (const base::Error& error) {
      throw AuditError::backend("trust_domains decode: " + std::string(error.what()));
    }
    out.trust_domains = std::move(list);
  }
  out.trusted_at = instant("trusted_at", read("trusted_at", [&] { return row.column_text(5); }));
  const auto expires = read("expires_at", [&] { return row.column_optional_text(6); });
  if (expires) out.expires_at = instant("expires_at", *expires);
  return out;
}

// Holds no state besides the backend pointer, so its objects are interchangeable handles over the
// same tables. Sharing ownership of the backend keeps the connection alive as long as a handle
// exists.
class SqliteAuditRows final : public store::AuditRows {
 public:
  explicit SqliteAuditRows(std::shared_ptr<SqliteBackend> backend) : backend_(std::move(backend)) {}

  std::string_view log_target() const noexcept override { return "fenra_persist::audit::sqlite"; }
  // Returns the last sequence number and hash of the tenant, or nothing for an empty chain. The
  // answer may be out of date once the writer task ends, which is why insert_extending reads the
  // tail again inside its transaction.
  std::optional<store::ChainTail> chain_tail(std::string_view tenant_id) override {
    return backend_->run_writer_task([&](Connection& db) {
      return audit_step("next_chain_position tail probe", [&] { return read_tail(db, tenant_id); });
    });
  }

  // Appends an entry whose sequence number and hashes the caller has already computed. The check
  // callback receives the tail as it stands under the write lock and refuses the entry by
  // throwing, which rolls the transaction back. For a tenant's first entry the callback gets an
  // empty tail.
  void insert_extending(
      const AuditEntry& entry,
      const std::function<void(const std::optional<store::ChainTail>&)>& check) override {
    // Prepared before the lock: the payload's compact text (members in key order) and the
    // six-digit time.
    const std::string payload = base::json::write_compact_sorted(entry.payload);
    const std::string recorded_at = store::micros_text(entry.recorded_at);
    backend_->run_writer_task([&](Connection& db) {
      try {
        // IMMEDIATE takes SQLite's write lock at once. With a plain BEGIN, another connection
        // could extend the chain between the tail read and the insert. A failure here is thrown
        // outside the inner try, as there is no transaction to undo yet.
        db.execute_batch("BEGIN IMMEDIATE");
      } catch (const SqliteError& error) {
        throw audit_sqlite_error("audit record begin tx", error);
      }
      try {
        // The callback runs outside audit_step, which wraps just the tail read, so what it throws
        // reaches the caller as it is.
        check(audit_step("audit record tail read", [&] { return read_tail(db, entry.tenant_id); }));
        audit_step("audit record insert", [&] {
          db.prepare(
                "INSERT INTO fenralens_audit_log (entry_id, sequence_number, tenant_id, actor_id, "
                "action_type, subject_kind, subject_id, payload, prev_hash, entry_hash, "
                "recorded_at, signature, signing_key_id, signature_verified, persist_row_hash) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 1, ?14)")
              .bind(1, entry.entry_id)
              .bind(2, entry.sequence_number)
              .bind(3, entry.tenant_id)
              .bind(4, entry.actor_id)
              .bind(5, entry.action_type)
              .bind(6, entry.subject_kind)
              .bind(7, entry.subject_id)
              .bind(8, payload)
              .bind_blob(9, entry.prev_hash)
              .bind_blob(10, entry.entry_hash)
              .bind(11, recorded_at)
              .bind(12, entry.signature)
              .bind(13, entry.actor_id)
              .bind(14, entry.signature)
              .run();
        });
        // The commit stays inside the try because a COMMIT that fails, for example on a busy
        // database, can leave the transaction open. The writer connection is reused, so it must
        // not keep that transaction.
        audit_step("audit record commit", [&] { db.execute_batch("COMMIT"); });
      } catch (...) {
        rollback(db);
        throw;
      }
    });
  }

  // An aggregate without GROUP BY yields exactly one row, so the step result needs no test. MAX
  // over no rows is NULL, which COALESCE turns into 0, the answer for a tenant without entries.
  std::int64_t tail_sequence(std::string_view tenant_id) override {
    return backend_->run_writer_task([&](Connection& db) {
      return audit_step("verify_chain tail probe", [&] {
        auto statement = db.prepare(
            "SELECT COALESCE(MAX(sequence_number), 0) FROM fenralens_audit_log WHERE tenant_id = "
            "?1");
        statement.bind(1, tenant_id);
        statement.step();
        return statement.column_int64(0);
      });
    });
  }

  // Visits the entries in ascending order with both ends included: 5 to 7 gives 5, 6 and 7, and a
  // range whose start lies above its end gives none. A missing number is passed over silently, so
  // the visitor must compare numbers itself to notice a gap.
  void scan_range(std::string_view tenant_id, std::int64_t from, std::int64_t to,
                  const std::function<bool(const AuditEntry&)>& visit) override {
    backend_->run_writer_task([&](Connection& db) {
      auto statement = audit_step("verify_chain prepare", [&] {
        return db.prepare("SELECT " + std::string(kEntryColumns) +
                          " FROM fenralens_audit_log WHERE tenant_id = ?1 AND sequence_number "
                          "BETWEEN ?2 AND ?3 ORDER BY sequence_number ASC");
      });
      audit_step("verify_chain query", [&] { statement.bind_all(tenant_id, from, to); });
      while (audit_step("verify_chain row", [&] { return statement.step(); })) {
        // Rows are decoded one at a time, so a long chain is not held in memory. The visitor runs
        // inside the writer task and keeps the writer occupied meanwhile. A damaged row throws
        // after the rows before it have been visited.
        if (!visit(entry_from_row(statement))) break;
      }
    });
  }

  std::vector<std::string> chain_tenants() override {
    return backend_->run_writer_task([&](Connection& db) {
      return audit_step("verify_all_chains tenants", [&] {
        auto statement =
            db.prepare("SELECT DISTINCT tenant_id FROM fenralens_audit_log ORDER BY tenant_id ASC");
        std::vector<std::string> tenants;
        while (statement.step()) tenants.push_back(statement.column_text(0));
        return tenants;
      });
    });
  }

  std::vector<AuditEntry> list_entries(const store::AuditFilter& filter,
                                       const std::optional<store::AuditCursor>& cursor,
                                       std::int64_t limit) override {
    std::vector<store::AuditListParam> params;
    // The shared builder writes the conditions and fills params in placeholder order. The lambda
    // supplies SQLite's numbered form, "?1", "?2" and so on.
    const std::string where = store::audit_list_where(
        filter, cursor, [](std::size_t n) { return "?" + std::to_string(n); }, params);
    // The limit takes the number after the last parameter: three parameters use ?1 to ?3 and the
    // limit is ?4. The bind loop ends with index at 3 and then binds the limit at 4. Sorting by
    // entry_id as well gives entries with equal times a fixed order.
    const std::string text =
        "SELECT " + std::string(kEntryColumns) + " FROM fenralens_audit_log WHERE " + where +
        " ORDER BY recorded_at DESC, entry_id DESC LIMIT ?" + std::to_string(params.size() + 1);
    return backend_->run_writer_task([&](Connection& db) {
      auto statement = audit_step("list_entries prepare", [&] { return db.prepare(text); });
      audit_step("list_entries query", [&] {
        int index = 0;
        for (const store::AuditListParam& param : params) {
          ++index;
          // Instants as the six-digit UTC text the column holds, so text order is time order.
          if (param.kind == store::AuditListParam::Kind::kInstant) {
            statement.bind(index, store::micros_text(param.instant));
          } else {
            statement.bind(index, param.text);
          }
        }
        statement.bind(index + 1, limit);
      });
      std::vector<AuditEntry> entries;
      while (audit_step("list_entries row", [&] { return statement.step(); })) {
        entries.push_back(entry_from_row(statement));
      }
      return entries;
    });
  }

  // Adds a leaf and returns its zero-based index, which is the number of leaves the tenant had
  // before. With leaves 0, 1 and 2 stored, the count is 3 and the new leaf gets index 3. This
  // holds as long as the indexes have no gaps, so deleting a leaf would break the numbering.
  std::int64_t append_leaf(std::string_view tenant_id, const store::LeafWrite& leaf) override {
    return backend_->run_writer_task([&](Connection& db) {
      merkle_step("begin tx", [&] { db.execute_batch("BEGIN IMMEDIATE"); });
      try {
        // Counting inside the immediate transaction stops two appends from seeing the same count
        // and claiming the same index.
        const std::int64_t index =
            merkle_step("count leaves", [&] { return count(db, tenant_id); });
        merkle_step("insert leaf", [&] {
          db.prepare(
                "INSERT INTO merkle_leaves (tenant_id, leaf_index, chain_event_id, leaf_hash, "
                "canonical_bytes, leaf_serialized) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
              .bind(1, tenant_id)
              .bind(2, index)
              .bind(3, leaf.chain_event_id)
              .bind_blob(4, leaf.leaf_hash)
              .bind_blob(5, as_bytes(leaf.canonical_bytes))
              .bind_blob(6, as_bytes(leaf.leaf_serialized))
              .run();
        });
        merkle_step("commit", [&] { db.execute_batch("COMMIT"); });
        // Returned after the commit, so the caller does not learn an index that was rolled back.
        return index;
      } catch (...) {
        rollback(db);
        throw;
      }
    });
  }

  // An index with no leaf gives an empty optional, not an error, as does an unknown tenant.
  std::optional<std::string> leaf_serialized(std::string_view tenant_id,
                                             std::int64_t index) override {
    return backend_->run_writer_task([&](Connection& db) {
      return merkle_step("select leaf", [&]() -> std::optional<std::string> {
        auto statement = db.prepare(
            "SELECT leaf_serialized FROM merkle_leaves WHERE tenant_id = ?1 AND leaf_index = ?2");
        statement.bind_all(tenant_id, index);
        if (!statement.step()) return std::nullopt;
        return statement.column_text(0);
      });
    });
  }

  std::optional<store::Bytes> leaf_hash(std::string_view tenant_id, std::int64_t index) override {
    return backend_->run_writer_task([&](Connection& db) {
      return merkle_step("select leaf_hash", [&]() -> std::optional<store::Bytes> {
        auto statement = db.prepare(
            "SELECT leaf_hash FROM merkle_leaves WHERE tenant_id = ?1 AND leaf_index = ?2");
        statement.bind_all(tenant_id, index);
        if (!statement.step()) return std::nullopt;
        return statement.column_blob(0);
      });
    });
  }

  std::int64_t leaf_count(std::string_view tenant_id) override {
    return backend_->run_writer_task([&](Connection& db) {
      return merkle_step("tree_size", [&] { return count(db, tenant_id); });
    });
  }

  // The latest row is the one with the largest tree_size, whatever its signing time. A tenant with
  // no stored row gives an empty optional.
  std::optional<store::SthRow> latest_sth(std::string_view tenant_id) override {
    return backend_->run_writer_task([&](Connection& db) -> std::optional<store::SthRow> {
      auto statement = merkle_step("latest_sth select", [&] {
        auto s = db.prepare(
            "SELECT tree_size, root_hash, signed_at, signature_blob, witness_signatures FROM "
            "merkle_sth_log WHERE tenant_id = ?1 ORDER BY tree_size DESC LIMIT 1");
        s.bind(1, tenant_id);
        return s;
      });
      if (!merkle_step("latest_sth select", [&] { return statement.step(); })) return std::nullopt;
      store::SthRow row;
      std::string signed_at;
      merkle_step("latest_sth select", [&] {
        row.tree_size = statement.column_int64(0);
        row.root_hash = statement.column_blob(1);
        signed_at = statement.column_text(2);
        row.signature_blob = statement.column_blob(3);
        row.witness_signatures = statement.column_text(4);
      });
      // Time parsing fails with base::Error, which merkle_step does not catch, so it is translated
      // here and the raw text is added.
      try {
        row.signed_at = store::parse_datetime_column(signed_at);
      } catch (const base::Error& error) {
        throw TransparencyError::storage("sqlite merkle store parse signed_at: " +
                                         std::string(error.what()) + " (raw=" + signed_at + ")");
      }
      return row;
    });
  }

  // The first row stored for a tenant and tree size is kept. Writing another one for size 8
  // succeeds but changes nothing, even if its root or signature differs, and the caller is not
  // told.
  void put_sth(std::string_view tenant_id, const store::SthRow& row) override {
    const std::string signed_at = store::micros_text(row.signed_at);
    backend_->run_writer_task([&](Connection& db) {
      merkle_step("insert sth", [&] {
        db.prepare(
              "INSERT INTO merkle_sth_log (tenant_id, tree_size, root_hash, signed_at, "
              "signer_key_id, signature_blob, witness_signatures) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
              "?7) ON CONFLICT (tenant_id, tree_size) DO NOTHING")
            .bind(1, tenant_id)
            .bind(2, row.tree_size)
            .bind_blob(3, row.root_hash)
            .bind(4, signed_at)
            .bind(5, row.signer_key_id)
            .bind_blob(6, row.signature_blob)
            .bind(7, row.witness_signatures)
            .run();
      });
    });
  }

  // The hashes come in leaf order. Because append_leaf numbers leaves from 0 without gaps, the
  // element at position i belongs to leaf i, and code that rebuilds the tree depends on that
  // order.
  std::vector<store::Bytes> all_leaf_hashes(std::string_view tenant_id) override {
    return backend_->run_writer_task([&](Connection& db) {
      auto statement = merkle_step("prepare all_leaf_hashes", [&] {
        return db.prepare(
            "SELECT leaf_hash FROM merkle_leaves WHERE tenant_id = ?1 ORDER BY leaf_index ASC");
      });
      merkle_step("query all_leaf_hashes", [&] { statement.bind(1, tenant_id); });
      std::vector<store::Bytes> hashes;
      while (merkle_step("row all_leaf_hashes", [&] { return statement.step(); })) {
        hashes.push_back(
            merkle_step("row all_leaf_hashes", [&] { return statement.column_blob(0); }));
      }
      return hashes;
    });
  }

  // Sorted by event id and not by leaf index, so positions here need not match those of
  // all_leaf_hashes.
  std::vector<std::int64_t> leaf_chain_event_ids(std::string_view tenant_id) override {
    return backend_->run_writer_task([&](Connection& db) {
      return merkle_step("select chain_event_ids", [&] {
        auto statement = db.prepare(
            "SELECT chain_event_id FROM merkle_leaves WHERE tenant_id = ?1 ORDER BY "
            "chain_event_id ASC");
        statement.bind(1, tenant_id);
        std::vector<std::int64_t> ids;
        while (statement.step()) ids.push_back(statement.column_int64(0));
        return ids;
      });
    });
  }

  // Inserts a grant or overwrites the one with the same grantee, granter, purpose and scope. On a
  // conflict the fresh grant_id is dropped, since the update does not set it, and the stored id
  // stays stable. Both revocation columns are replaced too, so writing a grant without a
  // revocation clears an earlier one.
  void upsert_trust_grant(const store::TrustGrantWrite& row) override {
    const std::string grant_id = crypto::random_uuid_v4();
    backend_->run_writer_task([&](Connection& db) {
      try {
        // The bind chain and run() form one full expression, so the temporary texts made for the
        // instants live until the statement has run.
        db.prepare(
              "INSERT INTO federation_trust_grants (grant_id, grantee_key, granter_key, purpose, "
              "scope, granted_at, expires_at, revoked_at, revoked_by, chain_event_id, "
              "chain_event_hash, tenant_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
              "?11, ?12) ON CONFLICT (grantee_key, granter_key, purpose, scope) DO UPDATE SET "
              "granted_at = excluded.granted_at, expires_at = excluded.expires_at, "
              "chain_event_id = excluded.chain_event_id, chain_event_hash = "
              "excluded.chain_event_hash, tenant_id = excluded.tenant_id, revoked_at = "
              "excluded.revoked_at, revoked_by = excluded.revoked_by")
            .bind(1, grant_id)
            .bind(2, row.grantee_key)
            .bind(3, row.granter_key)
            .bind(4, store::purpose_word(row.purpose))
            .bind(5, row.scope)
            .bind(6, store::micros_text(row.granted_at))
            .bind(7, optional_text(row.expires_at))
            .bind(8, optional_text(row.revoked_at))
            .bind(9, row.revoked_by)
            .bind(10, row.chain_event_id)
            .bind_blob(11, row.chain_event_hash)
            .bind(12, row.tenant_id)
            .run();
      } catch (const SqliteError& error) {
        // Constraint violations are reported as trust grant errors as well, because this path does
        // not go through audit_sqlite_error.
        throw AuditError::trust_grant(std::string("UPSERT federation_trust_grants: ") +
                                      error.what());
      }
    });
  }

  // The upsert replaces chain_event_id, so a grant is found by its most recent event and no longer
  // by an earlier one.
  std::optional<std::string> lookup_grant_id(std::string_view tenant_id,
                                             std::int64_t chain_event_id) override {
    const std::optional<std::string> text =
        backend_->run_writer_task([&](Connection& db) -> std::optional<std::string> {
          return backend_step("lookup_grant_id", [&]() -> std::optional<std::string> {
            auto statement = db.prepare(
                "SELECT grant_id FROM federation_trust_grants WHERE tenant_id = ?1 AND "
                "chain_event_id = ?2");
            statement.bind_all(tenant_id, chain_event_id);
            if (!statement.step()) return std::nullopt;
            return statement.column_text(0);
          });
        });
    if (!text) return std::nullopt;
    // The id is checked and normalised after the writer task has returned, so the writer is not
    // held for it.
    try {
      return store::canonical_uuid(*text);
    } catch (const base::Error& error) {
      throw AuditError::backend("decode grant_id: " + std::string(error.what()));
    }
  }

  // Finds the grants that cover a scope, newest first. A grant for '*' matches whatever scope is
  // asked for, so a query for "x" returns rows for "x" and for '*' alike.
  std::vector<store::TrustGrantRow> lookup_trust_grant(std::string_view grantee_key,
                                                       store::TrustPurpose purpose,
                                                       std::string_view scope, bool include_revoked,
                                                       bool include_expired,
                                                       base::Instant now) override {
    std::string sql = std::string(kGrantSelect) +
                      " WHERE grantee_key = ?1 AND purpose = ?2 AND (scope = ?3 OR scope = '*')";
    // The test is on presence, so a revocation time that lies in the future already hides the
    // grant.
    if (!include_revoked) sql += " AND revoked_at IS NULL";
    // The comparison is strict: a grant that expires exactly at now is left out. A NULL expiry
    // means the grant does not run out.
    if (!include_expired) sql += " AND (expires_at IS NULL OR expires_at > ?4)";
    sql += " ORDER BY granted_at DESC, grant_id";
    const std::string now_text = store::micros_text(now);
    return backend_->run_writer_task([&](Connection& db) {
      auto statement = backend_step("prepare lookup_trust_grant", [&] { return db.prepare(sql); });
      backend_step("query lookup_trust_grant", [&] {
        statement.bind(1, grantee_key).bind(2, store::purpose_word(purpose)).bind(3, scope);
        // ?4 exists in the text only under the same condition. Binding a number that the statement
        // lacks is an error in SQLite, so the two tests must stay in step.
        if (!include_expired) statement.bind(4, now_text);
      });
      std::vector<store::TrustGrantRow> rows;
      while (backend_step("row lookup_trust_grant", [&] { return statement.step(); })) {
        rows.push_back(backend_step("row lookup_trust_grant",
                                    [&] { return read_trust_grant_row(statement); }));
      }
      return rows;
    });
  }

  std::optional<store::TrustGrantRow> get_trust_grant(std::string_view grant_id) override {
    return backend_->run_writer_task([&](Connection& db) -> std::optional<store::TrustGrantRow> {
      auto statement = backend_step("prepare get_trust_grant", [&] {
        return db.prepare(std::string(kGrantSelect) + " WHERE grant_id = ?1");
      });
      // Binding, stepping and decoding share one step, so a SQLite failure in one of them carries
      // the same context.
      return backend_step("query get_trust_grant", [&]() -> std::optional<store::TrustGrantRow> {
        statement.bind(1, grant_id);
        if (!statement.step()) return std::nullopt;
        return read_trust_grant_row(statement);
      });
    });
  }

  // The shared builder turns the filter into conditions and collects their values as text, using
  // now where the filter depends on the time. The value at vector position i belongs to
  // placeholder i + 1, as SQLite numbers parameters from 1.
  std::vector<store::TrustGrantRow> list_trust_grants(const store::TrustGrantFilter& filter,
                                                      base::Instant now) override {
    std::vector<std::string> values;
    const std::string sql =
        std::string(kGrantSelect) +
        store::trust_grant_list_where(
            filter, [](std::size_t n) { return "?" + std::to_string(n); },
            store::micros_text(now), values) +
        " ORDER BY granted_at DESC, grant_id";
    return backend_->run_writer_task([&](Connection& db) {
      auto statement = backend_step("prepare list_trust_grants", [&] { return db.prepare(sql); });
      backend_step("query list_trust_grants", [&] {
        for (std::size_t i = 0; i < values.size(); ++i) {
          statement.bind(static_cast<int>(i + 1), values[i]);
        }
      });
      std::vector<store::TrustGrantRow> rows;
      while (backend_step("row list_trust_grants", [&] { return statement.step(); })) {
        rows.push_back(backend_step("row list_trust_grants",
                                    [&] { return read_trust_grant_row(statement); }));
      }
      return rows;
    });
  }

  // Reads the key rows trusted by the given key that carry a trust relationship. Ordering by time
  // and then key id makes repeated runs process them in the same order.
  std::vector<store::V020TrustRow> read_v020_trust_rows(std::string_view trusted_by) override {
    // Rejected before the database is touched, so an unset key is not mistaken for one without
    // matching rows.
    if (trusted_by.empty()) throw AuditError::invalid_argument("local_pubkey must be non-empty");
    return backend_->run_writer_task([&](Connection& db) {
      auto statement = backend_step("read_v020_trust_rows", [&] {
        auto s = db.prepare(
            "SELECT key_id, pubkey_ed25519_base64, trust_type, trust_relationship, "
            "trust_domains, trusted_at, expires_at FROM federation_keys WHERE trusted_by = ?1 "
            "AND trust_relationship IS NOT NULL ORDER BY trusted_at ASC, key_id ASC");
        s.bind(1, trusted_by);
        return s;
      });
      std::vector<store::V020TrustRow> rows;
      while (backend_step("read_v020_trust_rows", [&] { return statement.step(); })) {
        rows.push_back(v020_row(statement));
      }
      return rows;
    });
  }

  // Translates an event's sequence in the log to its place in the tree. An event without a leaf
  // gives an empty optional, which callers must tell apart from the valid index 0.
  std::optional<std::int64_t> lookup_leaf_index(std::string_view tenant_id,
                                                std::int64_t chain_event_id) override {
    return backend_->run_writer_task([&](Connection& db) -> std::optional<std::int64_t> {
      return backend_step("leaf_index lookup", [&]() -> std::optional<std::int64_t> {
        auto statement = db.prepare(
            "SELECT leaf_index FROM merkle_leaves WHERE tenant_id = ?1 AND chain_event_id = ?2");
        statement.bind_all(tenant_id, chain_event_id);
        if (!statement.step()) return std::nullopt;
        return statement.column_int64(0);
      });
    });
  }

  // Returns the bytes stored by append_leaf as they are, without building them again, so they can
  // be compared with the leaf's hash.
  std::optional<store::Bytes> lookup_leaf_canonical_bytes(std::string_view tenant_id,
                                                          std::int64_t chain_event_id) override {
    return backend_->run_writer_task([&](Connection& db) -> std::optional<store::Bytes> {
      return backend_step("leaf_canonical_bytes", [&]() -> std::optional<store::Bytes> {
        auto statement = db.prepare(
            "SELECT canonical_bytes FROM merkle_leaves WHERE tenant_id = ?1 AND chain_event_id "
            "= ?2");
        statement.bind_all(tenant_id, chain_event_id);
        if (!statement.step()) return std::nullopt;
        return statement.column_blob(0);
      });
    });
  }

  // Finds where a subject first appears, taking the lowest sequence number over the rows of
  // whichever tenant holds it. The result names the tenant, which lineage_rows needs to walk the
  // chain.
  std::optional<store::LineageStart> locate_subject(std::string_view subject_id) override {
    return backend_->run_writer_task([&](Connection& db) -> std::optional<store::LineageStart> {
      auto statement = backend_step("prepare locate", [&] {
        return db.prepare(
            "SELECT tenant_id, sequence_number FROM fenralens_audit_log WHERE subject_id = ?1 "
            "ORDER BY sequence_number ASC LIMIT 1");
      });
      return backend_step("locate trace", [&]() -> std::optional<store::LineageStart> {
        statement.bind(1, subject_id);
        if (!statement.step()) return std::nullopt;
        return store::LineageStart{statement.column_text(0), statement.column_int64(1)};
      });
    });
  }

  // Loads the chain from its first entry up to and including upto. Sequence numbers start at 1
  // here, so upto 0 yields an empty list. The payload is not selected, which keeps a long walk
  // small, while both hashes are kept so that links between neighbours can be compared.
  std::vector<store::LineageRow> lineage_rows(std::string_view tenant_id,
                                              std::int64_t upto) override {
    return backend_->run_writer_task([&](Connection& db) {
      auto statement = backend_step("prepare walk", [&] {
        return db.prepare(
            "SELECT sequence_number, tenant_id, action_type, recorded_at, entry_hash, prev_hash "
            "FROM fenralens_audit_log WHERE tenant_id = ?1 AND sequence_number BETWEEN 1 AND ?2 "
            "ORDER BY sequence_number ASC");
      });
      backend_step("walk query", [&] { statement.bind_all(tenant_id, upto); });
      std::vector<store::LineageRow> rows;
      while (backend_step("walk query", [&] { return statement.step(); })) {
        store::LineageRow row;
        std::string recorded_at;
        backend_step("walk row", [&] {
          row.sequence_number = statement.column_int64(0);
          row.tenant_id = statement.column_text(1);
          row.action_type = statement.column_text(2);
          recorded_at = statement.column_text(3);
          row.entry_hash = statement.column_blob(4);
          row.prev_hash = statement.column_blob(5);
        });
        try {
          row.recorded_at = store::parse_datetime_column(recorded_at);
        } catch (const base::Error& error) {
          throw AuditError::backend("recorded_at parse: " + std::string(error.what()));
        }
        rows.push_back(std::move(row));
      }
      return rows;
    });
  }

 private:
  // Throws SqliteError untranslated, because its two callers wrap it in audit_step with a context
  // of their own. In insert_extending it must run inside the open transaction.
  static std::optional<store::ChainTail> read_tail(Connection& db, std::string_view tenant_id) {
    auto statement = db.prepare(
        "SELECT sequence_number, entry_hash FROM fenralens_audit_log WHERE tenant_id = ?1 ORDER "
        "BY sequence_number DESC LIMIT 1");
    statement.bind(1, tenant_id);
    if (!statement.step()) return std::nullopt;
    return store::ChainTail{statement.column_int64(0), statement.column_blob(1)};
  }

  // COUNT(*) returns a row even for a tenant without leaves, with the value 0, so the step result
  // is not tested.
  static std::int64_t count(Connection& db, std::string_view tenant_id) {
    auto statement = db.prepare("SELECT COUNT(*) FROM merkle_leaves WHERE tenant_id = ?1");
    statement.bind(1, tenant_id);
    statement.step();
    return statement.column_int64(0);
  }

  // Undoes an open transaction; its own failure is dropped so the step's error is reported.
  static void rollback(Connection& db) noexcept {
    // SQLite may already have ended the transaction after a severe error, and ROLLBACK would then
    // fail for want of one.
    if (!db.in_transaction()) return;
    try {
      db.execute_batch("ROLLBACK");
    } catch (...) {
    }
  }

  // The span borrows the string's memory, so the string must outlive the statement that binds it.
  static std::span<const std::uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }

  // An absent instant stays absent, so the column becomes NULL. The expiry and revocation
  // conditions in lookup_trust_grant rely on that.
  static std::optional<std::string> optional_text(const std::optional<base::Instant>& instant) {
    if (!instant) return std::nullopt;
    return store::micros_text(*instant);
  }

  std::shared_ptr<SqliteBackend> backend_;
};

}  // namespace

std::shared_ptr<store::AuditRows> make_audit_rows(std::shared_ptr<SqliteBackend> backend) {
  return std::make_shared<SqliteAuditRows>(std::move(backend));
}

store::AuditError audit_sqlite_error(std::string_view context, const SqliteError& error) {
  std::string message = std::string(context) + ": " + error.what();
  // Extended result codes keep the primary code in their low eight bits. A unique violation is
  // 2067, or 0x813, and masking leaves 0x13, which is 19, SQLITE_CONSTRAINT. Comparing the full
  // code would miss such variants.
  if ((error.code() & 0xff) == SQLITE_CONSTRAINT) return AuditError::conflict(std::move(message));
  return AuditError::backend(std::move(message));
}

// Decodes the current row in two passes, first the raw columns and then the id, purpose and times.
// SQLite errors from the first pass leave untranslated for the caller's step wrapper, while
// decoding errors of the second are thrown as AuditError here.
store::TrustGrantRow read_trust_grant_row(const Statement& statement) {
  store::TrustGrantRow row;
  auto column = [&](std::string_view name) { return column_index(statement, name); };
  auto instant = [](const std::string& text) {
    try {
      return store::parse_datetime_column(text);
    } catch (const base::Error& error) {
      throw AuditError::backend("datetime parse: " + std::string(error.what()) + " (raw=" + text +
                                ")");
    }
  };
  const std::string grant_id = statement.column_text(column("grant_id"));
  row.grantee_key = statement.column_text(column("grantee_key"));
  row.granter_key = statement.column_text(column("granter_key"));
  const std::string purpose = statement.column_text(column("purpose"));
  row.scope = statement.column_text(column("scope"));
  const std::string granted_at = statement.column_text(column("granted_at"));
  const auto expires_at = statement.column_optional_text(column("expires_at"));
  const auto revoked_at = statement.column_optional_text(column("revoked_at"));
  row.revoked_by = statement.column_optional_text(column("revoked_by"));
  row.chain_event_id = statement.column_int64(column("chain_event_id"));
  row.chain_event_hash = statement.column_blob(column("chain_event_hash"));
  row.tenant_id = statement.column_text(column("tenant_id"));

  try {
    row.grant_id = store::canonical_uuid(grant_id);
  } catch (const base::Error& error) {
    throw AuditError::backend("decode grant_id: " + std::string(error.what()));
  }
  const auto parsed = store::parse_purpose(purpose);
  // A purpose word that this build does not know is an error, so such a grant is not returned
  // under some default purpose.
  if (!parsed) throw AuditError::backend("unknown purpose: " + purpose);
  row.purpose = *parsed;
  row.granted_at = instant(granted_at);
  // NULL leaves the field empty, meaning no expiry, and likewise no revocation on the next line.
  if (expires_at) row.expires_at = instant(*expires_at);
  if (revoked_at) row.revoked_at = instant(*revoked_at);
  return row;
}

}  // namespace fenra::store::sqlite
