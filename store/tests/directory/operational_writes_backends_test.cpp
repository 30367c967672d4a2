// Organizations, org memberships and partner records written through their puts on every
// backend: operational authority (a live steward, or OrgAdmin by a chain of held grants that
// reaches one), the admission's refusals as tables with nothing stored, replays settled, the
// key rule of an occupied attestation_id, the partner record's steward quorum and its licence's
// revision floor, and the since-listings paging every row once in serve order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/codecs/organization.hpp"
#include "fenra/codecs/partner_record.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/replication_policy/settle.hpp"
#include "fenra/records/organization.hpp"
#include "fenra/records/partner_record.hpp"
#include "fenra/records/row_hash.hpp"
#include "fenra/records/served_record.hpp"
#include "store/sqlite/tests/partner_test_rows.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace json = base::json;
using federation::crossing::testing::Signer;
using records::FederationError;
using records::Organization;
using records::OrgMembership;
using records::SignedPartnerRecord;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Typed tests that run the same cases against each backend type. Builder functions make a row
// whose typed columns and signed envelope agree, the fixture registers the signing keys, and a
// test offers the row through the directory's put, then reads it back through the per-org or
// per-licence lists and the since-feeds. Expected rows carry a row hash computed here, not the one
// the sender claimed. Keys must be registered before a put, and grants before the puts that rely
// on them. Two tests put from eight threads at once and judge the results after joining them.
constexpr std::uint32_t kAll = 4294967295u;

// Builds an organization row that passes the signature and binding rules, so a test breaks just
// the part it is about. The id, org id and key id are spliced into JSON text without escaping, so
// they must not contain quotes or backslashes. The envelope leaves out `partner_id`, which is also
// left unset in the row.
Organization organization(const std::string& id, const Signer& signer,
                          const std::string& org_id = "org-1") {
  Organization o;
  o.attestation_id = id;
  o.org_id = org_id;
  o.name = "Acme";
  o.org_type = "partner";
  o.status = "active";
  // The envelope writes this moment as 02:00:00.5 at offset +02:00, which is the same instant as
  // 00:00:00.5Z. Since the row is accepted, the binding rule has to compare instants, not their
  // spelling.
  o.asserted_at = at("2026-03-01T00:00:00.5Z");
  o.attesting_key_id = signer.key_id();
  o.signed_envelope = json::parse(
      R"({"attestation_id":")" + id + R"(","org_id":")" + org_id +
      R"(","name":"Acme","org_type":"partner","status":"active","attesting_key_id":")" +
      signer.key_id() + R"(","parent_org_id":null,"asserted_at":"2026-03-01T02:00:00.5+02:00"})");
  // Signing comes after the envelope is complete, because both signatures cover the envelope. A
  // later change to a typed column leaves them valid, while a later change to the envelope needs a
  // new signature.
  const auto signature = signer.sign(o.signed_envelope);
  o.ed25519_signature_base64 = signature.classical;
  o.mldsa65_signature_base64 = signature.pqc;
  // A deliberately wrong hash: reads are compared with stored(o), so the tests pass just when the
  // put replaces the claim with the computed value.
  o.persist_row_hash = "whatever the sender claimed";
  return o;
}

// Builds a grant of `role` in `org_id` to `user`. The granter is the attesting key, so it is the
// granter's authority that the put has to establish, not the user's.
OrgMembership membership(const std::string& id, const Signer& granter, const std::string& user,
                         const std::string& role = "org_admin",
                         const std::string& org_id = "org-1") {
  OrgMembership m;
  m.attestation_id = id;
  m.user_id = user;
  m.org_id = org_id;
  m.role = role;
  m.status = "active";
  m.asserted_at = at("2026-03-01T00:00:00Z");
  m.attesting_key_id = granter.key_id();
  m.signed_envelope =
      json::parse(R"({"attestation_id":")" + id + R"(","user_id":")" + user + R"(","org_id":")" +
                  org_id + R"(","role":")" + role + R"(","status":"active","attesting_key_id":")" +
                  granter.key_id() + R"(","asserted_at":"2026-03-01T00:00:00Z"})");
  // Signed after every envelope field is set. A test that edits a column afterwards, such as the
  // moved role, therefore gets a binding refusal and not a signature refusal.
  const auto signature = granter.sign(m.signed_envelope);
  m.ed25519_signature_base64 = signature.classical;
  m.mldsa65_signature_base64 = signature.pqc;
  return m;
}

