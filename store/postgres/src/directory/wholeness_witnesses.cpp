// PostgresDirectory: the wholeness witness corpus in fenralens.wholeness_witness_corpus. The
// admission gate and the range checks run before a client is taken; the insert and the cut of
// the peer's rows to the corpus depth are one transaction. A witness whose (peer, epoch,
// observation instant) is stored is left alone: the first one stays.

#include "fenra/federation/rules/wholeness_witnesses.hpp"

#include <string>
#include <vector>

#include "directory/operation.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/stored_texts.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

namespace rules = federation::rules;
using records::FederationError;

// The conflict target is the full identity of a witness. A second row with the same three values
// but another Merkle root or signature is dropped without an error, and the stored one keeps its
// content.
constexpr std::string_view kInsert =
    "INSERT INTO fenralens.wholeness_witness_corpus (peer_id, epoch_id, observed_at_unix_ms, "
    "claim_namespaces, merkle_root, leaf_count, witness_version, signature, signature_ml_dsa_65, "
    "pqc_key_id) VALUES ($1, $2, $3, $4::jsonb, $5, $6, $7, $8, $9, $10) ON CONFLICT (peer_id, "
    "epoch_id, observed_at_unix_ms) DO NOTHING";
// Ranks the peer's rows newest first, the higher epoch winning a tie on the instant, and deletes
// those ranked past $2. With a depth of 3 and rows observed at 10, 20, 30 and 40, the row at 10
// gets rank 4 and goes. Within one peer the pair of epoch and instant names a single row, so the
// IN test cannot hit a kept one.
constexpr std::string_view kPrune =
    "DELETE FROM fenralens.wholeness_witness_corpus WHERE peer_id = $1 AND (epoch_id, "
    "observed_at_unix_ms) IN ( SELECT epoch_id, observed_at_unix_ms FROM ( SELECT epoch_id, "
    "observed_at_unix_ms, ROW_NUMBER() OVER ( ORDER BY observed_at_unix_ms DESC, epoch_id DESC) "
    "AS rn FROM fenralens.wholeness_witness_corpus WHERE peer_id = $1 ) ranked WHERE ranked.rn > "
    "$2 )";
// Uses the same order as the ranking in kPrune, so a peer's list starts with the rows that the cut
// would remove last. Keep the two orders in step.
constexpr std::string_view kList =
    "SELECT peer_id, epoch_id, observed_at_unix_ms, claim_namespaces::text AS claim_namespaces, "
    "merkle_root, leaf_count, witness_version, signature, signature_ml_dsa_65, pqc_key_id FROM "
    "fenralens.wholeness_witness_corpus WHERE peer_id = $1 ORDER BY observed_at_unix_ms DESC, "
    "epoch_id DESC";
// An aggregate without GROUP BY yields exactly one row. For a peer without witnesses that row
// holds NULL.
constexpr std::string_view kLastEpoch =
    "SELECT MAX(epoch_id) AS max_epoch FROM fenralens.wholeness_witness_corpus WHERE peer_id = $1";
constexpr std::string_view kPeerIds =
    "SELECT peer_id FROM fenralens.wholeness_witness_corpus GROUP BY peer_id ORDER BY peer_id "
    "COLLATE \"C\"";

// Works in two stages: the raw columns are read into signed locals first, then the shared rules
// turn those into the record's own field types. A column that cannot be read surfaces as a backend
// error that names the list operation.
records::StoredWitness decode_witness_row(const PgResult& result, int row) {
  records::StoredWitness out;
  std::int64_t epoch = 0, observed = 0, leaf_count = 0, version = 0;
  std::string namespaces;
  try {
    out.peer_id = result.text(row, "peer_id");
    epoch = result.int64(row, "epoch_id");
    observed = result.int64(row, "observed_at_unix_ms");
    namespaces = result.text(row, "claim_namespaces");
    out.merkle_root = result.text(row, "merkle_root");
    leaf_count = result.int64(row, "leaf_count");
    version = result.int32(row, "witness_version");
    out.signature = result.text(row, "signature");
    out.signature_ml_dsa_65 = result.text(row, "signature_ml_dsa_65");
    out.pqc_key_id = result.text(row, "pqc_key_id");
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string("list_wholeness_witnesses_for_peer: ") +
                                   error.what());
  }
  // These conversions stand outside the try block, so an error they raise reaches the caller
  // unchanged instead of being wrapped as a column read failure.
  out.claim_namespaces = stored_string_list(namespaces, "claim_namespaces");
  out.epoch_id = rules::stored_witness_epoch(epoch);
  out.leaf_count = rules::stored_witness_leaf_count(leaf_count);
  out.observed_at_unix_ms = rules::stored_witness_observed_at(observed);
  out.witness_version = rules::stored_witness_version(version);
  return out;
}

}  // namespace

