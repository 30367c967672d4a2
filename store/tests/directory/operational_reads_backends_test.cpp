// The full-history reads of the append-only planes, on every backend: the organizations and org
// memberships of one org_id in byte order of attestation_id, superseded and withdrawn versions
// included; and, on the relational stores, the partner-record history by licence and the
// organization and membership feeds paged by serve position. No write of these planes is
// carried on every backend, so each store seeds its own rows. (Location proofs are read back
// after their real writes, in signed_operational_writes_backends_test.)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fenra/records/organization.hpp"
#include "fenra/records/partner_record.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using records::OrgMembership;
using records::Organization;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Writes rows straight into a memory, SQLite or PostgreSQL store, then reads them back through the
// directory interface and compares the records. Each test builds its records with a helper, passes
// them to the seed overload for the fixture's store_, and only then queries dir(). Overload
// resolution on the store and record types picks the writer, so one test body serves every
// backend. History tests seed out of id order to show that the read does the sorting; the feed
// test carries a cursor from page to page. Absent instants stay absent on the way to SQLite text,
// so they are bound as null.
std::optional<std::string> text_of(const std::optional<base::Instant>& at) {
  return at ? std::optional<std::string>(stored_instant_text(*at)) : std::nullopt;
}

// ---- Seeding, one overload per store ---------------------------------------------------------

// The memory store keeps a row's serve position as its arrival stamp under the row's kind.
void seed(MemoryStore& store, const Organization& org, const base::Instant& position) {
  store.backend->with_state([&](memory::MemoryState& state) {
    // The map is keyed by attestation_id, so seeding the same id twice replaces the row here,
    // whereas a test needing two versions of one organization must give them different ids.
    state.organizations.insert_or_assign(org.attestation_id, org);
    // The stamp has to use the same id as the row above, since that id is what ties a position to
    // its record; the feed test later expects this instant back as admitted_at.
    state.kind_stamps["Organization"].insert_or_assign(org.attestation_id, position);
  });
}
void seed(MemoryStore& store, const OrgMembership& m, const base::Instant& position) {
  store.backend->with_state([&](memory::MemoryState& state) {
    state.org_memberships.insert_or_assign(m.attestation_id, m);
    state.kind_stamps["OrgMembership"].insert_or_assign(m.attestation_id, position);
  });
}
// Partner records take no position argument because they are read here by licence only. No arrival
// stamp is written for them, unlike the two overloads above.
void seed(MemoryStore& store, const records::PartnerRecord& r) {
  store.backend->with_state([&](memory::MemoryState& state) {
    // The wrapper's remaining members are left empty and zero; the tests compare only the
    // PartnerRecord inside it.
    state.partner_records.insert_or_assign(r.attestation_id,
                                           records::SignedPartnerRecord{r, {}, 0});
  });
}

// Runs one statement on the backend's writer task, binding the arguments in order to ?1, ?2 and so
// on. The lambda holds sql and args by reference, and callers pass temporaries such as the
// stored_instant_text results, so the task must have finished before this function returns.
template <typename... Args>
void sqlite_exec(SqliteStore& store, std::string_view sql, const Args&... args) {
  store.backend->run_writer_task([&](sqlite::Connection& db) {
    sqlite::Statement statement = db.prepare_uncached(sql);
    statement.bind_all(args...);
    statement.run();
  });
}
// Instants go in as stored_instant_text, the store's own text form, and the envelope as compact
// JSON. Values match columns purely by place: sixteen columns, sixteen arguments, with position
// last as admitted_at. A new column must be added in the same place in both lists.
void seed(SqliteStore& store, const Organization& o, const base::Instant& position) {
  sqlite_exec(store,
              "INSERT INTO federation_organizations (attestation_id, org_id, name, org_type, "
              "parent_org_id, partner_id, status, asserted_at, valid_until, attesting_key_id, "
              "signed_envelope, ed25519_signature_base64, mldsa65_signature_base64, withdrawn_at, "
              "persist_row_hash, admitted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
              "?11, ?12, ?13, ?14, ?15, ?16)",
              o.attestation_id, o.org_id, o.name, o.org_type, o.parent_org_id, o.partner_id,
              o.status, stored_instant_text(o.asserted_at), text_of(o.valid_until),
              o.attesting_key_id, base::json::write_compact(o.signed_envelope),
              o.ed25519_signature_base64, o.mldsa65_signature_base64, text_of(o.withdrawn_at),
              o.persist_row_hash, stored_instant_text(position));
}
// Fourteen columns here, again matched by place. user_id comes before org_id; both are strings, so
// swapping them would still compile and would file the row under the wrong organization.
void seed(SqliteStore& store, const OrgMembership& m, const base::Instant& position) {
  sqlite_exec(store,
              "INSERT INTO federation_org_memberships (attestation_id, user_id, org_id, role, "
              "status, asserted_at, valid_until, attesting_key_id, signed_envelope, "
              "ed25519_signature_base64, mldsa65_signature_base64, withdrawn_at, "
              "persist_row_hash, admitted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
              "?11, ?12, ?13, ?14)",
              m.attestation_id, m.user_id, m.org_id, m.role, m.status,
              stored_instant_text(m.asserted_at), text_of(m.valid_until), m.attesting_key_id,
              base::json::write_compact(m.signed_envelope), m.ed25519_signature_base64,
              m.mldsa65_signature_base64, text_of(m.withdrawn_at), m.persist_row_hash,
              stored_instant_text(position));
}