// The row a read should return for an offer: the same content with the row hash taken from its
// codec value. The argument is a copy, so the caller's offer keeps its own claimed hash and can be
// put again.
Organization stored(Organization o) {
  o.persist_row_hash = records::compute_persist_row_hash(codecs::organization_value(o));
  return o;
}
// The same for memberships. The builder leaves their row hash unset, so this also shows that a put
// fills in a missing hash.
OrgMembership stored(OrgMembership m) {
  m.persist_row_hash = records::compute_persist_row_hash(codecs::org_membership_value(m));
  return m;
}

// Fixture with one org steward, three partner stewards and three human keys on a new directory.
// The humans start without any grant; a test that needs an OrgAdmin has to put the membership
// first.
template <typename Store>
class OperationalWrites : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // The base SetUp may skip or fail, and returning from it does not stop this function. Without
    // the check, the puts below would run on a directory that was not set up.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    records::KeyRecord steward = steward_.record();
    // The type has to be set before the put, since standing as a steward is read from the
    // registered key and not from the rows it signs.
    steward.identity_type = "steward";
    put(this->dir(), steward);
    // These keys are registered although they hold no authority. An offer signed by one of them
    // then passes signature checking and is refused for its standing, which is what the tests want
    // to see.
    for (const Signer* key : {&admin_, &second_, &outsider_}) {
      records::KeyRecord record = key->record();
      record.identity_type = "human";
      put(this->dir(), record);
    }
    // These stewards count towards the quorum rule as well. With steward-org the roster has four,
    // so a threshold of 3 is a strict majority (3 x 2 = 6 > 4) and a threshold of 2 is not (2 x 2
    // = 4).
    for (const auto& s : partner_stewards_) {
      put(this->dir(), sqlite::partner_test::steward_key(s));
    }
  }

  // Four stewards in all: the org steward and three partner-quorum stewards.
  SignedPartnerRecord partner(const std::string& id, std::uint64_t revision,
                              std::initializer_list<int> signers, std::uint64_t threshold = 3) {
    // The numbers in `signers` are indexes into partner_stewards_, and an index may be repeated:
    // {0, 0, 1} gives three signatures from two stewards. The threshold goes into the record
    // separately, so the two can be made to disagree.
    SignedPartnerRecord r = sqlite::partner_test::partner_record(id, "lic-1", revision, threshold);
    sqlite::partner_test::sign_with(r, partner_stewards_, signers);
    // Set after signing and still accepted by the put, so the signatures do not depend on this
    // claim.
    r.partner_record.persist_row_hash = "whatever the sender claimed";
    return r;
  }

  // These key ids appear word for word in the expected refusal texts, so renaming one means
  // changing those strings too.
  Signer steward_{"steward-org", 61};
  Signer admin_{"admin-1", 62};
  Signer second_{"admin-2", 63};
  Signer outsider_{"outsider-1", 64};
  std::vector<sqlite::partner_test::Steward> partner_stewards_ =
      sqlite::partner_test::make_stewards(3);
};

TYPED_TEST_SUITE(OperationalWrites, AllBackends);

