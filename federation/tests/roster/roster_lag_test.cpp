// Whether the head held for a lineage root lags its roster: overdue membership changes the head
// does not reflect, and for the accord family overdue authorized roster-change decisions on the
// held head, judged one witness cadence back from the caller's instant.

#include "fenra/federation/roster/roster_lag.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "federation/tests/roster/roster_head_support.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/federation/accord/quorum_evidence.hpp"

namespace fenra::federation::roster {
namespace {

using test::at;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// These instants are tied to the 3600-second cadence in the default charter: 12:00 less one hour
// is 11:00, so a change to kNow or to that cadence needs a matching change to kCutoff.
const base::Instant kNow = at("2026-06-01T12:00:00Z");
const base::Instant kCutoff = at("2026-06-01T11:00:00Z");  // one hour of cadence back
const base::Instant kEffective = at("2026-05-01T00:00:00Z");

class RosterLagTest : public ::testing::Test {
 protected:
  // The family's charter_digest and the charter row's persist_row_hash hold the same text,
  // "hash-charter", and the two must stay equal for the row to be the family's charter. The
  // family's own persist_row_hash, "head-digest", is the value a found lag reports back as
  // head_digest.
  void SetUp() override {
    records::Family f;
    f.family_key_id = "fam";
    f.family_name = "fam";
    f.members = {{"a", kEffective, std::nullopt}, {"b", kEffective, std::nullopt}};
    f.consensus_protocol = "majority";
    f.charter_digest = "hash-charter";
    f.persist_row_hash = "head-digest";
    dir_.families["fam"] = f;
    dir_.attestations = {
        charter("fam", R"({"dimension":"trust:charter:v1","witness_cadence_secs":3600})")};
  }

  static records::Attestation charter(std::string about, std::string envelope) {
    records::Attestation row;
    row.attestation_id = "charter";
    // The key is copied here and moved on the next line. In the other order this field would be
    // filled from a moved-from string.
    row.attesting_key_id = about;
    row.attested_key_id = std::move(about);
    row.attestation_type = "delegates_to";
    row.asserted_at = at("2026-01-01T00:00:00Z");
    row.attestation_envelope = base::json::parse(envelope);
    row.persist_row_hash = "hash-charter";
    return row;
  }

  // A revocation of `key` effective at kEffective and admitted by this node at `admitted`.
  void revoke(const std::string& group, const std::string& key, base::Instant admitted) {
    // The revocation goes into two lists: the plain rows say what changed, and the feed says when
    // this node admitted it. The tests rely on being able to alter or clear the feed while the
    // plain row stays.
    dir_.family_revocations.push_back({group, key, kEffective, kEffective, "left", {}, ""});
    records::ServedFamilyMembershipRevocation served;
    served.revocation.family_membership_revocation = dir_.family_revocations.back();
    served.revocation.authority_key_id = "signer";
    served.admitted_at = admitted;
    dir_.family_revocation_feed.push_back(served);
  }

  std::optional<RosterLag> lag(std::string_view root = "fam") {
    return lineage_roster_lag(dir_, root, kNow, governance_);
  }

  test::HeadDirectory dir_;
  test::ScriptedGovernance governance_;
};

TEST_F(RosterLagTest, AChangeKnownForAFullCadenceThatTheHeadDoesNotReflectIsALag) {
  EXPECT_EQ(lag(), std::nullopt) << "no roster rows";
  // The change took effect a month earlier, on 1 May, yet it is not overdue: for an admitted row
  // the clock starts at its admission, here 11:00:01.
  revoke("fam", "b", at("2026-06-01T11:00:01Z"));  // a second after the cutoff
  EXPECT_EQ(lag(), std::nullopt);

  // The cutoff is inclusive, so moving the admission back by one second to 11:00:00 turns the same
  // row into a lag.
  dir_.family_revocation_feed.back().admitted_at = kCutoff;  // exactly at the cutoff
  const std::optional<RosterLag> found = lag();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->token, "lineage_head_lags_roster");
  EXPECT_EQ(found->head_digest, "head-digest");
  EXPECT_THAT(found->uncovered_keys, ElementsAre("b"));
  EXPECT_THAT(found->uncovered_decisions, IsEmpty());
  EXPECT_EQ(found->since, kCutoff);
  EXPECT_EQ(found->cadence_secs, 3600u);

