// PostgresDirectory: the writes of organizations, org memberships and partner records.
// Settlement and admission run on the calling thread; each write then takes one pooled client.
// An attestation_id already stored keeps its first row (ON CONFLICT DO NOTHING); the same client
// then reads that row's hash, and only an equal row settles the put (held_row_settles). Rows of
// these tables are never updated or deleted, so the read after the insert sees the row the
// insert met. A partner record's held id is always a conflict, as its floor already refuses a
// held revision of the same licence.
//
// A partner record's revision floor is checked again inside one transaction that holds the
// licence's advisory lock across the floor read and the insert, so two concurrent revisions of
// one licence, in this process or another, cannot both pass it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/insert_error.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/federation/admission/operational_admission.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/operational_write.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

namespace {

// MAX over an empty table still answers one row, holding NULL, so the first organization ever
// written needs no special case here.
constexpr std::string_view kGreatestOrganization =
    "SELECT MAX(admitted_at) FROM fenralens.federation_organizations";
// The sixteen placeholders are bound by position, so the parameter list in put_organization must
// keep this column order. The conflict clause names attestation_id alone: a held id gives zero
// affected rows and no error, while any other violated constraint still raises a PgError for
// map_insert_error.
constexpr std::string_view kInsertOrganization =
    "INSERT INTO fenralens.federation_organizations (attestation_id, org_id, name, org_type, "
    "parent_org_id, partner_id, status, asserted_at, valid_until, attesting_key_id, "
    "signed_envelope, ed25519_signature_base64, mldsa65_signature_base64, withdrawn_at, "
    "persist_row_hash, admitted_at) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,"
    "$16) ON CONFLICT (attestation_id) DO NOTHING";

// Only the hash is fetched, because settle_occupied compares hashes and not whole rows. The column
// name must stay persist_row_hash, the name it reads the result by.
constexpr std::string_view kHeldOrganizationHash =
    "SELECT persist_row_hash FROM fenralens.federation_organizations WHERE attestation_id = $1";
constexpr std::string_view kHeldOrgMembershipHash =
    "SELECT persist_row_hash FROM fenralens.federation_org_memberships WHERE attestation_id = $1";

constexpr std::string_view kGreatestOrgMembership =
    "SELECT MAX(admitted_at) FROM fenralens.federation_org_memberships";
// Fourteen placeholders, bound by position in put_org_membership. As with organizations, an id
// already held shows up as zero affected rows and not as an error.
constexpr std::string_view kInsertOrgMembership =
    "INSERT INTO fenralens.federation_org_memberships (attestation_id, user_id, org_id, role, "
    "status, asserted_at, valid_until, attesting_key_id, signed_envelope, "
    "ed25519_signature_base64, mldsa65_signature_base64, withdrawn_at, persist_row_hash, "
    "admitted_at) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14) ON CONFLICT "
    "(attestation_id) DO NOTHING";

// The lock belongs to the transaction, so COMMIT or ROLLBACK releases it and there is no unlock
// statement. The key is a 64-bit hash of the prefixed license_id; two licences whose hashes
// collide would merely wait for each other, which costs time but not correctness.
constexpr std::string_view kLockLicence =
    "SELECT pg_advisory_xact_lock(hashtextextended('federation_partner_records:' || $1, 0))";
// This has to run after kLockLicence. Under PostgreSQL's default isolation each statement takes a
// new snapshot, so a writer that waited for the lock reads the revisions the previous holder
// committed.
constexpr std::string_view kLicenceRevisions =
    "SELECT revision FROM fenralens.federation_partner_records WHERE license_id = $1";
constexpr std::string_view kGreatestPartnerRecord =
    "SELECT MAX(admitted_at) FROM fenralens.federation_partner_records";
// Twenty placeholders, bound by position in put_partner_record. The steward signatures and
// threshold sit in the same row as the record they cover, so one insert stores all of it.
constexpr std::string_view kInsertPartnerRecord =
    "INSERT INTO fenralens.federation_partner_records (attestation_id, license_id, partner_id, "
    "org_id, license_type, max_autonomy_tier, requires_supervisor, deployment_limit, "
    "offline_grace_hours, status, revision, issued_at, expires_at, asserted_at, signed_envelope, "
    "withdrawn_at, persist_row_hash, steward_signatures, threshold, admitted_at) VALUES "
    "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17,$18,$19,$20) ON CONFLICT "
    "(attestation_id) DO NOTHING";

// The integer columns are signed: a value beyond their range is refused before anything is
// written rather than stored wrapped.
std::int64_t storable(std::string_view field, std::uint64_t value, std::uint64_t max) {
  // The bound is inclusive and is tested while the value is still unsigned. With the 32-bit
  // maximum, 2147483647 passes and 2147483648 is refused.
  if (value > max) {
    throw records::FederationError::invalid_argument(
        std::string(kPartnerRecordLabel) + " " + std::string(field) + " " + std::to_string(value) +
        " exceeds the store's integer range");
  }
  // The cast keeps the value exactly as long as max is no greater than INT64_MAX, which holds for
  // both bounds used in put_partner_record.
  return static_cast<std::int64_t>(value);
}

// After an insert that met an occupied id: nothing when the held row is equal, else the conflict.
void settle_occupied(PgConnection& connection, std::string_view held_hash_sql,
                     std::string_view label, std::string_view attestation_id,
                     std::string_view row_hash) {
  // Runs on the connection that attempted the insert. The suffix in the label tells a failure of
  // this read apart from a failure of the insert itself.
  const PgResult held = run_labelled(std::string(label) + " held row", [&] {
    return connection.exec(held_hash_sql, {std::string(attestation_id)});
  });
  if (held.rows() == 0) return;
  held_row_settles(label, attestation_id, read_column(held, 0, "persist_row_hash", &PgResult::text),
                   row_hash);
}

}  // namespace