// Walks one directory through growing authority. The order of puts matters, because each refusal
// depends on which grants are held at that moment.
TYPED_TEST(OperationalWrites, AuthorityIsAStewardOrAnAnchoredOrgAdmin) {
  const auto& dir = this->dir();
  // A live steward needs no grant.
  const Organization by_steward = organization("org-v1", this->steward_);
  dir.put_organization(by_steward);
  EXPECT_THAT(dir.list_organizations_for("org-1"), ElementsAre(stored(by_steward)));

  // No grant held for admin-1 yet.
  const FederationError refused =
      refusal_of([&] { dir.put_organization(organization("org-v2", this->admin_)); });
  // refusal_kind and refusal_text take the backend type, so a single expectation here covers
  // backends that report a refusal differently.
  EXPECT_EQ(refused.kind_token(), refusal_kind<TypeParam>("federation_operational_authority"));
  EXPECT_EQ(std::string(refused.what()),
            refusal_text<TypeParam>("operational-data authority not established: actor "
                                    "\"admin-1\" lacks OrgAdmin in org \"org-1\" (reason: "
                                    "NoQualifyingGrant)"));

  // The steward grants admin-1 OrgAdmin; admin-1 then authors the organization and grants
  // admin-2. Grants are verified against the steward roster's keys, so admin-2's grant, signed
  // by admin-1, anchors nowhere: held, but not authority.
  const OrgMembership first_grant = membership("m-1", this->steward_, "admin-1");
  dir.put_org_membership(first_grant);
  // The same content that was refused above. Only the grant m-1 has been added since, so the grant
  // is what makes it acceptable.
  const Organization by_admin = organization("org-v2", this->admin_);
  dir.put_organization(by_admin);
  // Accepting this put needs admin-1's own authority, which m-1 now gives. Whether the grant gives
  // admin-2 authority is decided later, when admin-2 signs something.
  const OrgMembership second_grant = membership("m-2", this->admin_, "admin-2");
  dir.put_org_membership(second_grant);
  const FederationError unanchored =
      refusal_of([&] { dir.put_organization(organization("org-v3", this->second_)); });
  // The reason differs from the first refusal. There no grant was found; here one is found, but
  // its chain does not reach an anchor.
  EXPECT_EQ(std::string(unanchored.what()),
            refusal_text<TypeParam>("operational-data authority not established: actor "
                                    "\"admin-2\" lacks OrgAdmin in org \"org-1\" (reason: "
                                    "ChainNotAnchored)"));
  // Grant m-2 is listed in spite of conferring no authority, so being stored and being effective
  // are separate matters.
  EXPECT_THAT(dir.list_org_memberships_for("org-1"),
              ElementsAre(stored(first_grant), stored(second_grant)));
  EXPECT_THAT(dir.list_organizations_for("org-1"),
              ElementsAre(stored(by_steward), stored(by_admin)));

  // An OrgAdmin of org-1 holds nothing in org-2; a viewer grant is no admin grant.
  const FederationError elsewhere =
      refusal_of([&] { dir.put_organization(organization("org2-v1", this->admin_, "org-2")); });
  EXPECT_THAT(std::string(elsewhere.what()), HasSubstr("(reason: NoQualifyingGrant)"));
  // The put itself succeeds, because admin-1 may grant lesser roles. The refusal that follows
  // therefore comes from the role and not from a missing membership.
  dir.put_org_membership(membership("m-3", this->admin_, "outsider-1", "viewer"));
  const FederationError viewer =
      refusal_of([&] { dir.put_organization(organization("org-v4", this->outsider_)); });
  EXPECT_THAT(std::string(viewer.what()), HasSubstr("(reason: NoQualifyingGrant)"));
  EXPECT_THAT(dir.list_organizations_for("org-2"), IsEmpty());
  // Two rows, org-v1 and org-v2: the refused org-v3 and org-v4 left nothing behind.
  EXPECT_THAT(dir.list_organizations_for("org-1"), SizeIs(2));
}

