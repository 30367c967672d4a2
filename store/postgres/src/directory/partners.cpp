// PostgresDirectory: the reads of the operational-data planes (organizations, users' memberships
// of organizations, partner records). The partner-record feeds, unsigned and steward-signed, and
// the organization and membership feeds page by this node's serve position (admitted_at) and
// attestation_id; the partner feeds run one statement and differ only in what each row decodes
// to. The history reads answer every row of one business id, withdrawn ones included, by
// attestation_id. Every read is one statement's snapshot on one pooled client, outside any
// transaction, and a row that does not decode fails the whole answer.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "directory/feed_paging.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/records/directory_op.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/organization.hpp"
#include "fenra/records/partner_record.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

using records::FederationError;
namespace json = base::json;

// Text ids order, and cursors compare, in byte order (COLLATE "C") whatever the database's
// collation, as the SQLite and memory stores order them.
constexpr std::string_view kPartnerRecordsSince =
    "SELECT * FROM fenralens.federation_partner_records WHERE ($1::timestamptz IS NULL OR "
    "(admitted_at, attestation_id COLLATE \"C\") > ($1, $2)) ORDER BY admitted_at ASC, "
    "attestation_id COLLATE \"C\" ASC LIMIT $3";
// A NULL $1 makes the first test true and gives the first page; the cast gives the parameter a
// type even when it is NULL. Otherwise the pair is compared as a whole: after cursor (t, "b"), the
// row (t, "c") is served, (t, "a") and (t, "b") are not, and every later admitted_at is.
constexpr std::string_view kOrganizationsSince =
    "SELECT * FROM fenralens.federation_organizations WHERE ($1::timestamptz IS NULL OR "
    "(admitted_at, attestation_id COLLATE \"C\") > ($1, $2)) ORDER BY admitted_at ASC, "
    "attestation_id COLLATE \"C\" ASC LIMIT $3";
// The ORDER BY must list the same columns in the same order and collation as the cursor
// comparison. If they differed, a page could end on a row whose cursor skips or repeats others.
constexpr std::string_view kOrgMembershipsSince =
    "SELECT * FROM fenralens.federation_org_memberships WHERE ($1::timestamptz IS NULL OR "
    "(admitted_at, attestation_id COLLATE \"C\") > ($1, $2)) ORDER BY admitted_at ASC, "
    "attestation_id COLLATE \"C\" ASC LIMIT $3";
// There is no LIMIT and no filter on withdrawn_at, so the answer grows with the number of rows
// stored under the org_id.
constexpr std::string_view kOrganizationsFor =
    "SELECT * FROM fenralens.federation_organizations WHERE org_id = $1 ORDER BY attestation_id "
    "COLLATE \"C\" ASC";
// Matches on org_id, so the answer covers all users of one organization and not the organizations
// of one user.
constexpr std::string_view kOrgMembershipsFor =
    "SELECT * FROM fenralens.federation_org_memberships WHERE org_id = $1 ORDER BY "
    "attestation_id COLLATE \"C\" ASC";
// Ordered by attestation_id and not by revision, so a caller that wants the latest revision must
// look for it and not take the last row.
constexpr std::string_view kPartnerRecordsFor =
    "SELECT * FROM fenralens.federation_partner_records WHERE license_id = $1 ORDER BY "
    "attestation_id COLLATE \"C\" ASC";

// ---- Column reads ------------------------------------------------------------------------------

// An integer column narrowed to the record's range [0, max]; a stored value outside it would
// otherwise wrap into another number.
std::uint64_t ranged(const PgResult& r, int row, std::string_view name, std::uint64_t max) {
  // Read at the full 64-bit width first, so that a value too large for the record's field is still
  // visible to the check below.
  const std::int64_t value = read_column(r, row, name, &PgResult::int64);
  // The sign is tested before the cast to unsigned. With the 32-bit maximum, 4294967295 passes,
  // while 4294967296 is refused where a plain narrowing would have made it 0.
  if (value < 0 || static_cast<std::uint64_t>(value) > max) {
    throw FederationError::backend("decode column " + std::string(name) + ": value " +
                                   std::to_string(value) + " out of range");
  }
  return static_cast<std::uint64_t>(value);
}

