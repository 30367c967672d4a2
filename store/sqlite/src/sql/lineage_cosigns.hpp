#pragma once

// The SQLite statements of the witnesses' lineage-head co-signatures: the keyed insert of one
// admitted co-signature and the listing of a lineage's co-signatures. Nothing in the table is
// ever updated or deleted: a co-signature naming a competing head is itself evidence.
//
// The two signer-stamped instants (head_asserted_at, signed_at) are members of what the witness
// signed, so they are bound and read as the exact texts received; only admitted_at, this node's
// own stamp, is written in the stored instant form.
//
// Every function takes the connection it runs on and binds every value; none keeps it. Failures
// are thrown as the SQLite layer's errors (SqliteError, RowError); the directory operation
// prefixes them with its name.

#include <string_view>
#include <vector>

#include "fenra/records/lineage_head_cosign.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

// Inserts `cosign` with `admitted_at` unless a row with its key (lineage, head, witness,
// signed_at) is stored; true when a row was added. A stored row is never replaced, whatever the
// offered row's other fields hold. One statement, so a failure leaves the table as it was. Runs
// on the writer under its mutex: the row count it reads is that of its own statement.
bool insert_lineage_head_cosign(Connection& writer, const records::LineageHeadCosign& cosign,
                                std::string_view admitted_at);

// A row of the listing below: columns 0 to 7 by position (lineage, head, witness,
// head_asserted_at, prior head or NULL, signed_at, classical signature, post-quantum signature
// or NULL), each strictly TEXT. Throws RowError naming the column that is not.
records::LineageHeadCosign read_lineage_head_cosign_row(const Statement& row);

// Every co-signature of `lineage_key_id`, in the text order of signed_at, then of
// witness_key_id; admitted_at is not read. A row that does not decode fails the whole listing
// (nothing partial is returned).
std::vector<records::LineageHeadCosign> select_lineage_head_cosigns_for(
    Connection& connection, std::string_view lineage_key_id);

}  // namespace fenra::store::sqlite