// Returns nothing in three different cases: the witness was stored, it was already there, or it
// was stored and then cut at once because the peer's corpus is full of newer ones. A caller that
// must know which one has to read the corpus back.
void PostgresDirectory::put_wholeness_witness(
    const records::WholenessWitness& witness, std::string_view sig_ed25519_b64,
    std::optional<std::string_view> sig_mldsa65_b64, std::string_view pqc_key_id,
    std::string_view ed25519_pubkey_b64, std::optional<std::string_view> mldsa65_pubkey_b64,
    const std::optional<std::vector<std::vector<std::uint8_t>>>& leaves) const {
  // What is written below is the row that the gate returns, not the witness argument, so any field
  // added to the table has to be filled there.
  const records::StoredWitness row =
      rules::check_witness_for_admission(witness, sig_ed25519_b64, sig_mldsa65_b64, pqc_key_id,
                                         ed25519_pubkey_b64, mldsa65_pubkey_b64, leaves);
  // Must come before the casts to int64 in the insert: an unsigned value above 9223372036854775807
  // would turn negative there.
  rules::check_witness_storable(row);
  const std::string namespaces = string_list_text(row.claim_namespaces);
  PgPool::Client client = take_client(*backend_);
  // Opened on the same client that both statements use. Other connections see the new row and the
  // cut together, at the commit.
  PgTransaction transaction(*client, "begin witness tx");
  run_labelled("insert wholeness_witness_corpus", [&] {
    return client->exec(kInsert, {row.peer_id, static_cast<std::int64_t>(row.epoch_id),
                                  static_cast<std::int64_t>(row.observed_at_unix_ms), namespaces,
                                  row.merkle_root, static_cast<std::int64_t>(row.leaf_count),
                                  static_cast<std::int64_t>(row.witness_version), row.signature,
                                  row.signature_ml_dsa_65, row.pqc_key_id});
  });
  // Runs even when the insert met a stored duplicate. A late witness can be its own victim: with a
  // depth of 3 and rows at 20, 30 and 40, one observed at 10 is inserted, ranked fourth and
  // deleted before the commit.
  run_labelled("prune wholeness_witness_corpus", [&] {
    return client->exec(kPrune,
                        {row.peer_id, static_cast<std::int64_t>(rules::kWitnessCorpusDepth)});
  });
  transaction.commit("commit witness tx");
}

// An unknown peer gives an empty list. Decoding is all or nothing: one row that fails to decode
// throws, and the rows decoded before it are lost with the call.
std::vector<records::StoredWitness> PostgresDirectory::list_wholeness_witnesses_for_peer(
    std::string_view peer_id) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("list_wholeness_witnesses_for_peer",
                                       [&] { return client->exec(kList, {peer_id}); });
  std::vector<records::StoredWitness> rows;
  for (int row = 0; row < result.rows(); ++row) rows.push_back(decode_witness_row(result, row));
  return rows;
}

// Gives the highest epoch among the rows still kept. The cut ranks by observation instant first,
// so a high epoch that was observed early may already be gone and no longer counts.
std::optional<std::uint64_t> PostgresDirectory::last_witness_epoch_for_peer(
    std::string_view peer_id) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("last_witness_epoch_for_peer",
                                       [&] { return client->exec(kLastEpoch, {peer_id}); });
  // Optional, so that a stored epoch of 0 is returned as 0 and stays distinct from a peer that has
  // no witness.
  std::optional<std::int64_t> last;
  try {
    // Row 0 can be read without a row count check because MAX returns a row even when nothing
    // matches.
    last = result.opt_int64(0, "max_epoch");
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string("last_witness_epoch_for_peer: ") + error.what());
  }
  if (!last) return std::nullopt;
  return rules::stored_witness_epoch(*last);
}

// A peer appears once however many witnesses it has, and only while at least one is stored. The
// byte order keeps the result independent of the database's collation.
std::vector<std::string> PostgresDirectory::list_witness_peer_ids() const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result =
      run_labelled("list_witness_peer_ids", [&] { return client->exec(kPeerIds); });
  std::vector<std::string> ids;
  try {
    for (int row = 0; row < result.rows(); ++row) ids.push_back(result.text(row, "peer_id"));
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string("list_witness_peer_ids: ") + error.what());
  }
  return ids;
}

}  // namespace fenra::store::postgres
