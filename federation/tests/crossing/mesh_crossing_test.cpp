// The crossing procedure: a federation-tier row is already in the mesh before anything is
// looked at; an actor-signed crossing takes over the actor's signature and hash; a co-scrub is
// appended beside the actor's signature at millisecond text while the row keeps the full
// instant; every refusal comes in its order with its kind and text, and the stored row is never
// changed.

#include "fenra/federation/crossing/mesh_crossing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crossing/crossing_description.hpp"
#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/row_hashes.hpp"

namespace fenra::federation::crossing {
namespace {

using records::FederationError;
using Kind = records::FederationError::Kind;
using namespace testing;

// Each test gets a fresh directory in which all three keys are registered with both public halves,
// so a refusal is never due to an unknown key. k-node plays the node doing the crossing, k-actor
// attests the rows and k-other is a third party. The base class needs its leading `::` because
// plain `testing` is found here as the crossing support namespace.
class MeshCrossing : public ::testing::Test {
 protected:
  MeshCrossing() : actor_("k-actor", 1), node_("k-node", 2), other_("k-other", 3) {
    directory_.add_key(actor_.record());
    directory_.add_key(node_.record());
    directory_.add_key(other_.record());
  }

  // States a truthful description, so what varies is the row and the custody. The overload below
  // takes the description as well, for cases where it must be wrong or must name another
  // information type.
  MeshCrossingStep cross(const records::Attestation& row, const records::TierPromotionCustody& c) {
    return prepare_mesh_crossing(node_.key_id(), directory_, row, truthful(row), c);
  }
  MeshCrossingStep cross(const records::Attestation& row, const records::ContextualIntegrity& d,
                         const records::TierPromotionCustody& c) {
    return prepare_mesh_crossing(node_.key_id(), directory_, row, d, c);
  }