// The stored envelope: JSON text, parsed ("signed_envelope decode: {}").
json::Value envelope_column(const PgResult& r, int row) {
  // Fetched as text and parsed in a second step, so a column that cannot be read and text that is
  // not JSON give different messages.
  const std::string stored = read_column(r, row, "signed_envelope", &PgResult::text);
  try {
    return json::parse(stored);
  } catch (const json::ParseError& error) {
    // The parse error is turned into the backend case, the form the other decoding failures here
    // take as well.
    throw FederationError::backend(std::string("signed_envelope decode: ") + error.what());
  }
}

// ---- Row decoders ------------------------------------------------------------------------------

// The seventeen record columns by name; admitted_at, steward_signatures and threshold are left to
// the feed decoders.
records::PartnerRecord decode_partner_record_row(const PgResult& r, int row) {
  // Two bounds are used: the 32-bit one for the fields narrowed to uint32_t, and the signed 64-bit
  // one for revision.
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t kI64 = std::numeric_limits<std::int64_t>::max();
  records::PartnerRecord record;
  // Columns are looked up by name, so the SELECT * statements feeding this decoder do not depend
  // on the order of columns in the table. Renaming a column does break it.
  record.attestation_id = read_column(r, row, "attestation_id", &PgResult::text);
  record.license_id = read_column(r, row, "license_id", &PgResult::text);
  record.partner_id = read_column(r, row, "partner_id", &PgResult::text);
  record.org_id = read_column(r, row, "org_id", &PgResult::text);
  record.license_type = read_column(r, row, "license_type", &PgResult::text);
  record.max_autonomy_tier = read_column(r, row, "max_autonomy_tier", &PgResult::text);
  record.requires_supervisor = read_column(r, row, "requires_supervisor", &PgResult::boolean);
  // The cast cannot lose anything, because ranged has already refused whatever does not fit into
  // 32 bits.
  record.deployment_limit = static_cast<std::uint32_t>(ranged(r, row, "deployment_limit", kU32));
  record.offline_grace_hours =
      static_cast<std::uint32_t>(ranged(r, row, "offline_grace_hours", kU32));
  record.status = read_column(r, row, "status", &PgResult::text);
  // Any non-negative int64 is within this bound, so in effect only a negative stored revision is
  // refused.
  record.revision = ranged(r, row, "revision", kI64);
  record.issued_at = read_column(r, row, "issued_at", &PgResult::instant);
  record.expires_at = read_column(r, row, "expires_at", &PgResult::instant);
  record.asserted_at = read_column(r, row, "asserted_at", &PgResult::instant);
  record.signed_envelope = envelope_column(r, row);
  // NULL stays an empty optional. A withdrawn row is decoded like any other, and it is left to the
  // reader to look at this field.
  record.withdrawn_at = read_column(r, row, "withdrawn_at", &PgResult::opt_instant);
  record.persist_row_hash = read_column(r, row, "persist_row_hash", &PgResult::text);
  return record;
}

// Adds the serve position to the plain record. steward_signatures and threshold are selected but
// not decoded here, so a malformed signature set fails the signed feed and not this one.
records::ServedPartnerRecord decode_served_partner_record_row(const PgResult& r, int row) {
  records::ServedPartnerRecord served;
  served.admitted_at = read_column(r, row, "admitted_at", &PgResult::instant);
  served.partner_record = decode_partner_record_row(r, row);
  return served;
}

// The JSONB signature set: an array of threshold signatures, in stored order.
std::vector<records::ThresholdSignature> steward_signatures_column(const PgResult& r, int row) {
  // Shared by the shape check and the element errors, so both kinds of failure in this column
  // begin alike.
  constexpr std::string_view kPrefix = "deserialize steward signatures: ";
  // Read outside the try block, so a column that cannot be read keeps the wording of read_column
  // and does not get the prefix.
  const json::Value stored = read_column(r, row, "steward_signatures", &PgResult::json);
  // An object, a string or a JSON null is refused here. An empty array passes and gives an empty
  // vector.
  if (!stored.is_array()) {
    throw FederationError::backend(std::string(kPrefix) +
                                   "invalid type: expected a sequence of threshold signatures");
  }
  try {
    std::vector<records::ThresholdSignature> signatures;
    signatures.reserve(stored.as_array().size());
    // One unreadable element throws out of the loop and discards the signatures already collected;
    // a partial set is not returned.
    for (const json::Value& element : stored.as_array()) {
      signatures.push_back(codecs::read_threshold_signature(element));
    }
    return signatures;
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string(kPrefix) + error.what());
  }
}