// Instants and optionals are passed as they are, with no conversion to text as for SQLite. The row
// is written over a connection obtained from the scratch database, not through the directory under
// test, and the table name carries its schema.
void seed(PostgresStore& store, const Organization& o, const base::Instant& position) {
  store.scratch->connect().exec(
      "INSERT INTO fenralens.federation_organizations (attestation_id, org_id, name, org_type, "
      "parent_org_id, partner_id, status, asserted_at, valid_until, attesting_key_id, "
      "signed_envelope, ed25519_signature_base64, mldsa65_signature_base64, withdrawn_at, "
      "persist_row_hash, admitted_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, "
      "$12, $13, $14, $15, $16)",
      {o.attestation_id, o.org_id, o.name, o.org_type, o.parent_org_id, o.partner_id, o.status,
       o.asserted_at, o.valid_until, o.attesting_key_id,
       base::json::write_compact(o.signed_envelope), o.ed25519_signature_base64,
       o.mldsa65_signature_base64, o.withdrawn_at, o.persist_row_hash, position});
}
void seed(PostgresStore& store, const OrgMembership& m, const base::Instant& position) {
  store.scratch->connect().exec(
      "INSERT INTO fenralens.federation_org_memberships (attestation_id, user_id, org_id, role, "
      "status, asserted_at, valid_until, attesting_key_id, signed_envelope, "
      "ed25519_signature_base64, mldsa65_signature_base64, withdrawn_at, persist_row_hash, "
      "admitted_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)",
      {m.attestation_id, m.user_id, m.org_id, m.role, m.status, m.asserted_at, m.valid_until,
       m.attesting_key_id, base::json::write_compact(m.signed_envelope),
       m.ed25519_signature_base64, m.mldsa65_signature_base64, m.withdrawn_at,
       m.persist_row_hash, position});
}