// Admission comes first, then one insert on a pooled client, then the wire index. Each statement
// here commits by itself, as no transaction is opened.
void PostgresDirectory::put_organization(const records::Organization& organization) const {
  const std::optional<records::Organization> admitted =
      admit_offered_organization(*this, organization, base::Instant::now());
  // An empty answer from admission ends the put here: no client is taken, nothing is inserted and
  // the index is not touched.
  if (!admitted) return;
  const records::Organization& r = *admitted;
  // The envelope is turned into text before a client is taken, so a failure here does not hold a
  // pooled connection.
  const std::string envelope = operational_envelope_text(r.signed_envelope);
  {
    // The enclosing block ends the client's lifetime before the index step below, so this method
    // no longer holds a connection when that step starts.
    PgPool::Client client = take_client(*backend_);
    PgConnection& connection = *client;
    const base::Instant admitted_at = next_serve_position(
        connection, kGreatestOrganization, "last federation_organizations serve position");
    std::int64_t inserted = 0;
    try {
      // The values follow the column list of kInsertOrganization one for one. They come from the
      // admitted record and not from the caller's argument, so whatever admission returned is what
      // gets stored.
      inserted =
          connection
              .exec(kInsertOrganization,
                    {r.attestation_id, r.org_id, r.name, r.org_type, r.parent_org_id, r.partner_id,
                     r.status, r.asserted_at, r.valid_until, r.attesting_key_id, envelope,
                     r.ed25519_signature_base64, r.mldsa65_signature_base64, r.withdrawn_at,
                     r.persist_row_hash, admitted_at})
              .affected();
    } catch (const PgError& error) {
      // This insert does not go through run_labelled, which would turn every PgError into the
      // backend case before map_insert_error could look at it.
      map_insert_error(kOrganizationLabel, error);
    }
    // Zero affected rows means ON CONFLICT skipped the insert because the id is held; a new row
    // gives one and needs no settling.
    if (inserted == 0) {
      settle_occupied(connection, kHeldOrganizationHash, kOrganizationLabel, r.attestation_id,
                      r.persist_row_hash);
    }
  }
  // Reached after a new insert and also after a put that met an equal held row, so repeating a put
  // runs the index step again.
  upsert_signed_wire_index("Organization", operational_record_key(r.attestation_id));
}

// Takes the same path as put_organization, with its own admission, statements and label. The two
// have to be kept in step by hand.
void PostgresDirectory::put_org_membership(const records::OrgMembership& membership) const {
  const std::optional<records::OrgMembership> admitted =
      admit_offered_org_membership(*this, membership, base::Instant::now());
  if (!admitted) return;
  const records::OrgMembership& r = *admitted;
  const std::string envelope = operational_envelope_text(r.signed_envelope);
  {
    PgPool::Client client = take_client(*backend_);
    PgConnection& connection = *client;
    const base::Instant admitted_at = next_serve_position(
        connection, kGreatestOrgMembership, "last federation_org_memberships serve position");
    std::int64_t inserted = 0;
    try {
      inserted =
          connection
              .exec(kInsertOrgMembership,
                    {r.attestation_id, r.user_id, r.org_id, r.role, r.status, r.asserted_at,
                     r.valid_until, r.attesting_key_id, envelope, r.ed25519_signature_base64,
                     r.mldsa65_signature_base64, r.withdrawn_at, r.persist_row_hash, admitted_at})
              .affected();
    } catch (const PgError& error) {
      map_insert_error(kOrgMembershipLabel, error);
    }
    // The held row is compared by persist_row_hash, so a repeat of the same membership passes and
    // a different one under the same attestation_id does not.
    if (inserted == 0) {
      settle_occupied(connection, kHeldOrgMembershipHash, kOrgMembershipLabel, r.attestation_id,
                      r.persist_row_hash);
    }
  }
  upsert_signed_wire_index("OrgMembership", operational_record_key(r.attestation_id));
}