// Builds the signed form from the same row: signatures and threshold first, then the partner
// record through the decoder the unsigned feed uses, so both feeds agree on the record itself.
records::ServedSignedPartnerRecord decode_served_signed_partner_record_row(const PgResult& r,
                                                                           int row) {
  records::ServedSignedPartnerRecord served;
  served.admitted_at = read_column(r, row, "admitted_at", &PgResult::instant);
  served.signed_partner_record.steward_signatures = steward_signatures_column(r, row);
  const std::int32_t threshold = read_column(r, row, "threshold", &PgResult::int32);
  // Checked before the widening below, where -1 would turn into 18446744073709551615. Zero is
  // accepted.
  if (threshold < 0) {
    throw FederationError::backend("decode column threshold: value " + std::to_string(threshold) +
                                   " out of range");
  }
  served.signed_partner_record.threshold = static_cast<std::uint64_t>(threshold);
  served.signed_partner_record.partner_record = decode_partner_record_row(r, row);
  return served;
}

// The fifteen record columns by name; admitted_at is left to the feed decoder.
records::Organization decode_organization_row(const PgResult& r, int row) {
  records::Organization org;
  org.attestation_id = read_column(r, row, "attestation_id", &PgResult::text);
  org.org_id = read_column(r, row, "org_id", &PgResult::text);
  org.name = read_column(r, row, "name", &PgResult::text);
  org.org_type = read_column(r, row, "org_type", &PgResult::text);
  // The optional reads keep NULL apart from an empty string, so an organization without a parent
  // or partner carries no value instead of a blank id.
  org.parent_org_id = read_column(r, row, "parent_org_id", &PgResult::opt_text);
  org.partner_id = read_column(r, row, "partner_id", &PgResult::opt_text);
  org.status = read_column(r, row, "status", &PgResult::text);
  org.asserted_at = read_column(r, row, "asserted_at", &PgResult::instant);
  org.valid_until = read_column(r, row, "valid_until", &PgResult::opt_instant);
  org.attesting_key_id = read_column(r, row, "attesting_key_id", &PgResult::text);
  // Parsed back into a JSON value, while the put stored it as text; a parse failure here fails the
  // row.
  org.signed_envelope = envelope_column(r, row);
  org.ed25519_signature_base64 = read_column(r, row, "ed25519_signature_base64", &PgResult::text);
  // May be NULL, unlike the Ed25519 signature above, which is read as required text.
  org.mldsa65_signature_base64 =
      read_column(r, row, "mldsa65_signature_base64", &PgResult::opt_text);
  org.withdrawn_at = read_column(r, row, "withdrawn_at", &PgResult::opt_instant);
  org.persist_row_hash = read_column(r, row, "persist_row_hash", &PgResult::text);
  return org;
}

// The thirteen record columns by name; admitted_at is left to the feed decoder.
records::OrgMembership decode_org_membership_row(const PgResult& r, int row) {
  // Each column is fetched by name, so a column added to the table is ignored until a line for it
  // is added here.
  records::OrgMembership membership;
  membership.attestation_id = read_column(r, row, "attestation_id", &PgResult::text);
  membership.user_id = read_column(r, row, "user_id", &PgResult::text);
  membership.org_id = read_column(r, row, "org_id", &PgResult::text);
  membership.role = read_column(r, row, "role", &PgResult::text);
  membership.status = read_column(r, row, "status", &PgResult::text);
  membership.asserted_at = read_column(r, row, "asserted_at", &PgResult::instant);
  // NULL means the row carries no end date; the decoder passes that on and does not compare the
  // date with the clock.
  membership.valid_until = read_column(r, row, "valid_until", &PgResult::opt_instant);
  membership.attesting_key_id = read_column(r, row, "attesting_key_id", &PgResult::text);
  membership.signed_envelope = envelope_column(r, row);
  membership.ed25519_signature_base64 =
      read_column(r, row, "ed25519_signature_base64", &PgResult::text);
  // Optional here as in the organization decoder, so a row signed with Ed25519 alone still
  // decodes.
  membership.mldsa65_signature_base64 =
      read_column(r, row, "mldsa65_signature_base64", &PgResult::opt_text);
  membership.withdrawn_at = read_column(r, row, "withdrawn_at", &PgResult::opt_instant);
  membership.persist_row_hash = read_column(r, row, "persist_row_hash", &PgResult::text);
  return membership;
}