// Eighteen columns take seventeen values: ?14 appears twice, so admitted_at receives the same
// instant as asserted_at. The flag is bound as an integer, and the unsigned counters are widened
// to signed 64 bits; a revision above 9223372036854775807 would turn negative in that cast.
void seed(SqliteStore& store, const records::PartnerRecord& r) {
  sqlite_exec(store,
              "INSERT INTO federation_partner_records (attestation_id, license_id, partner_id, "
              "org_id, license_type, max_autonomy_tier, requires_supervisor, deployment_limit, "
              "offline_grace_hours, status, revision, issued_at, expires_at, asserted_at, "
              "signed_envelope, withdrawn_at, persist_row_hash, admitted_at) VALUES (?1, ?2, ?3, "
              "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?14)",
              r.attestation_id, r.license_id, r.partner_id, r.org_id, r.license_type,
              r.max_autonomy_tier, static_cast<int>(r.requires_supervisor),
              static_cast<std::int64_t>(r.deployment_limit),
              static_cast<std::int64_t>(r.offline_grace_hours), r.status,
              static_cast<std::int64_t>(r.revision), stored_instant_text(r.issued_at),
              stored_instant_text(r.expires_at), stored_instant_text(r.asserted_at),
              base::json::write_compact(r.signed_envelope), text_of(r.withdrawn_at),
              r.persist_row_hash);
}
// As for SQLite, $14 fills both asserted_at and admitted_at, but here the supervisor flag is
// passed as a bool and the instants unconverted.
void seed(PostgresStore& store, const records::PartnerRecord& r) {
  store.scratch->connect().exec(
      "INSERT INTO fenralens.federation_partner_records (attestation_id, license_id, partner_id, "
      "org_id, license_type, max_autonomy_tier, requires_supervisor, deployment_limit, "
      "offline_grace_hours, status, revision, issued_at, expires_at, asserted_at, "
      "signed_envelope, withdrawn_at, persist_row_hash, admitted_at) VALUES ($1, $2, $3, $4, "
      "$5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $14)",
      {r.attestation_id, r.license_id, r.partner_id, r.org_id, r.license_type,
       r.max_autonomy_tier, r.requires_supervisor, static_cast<std::int64_t>(r.deployment_limit),
       static_cast<std::int64_t>(r.offline_grace_hours), r.status,
       static_cast<std::int64_t>(r.revision), r.issued_at, r.expires_at, r.asserted_at,
       base::json::write_compact(r.signed_envelope), r.withdrawn_at, r.persist_row_hash});
}

// ---- Records -----------------------------------------------------------------------------------



Organization organization(std::string id, std::string org_id) {
  // Builds a live organization with the optional fields unset, so a test sets only what it cares
  // about. The result depends on the two ids alone, which lets a test call this again to get an
  // equal record for comparison.
  Organization o;
  o.attestation_id = std::move(id);
  o.org_id = std::move(org_id);
  // Derived values read o.attestation_id and o.org_id, not the parameters, which have already been
  // moved from.
  o.name = "Org " + o.attestation_id;
  o.org_type = "partner";
  o.status = "active";
  // The fraction uses all six microsecond digits, so a store that kept only milliseconds would
  // return .123 and fail the whole-record comparison.
  o.asserted_at = at("2026-05-01T00:00:00.123456Z");
  o.attesting_key_id = "steward-1";
  // The id is spliced into the JSON text without escaping, so test ids must not contain quotes or
  // backslashes. The nested array makes the envelope more than a flat object for the round trip.
  o.signed_envelope = base::json::parse(R"({"org_id":")" + o.org_id + R"(","v":[1,2]})");
  o.ed25519_signature_base64 = "ed-" + o.attestation_id;
  o.persist_row_hash = "h-" + o.attestation_id;
  return o;
}

// Same pattern as organization: parameters are moved in first, and the envelope, signature and
// hash are then built from the members.
OrgMembership membership(std::string id, std::string user, std::string org_id) {
  OrgMembership m;
  m.attestation_id = std::move(id);
  m.user_id = std::move(user);
  m.org_id = std::move(org_id);
  m.role = "operator";
  m.status = "active";
  m.asserted_at = at("2026-05-02T00:00:00Z");
  m.attesting_key_id = "steward-1";
  m.signed_envelope = base::json::parse(R"({"user_id":")" + m.user_id + R"("})");
  m.ed25519_signature_base64 = "ed-" + m.attestation_id;
  m.persist_row_hash = "h-" + m.attestation_id;
  return m;
}

// Works for any row type with an attestation_id and keeps the order of the rows, so ElementsAre on
// the result checks order as well as content.
template <typename Row>
std::vector<std::string> attestation_ids(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& row : rows) out.push_back(row.attestation_id);
  return out;
}

// Typed tests need a class template of their own to name the suite; the store and directory come
// from the base. As that base depends on the template parameter, tests must write this->store_ and
// this->dir().
template <typename Store>
class OperationalReads : public DirectoryOnBackends<Store> {};

TYPED_TEST_SUITE(OperationalReads, AllBackends);

