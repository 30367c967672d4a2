// SqliteDirectory: the wholeness witness corpus in wholeness_witness_corpus. The admission gate
// runs before the writer is taken; the insert and the cut of the peer's rows to the corpus depth
// are one transaction on the writer, so both take effect or neither. A witness whose (peer,
// epoch, observation instant) is stored is left alone: the first one stays.

#include "fenra/federation/rules/wholeness_witnesses.hpp"

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/common/stored_texts.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace fenra::store::sqlite {

namespace {

namespace rules = federation::rules;
using records::FederationError;

// A conflict isn't an error: the statement succeeds, changes no row, and the stored witness keeps
// its signatures and admitted_at.
constexpr std::string_view kInsert =
    "INSERT INTO wholeness_witness_corpus (peer_id, epoch_id, observed_at_unix_ms, "
    "claim_namespaces, merkle_root, leaf_count, witness_version, signature, signature_ml_dsa_65, "
    "pqc_key_id, admitted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
    "ON CONFLICT (peer_id, epoch_id, observed_at_unix_ms) DO NOTHING";
// Ranks the peer's rows newest first and deletes those ranked beyond ?2. With a depth of 2 and
// rows observed at 50, 40 and 30, the row at 30 has rank 3 and goes. Rows of one instant differ in
// epoch_id, so the second sort key leaves no ties. Ranking and deletion are both limited to ?1, so
// other peers' rows stay.
constexpr std::string_view kPrune =
    "DELETE FROM wholeness_witness_corpus WHERE peer_id = ?1 AND (epoch_id, observed_at_unix_ms) "
    "IN (SELECT epoch_id, observed_at_unix_ms FROM (SELECT epoch_id, observed_at_unix_ms, "
    "ROW_NUMBER() OVER (ORDER BY observed_at_unix_ms DESC, epoch_id DESC) AS rn FROM "
    "wholeness_witness_corpus WHERE peer_id = ?1) ranked WHERE ranked.rn > ?2)";
// Uses the same order as the ranking in kPrune, so the rows a cut keeps are the head of this list.
constexpr std::string_view kList =
    "SELECT peer_id, epoch_id, observed_at_unix_ms, claim_namespaces, merkle_root, leaf_count, "
    "witness_version, signature, signature_ml_dsa_65, pqc_key_id FROM wholeness_witness_corpus "
    "WHERE peer_id = ?1 ORDER BY observed_at_unix_ms DESC, epoch_id DESC";
// The highest epoch need not belong to the latest observation: with epoch 7 observed at 100 and
// epoch 5 at 200, this gives 7. Pruned rows no longer count.
constexpr std::string_view kLastEpoch =
    "SELECT MAX(epoch_id) FROM wholeness_witness_corpus WHERE peer_id = ?1";
constexpr std::string_view kPeerIds =
    "SELECT DISTINCT peer_id FROM wholeness_witness_corpus ORDER BY peer_id";

// Reads by position, so the column order of kList is binding.
records::StoredWitness read_witness_row(const Statement& row) {
  records::StoredWitness out;
  out.peer_id = row.column_text(0);
  const std::int64_t epoch = row.column_int64(1);
  const std::int64_t observed = row.column_int64(2);
  out.claim_namespaces = stored_string_list(row.column_text(3), "claim_namespaces");
  out.merkle_root = row.column_text(4);
  const std::int64_t leaf_count = row.column_int64(5);
  const std::int64_t version = row.column_int64(6);
  // SQLite integers are signed, so the numbers go through the shared stored_witness rules and not
  // through plain casts.
  out.epoch_id = rules::stored_witness_epoch(epoch);
  out.leaf_count = rules::stored_witness_leaf_count(leaf_count);
  out.observed_at_unix_ms = rules::stored_witness_observed_at(observed);
  out.witness_version = rules::stored_witness_version(version);
  out.signature = row.column_text(7);
  out.signature_ml_dsa_65 = row.column_text(8);
  out.pqc_key_id = row.column_text(9);
  return out;
}

}  // namespace

// The caller isn't told whether the witness was new, already stored, or cut again at once. With
// the corpus full, a witness older than all the peer's stored ones ranks last and is deleted in
// the same transaction that inserted it.
void SqliteDirectory::put_wholeness_witness(
    const records::WholenessWitness& witness, std::string_view sig_ed25519_b64,
    std::optional<std::string_view> sig_mldsa65_b64, std::string_view pqc_key_id,
    std::string_view ed25519_pubkey_b64, std::optional<std::string_view> mldsa65_pubkey_b64,
    const std::optional<std::vector<std::vector<std::uint8_t>>>& leaves) const {
  // Everything below binds from the row this check returns, not from the arguments.
  const records::StoredWitness row =
      rules::check_witness_for_admission(witness, sig_ed25519_b64, sig_mldsa65_b64, pqc_key_id,
                                         ed25519_pubkey_b64, mldsa65_pubkey_b64, leaves);
  // Must come before the binds, which cast the row's numbers to signed 64-bit values.
  rules::check_witness_storable(row);
  const std::string namespaces = string_list_text(row.claim_namespaces);
  const std::string admitted_at = stored_instant_text(base::Instant::now());
  backend_->write_operation("put_wholeness_witness: ", [&](Connection& connection) {
    // An immediate transaction takes SQLite's write lock at its start, so no other connection can
    // add rows between the insert and the ranking.
    Transaction transaction(connection, Transaction::Begin::kImmediate);
    Statement insert = connection.prepare(kInsert);
    insert.bind(1, row.peer_id)
        .bind(2, static_cast<std::int64_t>(row.epoch_id))
        .bind(3, static_cast<std::int64_t>(row.observed_at_unix_ms))
        .bind(4, namespaces)
        .bind(5, row.merkle_root)
        .bind(6, static_cast<std::int64_t>(row.leaf_count))
        .bind(7, static_cast<std::int64_t>(row.witness_version))
        .bind(8, row.signature)
        .bind(9, row.signature_ml_dsa_65)
        .bind(10, row.pqc_key_id)
        .bind(11, admitted_at);
    insert.run();
    // Also runs when the insert met a stored witness and did nothing; the cut depends only on the
    // rows present.
    Statement prune = connection.prepare(kPrune);
    prune.bind(1, row.peer_id).bind(2, static_cast<std::int64_t>(rules::kWitnessCorpusDepth));
    prune.run();
    // Leaving the block earlier, by an exception from the insert or the prune, keeps neither
    // change.
    transaction.commit();
  });
}

std::vector<records::StoredWitness> SqliteDirectory::list_wholeness_witnesses_for_peer(
    std::string_view peer_id) const {
  return backend_->read_operation(
      "list_wholeness_witnesses_for_peer: ", [&](Connection& connection) {
        Statement select = connection.prepare(kList);
        select.bind(1, peer_id);
        std::vector<records::StoredWitness> rows;
        while (select.step()) rows.push_back(read_witness_row(select));
        return rows;
      });
}

std::optional<std::uint64_t> SqliteDirectory::last_witness_epoch_for_peer(
    std::string_view peer_id) const {
  return backend_->read_operation(
      "last_witness_epoch_for_peer: ",
      [&](Connection& connection) -> std::optional<std::uint64_t> {
        Statement select = connection.prepare(kLastEpoch);
        select.bind(1, peer_id);
        // MAX over no rows still yields one row, holding NULL, so the null test is what detects a
        // peer without witnesses. Without it, such a peer could be taken for one at epoch 0.
        if (!select.step() || select.column_is_null(0)) return std::nullopt;
        return rules::stored_witness_epoch(select.column_int64(0));
      });
}

// The ids come from the witness rows themselves, so a peer appears once however many witnesses it
// has.
std::vector<std::string> SqliteDirectory::list_witness_peer_ids() const {
  return backend_->read_operation("list_witness_peer_ids: ", [&](Connection& connection) {
    Statement select = connection.prepare(kPeerIds);
    std::vector<std::string> ids;
    while (select.step()) ids.push_back(select.column_text(0));
    return ids;
  });
}

}  // namespace fenra::store::sqlite
