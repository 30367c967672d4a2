#pragma once

// Statements over federation_partner_records: the insert of one admitted revision and the read of
// every stored revision of a licence. Rows are only ever inserted; each revision of a licence is
// its own row under its own attestation_id.

#include <string>
#include <string_view>
#include <vector>

#include "fenra/records/partner_record.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

// The column texts the caller prepared: the envelope written back to compact JSON and the
// steward signatures as a JSON array. The record's persist_row_hash is already the recomputed
// one.
struct PartnerRecordWrite {
  const records::SignedPartnerRecord* record = nullptr;
  std::string signed_envelope_json;
  std::string steward_signatures_json;
};

// On the writer, under its mutex: takes the table's next serve position over
// "COALESCE(admitted_at, asserted_at)" as admitted_at and runs the single INSERT ... ON
// CONFLICT(attestation_id) DO NOTHING. A stored attestation_id leaves its row untouched. Throws
// the SQLite error (SqliteError).
void insert_partner_record(Connection& writer, const PartnerRecordWrite& row);

// Every stored revision of `license_id`, whatever its status, ordered by revision then
// attestation_id. Throws SqliteError, or RowError for a row that does not decode.
std::vector<records::PartnerRecord> select_partner_records_for(Connection& connection,
                                                               std::string_view license_id);

}  // namespace fenra::store::sqlite