TYPED_TEST(OperationalReads, AnOrganizationsHistoryComesWholeInByteOrderOfItsIds) {
  const federation::FederationDirectory& dir = this->dir();
  // Byte order puts "v-B" before "v-a"; a linguistic collation would not.
  Organization withdrawn = organization("v-a", "org-1");
  withdrawn.withdrawn_at = at("2026-05-05T00:00:00Z");
  // The last microsecond of the year: rounding to a coarser unit would carry it into 2027 and
  // break the equality below.
  withdrawn.valid_until = at("2026-12-31T23:59:59.999999Z");
  withdrawn.status = "deactivated";
  Organization child = organization("v-c", "org-1");
  child.parent_org_id = "org-0";
  child.partner_id = "partner-9";
  child.mldsa65_signature_base64 = "pq-v-c";
  const Organization first = organization("v-B", "org-1");
  // All rows share one position, so position cannot explain the order that comes back. They are
  // seeded as v-c, v-a, v-0, v-B, so insertion order cannot either.
  const base::Instant position = at("2026-05-10T00:00:00Z");
  for (const Organization& o : {child, withdrawn, organization("v-0", "org-2"), first}) {
    seed(this->store_, o, position);
  }
  // Whole records are compared, so the optional fields set above must survive too. By first
  // differing byte the ids sort as B (0x42), a (0x61), c (0x63).
  EXPECT_THAT(dir.list_organizations_for("org-1"), ElementsAre(first, withdrawn, child));
  EXPECT_THAT(attestation_ids(dir.list_organizations_for("org-2")), ElementsAre("v-0"));
  EXPECT_THAT(dir.list_organizations_for("org-3"), IsEmpty());

  OrgMembership left = membership("m-b", "user-1", "org-1");
  left.withdrawn_at = at("2026-05-06T00:00:00Z");
  left.status = "deactivated";
  // user-1 has two rows in org-1, one withdrawn and one live. Both must be returned; collapsing to
  // the latest row per user would lose one.
  const OrgMembership joined = membership("m-A", "user-1", "org-1");
  OrgMembership admin = membership("m-c", "user-2", "org-1");
  admin.role = "org_admin";
  admin.mldsa65_signature_base64 = "pq-m-c";
  for (const OrgMembership& m : {admin, left, membership("m-0", "user-1", "org-2"), joined}) {
    seed(this->store_, m, position);
  }
  // Every user's membership rows in the organization, withdrawn ones included.
  EXPECT_THAT(dir.list_org_memberships_for("org-1"), ElementsAre(joined, left, admin));
  EXPECT_THAT(attestation_ids(dir.list_org_memberships_for("org-2")), ElementsAre("m-0"));
  // A user id passed as the key finds nothing, which shows the read matches org_id and not
  // user_id.
  EXPECT_THAT(dir.list_org_memberships_for("user-1"), IsEmpty());
}

template <typename Store>
class OperationalFeeds : public DirectoryOnBackends<Store> {};

TYPED_TEST_SUITE(OperationalFeeds, AllBackends);

