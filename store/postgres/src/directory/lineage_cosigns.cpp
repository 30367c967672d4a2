// PostgresDirectory: the witnesses' co-signatures of lineage heads. The two instants of a
// co-signature are signed members of it, so they are stored and returned as the exact text the
// witness signed; only admitted_at, this node's own stamp, is a timestamp. The listing sorts
// those texts in byte order whatever the database's collation, as SQLite sorts them.

#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/lineage_head_cosign.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

// Stores and lists co-signatures, one row for each. The insert binds the record's fields in column
// order and adds this node's admission stamp; the listing reads back the signed fields alone, so
// admitted_at never reaches the returned record. The conflict clause names no target, so a clash
// with any unique constraint leaves the stored row as it is and shows up only as a row count of
// zero.
constexpr std::string_view kStoreCosign =
    "INSERT INTO fenralens.federation_lineage_head_cosigns (lineage_key_id, "
    "head_digest_sha256_hex, witness_key_id, head_asserted_at, prior_head_digest_sha256_hex, "
    "signed_at, signature_classical, signature_pqc, admitted_at) VALUES ($1, $2, $3, $4, $5, $6, "
    "$7, $8, $9) ON CONFLICT DO NOTHING";

// Byte order on text is not always time order: of two instants alike up to the seconds, one ending
// "00.5Z" sorts before one ending "00Z", because "." precedes "Z". The witness id breaks ties,
// which keeps the order stable between calls.
constexpr std::string_view kCosignsFor =
    "SELECT lineage_key_id, head_digest_sha256_hex, witness_key_id, head_asserted_at, "
    "prior_head_digest_sha256_hex, signed_at, signature_classical, signature_pqc FROM "
    "fenralens.federation_lineage_head_cosigns WHERE lineage_key_id = $1 ORDER BY signed_at "
    "COLLATE \"C\" ASC, witness_key_id COLLATE \"C\" ASC";

// The prior head digest and the post-quantum signature may be null and stay empty optionals; the
// other columns are read as required text.
records::LineageHeadCosign decode_lineage_head_cosign_row(const PgResult& r, int row) {
  records::LineageHeadCosign cosign;
  cosign.lineage_key_id = read_column(r, row, "lineage_key_id", &PgResult::text);
  cosign.head_digest_sha256_hex = read_column(r, row, "head_digest_sha256_hex", &PgResult::text);
  cosign.witness_key_id = read_column(r, row, "witness_key_id", &PgResult::text);
  cosign.head_asserted_at = read_column(r, row, "head_asserted_at", &PgResult::text);
  cosign.prior_head_digest_sha256_hex =
      read_column(r, row, "prior_head_digest_sha256_hex", &PgResult::opt_text);
  cosign.signed_at = read_column(r, row, "signed_at", &PgResult::text);
  cosign.signature_classical = read_column(r, row, "signature_classical", &PgResult::text);
  cosign.signature_pqc = read_column(r, row, "signature_pqc", &PgResult::opt_text);
  return cosign;
}

}  // namespace

bool PostgresDirectory::store_lineage_head_cosign(const records::LineageHeadCosign& cosign) const {
  // Taken before waiting for a client, so the stamp does not include time spent on the pool.
  const base::Instant admitted_at = base::Instant::now();
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("store lineage head cosign", [&] {
    return client->exec(
        kStoreCosign,
        {cosign.lineage_key_id, cosign.head_digest_sha256_hex, cosign.witness_key_id,
         cosign.head_asserted_at, PgParam(cosign.prior_head_digest_sha256_hex), cosign.signed_at,
         cosign.signature_classical, PgParam(cosign.signature_pqc), admitted_at});
  });
  // False means that the insert met an existing row; the content of that row is not compared with
  // the offered co-signature.
  return result.affected() == 1;
}

std::vector<records::LineageHeadCosign> PostgresDirectory::list_lineage_head_cosigns_for(
    std::string_view lineage_key_id) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("list lineage head cosigns",
                                       [&] { return client->exec(kCosignsFor, {lineage_key_id}); });
  return collect_rows(result, decode_lineage_head_cosign_row);
}

}  // namespace fenra::store::postgres
