// PostgresDirectory: the refresh of a signed record's entry in fenralens.signed_wire_index after
// the record's own write is durable, and the index's point read by content hash. The entry (kind, content hash, record key) is computed by
// reading the record back through this directory with the same reload the SQLite store uses, so
// both stores hash the same bytes. The refresh runs on a pooled client of its own, outside the
// writer's transaction: a reader may see the record before its entry, and a failed refresh
// leaves the record stored and served by key until a rebuild or the point read's repair adds it.
//
// Threads: no state of its own; concurrent refreshes of one (kind, content hash) converge on the
// last record key written.

#include "fenra/store/common/wire_index.hpp"
#include "directory/wire_index.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/log.hpp"
#include "fenra/records/federation_error.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/common/wire_reload.hpp"

namespace fenra::store::postgres {

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::store::postgres";

constexpr std::string_view kLookupRecordKey =
    "SELECT record_key FROM fenralens.signed_wire_index WHERE kind = $1 AND content_hash = $2";

constexpr std::string_view kUpsert =
    "INSERT INTO fenralens.signed_wire_index (kind, content_hash, record_key) VALUES ($1, $2, "
    "$3) ON CONFLICT (kind, content_hash) DO UPDATE SET record_key = EXCLUDED.record_key";

void log_index_failure(std::string_view kind, std::string_view record_key, std::string_view error) {
  base::log::error(kLogTarget,
                   "signed_wire_index update failed AFTER a durable primary write (#668): the row "
                   "is stored but absent from incremental content-hash lookup until "
                   "rebuild_signed_wire_index or the self-healing point read repairs it",
                   {{"kind", kind}, {"record_key", record_key}, {"error", error}});
}

// The entry's content hash; none when the record is no longer stored or computing it failed
// (which is logged).
std::optional<std::string> entry_hash(const federation::FederationDirectory& directory,
                                      std::string_view kind, std::string_view record_key) {
  try {
    return store::signed_wire_content_hash(directory, kind, record_key);
  } catch (const base::Error& error) {
    log_index_failure(kind, record_key, error.what());
    return std::nullopt;
  }
}

void upsert_entry(PgConnection& connection, std::string_view kind, const std::string& hash,
                  std::string_view record_key) {
  try {
    run_labelled("signed_wire_index upsert", [&] {
      return connection.exec(kUpsert, {kind, hash, record_key});
    });
  } catch (const records::FederationError& error) {
    log_index_failure(kind, record_key, error.what());
  }
}

}  // namespace

void PostgresDirectory::upsert_signed_wire_index(std::string_view kind,
                                                 std::string_view record_key) const {
  const std::optional<std::string> hash = entry_hash(*this, kind, record_key);
  if (!hash) return;
  std::optional<PgPool::Client> client;
  try {
    client.emplace(take_client(*backend_));
  } catch (const records::FederationError& error) {
    log_index_failure(kind, record_key, error.what());
    return;
  }
  upsert_entry(**client, kind, *hash, record_key);
}

void PostgresDirectory::upsert_key_wire_index(std::string_view key_id) const {
  const std::string record_key = store::wire_record_key({{"key_id", key_id}});
  // The reload takes a client of its own, so the entry is computed before this one is taken:
  // holding a client across the reload could wait forever on an exhausted pool.
  const std::optional<std::string> hash = entry_hash(*this, "Key", record_key);
  if (!hash) return;
  // Not absorbed: a key write whose refresh gets no client reports it.
  PgPool::Client client = take_client(*backend_);
  upsert_entry(*client, "Key", *hash, record_key);
}

void index_holds_bytes_claim(PostgresBackend& backend, std::string_view attestation_id,
                             std::string_view cohort_scope) {
  if (cohort_scope != "federation") return;
  const std::string record_key = store::wire_record_key({{"attestation_id", attestation_id}});
  // The reload's client goes back to the pool before the upsert's is taken.
  std::optional<std::string> hash;
  try {
    hash = store::attestation_wire_content_hash(read_attestation_row(backend, attestation_id));
  } catch (const base::Error& error) {
    log_index_failure("Attestation", record_key, error.what());
    return;
  }
  if (!hash) return;
  std::optional<PgPool::Client> client;
  try {
    client.emplace(take_client(backend));
  } catch (const records::FederationError& error) {
    log_index_failure("Attestation", record_key, error.what());
    return;
  }
  upsert_entry(**client, "Attestation", *hash, record_key);
}

std::optional<std::vector<std::uint8_t>> PostgresDirectory::lookup_signed_record_by_content_hash(
    std::string_view kind, std::string_view content_hash) const {
  // The index row, bound exactly as given (no folding, no trimming). The client goes back to the
  // pool before the reload, which takes clients of its own.
  std::optional<std::string> record_key;
  {
    PgPool::Client client = take_client(*backend_);
    const PgResult result = run_labelled("signed_wire_index lookup", [&] {
      return client->exec(kLookupRecordKey, {kind, content_hash});
    });
    if (result.rows() > 0) record_key = read_column(result, 0, "record_key", &PgResult::text);
  }
  if (!record_key) return std::nullopt;

  // The record as stored now; its errors pass unchanged.
  const std::optional<std::string> bytes = store::signed_wire_index_entry(*this, kind, *record_key);
  if (!bytes) return std::nullopt;

  // A row whose record changed since it was indexed answers nothing and stays as it is.
  return wire_bytes_if_current(kLogTarget, kind, content_hash, *bytes);
}

}  // namespace fenra::store::postgres