// admitted_at is kept beside the organization and not inside it, since it is this node's serve
// position. A reader needs it, together with attestation_id, to form the next cursor.
records::ServedOrganization decode_served_organization_row(const PgResult& r, int row) {
  records::ServedOrganization served;
  served.admitted_at = read_column(r, row, "admitted_at", &PgResult::instant);
  served.organization = decode_organization_row(r, row);
  return served;
}

// The feed counterpart of decode_org_membership_row. The history read uses that decoder directly
// and so leaves the serve position out.
records::ServedOrgMembership decode_served_org_membership_row(const PgResult& r, int row) {
  records::ServedOrgMembership served;
  served.admitted_at = read_column(r, row, "admitted_at", &PgResult::instant);
  served.org_membership = decode_org_membership_row(r, row);
  return served;
}

// Every row of one business id, withdrawn and superseded ones included, by attestation_id in
// byte order (COLLATE "C"), as the SQLite and memory stores order them, whatever the database's
// collation.
template <typename Decode>
auto history(const PostgresBackend& backend, std::string_view label, std::string_view sql,
             std::string_view id, Decode decode) {
  // Reuses the feed's query runner with a single parameter, the id bound as $1. No cursor and no
  // limit are passed, so the statement's whole result is decoded.
  return feed_page(backend, label, sql, std::vector<PgParam>{PgParam(id)}, decode);
}

// ---- Paging ------------------------------------------------------------------------------------

// The id of a cursor is the attestation_id, unchanged.
template <typename Decode>
auto partner_feed(const PostgresBackend& backend, std::string_view label,
                  const std::optional<records::FeedPosition>& since, std::uint32_t limit,
                  Decode decode) {
  // The cursor helper has to supply the parameters in the order the statement numbers them:
  // position as $1, attestation_id as $2 and limit as $3. Fixing the statement here keeps the
  // order and paging of the two partner feeds identical.
  return feed_page(backend, label, kPartnerRecordsSince, one_key_cursor(since, limit), decode);
}

}  // namespace

// An empty since asks for the first page. To go on, the caller passes the admitted_at and
// attestation_id of the last row it received, and that row is not served again.
std::vector<records::ServedPartnerRecord> PostgresDirectory::list_partner_records_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return partner_feed(*backend_, "list_partner_records_since", since, limit,
                      decode_served_partner_record_row);
}

// Pages exactly like the unsigned feed, so a position taken from one is valid in the other. Only
// the decoder and the label in failure messages differ.
std::vector<records::ServedSignedPartnerRecord>
PostgresDirectory::list_signed_partner_records_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return partner_feed(*backend_, "list_signed_partner_records_since", since, limit,
                      decode_served_signed_partner_record_row);
}

// Returns records without their serve position, signatures or threshold. An unknown license_id
// gives an empty vector, not an error.
std::vector<records::PartnerRecord> PostgresDirectory::list_partner_records_for(
    std::string_view license_id) const {
  return history(*backend_, "list_partner_records_for", kPartnerRecordsFor, license_id,
                 decode_partner_record_row);
}

// The label is the method's own name, so a failure message shows which read it came from.
std::vector<records::Organization> PostgresDirectory::list_organizations_for(
    std::string_view org_id) const {
  return history(*backend_, "list_organizations_for", kOrganizationsFor, org_id,
                 decode_organization_row);
}

std::vector<records::OrgMembership> PostgresDirectory::list_org_memberships_for(
    std::string_view org_id) const {
  return history(*backend_, "list_org_memberships_for", kOrgMembershipsFor, org_id,
                 decode_org_membership_row);
}

// Unlike the history read by org_id, this one covers all organizations, in the order this node
// admitted them and not by asserted_at.
std::vector<records::ServedOrganization> PostgresDirectory::list_organizations_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return feed_page(*backend_, "list_organizations_since", kOrganizationsSince,
                   one_key_cursor(since, limit), decode_served_organization_row);
}

// Uses the same cursor form as the organization feed but a different table, so each feed needs a
// position of its own.
std::vector<records::ServedOrgMembership> PostgresDirectory::list_org_memberships_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return feed_page(*backend_, "list_org_memberships_since", kOrgMembershipsSince,
                   one_key_cursor(since, limit), decode_served_org_membership_row);
}

}  // namespace fenra::store::postgres
