#pragma once

// Statements of the post-quantum completion of hybrid-pending rows: the batch reads of rows of
// federation_keys and federation_revocations still waiting for their ML-DSA-65 half (the
// attestation batch is select_hybrid_pending_attestations), and the three completion updates.
//
// A completion is once-only: each update matches its row only while pqc_completed_at is NULL and
// sets it, so of two completions of one row the second changes nothing and the caller reports
// it. The key and attestation updates move the row's serve position forward (mutated_at,
// admitted_at) so that the sync feeds serve the completed row again; the position is taken on
// the same writer hold immediately before the update, which is what keeps positions of a table
// strictly increasing. No transaction: the position read and the update are each autocommit,
// and the update alone is the write.
//
// Errors: SqliteError for prepare, bind and step failures, RowError for a column that is not
// text. Threads: the connection's (the updates: the writer under its mutex); no state.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/store/common/pqc_completion.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

using store::StoredPendingRow;

// Rows without pqc_completed_at, oldest valid_from / revoked_at first (as stored text), at most
// `limit` (bound unchanged: SQLite reads a negative limit as none).
std::vector<StoredPendingRow> select_hybrid_pending_keys(Connection& connection,
                                                         std::int64_t limit);
std::vector<StoredPendingRow> select_hybrid_pending_revocations(Connection& connection,
                                                                std::int64_t limit);

// What a completion writes besides the signature.
struct PqcCompletion {
  base::Instant completed_at;
  std::string persist_row_hash;
};

// Takes the next serve position of federation_keys and stores the key, the signature, the
// completion and the row hash with mutated_at at that position. False when the row is gone or
// already complete (nothing changed).
bool complete_key_pqc(Connection& writer, std::string_view key_id,
                      std::string_view pubkey_ml_dsa_65_base64,
                      std::string_view scrub_signature_pqc, const PqcCompletion& completion);

// The same for an attestation, whose admitted_at moves to the table's next serve position.
bool complete_attestation_pqc(Connection& writer, std::string_view attestation_id,
                              std::string_view scrub_signature_pqc,
                              const PqcCompletion& completion);

// The same for a revocation; no position column is touched.
bool complete_revocation_pqc(Connection& writer, std::string_view revocation_id,
                             std::string_view scrub_signature_pqc, const PqcCompletion& completion);

}  // namespace fenra::store::sqlite
