/*
 * Writes admitted partner-record revisions and reads back the whole revision history of one
 * licence. An insert first derives its admitted_at from the table itself, then binds the record's
 * own fields together with the JSON texts the caller prepared. Reading leaves the column mapping
 * to decode_partner_record_row.
 */
#include "sql/partner_records.hpp"

#include <cstdint>
#include <optional>

#include "fenra/store/sqlite/sql/common.hpp"
#include "sql/feed_rows.hpp"

namespace fenra::store::sqlite {

namespace {

constexpr std::string_view kInsert =
    "INSERT INTO federation_partner_records (attestation_id, license_id, partner_id, org_id, "
    "license_type, max_autonomy_tier, requires_supervisor, deployment_limit, offline_grace_hours, "
    "status, revision, issued_at, expires_at, asserted_at, signed_envelope, withdrawn_at, "
    "persist_row_hash, steward_signatures, threshold, admitted_at) VALUES "
    "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20) "
    "ON CONFLICT(attestation_id) DO NOTHING";

// The second sort key gives rows of equal revision a fixed order: (2, b), (1, c), (2, a) come back
// as (1, c), (2, a), (2, b).
constexpr std::string_view kSelectForLicense =
    "SELECT * FROM federation_partner_records WHERE license_id = ?1 "
    "ORDER BY revision ASC, attestation_id ASC";

}  // namespace

// The record pointer in `row` defaults to null and is dereferenced at once, so the caller must set
// it before the call.
void insert_partner_record(Connection& writer, const PartnerRecordWrite& row) {
  const records::PartnerRecord& r = row.record->partner_record;
  std::optional<std::string> withdrawn_at;
  if (r.withdrawn_at) withdrawn_at = stored_instant_text(*r.withdrawn_at);
  // This read and the insert below must share one hold of the writer mutex, or two inserts could
  // take the same position. Rows without an admitted_at take part through their asserted_at.
  const base::Instant admitted_at = select_max_timestamp(writer, "federation_partner_records",
                                                         "COALESCE(admitted_at, asserted_at)");
  Statement insert = prepare_with_parameters(writer, kInsert, 20);
  // Arguments fill ?1 to ?20 by position, so their order must match the column list of kInsert. An
  // absent withdrawn_at is bound as an empty optional.
  insert.bind_all(r.attestation_id, r.license_id, r.partner_id, r.org_id, r.license_type,
                  r.max_autonomy_tier, static_cast<std::int64_t>(r.requires_supervisor ? 1 : 0),
                  static_cast<std::int64_t>(r.deployment_limit),
                  static_cast<std::int64_t>(r.offline_grace_hours), r.status,
                  static_cast<std::int64_t>(r.revision), stored_instant_text(r.issued_at),
                  stored_instant_text(r.expires_at), stored_instant_text(r.asserted_at),
                  row.signed_envelope_json, withdrawn_at, r.persist_row_hash,
                  row.steward_signatures_json, static_cast<std::int64_t>(row.record->threshold),
                  stored_instant_text(admitted_at));
  insert.run();
}

std::vector<records::PartnerRecord> select_partner_records_for(Connection& connection,
                                                               std::string_view license_id) {
  Statement select = prepare_with_parameters(connection, kSelectForLicense, 1);
  select.bind(1, license_id);
  std::vector<records::PartnerRecord> out;
  while (select.step()) out.push_back(decode_partner_record_row(select));
  return out;
}

}  // namespace fenra::store::sqlite
