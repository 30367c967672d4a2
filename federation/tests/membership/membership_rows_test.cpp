// The reply a node builds to a proposal and the match of replies to proposals; recognition and
// the role reading of membership rows.

#include "fenra/federation/membership/membership_rows.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::membership {
namespace {

using records::Attestation;
using records::FederationError;

// A proposal from alice to bob in which only the envelope varies between tests. The id p-1 and the
// content hash ab12 are what a reply must carry to be tied to this proposal.
Attestation proposal_row(const char* envelope) {
  Attestation row;
  row.attestation_id = "p-1";
  row.attesting_key_id = "alice";
  row.attested_key_id = "bob";
  row.attestation_type = "scores";
  row.cohort_scope = "affiliations";
  row.subject_key_ids = {"bob"};
  row.original_content_hash = "ab12";
  row.asserted_at = base::parse_rfc3339("2026-03-01T00:00:00Z");
  // One day after the proposal was asserted, so the reply that as_row() dates an hour after it
  // falls inside the period.
  row.expires_at = base::parse_rfc3339("2026-03-02T00:00:00Z");
  row.attestation_envelope = base::json::parse(envelope);
  return row;
}

// The reply as the row the invitee's node would store.
Attestation as_row(const records::EmitAttestationInput& built) {
  Attestation row;
  row.attestation_id = "r-1";
  // A reply has the invitee on both sides: the attesting key is taken from the attested key, so
  // bob speaks about himself. An input without an attested key would give two empty ids.
  row.attesting_key_id = built.attested_key_id.value_or("");
  row.attested_key_id = built.attested_key_id.value_or("");
  row.attestation_type = built.attestation_type;
  row.cohort_scope = built.cohort_scope;
  row.subject_key_ids = built.subject_key_ids;
  row.asserted_at = base::parse_rfc3339("2026-03-01T01:00:00Z");
  // Turns the typed envelope back into plain JSON, the form in which the row checks read it.
  row.attestation_envelope = codecs::envelope_core_value(built.attestation_envelope);
  return row;
}

TEST(MembershipReply, CopiesTheGroupAndBindsToTheProposal) {
  // The group fields must reappear in the reply, while "note" must not, which shows that the
  // envelope is not copied whole.
  const Attestation offer = proposal_row(
      R"({"dimension":"membership:proposal:v1","group_kind":"community","community_id":"com",)"
      R"("cohort_key_id":"com","note":"not copied"})");
  const records::EmitAttestationInput accept = build_membership_reply(offer, true);
  EXPECT_EQ(accept.attestation_type, "scores");
  EXPECT_EQ(accept.attested_key_id, "bob");
  EXPECT_EQ(accept.cohort_scope, "affiliations");
  // The proposal names bob as its subject and has an expiry, but the reply takes over neither.
  EXPECT_TRUE(accept.subject_key_ids.empty());
  EXPECT_FALSE(accept.expires_at);
  EXPECT_FALSE(accept.weight);
  // Keys are written sorted, so the comparison does not depend on the order of insertion. The
  // proposal offered no role, and the acceptance states this as an explicit null.
  EXPECT_EQ(base::json::write_compact_sorted(codecs::envelope_core_value(accept.attestation_envelope)),
            R"({"cohort_key_id":"com","community_id":"com","dimension":"membership:acceptance:v1",)"
            R"("group_kind":"community","proposal_hash":"ab12","references_attestation_id":"p-1",)"
            R"("role":null})");
  const records::EmitAttestationInput decline = build_membership_reply(offer, false);
  EXPECT_EQ(decline.attestation_envelope.dimension, "membership:decline:v1");
  // A decline leaves the role out altogether, where an acceptance of the same proposal writes
  // null.
  EXPECT_FALSE(decline.attestation_envelope.extra.contains("role"));

  // A reply built this way passes the row checks and answers its proposal; changed, it does not.
  const std::optional<MembershipProposal> proposal = parse_membership_proposal(offer);
  ASSERT_TRUE(proposal);
  for (const records::EmitAttestationInput& built : {accept, decline}) {
    const Attestation reply = as_row(built);
    EXPECT_NO_THROW(check_membership_row(reply));
    EXPECT_TRUE(reply_answers_proposal(reply, *proposal));
  }
  records::EmitAttestationInput member_role = accept;
  // The proposal offered no role, so accepting as "member" is a different answer. A missing role
  // is not treated as "member" in this match.
  member_role.attestation_envelope.extra.insert_or_assign("role", base::json::Value("member"));
  const Attestation other_role = as_row(member_role);
  EXPECT_FALSE(reply_answers_proposal(other_role, *proposal));
  Attestation other_invitee = as_row(decline);
  // Hash and reference still fit the proposal, but the attested key is no longer the invited one,
  // and that alone breaks the match.
  other_invitee.attested_key_id = "carol";
  EXPECT_FALSE(reply_answers_proposal(other_invitee, *proposal));
  Attestation family_placed = as_row(decline);
  // The proposal was placed in the affiliations scope for a community, so a reply placed in the
  // family scope does not answer it.
  family_placed.cohort_scope = "family";
  EXPECT_FALSE(reply_answers_proposal(family_placed, *proposal));

  // An offered role travels unchanged.
  const Attestation with_role = proposal_row(
      R"({"dimension":"membership:proposal:v1","group_kind":"community","community_id":"com",)"
      R"("role":"elder"})");
  EXPECT_EQ(build_membership_reply(with_role, true).attestation_envelope.extra.at("role"),
            base::json::Value("elder"));
}

TEST(MembershipRows, RecognitionAndRole) {
  // The numeric role would be refused if it were read. The v2 dimension is not recognised, so the
  // row check lets the row through without judging it.
  Attestation row = proposal_row(R"({"dimension":"membership:proposal:v2","role":5})");
  EXPECT_FALSE(membership_row_kind(row));
  EXPECT_NO_THROW(check_membership_row(row));  // not a membership row
  row.attestation_envelope = base::json::parse(R"({"dimension":"membership:decline:v1"})");
  EXPECT_EQ(membership_row_kind(row), MembershipRowKind::decline);
  // The envelope is still a valid decline; the type differs only in its first letter, so the
  // comparison is case-sensitive.
  row.attestation_type = "Scores";
  EXPECT_FALSE(membership_row_kind(row));
  // The type is put back before the tier changes. Otherwise the row would not be recognised, and
  // the tier rule would not apply to it.
  row.attestation_type = "scores";
  row.tier = "local";
  try {
    check_membership_row(row);
    ADD_FAILURE() << "passed";
  } catch (const FederationError& error) {
    EXPECT_STREQ(error.what(),
                 "invalid argument: membership rows are federation-tier (a local row defers its "
                 "signature)");
  }
  // There is no dimension in this envelope or the next, so reading the role does not depend on the
  // row being recognised. A null gives no role, while any value other than a string is refused and
  // quoted in the message.
  row.attestation_envelope = base::json::parse(R"({"role":null})");
  EXPECT_EQ(membership_row_role(row), std::nullopt);
  row.attestation_envelope = base::json::parse(R"({"role":[1,"a"]})");
  try {
    (void)membership_row_role(row);
    ADD_FAILURE() << "passed";
  } catch (const FederationError& error) {
    EXPECT_STREQ(error.what(),
                 "invalid argument: membership row `role` must be a string or null, got [1,\"a\"]");
  }
}

// The group-kind word of an invitation names its kind exactly; the scope reader beside it also
// takes "affiliations" as a community, the word parser does not.
TEST(MembershipRows, GroupKindWordsAreReadExactly) {
  // One word with the answers expected from the two readers; nullopt means that the reader does
  // not accept the word.
  struct Case {
    std::string_view word;
    std::optional<GroupKind> word_kind;
    std::optional<GroupKind> scope_kind;
  };
  // Only "affiliations" separates the two readers. Other letter case, a leading space, the plural
  // and the empty word are rejected by both, so neither trims or folds its input.
  const Case cases[] = {
      {"family", GroupKind::family, GroupKind::family},
      {"community", GroupKind::community, GroupKind::community},
      {"affiliations", std::nullopt, GroupKind::community},
      {"self", std::nullopt, std::nullopt},
      {"Family", std::nullopt, std::nullopt},
      {"COMMUNITY", std::nullopt, std::nullopt},
      {" family", std::nullopt, std::nullopt},
      {"communities", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The quotes around the word make the empty one and the one with a leading space visible in a
    // failure message.
    EXPECT_EQ(parse_group_kind(c.word), c.word_kind) << '"' << c.word << '"';
    EXPECT_EQ(group_kind_of_scope(c.word), c.scope_kind) << '"' << c.word << '"';
  }
}

}  // namespace
}  // namespace fenra::federation::membership
