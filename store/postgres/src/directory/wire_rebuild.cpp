// The full rebuild of the signed wire index and the attestation census on PostgreSQL. The
// rebuild's scan reads every covered kind through this directory's own feeds before any write;
// the upserts then run in one transaction, so a failure leaves the index as it was. Entries the
// scan did not produce stay: the rebuild fills and corrects, it never shrinks.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "directory/operation.hpp"
#include "fenra/records/attestation_type_census.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

constexpr std::string_view kUpsertEntry =
    "INSERT INTO fenralens.signed_wire_index (kind, content_hash, record_key) VALUES ($1, $2, "
    "$3) ON CONFLICT (kind, content_hash) DO UPDATE SET record_key = EXCLUDED.record_key";

// Types in byte order on every server, whatever the database's collation.
constexpr std::string_view kCensus =
    "SELECT attestation_type, COUNT(*)::int8, MIN(asserted_at), MAX(asserted_at) FROM "
    "fenralens.federation_attestations GROUP BY attestation_type ORDER BY attestation_type "
    "COLLATE \"C\"";

}  // namespace

std::uint64_t PostgresDirectory::rebuild_signed_wire_index() const {
  const std::vector<WireIndexEntry> entries = signed_wire_index_scan(*this);
  PgPool::Client client = take_client(*backend_);
  PgTransaction transaction(*client, "rebuild_signed_wire_index");
  for (const WireIndexEntry& entry : entries) {
    run_labelled("rebuild_signed_wire_index", [&] {
      return client->exec(kUpsertEntry, {entry.kind, entry.content_hash, entry.record_key});
    });
  }
  transaction.commit("rebuild_signed_wire_index");
  return entries.size();
}

std::vector<records::AttestationTypeCensusRow> PostgresDirectory::attestation_type_census() const {
  PgPool::Client client = take_client(*backend_);
  const PgResult rows =
      run_labelled("attestation_type_census", [&] { return client->exec(kCensus); });
  std::vector<records::AttestationTypeCensusRow> census;
  census.reserve(static_cast<std::size_t>(rows.rows()));
  try {
    for (int row = 0; row < rows.rows(); ++row) {
      records::AttestationTypeCensusRow entry;
      entry.attestation_type = rows.text(row, 0);
      entry.count = static_cast<std::uint64_t>(rows.int64(row, 1));
      entry.oldest = rows.instant(row, 2);
      entry.newest = rows.instant(row, 3);
      census.push_back(std::move(entry));
    }
  } catch (const PgError& error) {
    throw records::FederationError::backend(std::string("attestation_type_census: ") +
                                            error.what());
  }
  return census;
}

}  // namespace fenra::store::postgres
