// SqliteDirectory: organizations and org memberships. Settlement and admission run on the
// calling thread through this directory's readers; the write is one closure on the writer, which
// holds the connection across the serve position read and the insert. An attestation_id already
// stored keeps its first row and the put still succeeds (ON CONFLICT DO NOTHING).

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
  });
  upsert_signed_wire_index(*backend_, wire_content_hash_source(*this), "OrgMembership",
                           operational_record_key(r.attestation_id));
}

}  // namespace fenra::store::sqlite
