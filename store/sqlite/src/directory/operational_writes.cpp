// SqliteDirectory: organizations and org memberships. Settlement and admission run on the
// calling thread through this directory's readers; the write is one closure on the writer, which
// holds the connection across the serve position read, the insert and, when an attestation_id
// already stored kept its first row (ON CONFLICT DO NOTHING), the read of that row's hash: an
// equal row settles the put, other content is refused (held_row_settles).

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "directory/insert_error.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/operational_write.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/wire_index.hpp"

namespace fenra::store::sqlite {

namespace {

constexpr std::string_view kInsertOrganization =
    "INSERT INTO federation_organizations (attestation_id, org_id, name, org_type, "
    "parent_org_id, partner_id, status, asserted_at, valid_until, attesting_key_id, "
    "signed_envelope, ed25519_signature_base64, mldsa65_signature_base64, withdrawn_at, "
    "persist_row_hash, admitted_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,"
    "?16) ON CONFLICT(attestation_id) DO NOTHING";

constexpr std::string_view kInsertOrgMembership =
    "INSERT INTO federation_org_memberships (attestation_id, user_id, org_id, role, status, "
    "asserted_at, valid_until, attesting_key_id, signed_envelope, ed25519_signature_base64, "
    "mldsa65_signature_base64, withdrawn_at, persist_row_hash, admitted_at) VALUES "
    "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14) ON CONFLICT(attestation_id) DO NOTHING";

constexpr std::string_view kHeldOrganizationHash =
    "SELECT persist_row_hash FROM federation_organizations WHERE attestation_id = ?1";
constexpr std::string_view kHeldOrgMembershipHash =
    "SELECT persist_row_hash FROM federation_org_memberships WHERE attestation_id = ?1";

// After an insert that may have met an occupied id: nothing when the row went in or the held row
// is equal, else the conflict.
void settle_occupied(Connection& writer, std::string_view held_hash_sql, std::string_view label,
                     std::string_view attestation_id, std::string_view row_hash) {
  if (writer.changes() > 0) return;
  Statement select = writer.prepare(held_hash_sql);
  select.bind_all(attestation_id);
  if (!select.step()) return;  // rows are never deleted under the writer lock: not reached
  held_row_settles(label, attestation_id, select.column_text(0), row_hash);
}

std::optional<std::string> instant_text(const std::optional<base::Instant>& instant) {
  if (!instant) return std::nullopt;
  return stored_instant_text(*instant);
}

template <typename Write>
void run_insert(SqliteBackend& backend, std::string_view label, Write write) {
  try {
    backend.run_writer_task(write);
  } catch (const records::FederationError&) {
    throw;
  } catch (const std::exception& e) {
    map_insert_error(label, e);
  }
}

}  // namespace

void SqliteDirectory::put_organization(const records::Organization& organization) const {
  const std::optional<records::Organization> admitted =
      admit_offered_organization(*this, organization, base::Instant::now());
  if (!admitted) return;
  const records::Organization& r = *admitted;
  const std::string envelope = operational_envelope_text(r.signed_envelope);
  run_insert(*backend_, kOrganizationLabel, [&](Connection& writer) {
    const base::Instant admitted_at = select_max_timestamp(writer, "federation_organizations",
                                                           "COALESCE(admitted_at, asserted_at)");
    Statement insert = prepare_with_parameters(writer, kInsertOrganization, 16);
    insert.bind_all(r.attestation_id, r.org_id, r.name, r.org_type, r.parent_org_id, r.partner_id,
                    r.status, stored_instant_text(r.asserted_at), instant_text(r.valid_until),
                    r.attesting_key_id, envelope, r.ed25519_signature_base64,
                    r.mldsa65_signature_base64, instant_text(r.withdrawn_at), r.persist_row_hash,
                    stored_instant_text(admitted_at));
    insert.run();
    settle_occupied(writer, kHeldOrganizationHash, kOrganizationLabel, r.attestation_id,
                    r.persist_row_hash);
  });
  upsert_signed_wire_index(*backend_, wire_content_hash_source(*this), "Organization",
                           operational_record_key(r.attestation_id));
}

void SqliteDirectory::put_org_membership(const records::OrgMembership& membership) const {
  const std::optional<records::OrgMembership> admitted =
      admit_offered_org_membership(*this, membership, base::Instant::now());
  if (!admitted) return;
  const records::OrgMembership& r = *admitted;
  const std::string envelope = operational_envelope_text(r.signed_envelope);
  run_insert(*backend_, kOrgMembershipLabel, [&](Connection& writer) {
    const base::Instant admitted_at = select_max_timestamp(writer, "federation_org_memberships",
                                                           "COALESCE(admitted_at, asserted_at)");
    Statement insert = prepare_with_parameters(writer, kInsertOrgMembership, 14);
    insert.bind_all(r.attestation_id, r.user_id, r.org_id, r.role, r.status,
                    stored_instant_text(r.asserted_at), instant_text(r.valid_until),
                    r.attesting_key_id, envelope, r.ed25519_signature_base64,
                    r.mldsa65_signature_base64, instant_text(r.withdrawn_at), r.persist_row_hash,
                    stored_instant_text(admitted_at));
    insert.run();
    settle_occupied(writer, kHeldOrgMembershipHash, kOrgMembershipLabel, r.attestation_id,
                    r.persist_row_hash);
  });
  upsert_signed_wire_index(*backend_, wire_content_hash_source(*this), "OrgMembership",
                           operational_record_key(r.attestation_id));
}

}  // namespace fenra::store::sqlite