  Signer actor_, node_, other_;
  MapDirectory directory_;
};

// One and a half seconds after the `asserted_at` of the default row, which is where the age of
// 1500 ms expected below comes from.
const base::Instant kAt = base::parse_rfc3339("2026-03-01T10:00:01.5Z");

// Sender and custody are both unacceptable here, so reaching the AlreadyInMesh outcome shows that
// the tier is tested before either. The zero counters show that no key or row was fetched on the
// way.
TEST_F(MeshCrossing, FederationRowIsAlreadyInMeshBeforeAnythingIsExamined) {
  records::Attestation row = local_row(actor_, "a-1");
  row.tier = "federation";
  records::ContextualIntegrity wrong = truthful(row);
  wrong.sender = "nobody";
  // No `cosigned_at` and a signature that is not one: for a local row the missing instant alone is
  // refused as an invalid argument.
  const records::NodeCoScrub no_instant{"k-node", "bad", "", std::nullopt};

  const MeshCrossingStep step = cross(row, wrong, no_instant);
  ASSERT_TRUE(std::holds_alternative<records::mesh_crossing_outcome::AlreadyInMesh>(step));
  EXPECT_EQ(std::get<records::mesh_crossing_outcome::AlreadyInMesh>(step).attestation_id, "a-1");
  EXPECT_EQ(directory_.key_lookups, 0);
  EXPECT_EQ(directory_.row_reads, 0);
}

TEST_F(MeshCrossing, ActorSignedTakesOverTheActorsSignatureOverTheSameBytes) {
  // The stored hash is stale: an actor-signed crossing replaces it with the canonical one.
  records::Attestation row = local_row(actor_, "a-1", default_envelope(), false);
  // A co-scrub over a row with such a moved hash is refused, because it would leave the old hash
  // standing. Here the actor signs again, so the hash can be written anew.
  row.original_content_hash = std::string(64, '0');
  // The actor signs the same body with its members in another order.
  const base::json::Value reordered = base::json::parse(
      R"({"note":"n","dimension":"trace:sample:v1","asserted_at":"2026-03-01T10:00:00Z"})");
  const records::ActorSigned custody = actor_.actor_signed(reordered, kAt);

  records::ContextualIntegrity description = truthful(row);
  const MeshCrossingStep step = cross(row, description, custody);
  // `std::get` throws when the step holds the other outcome, so a wrong outcome fails the test at
  // this line.
  const auto& crossed = std::get<CrossedRow>(step);

  const records::Attestation& out = crossed.row;
  EXPECT_EQ(out.tier, "federation");
  // The promotion time, the PQC completion time and the scrub timestamp all take the instant
  // inside the custody, not the clock of the machine, which makes the result reproducible.
  EXPECT_EQ(out.promoted_at, kAt);
  EXPECT_EQ(out.pqc_completed_at, kAt);
  EXPECT_EQ(out.original_content_hash, canonical_hash(default_envelope()));
  EXPECT_EQ(out.scrub_key_id, "k-actor");
  EXPECT_EQ(out.scrub_signature_classical, custody.scrub_signature_classical);
  EXPECT_EQ(out.scrub_signature_pqc, custody.scrub_signature_pqc);
  EXPECT_EQ(out.scrub_timestamp, kAt);
  // The crossed row keeps the stored envelope, while signature, hash and time are taken from the
  // offer.
  EXPECT_EQ(out.attestation_envelope, row.attestation_envelope);
  EXPECT_TRUE(out.additional_scrubs.empty());
  // `local_row` stored "hash-a-1", so this holds only if the row hash is computed again after the
  // other columns were changed.
  EXPECT_EQ(out.persist_row_hash, codecs::attestation_row_hash(out));
  EXPECT_EQ(row.tier, "local");  // the stored row is not touched

  EXPECT_EQ(crossed.crossing.attestation_id, "a-1");
  EXPECT_EQ(crossed.crossing.audience, records::Audience(records::audience::Federation{}));
  EXPECT_EQ(crossed.crossing.custody,
            records::CrossingCustody(records::crossing_custody::ActorSigned{}));
  EXPECT_EQ(crossed.crossing.age_at_crossing_ms, 1500);
  EXPECT_TRUE(crossed.crossing.replicates.discoverable);
  EXPECT_EQ(crossed.crossing.replicates.kinds, std::vector<std::string>{"Attestation"});
}

// The two precisions serve different fields. 12:00:01.123456789+02:00 is 10:00:01.123456789Z; the
// row's instants keep all nine digits, while the text in the scrub entry and in the crossing
// record is converted to UTC and cut to .123.
TEST_F(MeshCrossing, CoScrubIsAppendedAtMillisecondsBesideTheActorsSignature) {
  const records::Attestation row = local_row(actor_, "a-1");
  const records::NodeCoScrub custody =
      node_.co_scrub(row.attestation_envelope, "2026-03-01T12:00:01.123456789+02:00");

  const MeshCrossingStep step = cross(row, custody);
  const auto& crossed = std::get<CrossedRow>(step);
  const records::Attestation& out = crossed.row;
  const base::Instant at = base::parse_rfc3339("2026-03-01T10:00:01.123456789Z");
  EXPECT_EQ(out.promoted_at, at);
  EXPECT_EQ(out.pqc_completed_at, at);
  // In contrast to an actor-signed crossing, the actor's signature, key id and content hash must
  // come through unchanged; the node's signature goes into its own entry.
  EXPECT_EQ(out.scrub_signature_classical, row.scrub_signature_classical);
  EXPECT_EQ(out.scrub_key_id, "k-actor");
  EXPECT_EQ(out.original_content_hash, row.original_content_hash);
  // Fatal, so that the element access below cannot run on an empty vector.
  ASSERT_EQ(out.additional_scrubs.size(), 1u);
  EXPECT_EQ(out.additional_scrubs[0],
            (records::ScrubSig{"k-node", custody.scrub_signature_classical,
                               custody.scrub_signature_pqc, "2026-03-01T10:00:01.123Z"}));
  EXPECT_EQ(out.persist_row_hash, codecs::attestation_row_hash(out));
  EXPECT_EQ(crossed.crossing.custody,
            records::CrossingCustody(
                records::crossing_custody::ActorSignedNodeCoScrubbed{"2026-03-01T10:00:01.123Z"}));
  // The actor's and the node's signature were each checked once: the new co-scrub is not
  // verified again with the earlier ones.
  EXPECT_EQ(directory_.key_lookups, 2);
}

// Entry 0 is sound and entry 1 lacks its PQC half, so the expected index 1 shows that counting
// starts at zero and that a good entry ahead of the bad one does not end the check.
TEST_F(MeshCrossing, EarlierCoScrubsAreVerifiedAndARefusalNamesItsIndex) {
  records::Attestation row = local_row(actor_, "a-1");
  const HybridSignature good = other_.sign(row.attestation_envelope);
  row.additional_scrubs = {{"k-other", good.classical, good.pqc, "2026-03-01T10:00:00.000Z"},
                           {"k-other", good.classical, std::nullopt, "2026-03-01T10:00:00.000Z"},
                           {"k-other", good.classical, good.pqc, "2026-03-01T10:00:00.000Z"}};
  // The custody is a valid fresh signature by the actor, which leaves the earlier scrubs as the
  // sole reason for refusal. Signing anew does not excuse them from being verified.
  const FederationError error =
      error_of([&] { cross(row, actor_.actor_signed(row.attestation_envelope, kAt)); });
  // A fatal assertion, so the typed fields are read only once the kind is known to match.
  ASSERT_EQ(error.kind(), Kind::FederationTierUnverified);
  const auto* fields = error.get<records::federation_error::FederationTierUnverified>();
  EXPECT_EQ(fields->attestation_id, "a-1");
  // The error names the key of the failing scrub, not the attester of the row, which is k-actor.
  EXPECT_EQ(fields->attesting_key_id, "k-other");
  // The k-other record carries an ML-DSA-65 key but the entry has no PQC signature, the "vice
  // versa" half of this message. The prefix tells an earlier scrub from the offered signature,
  // whose failure is reported without it.
  EXPECT_EQ(fields->reason,
            "additional_scrubs[1] at the crossing: hybrid-verify: PQC signature without pubkey (or "
            "vice versa) \u2014 both required (verify_hybrid_pqc_fields_mismatch)");
}

// Each refusal in its order; none leaves anything but the error.
TEST_F(MeshCrossing, RefusalsComeWithTheirKindAndText) {
  // The following rows and the description each depart from this well-signed row in one respect,
  // so they can be combined with a custody to produce a known refusal.
  const records::Attestation signed_row = local_row(actor_, "a-1");
  records::Attestation unsigned_row = local_row(actor_, "a-2", default_envelope(), false);
  records::Attestation stale_hash = signed_row;
  stale_hash.original_content_hash = std::string(64, 'f');
  records::Attestation forged = signed_row;
  // A genuine signature over the same bytes, but by another key: it is well formed and fails only
  // when checked against k-actor's public key. The PQC half remains the actor's own.
  forged.scrub_signature_classical = other_.sign(signed_row.attestation_envelope).classical;
  const std::string stored_hash = canonical_hash(default_envelope());
  // A copy, so that setting `note` from "n" to "m" does not alter the shared default envelope that
  // later tests use.
  base::json::Value changed = default_envelope();
  changed.as_object().set("note", base::json::Value("m"));
  const std::string stale_custody_note_hash = canonical_hash(changed);
  const base::json::Value& envelope = signed_row.attestation_envelope;
  records::ContextualIntegrity misdescribed = truthful(signed_row);
  // The row is about "trace:sample:v1", so Scores is false while the remaining axes still match.
  misdescribed.information_type = records::InformationType::Scores;

  struct Case {
    const char* name;
    records::Attestation row;
    records::TierPromotionCustody custody;
    Kind kind;
    std::string text;
    // Last and defaulted, so that cases which do not concern the description can leave it out.
    std::optional<records::ContextualIntegrity> description = std::nullopt;
  };
  // Some cases carry two defects in order to fix which check comes first. The unsigned row
  // co-scrubbed by its own attester must report the missing actor signature, so that check
  // precedes the attester check. The forged row co-scrubbed by its attester must report the
  // attester, so that check precedes signature verification. With the node as co-signer the same
  // forged row does reach verification and fails there.
  const std::vector<Case> cases = {
      {"co-scrub without cosigned_at", signed_row,
       records::NodeCoScrub{"k-node", "x", "", std::nullopt}, Kind::InvalidArgument,
       "invalid argument: TierPromotionCustody::NodeCoScrub carries no `cosigned_at` \u2014 the "
       "co-signer stamps the moment it signed (VR 2.6.7); the crossing does not stamp on its "
       "behalf, because that instant is written into the row and must be the same on every "
       "backend"},
      {"cosigned_at not RFC 3339", signed_row, records::NodeCoScrub{"k-node", "x", "", "yesterday"},
       Kind::InvalidArgument,
       "invalid argument: `cosigned_at` \"yesterday\" is not RFC-3339: premature end of input"},
      {"co-scrub on a row without actor signature, even by the attester", unsigned_row,
       actor_.co_scrub(envelope, "2026-03-01T10:00:02Z"), Kind::NoActorSignature,
       "attestation a-2: no actor signature to co-scrub \u2014 the local row by k-actor defers "
       "its signature, and the node's co-scrub cannot stand in for it "
       "(RUZ/PROMOTION_PRESERVES_THE_ACTOR_SIGNATURE \u00a75.1 W4); the row waits for the actor"},
      {"co-scrub by the attester, before any signature is checked", forged,
       actor_.co_scrub(envelope, "2026-03-01T10:00:02Z"), Kind::InvalidArgument,
       "invalid argument: attestation a-1: a co-scrub by the attester k-actor is a re-sign, not "
       "custody \u2014 pass TierPromotionCustody::ActorSigned"},
      {"co-scrub over a row whose stored hash moved", stale_hash,
       node_.co_scrub(envelope, "2026-03-01T10:00:02Z"), Kind::PromotionMovedThePreimage,
       "attestation a-1: the promotion moved the preimage \u2014 stored bytes hash to " +
           std::string(64, 'f') + ", the offer hashes to " + stored_hash +
           "; a tier crossing is byte-identical (VR 5.3.2.4.2), a different body is a new row"},
      {"co-scrub over a forged actor signature", forged,
       node_.co_scrub(envelope, "2026-03-01T10:00:02Z"), Kind::FederationTierUnverified,
       "federation-tier attestation \"\" (attesting_key_id=\"k-actor\") rejected at the bulk "
       "ingest gate: hybrid-verify: crypto: Classical signature verification failed: Ed25519 "
       "(verify_hybrid_crypto) "
       "\u2014 a federation-tier row MUST carry a valid hybrid Ed25519 + ML-DSA-65 signature "
       "verified against the attester's registered key (VR 5.3.2.4.3.1; classical-only / non-PQC "
       "producers are confined to local-tier)"},
      {"actor-signed by another key", signed_row, other_.actor_signed(envelope, kAt),
       Kind::CustodyIsNotTheActor,
       "attestation a-1: custody is not the actor \u2014 the row is attested by k-actor but the "
       "signature offered is by k-other; the fabric never replaces the actor's key "
       "(RUZ/PROMOTION_PRESERVES_THE_ACTOR_SIGNATURE \u00a75.1 W5)"},
      {"actor-signed over a changed body", signed_row, actor_.actor_signed(changed, kAt),
       Kind::PromotionMovedThePreimage,
       "attestation a-1: the promotion moved the preimage \u2014 stored bytes hash to " +
           stored_hash + ", the offer hashes to " + stale_custody_note_hash +
           "; a tier crossing is byte-identical (VR 5.3.2.4.2), a different body is a new row"},
      {"misdescribed crossing", signed_row, actor_.actor_signed(envelope, kAt),
       Kind::ContextualIntegrityMismatch,
       "attestation a-1: contextual-integrity axis `information_type` mismatch \u2014 the "
       "crossing states \"Scores\" but the row carries \"Trace (trace:sample:v1)\" (VR 4.5.1.1; "
       "a row never crosses while misdescribed)",
       misdescribed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a description of its own, a case gets the truthful one for its row. That holds for
    // the stale-hash row too, since `truthful` hashes the envelope and not the stored column.
    const FederationError error =
        error_of([&] { cross(c.row, c.description.value_or(truthful(c.row)), c.custody); });
    EXPECT_EQ(error.kind(), c.kind);
    // The whole text is compared, ids and hashes included, so any change of wording in these
    // errors has to be made here as well.
    EXPECT_EQ(std::string(error.what()), c.text);
  }
}

// The crossed row is judged by the renewal and projection rules of admission as it will stand
// at federation tier: a second live `config:` row by the same attester at the same scope is
// refused, while the stored local row being crossed is never taken for its own predecessor.
TEST_F(MeshCrossing, CrossedRowPassesTheAdmissionRulesAtFederationTier) {
  const base::json::Value envelope = base::json::parse(
      R"({"asserted_at":"2026-03-01T10:00:00Z","dimension":"config:load","load":3})");
  const records::Attestation row = local_row(actor_, "a-1", envelope);
  records::ContextualIntegrity description = truthful(row);
  // `truthful` states Trace whatever the dimension, which would be refused as a mismatch for
  // "config:load" before the admission rules are reached.
  description.information_type = attestation_type_class("config:load");
  // The row being crossed is stored under its own id, as it would be in practice. The search for a
  // live predecessor comes upon it and has to pass over it by id.
  directory_.add_row(row);

  const MeshCrossingStep alone =
      cross(row, description, node_.co_scrub(envelope, "2026-03-01T10:00:02Z"));
  ASSERT_TRUE(std::holds_alternative<CrossedRow>(alone));

  // Same attester, dimension and scope under another id, and no `supersedes` in the crossing row.
  // The stored a-0 is itself at local tier and still counts as a live row.
  directory_.add_row(local_row(actor_, "a-0", envelope));
  const FederationError error = error_of(
      [&] { cross(row, description, node_.co_scrub(envelope, "2026-03-01T10:00:02Z")); });
  EXPECT_EQ(error.kind(), Kind::InvalidArgument);
  EXPECT_EQ(std::string(error.what()),
            "invalid argument: config:load from k-actor at cohort_scope federation already has a "
            "live row (a-0, itself at cohort_scope federation). A renewal MUST carry a "
            "`supersedes` naming the row it replaces (VR 3.4.5.1): two live rows for one "
            "(subject, scope, leaf) make a composer that weights by live count read one node as "
            "two, so a node that renews correctly would halve its own signal against one that "
            "does not.");
}

// A duty crosses only as far as the permission it names reaches: crossing it to the federation
// while its permission stays in the community would show the permission where it is not seen.
TEST_F(MeshCrossing, ACrossedDutyReachesNoFurtherThanItsPermission) {
  records::Attestation permission = local_row(
      actor_, "p-1",
      base::json::parse(
          R"({"asserted_at":"2026-03-01T10:00:00Z","dimension":"consent:replication:v1"})"));
  // Narrower than the duty, which `local_row` addresses to the federation. Both project as Cohort,
  // so comparing the projection alone would let the duty through; the scope has to be compared as
  // well.
  permission.cohort_scope = "community";
  directory_.add_row(permission);
  // `references_attestation_id` is the link by which the permission p-1 is found in the directory,
  // so that row must be stored before the duty is crossed.
  const base::json::Value envelope = base::json::parse(
      R"({"asserted_at":"2026-03-01T10:00:00Z","dimension":"duty:report","references_attestation_id":"p-1"})");
  const records::Attestation duty = local_row(actor_, "d-1", envelope);
  records::ContextualIntegrity description = truthful(duty);
  // As with the config row, the fixed Trace of `truthful` is replaced by the class of this
  // dimension, so the refusal comes from the projection rule and not from the description.
  description.information_type = attestation_type_class("duty:report");

  const FederationError error =
      error_of([&] { cross(duty, description, node_.co_scrub(envelope, "2026-03-01T10:00:02Z")); });
  EXPECT_EQ(error.kind(), Kind::InvalidArgument);
  EXPECT_EQ(std::string(error.what()),
            "invalid argument: duty:report @ federation would project Cohort while the permission "
            "it names (consent:replication:v1 @ community) projects Cohort. A duty projects "
            "exactly as far as its permission and NEVER wider (VR 3.1.1): a duty visible where "
            "its permission is not leaks the permission's existence. Note that two `Cohort` "
            "projections at different cohort_scope are NOT equal reach \u2014 the audience is "
            "the row's own roster.");

  // Storing the permission again under p-1 replaces the community version. The same duty with an
  // equal co-scrub now crosses, which shows that the narrower scope was what stopped it.
  permission.cohort_scope = "federation";
  directory_.add_row(permission);
  EXPECT_TRUE(std::holds_alternative<CrossedRow>(
      cross(duty, description, node_.co_scrub(envelope, "2026-03-01T10:00:02Z"))));
}

TEST_F(MeshCrossing, ActorSignatureMustVerifyUnderTheStrictPolicy) {
  // Unsigned, so the signature offered by the custody is the only one there is to judge.
  const records::Attestation row = local_row(actor_, "a-1", default_envelope(), false);
  records::ActorSigned pending = actor_.actor_signed(row.attestation_envelope, kAt);
  // Leaves a correct Ed25519 signature without its PQC half. The actor's record does hold an
  // ML-DSA-65 key, so this is a mismatch and a refusal, not a crossing with the second half still
  // to come.
  pending.scrub_signature_pqc.reset();
  const FederationError error = error_of([&] { cross(row, pending); });
  ASSERT_EQ(error.kind(), Kind::FederationTierUnverified);
  // No `additional_scrubs` prefix here: the failure belongs to the actor's own signature.
  EXPECT_EQ(error.get<records::federation_error::FederationTierUnverified>()->reason,
            "hybrid-verify: PQC signature without pubkey (or vice versa) \u2014 both required "
            "(verify_hybrid_pqc_fields_mismatch)");
}

}  // namespace
}  // namespace fenra::federation::crossing