  // A row the admissions do not hold is judged by its effective_at; it does not move `since`.
  dir_.family_revocation_feed.clear();
  const std::optional<RosterLag> unadmitted = lag();
  ASSERT_TRUE(unadmitted);
  // The row now counts through its effective_at of 1 May, but the reported instant stays at the
  // cutoff and does not move back to May.
  EXPECT_EQ(unadmitted->since, kCutoff);
}

TEST_F(RosterLagTest, NoRootNoLineageOrADissolvedFamilyIsNoLag) {
  // This change is long overdue, so each nullopt below comes from the state of the root and not
  // from a lack of changes.
  revoke("fam", "b", kEffective);
  EXPECT_EQ(lag("nobody"), std::nullopt);
  records::Family& f = dir_.families["fam"];
  f.charter_digest.clear();
  EXPECT_EQ(lag(), std::nullopt) << "not a lineage root";
  // The digest is put back first, so that dissolution is the one reason left for the empty answer.
  f.charter_digest = "hash-charter";
  f.dissolved_at = kEffective;
  // Both logs are cleared so that they hold the reads of the next call alone. The expected lists
  // then prove that a dissolved family stops the procedure before it asks for a head.
  dir_.reads.clear();
  dir_.head_reads.clear();
  EXPECT_EQ(lag(), std::nullopt);
  EXPECT_THAT(dir_.reads, ElementsAre("lookup_community fam", "lookup_family fam"));
  EXPECT_THAT(dir_.head_reads, IsEmpty());

  // A key held as a community is the community: the family is never looked up.
  records::Community c;
  c.community_key_id = "fam";
  // The dissolved family row is still present, so the empty answer alone would prove nothing; the
  // read log shows that the community lookup ended the search.
  dir_.communities["fam"] = c;
  dir_.reads.clear();
  EXPECT_EQ(lag(), std::nullopt);
  EXPECT_THAT(dir_.reads, ElementsAre("lookup_community fam"));
}

TEST_F(RosterLagTest, TheCadenceSetsTheCutoff) {
  // The admission is one second before kNow. A cadence of 0 puts the cutoff at 12:00:00 and a
  // cadence of 1 at 11:59:59, and both include it; a cadence of 2 gives 11:59:58, which does not.
  revoke("fam", "b", at("2026-06-01T11:59:59Z"));
  struct Case {
    const char* envelope;
    bool lags;
    std::uint64_t cadence;
  };
  // The last two cadences are too large to step back from kNow: 9223372036854776 seconds is
  // 9223372036854776000 milliseconds, just above the signed 64-bit maximum, and the other is the
  // largest unsigned 64-bit value. Both must answer no lag and must not wrap round to a false
  // cutoff.
  const std::vector<Case> cases = {
      {R"({"dimension":"trust:charter:v1"})", true, 0},  // no cadence: everything up to now
      {R"({"dimension":"trust:charter:v1","witness_cadence_secs":1})", true, 1},
      {R"({"dimension":"trust:charter:v1","witness_cadence_secs":2})", false, 0},
      {R"({"dimension":"trust:charter:v1","witness_cadence_secs":9223372036854776})", false, 0},
      {R"({"dimension":"trust:charter:v1","witness_cadence_secs":18446744073709551615})", false, 0},
  };
  for (const Case& k : cases) {
    dir_.attestations = {charter("fam", k.envelope)};
    const std::optional<RosterLag> found = lag();
    EXPECT_EQ(found.has_value(), k.lags) << k.envelope;
    // The expected cadence is compared only for a found lag, so the 0 in the rows without a lag is
    // a filler.
    if (found) EXPECT_EQ(found->cadence_secs, k.cadence) << k.envelope;
  }
}

TEST_F(RosterLagTest, TheAccordListsItsOverdueAuthorizedRosterDecisionsOnTheHeldHead) {
  // The family is copied before its old entry is erased, then stored under the accord key. The
  // charter has to be written anew as well, because it names the family it is about.
  records::Family accord = dir_.families["fam"];
  accord.family_key_id = "duduzavo-dizivo";
  dir_.families.erase("fam");
  dir_.families[accord.family_key_id] = accord;
  dir_.attestations = {charter(accord.family_key_id,
                               R"({"dimension":"trust:charter:v1","witness_cadence_secs":3600})")};

  const auto propose = [&](std::string nonce, std::string window, std::string prior,
                           std::optional<bool> authorized) {
    records::StoredAccordProposal stored;
    stored.proposal = {accord.family_key_id, records::AccordAction::roster_change,
                       std::move(nonce),     std::move(window),
                       std::move(prior),     std::string(64, 'p')};
    dir_.proposals.push_back(stored);
    const std::string digest = accord::compute_proposal_digest(stored.proposal);
    // The optional gives three states: true and false both store a decision, while nullopt stores
    // none, so the lookup finds a proposal nobody has decided.
    if (authorized) dir_.decisions[digest] = {stored.proposal, {}, 1, 0, 0, *authorized};
    return digest;
  };
  const std::string a = propose("n1", "2026-06-01T10:00:00Z", "head-digest", true);
  // This window closes exactly at the cutoff and spells its offset as +00:00 instead of Z, so it
  // shows that the boundary is inclusive and that the text is compared as an instant.
  const std::string b = propose("n2", "2026-06-01T11:00:00+00:00", "head-digest", true);
  propose("n3", "2026-06-01T11:00:01Z", "head-digest", true);          // not closed for a cadence
  propose("n4", "2026-06-01T09:00:00Z", "head-digest", false);         // not authorized
  propose("n5", "2026-06-01T09:00:00Z", "head-digest", std::nullopt);  // undecided
  propose("n6", "2026-06-01T09:00:00Z", "older-head", true);           // another head
  propose("n7", "whenever", "head-digest", true);

  const std::optional<RosterLag> found = lag(accord.family_key_id);
  ASSERT_TRUE(found);
  EXPECT_THAT(found->uncovered_keys, IsEmpty());
  // The digests are expected in sorted order, which need not be the order in which the proposals
  // were added.
  std::vector<std::string> expected{a, b};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found->uncovered_decisions, expected);
  // With windows closed at 10:00 and 11:00, the earliest one gives the start of the lag.
  EXPECT_EQ(found->since, at("2026-06-01T10:00:00Z"));
  // The four reads are n1, n2, n4 and n5. The proposal on another head, n6, is also passed over
  // before its decision is read.
  EXPECT_EQ(dir_.count("get_accord_decision"), 4u)
      << "open windows and unreadable ones cost no read";

  // A directory without the listing contributes no decisions; a failed read is the error.
  dir_.anchor_listing_unsupported = true;
  // This family has no revocations, so without the proposal listing nothing is left that could
  // lag.
  EXPECT_EQ(lag(accord.family_key_id), std::nullopt);
  dir_.anchor_listing_unsupported = false;
  // The listing has to work again first, or the procedure would not reach the decision read that
  // is made to fail here.
  dir_.fail = {"get_accord_decision"};
  EXPECT_THROW(lag(accord.family_key_id), records::FederationError);
}

}  // namespace
}  // namespace fenra::federation::roster