TYPED_TEST(OperationalFeeds, OrganizationAndMembershipFeedsPageEveryRowOnceByPosition) {
  const federation::FederationDirectory& dir = this->dir();
  // Three rows share one position; ids against the order of positions elsewhere.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"o-z", "2026-05-01T00:00:00Z"},        {"o-b", "2026-05-02T00:00:00.000001Z"},
      {"o-a", "2026-05-02T00:00:00.000001Z"}, {"o-c", "2026-05-02T00:00:00.000001Z"},
      {"o-0", "2026-05-03T00:00:00Z"}};
  for (const auto& [id, position] : rows) {
    seed(this->store_, organization(id, "org-" + id), at(position));
    // Prefixing each id with m keeps the relative order of the organization ids, so both feeds
    // should page in step and can share one loop.
    seed(this->store_, membership("m" + id, "user", "org-" + id), at(position));
  }
  std::vector<std::string> orgs, members;
  std::optional<records::FeedPosition> org_cursor, member_cursor;
  // Five rows at two per page give pages of 2, 2, 1 and 0. The fourth read checks that a cursor on
  // the last row yields an empty page instead of starting over.
  for (int page = 0; page < 4; ++page) {
    // Page 0 ends at o-a, inside the group of three equal positions. Page 1 must resume at o-b: a
    // cursor comparing position alone would either skip o-b and o-c or serve o-a again.
    const auto served = dir.list_organizations_since(org_cursor, 2);
    const auto served_members = dir.list_org_memberships_since(member_cursor, 2);
    EXPECT_EQ(served.size(), page < 2 ? 2u : page == 2 ? 1u : 0u);
    // This has to stop the test on a mismatch, because the block below checks only served for
    // emptiness before calling back() on served_members.
    ASSERT_EQ(served.size(), served_members.size());
    for (const auto& s : served) orgs.push_back(s.organization.attestation_id);
    for (const auto& s : served_members) members.push_back(s.org_membership.attestation_id);
    if (!served.empty()) {
      // The cursor is the pair of position and id from the last row served; the id is what breaks
      // ties between rows admitted at the same instant.
      org_cursor = records::FeedPosition{served.back().admitted_at,
                                         served.back().organization.attestation_id};
      member_cursor = records::FeedPosition{served_members.back().admitted_at,
                                            served_members.back().org_membership.attestation_id};
    }
  }
  // Position decides first: o-z leads despite the highest id and o-0 comes last despite the
  // lowest. Ids order only the three tied rows.
  EXPECT_THAT(orgs, ElementsAre("o-z", "o-a", "o-b", "o-c", "o-0"));
  EXPECT_THAT(members, ElementsAre("mo-z", "mo-a", "mo-b", "mo-c", "mo-0"));
  // The served element carries the row whole and its position.
  const auto first = dir.list_organizations_since(std::nullopt, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].organization, organization("o-z", "org-o-z"));
  EXPECT_EQ(first[0].admitted_at, at("2026-05-01T00:00:00Z"));
  // A limit of zero means no rows, not an unlimited read.
  EXPECT_THAT(dir.list_org_memberships_since(std::nullopt, 0), IsEmpty());
}

TYPED_TEST(OperationalFeeds, APartnerHistoryKeysOnItsLicenceInByteOrder) {
  const federation::FederationDirectory& dir = this->dir();
  auto partner = [](std::string id, std::string licence, std::uint64_t revision) {
    records::PartnerRecord r;
    r.attestation_id = std::move(id);
    r.license_id = std::move(licence);
    r.partner_id = "partner-1";
    r.org_id = "org-1";
    r.license_type = "deploy";
    r.max_autonomy_tier = "A2";
    // Odd revisions require a supervisor and even ones do not, so revisions 1 and 2 below carry
    // both values of the flag through the store.
    r.requires_supervisor = revision % 2 == 1;
    // Larger than 2147483647, so a signed 32-bit column or cast on the way would not return this
    // number.
    r.deployment_limit = 4000000000u;
    r.offline_grace_hours = 72;
    r.status = "active";
    r.revision = revision;
    r.issued_at = at("2026-05-01T00:00:00Z");
    r.expires_at = at("2027-05-01T00:00:00.000001Z");
    r.asserted_at = at("2026-05-01T00:00:00.5Z");
    r.signed_envelope = base::json::parse(R"({"license_id":")" + r.license_id + R"("})");
    r.persist_row_hash = "h-" + r.attestation_id;
    return r;
  };
  records::PartnerRecord revoked = partner("p-a", "lic-1", 2);
  revoked.status = "revoked";
  revoked.withdrawn_at = at("2026-06-01T00:00:00Z");
  const records::PartnerRecord first = partner("p-B", "lic-1", 1);
  // The later revision is seeded first, with another licence between the two, and all three share
  // one asserted_at. Only sorting by id puts p-B before p-a.
  for (const records::PartnerRecord& r : {revoked, partner("p-0", "lic-2", 1), first}) {
    seed(this->store_, r);
  }
  // Another licence of the same partner is not part of the history.
  EXPECT_THAT(dir.list_partner_records_for("lic-1"), ElementsAre(first, revoked));
  // All three records carry partner-1 as their partner_id, so an empty result shows that the
  // lookup does not fall back to that field.
  EXPECT_THAT(dir.list_partner_records_for("partner-1"), IsEmpty());
}

}  // namespace
}  // namespace fenra::store::test