// Unlike the other two puts, this one wraps its database work in a transaction, because the
// revision check and the insert must act as one step for a licence.
void PostgresDirectory::put_partner_record(const records::SignedPartnerRecord& record) const {
  const std::optional<records::SignedPartnerRecord> admitted =
      admit_offered_partner_record(*this, record, base::Instant::now());
  if (!admitted) return;
  const records::PartnerRecord& r = admitted->partner_record;
  constexpr std::uint64_t kI64 = static_cast<std::uint64_t>(INT64_MAX);
  constexpr std::uint64_t kI32 = static_cast<std::uint64_t>(INT32_MAX);
  // All four integers are checked before a client is taken, so an out-of-range value is refused
  // without a BEGIN or a lock.
  const std::int64_t revision = storable("revision", r.revision, kI64);
  // The narrower bound matches the feed decoder for signed partner records, which reads threshold
  // back as a 32-bit integer.
  const std::int64_t threshold = storable("threshold", admitted->threshold, kI32);
  const std::int64_t deployment_limit = storable("deployment_limit", r.deployment_limit, kI64);
  const std::int64_t grace = storable("offline_grace_hours", r.offline_grace_hours, kI64);
  const std::string envelope = operational_envelope_text(r.signed_envelope);
  const std::string signatures = steward_signatures_text(admitted->steward_signatures);
  {
    PgPool::Client client = take_client(*backend_);
    PgConnection& connection = *client;
    // Declared after the client, so it is destroyed first: on any exception below, ROLLBACK runs
    // while the connection is still owned, and only then is the client given up.
    PgTransaction transaction(connection);
    // Must precede the revision read. If two writers both offer revision 5 while 4 is held, the
    // second waits here, then reads 5 among the held revisions instead of 4.
    run_labelled("lock partner_record licence",
                 [&] { connection.exec(kLockLicence, {r.license_id}); });
    const PgResult revisions = run_labelled("list_partner_records_for", [&] {
      return connection.exec(kLicenceRevisions, {r.license_id});
    });
    // The floor check takes whole records, but only revision is filled in; the other fields keep
    // their defaults. A licence with no rows yet gives an empty vector.
    std::vector<records::PartnerRecord> licence(static_cast<std::size_t>(revisions.rows()));
    for (int i = 0; i < revisions.rows(); ++i) {
      const std::int64_t held = read_column(revisions, i, "revision", &PgResult::int64);
      // A negative stored revision counts as 0. Cast directly, -1 would become
      // 18446744073709551615, a floor that no new revision could rise above.
      licence[static_cast<std::size_t>(i)].revision =
          held < 0 ? 0 : static_cast<std::uint64_t>(held);
    }
    // Nothing is taken from this call, so a refusal can reach the caller only as an exception, and
    // that exception also rolls the transaction back.
    federation::admission::check_partner_revision(licence, r);
    const base::Instant admitted_at = next_serve_position(
        connection, kGreatestPartnerRecord, "last federation_partner_records serve position");
    std::int64_t inserted = 0;
    try {
      // revision, threshold, deployment_limit and grace are the values storable has checked, not
      // the unsigned fields of the record.
      inserted = connection
                     .exec(kInsertPartnerRecord, {r.attestation_id,
                                                  r.license_id,
                                                  r.partner_id,
                                                  r.org_id,
                                                  r.license_type,
                                                  r.max_autonomy_tier,
                                                  r.requires_supervisor,
                                                  deployment_limit,
                                                  grace,
                                                  r.status,
                                                  revision,
                                                  r.issued_at,
                                                  r.expires_at,
                                                  r.asserted_at,
                                                  envelope,
                                                  r.withdrawn_at,
                                                  r.persist_row_hash,
                                                  signatures,
                                                  threshold,
                                                  admitted_at})
                     .affected();
    } catch (const PgError& error) {
      map_insert_error(kPartnerRecordLabel, error);
    }
    // An id held under another licence passed the floor; the insert kept the held row.
    if (inserted == 0) throw operational_conflict(kPartnerRecordLabel, r.attestation_id);
    // Ends the transaction and with it the licence lock, letting a waiting writer of the same
    // licence go on. Until this succeeds, leaving the block rolls the insert back.
    transaction.commit("commit partner_record");
  }
  // Runs after the commit and outside the transaction, so a failure here reaches the caller
  // although the partner record is already stored.
  upsert_signed_wire_index("PartnerRecord", operational_record_key(r.attestation_id));
}

}  // namespace fenra::store::postgres