// Each offer in the table breaks one rule and should satisfy those checked before it, so the
// expected kind shows which rule refused it. The offers share the id org-v1, which works because
// none of them is stored; a stored one would make later cases meet an occupied id.
TYPED_TEST(OperationalWrites, RefusalsStoreNothing) {
  const auto& dir = this->dir();
  const Signer& steward = this->steward_;
  // Edits the row and signs its envelope again. Without the new signature, an envelope edit would
  // be refused as unverified before the rule under test could be seen.
  auto resigned = [&](std::function<void(Organization&)> edit) {
    Organization o = organization("org-v1", steward);
    edit(o);
    const auto signature = steward.sign(o.signed_envelope);
    o.ed25519_signature_base64 = signature.classical;
    o.mldsa65_signature_base64 = signature.pqc;
    return o;
  };
  const std::string unbound_tail =
      ". The signature covers `signed_envelope` only, so an unbound column is authored by "
      "whoever wrote the row, not by whoever signed it (FenraPersist#644)";
  struct Case {
    const char* name;
    Organization offer;
    std::string kind;
    std::string text;  // a part of the display text
  };
  Organization forged = organization("org-v1", steward);
  // Only the Ed25519 half is exchanged; the ML-DSA half is still the steward's. One half that does
  // not verify is thus enough for a refusal.
  forged.ed25519_signature_base64 =
      organization("org-v1", this->outsider_).ed25519_signature_base64;
  const std::vector<Case> cases = {
      {"a typed column the envelope does not say",
       [&] {
         Organization o = organization("org-v1", steward);
         // Changed after signing, so both signatures still verify over "Acme". The comparison of
         // column and envelope is the check that catches it.
         o.name = "Acme Holdings";
         return o;
       }(),
       "federation_operational_envelope_unbound",
       "organization row \"org-v1\": typed column `name` is not bound to the signed envelope "
       "\xE2\x80\x94 column is \"Acme Holdings\", the signed envelope says \"Acme\"" +
           unbound_tail},
      {"an optional column absent from the envelope",
       [&] {
         Organization o = organization("org-v1", steward);
         // A field missing from the envelope counts as None, not as unknown. An optional column
         // that is set without being signed is therefore a mismatch.
         o.partner_id = "p-9";
         return o;
       }(),
       "federation_operational_envelope_unbound",
       "typed column `partner_id` is not bound to the signed envelope \xE2\x80\x94 column is "
       "Some(\"p-9\"), the signed envelope says None"},
      {"a billing identifier anywhere in the envelope", resigned([](Organization& o) {
         // The identifier is an element of an array inside a nested object, so the scan has to go
         // through both. It is recognised by its prefix: "pi_3Nabc" starts with "pi_".
         o.signed_envelope.as_object().set("billing", json::parse(R"({"refs":[1,"pi_3Nabc"]})"));
       }),
       "federation_payment_processor_identifier",
       "operational envelope carries a payment-processor identifier (matched prefix \"pi_\"); "
       "billing data MUST NOT federate"},
      {"asserted more than five minutes ahead", resigned([](Organization& o) {
         // Column and envelope are moved together so that the binding still holds and the clock
         // rule is the one that refuses. The expected text stops after "now" because the time that
         // follows changes from run to run.
         o.asserted_at = at("2099-01-01T00:00:00Z");
         o.signed_envelope.as_object().set("asserted_at", json::Value("2099-01-01T00:00:00Z"));
       }),
       "federation_clock_skew_violation",
       "clock-skew violation: asserted_at 2099-01-01T00:00:00+00:00 is more than 5 minutes past "
       "now "},
      {"another key's signature", forged, "federation_federation_tier_unverified",
       "(attesting_key_id=\"steward-org\") rejected at the bulk ingest gate"},
      {"a signer with no standing", organization("org-v1", this->outsider_),
       "federation_operational_authority", "actor \"outsider-1\" lacks OrgAdmin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The put runs inside refusal_of, which hands back the error so that its kind and text can be
    // checked separately. The kind must match exactly, the text only in part.
    const FederationError error = refusal_of([&] { dir.put_organization(c.offer); });
    EXPECT_EQ(error.kind_token(), refusal_kind<TypeParam>(c.kind)) << error.what();
    EXPECT_THAT(std::string(error.what()), HasSubstr(c.text));
  }
  // A membership's role column bound like every column; a membership cannot grant itself.
  OrgMembership role_moved = membership("m-1", steward, "admin-1");
  // The envelope still says org_admin. If the role were not bound, whoever writes the row could
  // change what was granted without a new signature.
  role_moved.role = "viewer";
  EXPECT_THAT(std::string(refusal_of([&] { dir.put_org_membership(role_moved); }).what()),
              HasSubstr("typed column `role` is not bound"));
  EXPECT_THAT(std::string(refusal_of([&] {
                            // Here admin-1 signs a grant to itself. Authority comes from grants
                            // already held, so the offered row cannot count as its own support.
                            dir.put_org_membership(membership("m-9", this->admin_, "admin-1"));
                          }).what()),
              HasSubstr("actor \"admin-1\" lacks OrgAdmin in org \"org-1\""));
  EXPECT_THAT(dir.list_organizations_for("org-1"), IsEmpty());
  EXPECT_THAT(dir.list_org_memberships_for("org-1"), IsEmpty());
  // The per-org lists could miss a row filed under another org, so the feed is checked from its
  // start. kAll is the largest 32-bit number, which makes the limit irrelevant here.
  EXPECT_THAT(dir.list_organizations_since(std::nullopt, kAll), IsEmpty());
}

// Separates three outcomes of a second put under a held id: equal content settles without a new
// row, different content is a conflict, and a claimed row hash alone does not count as a
// difference.
TYPED_TEST(OperationalWrites, ReplaysSettleAndAnOccupiedIdKeepsItsRow) {
  const auto& dir = this->dir();
  const Organization first = organization("org-v1", this->steward_);
  dir.put_organization(first);
  // The count is compared with its value just before the replay, so puts made earlier in the same
  // process do not affect the result.
  const std::uint64_t held_before = federation::replication_policy::already_held_total(
      federation::replication_policy::EnvelopeKind::Organization);
  dir.put_organization(stored(first));  // the row as served: settled
  EXPECT_EQ(federation::replication_policy::already_held_total(
                federation::replication_policy::EnvelopeKind::Organization),
            held_before + 1);
  const Organization first_stored = stored(first);

  // The same id with other content, correctly signed.
  Organization other = organization("org-v1", this->steward_);
  other.status = "suspended";
  // Column and envelope change together and are signed again below. The offer then passes the
  // binding and signature rules, leaving the occupied id as the reason to refuse it.
  other.signed_envelope.as_object().set("status", json::Value("suspended"));
  const auto signature = this->steward_.sign(other.signed_envelope);
  other.ed25519_signature_base64 = signature.classical;
  other.mldsa65_signature_base64 = signature.pqc;
  // Every store refuses it: a success here would report a row that was never stored.
  const FederationError error = refusal_of([&] { dir.put_organization(other); });
  EXPECT_EQ(error.kind_token(), refusal_kind<TypeParam>("federation_conflict"));
  EXPECT_THAT(std::string(error.what()),
              HasSubstr(refusal_text<TypeParam>(
                  "conflicts with existing row: organization attestation_id org-v1 already "
                  "exists with differing content")));
  // The held content offered again under a fresh signature text settles: equal rows agree.
  Organization resent = first;
  // Just the claimed hash differs from the first offer. Treating it as content would turn this
  // replay into a conflict.
  resent.persist_row_hash = "another claim";
  dir.put_organization(resent);
  EXPECT_THAT(dir.list_organizations_for("org-1"), ElementsAre(first_stored));

  // Feeds: every row once, in serve order, paged by (position, attestation_id).
  dir.put_organization(organization("org-v2", this->steward_));
  dir.put_org_membership(membership("m-1", this->steward_, "admin-1"));
  const auto all = dir.list_organizations_since(std::nullopt, kAll);
  ASSERT_THAT(all, SizeIs(2));
  EXPECT_EQ(all[0].organization, first_stored);
  // Puts made one after another get strictly rising positions on every backend; ties are allowed
  // for in the concurrent test below.
  EXPECT_LT(all[0].admitted_at, all[1].admitted_at);
  // The cursor is exclusive: it names the last row already read, and the page starts with the row
  // after it.
  const auto rest =
      dir.list_organizations_since(std::make_pair(all[0].admitted_at, std::string("org-v1")), kAll);
  ASSERT_THAT(rest, SizeIs(1));
  EXPECT_EQ(rest[0].organization.attestation_id, "org-v2");
  // Within one position the id decides, a proper prefix being the smaller.
  const auto at_second = [&](std::string id) {
    return dir.list_organizations_since(std::make_pair(all[1].admitted_at, std::move(id)), kAll);
  };
  EXPECT_THAT(at_second("org-v"), SizeIs(1));
  EXPECT_THAT(at_second("org-v2"), IsEmpty());
  EXPECT_THAT(at_second("org-v3"), IsEmpty());
  const auto memberships = dir.list_org_memberships_since(std::nullopt, kAll);
  ASSERT_THAT(memberships, SizeIs(1));
  // The expected row is built and signed again, so the comparison relies on the same key giving
  // the same signatures for the same envelope.
  EXPECT_EQ(memberships[0].org_membership, stored(membership("m-1", this->steward_, "admin-1")));
  const std::uint64_t memberships_held = federation::replication_policy::already_held_total(
      federation::replication_policy::EnvelopeKind::OrgMembership);
  // Membership replays are counted under their own kind, so this total is read separately from the
  // organizations' one.
  dir.put_org_membership(memberships[0].org_membership);  // as served: settled
  EXPECT_EQ(federation::replication_policy::already_held_total(
                federation::replication_policy::EnvelopeKind::OrgMembership),
            memberships_held + 1);

  // A membership's occupied id: other content (another user, correctly signed) is refused.
  const FederationError taken =
      refusal_of([&] { dir.put_org_membership(membership("m-1", this->steward_, "admin-2")); });
  EXPECT_EQ(taken.kind_token(), refusal_kind<TypeParam>("federation_conflict"));
  EXPECT_THAT(std::string(taken.what()),
              HasSubstr("org_membership attestation_id m-1 already exists with differing content"));
  EXPECT_THAT(dir.list_org_memberships_for("org-1"),
              ElementsAre(stored(membership("m-1", this->steward_, "admin-1"))));
}

// Eight writers putting organizations at once: each is stored once, paged once from its own
// cursor, and found in the signed-wire index under the hash of its served wire form. Memory and
// SQLite positions strictly increase; PostgreSQL's two-statement write may tie two positions.
TYPED_TEST(OperationalWrites, ConcurrentWritersEachServeTheirOrganizationOnceAndIndexIt) {
  const auto& dir = this->dir();
  constexpr int kWriters = 8;
  // The offers are built and signed before any thread starts. The threads then read them without
  // changing them, and the puts are what runs at the same time.
  std::vector<Organization> offers;
  for (int i = 0; i < kWriters; ++i)
    offers.push_back(organization("org-w" + std::to_string(i), this->steward_));
  // Sized in advance so that each thread writes its own element. No lock is needed, and the vector
  // does not move while threads hold references to it.
  std::vector<std::string> failures(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those variables go away.
    writers.emplace_back([&, i] {
      try {
        dir.put_organization(offers[i]);
      } catch (const std::exception& e) {
        // An exception leaving a thread's function would end the whole process, so its text is
        // kept and checked on the main thread.
        failures[i] = e.what();
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_THAT(failures, ::testing::Each(std::string()));

  const auto served = dir.list_organizations_since(std::nullopt, kAll);
  ASSERT_THAT(served, SizeIs(kWriters));
  for (std::size_t i = 1; i < served.size(); ++i) {
    if constexpr (std::is_same_v<TypeParam, PostgresStore>) {
      EXPECT_LE(served[i - 1].admitted_at, served[i].admitted_at);
    } else {
      EXPECT_LT(served[i - 1].admitted_at, served[i].admitted_at) << i;
    }
  }
  std::vector<std::string> paged;
  std::optional<records::FeedPosition> cursor;
  // Eight one-row pages and a ninth empty one make nine steps. The bound also ends the loop if the
  // cursor stops advancing; the repeated ids would then fail the comparison below.
  for (int step = 0; step <= kWriters; ++step) {
    const auto page = dir.list_organizations_since(cursor, 1);
    if (page.empty()) break;
    paged.push_back(page[0].organization.attestation_id);
    // Both parts are needed: where two rows share a position, a cursor with the position alone
    // could not tell which of them had been read.
    cursor = records::FeedPosition{page[0].admitted_at, page[0].organization.attestation_id};
  }
  std::vector<std::string> expected;
  for (const auto& each : served) expected.push_back(each.organization.attestation_id);
  EXPECT_EQ(paged, expected);

  for (const auto& each : served) {
    std::string wire;
    // The index is searched by content, so the key is rebuilt from the served row: wire form, then
    // SHA-256, then hex. The lookup must return those same bytes, which ties the index entry to
    // what the feed serves.
    federation::replication_policy::write_wire_form(each.organization, wire);
    const auto indexed = dir.lookup_signed_record_by_content_hash(
        "Organization", base::hex_encode(crypto::sha256(
                            {reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()})));
    ASSERT_TRUE(indexed.has_value()) << wire;
    EXPECT_EQ(std::string(indexed->begin(), indexed->end()), wire);
  }
}

TYPED_TEST(OperationalWrites, PartnerRecordsTakeAStewardQuorumAndARisingRevision) {
  const auto& dir = this->dir();
  // Four live stewards: threshold 3 is a strict majority, 2 is not.
  const SignedPartnerRecord first = this->partner("pr-1", 1, {0, 1, 2});
  dir.put_partner_record(first);
  SignedPartnerRecord expected = first;
  // Partner records have a row hash function of their own, so stored() is not used for them.
  expected.partner_record.persist_row_hash = codecs::partner_record_row_hash(first.partner_record);
  EXPECT_THAT(dir.list_partner_records_for("lic-1"), ElementsAre(expected.partner_record));
  const auto first_served = dir.list_partner_records_since(std::nullopt, kAll);
  ASSERT_THAT(first_served, SizeIs(1));
  // The signed feed serves the row with its quorum, at the unsigned feed's position.
  EXPECT_THAT(
      dir.list_signed_partner_records_since(std::nullopt, kAll),
      ElementsAre(records::ServedSignedPartnerRecord{expected, first_served[0].admitted_at}));
  const std::uint64_t held_before = federation::replication_policy::already_held_total(
      federation::replication_policy::EnvelopeKind::PartnerRecord);
  // Revision 1 does not exceed the held revision 1, yet this succeeds. The replay check therefore
  // has to come before the revision floor, or a resent record would be refused as a rollback.
  dir.put_partner_record(expected);  // settled
  EXPECT_EQ(federation::replication_policy::already_held_total(
                federation::replication_policy::EnvelopeKind::PartnerRecord),
            held_before + 1);

  struct Case {
    const char* name;
    SignedPartnerRecord offer;
    std::string kind;
    std::string text;
  };
  // The first two offers use revision 2, which would pass the floor, so their quorum is what
  // fails. The third has a full quorum and fails on its revision. In the second, three signatures
  // come from two stewards, and 2 is below the threshold of 3.
  const std::vector<Case> cases = {
      {"not a strict majority", this->partner("pr-2", 2, {0, 1}, 2),
       "federation_operational_authority",
       "partner_record quorum policy 2/4 refused: deadlock quorum policy 2/4: not a strict "
       "majority (2\xC2\xB7"
       "2 \xE2\x89\xA4 4); rejected, no action"},
      {"one steward signing twice", this->partner("pr-2", 2, {0, 0, 1}),
       "federation_operational_authority",
       "partner_record steward quorum not met: insufficient distinct valid signatures: 2 < "
       "threshold 3"},
      {"a revision that does not rise", this->partner("pr-2", 1, {0, 1, 2}),
       "federation_partner_record_rollback",
       "partner_record revision rollback for license_id \"lic-1\": submitted revision 1 does not "
       "exceed existing 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FederationError error = refusal_of([&] { dir.put_partner_record(c.offer); });
    EXPECT_EQ(error.kind_token(), refusal_kind<TypeParam>(c.kind)) << error.what();
    EXPECT_THAT(std::string(error.what()), HasSubstr(c.text));
  }
  EXPECT_THAT(dir.list_partner_records_for("lic-1"), SizeIs(1));

  // Going from 1 to 5 is accepted: a revision has to rise, not to follow directly. The signers are
  // also given in another order, which makes no difference.
  dir.put_partner_record(this->partner("pr-2", 5, {1, 2, 0}));
  const auto served = dir.list_partner_records_since(std::nullopt, kAll);
  ASSERT_THAT(served, SizeIs(2));
  EXPECT_EQ(served[1].partner_record.attestation_id, "pr-2");
  EXPECT_LT(served[0].admitted_at, served[1].admitted_at);
  // The cursor comes from the unsigned feed and is used on the signed one. That works because both
  // feeds give a record the same position.
  const auto signed_page = dir.list_signed_partner_records_since(
      std::make_pair(served[0].admitted_at, std::string("pr-1")), kAll);
  ASSERT_THAT(signed_page, SizeIs(1));
  EXPECT_EQ(signed_page[0].signed_partner_record.partner_record.revision, 5u);
  EXPECT_THAT(signed_page[0].signed_partner_record.steward_signatures, SizeIs(3));
  EXPECT_EQ(signed_page[0].admitted_at, served[1].admitted_at);
  // Resuming from the last signed pair gives an empty page.
  EXPECT_THAT(dir.list_signed_partner_records_since(
                  std::make_pair(signed_page[0].admitted_at, std::string("pr-2")), kAll),
              IsEmpty());

  // A held id offered under another licence passes that licence's floor but is not stored.
  SignedPartnerRecord elsewhere = sqlite::partner_test::partner_record("pr-1", "lic-2", 1, 3);
  sqlite::partner_test::sign_with(elsewhere, this->partner_stewards_, {0, 1, 2});
  const FederationError taken = refusal_of([&] { dir.put_partner_record(elsewhere); });
  // The floor is kept per licence, so revision 1 is acceptable for lic-2, although lic-1 already
  // stands at 5. The attestation id is unique across licences, and that is what refuses the
  // record.
  EXPECT_EQ(taken.kind_token(), refusal_kind<TypeParam>("federation_conflict"));
  EXPECT_THAT(
      std::string(taken.what()),
      HasSubstr("partner_record attestation_id pr-1 already exists with differing content"));
  EXPECT_THAT(dir.list_partner_records_for("lic-2"), IsEmpty());
}

TYPED_TEST(OperationalWrites, ConcurrentRevisionsOfOneLicenceStoreOne) {
  const auto& dir = this->dir();
  // Eight writers offer revision 2 of one licence under their own ids: the floor and the insert
  // are one step, so exactly one is stored and the others meet its revision.
  std::vector<SignedPartnerRecord> offers;
  for (int i = 0; i < 8; ++i)
    offers.push_back(this->partner("pr-" + std::to_string(i), 2, {0, 1, 2}));
  // One slot per writer, holding either "stored" or the kind of the refusal, so the outcomes can
  // be counted after the join.
  std::vector<std::string> outcomes(offers.size());
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < offers.size(); ++i) {
    writers.emplace_back([&, i] {
      try {
        dir.put_partner_record(offers[i]);
        outcomes[i] = "stored";
      } catch (const FederationError& error) {
        outcomes[i] = std::string(error.kind_token());
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_THAT(dir.list_partner_records_for("lic-1"), SizeIs(1));
  // One stored and seven refused accounts for all eight writers. The ids differ, so the losers
  // must report a rollback and not a conflict; two stored rows would mean that the floor was read
  // before another writer's insert.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "stored"), 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(),
                       refusal_kind<TypeParam>("federation_partner_record_rollback")),
            7);
}

}  // namespace
}  // namespace fenra::store::test
