// The widening rule over hand-made rows (no store, no signatures: the rule reads neither), and
// the shared widening body's one outcome a real store does not reach on demand: a put that
// succeeds without leaving the widening readable.

#include "fenra/federation/rules/widening_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/records/contextual_integrity.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/mesh_crossing.hpp"

namespace fenra::federation::rules {
namespace {

using records::Attestation;
using records::FederationError;

// The claim that the cases widen, seen by a family. Its envelope carries family_key_id and
// expires_at, which the widening below leaves out.
Attestation prior_row() {
  Attestation row;
  row.attestation_id = "p-1";
  row.attesting_key_id = "k-a";
  row.attested_key_id = "k-b";
  row.attestation_type = "scores";
  row.asserted_at = base::parse_rfc3339("2026-03-01T10:00:00Z");
  row.cohort_scope = "family";
  row.tier = "federation";
  row.attestation_envelope = base::json::parse(
      R"({"asserted_at":"2026-03-01T10:00:00Z","dimension":"trust:x:v1","note":"n",)"
      R"("scope":"s","family_key_id":"f-1","expires_at":"2027-01-01T00:00:00Z"})");
  return row;
}

// The widening as the engine builds it, then `edit`ed.
Attestation widening_of(const Attestation& prior, const std::string& members) {
  // Starting from a copy keeps author, subjects and instants equal to the prior's, so a case
  // differs from an acceptable widening only by its own edit or members.
  Attestation row = prior;
  row.attestation_id = "w-1";
  row.attestation_type = "supersedes";
  row.cohort_scope = "community";
  // `members` is raw JSON without a comma at either end, since the text before it ends with one.
  // family_key_id and expires_at are gone without being listed in `differs_in`, and the first case
  // still passes, so dropping these two does not count as re-authoring.
  row.attestation_envelope = base::json::parse(
      R"({"asserted_at":"2026-03-01T10:00:00Z","dimension":"trust:x:v1","note":"n",)"
      R"("references_attestation_id":"p-1",)" +
      members + "}");
  return row;
}

// nullopt means the widening was accepted. Only a FederationError is turned into text; another
// exception fails the test.
std::optional<std::string> refusal_of(const Attestation& prior, const Attestation& widening) {
  try {
    check_widening(prior, widening);
    return std::nullopt;
  } catch (const FederationError& error) {
    return std::string(error.what());
  }
}

TEST(WideningCheck, TheRuleInItsOrder) {
  const Attestation prior = prior_row();
  // Used by the cases that spoil a row field instead of the envelope. Its widened_at equals the
  // claim's asserted_at, which shows that the lower bound is inclusive; one second earlier is
  // refused.
  const std::string ok_tail =
      R"("scope":"s","widened_at":"2026-03-01T10:00:00Z","differs_in":["cohort_scope"])";
  struct Case {
    std::string name;
    // Gets both rows to change in place; an empty function leaves them as built.
    std::function<void(Attestation& prior, Attestation& widening)> edit;
    std::string members;
    std::optional<std::string> refusal;
  };
  // Only part of the refusals start this way. Those about custody, audience and re-authoring have
  // their own openings, so the prefix is added case by case.
  const std::string malformed = "widening of p-1 is malformed: ";
  // The second case breaks two rules, a local prior and a wrong type, and the tier is what gets
  // reported. Changing scope from "s" to "t" passes if `differs_in` lists it and is refused if
  // not, but listing `extra` does not help, as the prior never had it. An unknown audience word
  // gets the same refusal as an equal one. The subject list is compared as well, though it is a
  // field of the row and not of the envelope.
  const Case cases[] = {
      {"a widening at the claim's own instant passes", {}, ok_tail, std::nullopt},
      {"a local prior is refused before anything else",
       [](Attestation& p, Attestation& w) {
         p.tier = "local";
         w.attestation_type = "scores";
       },
       ok_tail,
       malformed + "the prior row is local-tier; call enter_mesh first (VR 5.3.2.4.2), then widen"},
      {"not a supersedes", [](Attestation&, Attestation& w) { w.attestation_type = "scores"; },
       ok_tail, malformed + "attestation_type must be \"supersedes\", got \"scores\""},
      {"another author", [](Attestation&, Attestation& w) { w.attesting_key_id = "k-x"; }, ok_tail,
       "attestation w-1: custody is not the actor \u2014 the row is attested by k-a but the "
       "signature offered is by k-x; the fabric never replaces the actor's key "
       "(RUZ/PROMOTION_PRESERVES_THE_ACTOR_SIGNATURE \u00a75.1 W5)"},
      {"a strip of a protected path",
       {},
       R"("scope":"s","widened_at":"2026-03-01T10:00:00Z","differs_in":["cohort_scope","/dimension"])",
       malformed +
           "`differs_in` lists protected member \"/dimension\"; a widening never strips it"},
      {"no cohort_scope in differs_in",
       {},
       R"("scope":"s","widened_at":"2026-03-01T10:00:00Z","differs_in":["scope"])",
       malformed + "`differs_in` must list \"cohort_scope\" \u2014 that is the member a widening "
                   "changes"},
      {"same audience", [](Attestation&, Attestation& w) { w.cohort_scope = "family"; }, ok_tail,
       "widening of p-1: requested audience \"family\" is not strictly wider than the prior's "
       "\"family\" "
       "(VR 4.4.3.3.1 \u2014 a supersedes widens; to narrow, withdraw)"},
      {"an unknown word", [](Attestation&, Attestation& w) { w.cohort_scope = "galaxy"; }, ok_tail,
       "widening of p-1: requested audience \"galaxy\" is not strictly wider than the prior's "
       "\"family\" "
       "(VR 4.4.3.3.1 \u2014 a supersedes widens; to narrow, withdraw)"},
      {"a placement one second before the claim",
       {},
       R"("scope":"s","widened_at":"2026-03-01T09:59:59Z","differs_in":["cohort_scope"])",
       malformed + "`widened_at` 2026-03-01T09:59:59Z precedes the claim it widens "
                   "(2026-03-01T10:00:00Z) \u2014 a placement cannot happen before the claim it "
                   "places"},
      {"a declared strip excuses the changed member",
       {},
       R"("scope":"t","widened_at":"2026-03-01T10:00:00Z","differs_in":["cohort_scope","scope"])",
       std::nullopt},
      {"an undeclared change re-authors",
       {},
       R"("scope":"t","widened_at":"2026-03-01T10:00:00Z","differs_in":["cohort_scope"])",
       "widening of p-1 re-authors `scope` \u2014 a supersedes that widens the audience carries "
       "the prior's body unchanged except for members it declares stripped in `differs_in`; "
       "anything else is a new claim, not a widening"},
      {"an added member is refused even when declared",
       {},
       R"("scope":"s","extra":1,"widened_at":"2026-03-01T10:00:00Z","differs_in":["cohort_scope","extra"])",
       "widening of p-1 re-authors `extra` \u2014 a supersedes that widens the audience carries "
       "the prior's body unchanged except for members it declares stripped in `differs_in`; "
       "anything else is a new claim, not a widening"},
      {"a changed subject list", [](Attestation&, Attestation& w) { w.subject_key_ids = {"k-c"}; },
       ok_tail,
       "widening of p-1 re-authors `subject_key_ids` \u2014 a supersedes that widens the "
       "audience carries the prior's body unchanged except for members it declares stripped in "
       "`differs_in`; anything else is a new claim, not a widening"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies, because an edit may change the prior too and must not reach the next case.
    Attestation p = prior;
    // Built from the unedited prior, so an edit of `p` does not carry over into the widening.
    Attestation w = widening_of(prior, c.members);
    // Calling an empty std::function would throw std::bad_function_call.
    if (c.edit) c.edit(p, w);
    EXPECT_EQ(refusal_of(p, w), c.refusal);
  }
}

// A directory holding rows in a map whose put may drop what it is handed.
class HeldRows : public fenra::testing::UnscriptedDirectory {
 public:
  std::optional<Attestation> get_attestation(std::string_view id) const override {
    // The map uses the default comparator, which cannot look up a string_view, so a string is made
    // first.
    const auto found = rows.find(std::string(id));
    if (found == rows.end()) return std::nullopt;
    return found->second;
  }
  // Reports Inserted whether or not the row was kept, so a caller can notice a dropped row only by
  // reading it back. A kept row replaces one with the same id.
  records::AttestationOutcome put_attestation_authored(
      const records::SignedAttestation& attestation) const override {
    if (keep) rows[attestation.attestation.attestation_id] = attestation.attestation;
    return records::AttestationOutcome::Inserted;
  }
  // mutable because the overridden put is const and still has to store.
  mutable std::map<std::string, Attestation> rows;
  bool keep = true;
};

// Describes the flow for the widened row: the sender comes from that row, the lifetime and content
// hash from the prior. The audience is fixed to Species, so it fits only a widening whose
// cohort_scope is "species".
records::ContextualIntegrity described(const Attestation& prior, const Attestation& wide) {
  records::ContextualIntegrity ci;
  ci.sender = wide.attesting_key_id;
  ci.data_subject = records::data_subject::Nobody{};
  ci.recipient_see = records::audience::Species{};
  ci.recipient_revoke = records::revocation_authority::ProducerOnly{};
  ci.recipient_receive = records::ReceiveMode::BestEffort;
  ci.information_type = records::InformationType::Unknown;
  ci.transmission_principle = records::crossing_basis::ProducerAuthority{};
  ci.temporal_lifecycle = {prior.asserted_at, prior.expires_at};
  ci.content = records::content_ref::Sha256Hex{prior.original_content_hash};
  return ci;
}

TEST(WidenAudienceBody, APutThatLeavesNoRowIsAlreadyWidenedAndAStoredOneCrossed) {
  Attestation prior = prior_row();
  prior.attestation_envelope = base::json::parse(
      R"({"asserted_at":"2026-03-01T10:00:00Z","dimension":"x:y:v1","note":"n"})");
  prior.original_content_hash = "ab";
  // Copied only after the prior has its final envelope and hash, so the hash agrees in both rows.
  Attestation wide = prior;
  wide.attestation_id = "w-1";
  wide.attestation_type = "supersedes";
  wide.cohort_scope = "species";
  // Repeats the prior's three members unchanged and adds only what a widening brings; another
  // value for one of them would be a re-authoring.
  wide.attestation_envelope =
      base::json::parse(R"({"asserted_at":"2026-03-01T10:00:00Z","dimension":"x:y:v1","note":"n",)"
                        R"("references_attestation_id":"p-1","widened_at":"2026-03-02T00:00:00Z",)"
                        R"("differs_in":["cohort_scope"]})");

  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "dropped");
    // A new directory for each pass, so the row stored in one cannot be found in the other.
    HeldRows dir;
    dir.keep = keep;
    // Placed straight into the map, since with `keep` false a put would drop the prior as well.
    dir.rows["p-1"] = prior;
    const records::MeshCrossingOutcome outcome =
        dir.widen_audience("p-1", described(prior, wide), records::SignedAttestation{wide});
    // The put answered Inserted here too, yet the outcome is AlreadyWidened, and it carries the
    // prior's id "p-1", not "w-1".
    if (!keep) {
      EXPECT_EQ(outcome, records::MeshCrossingOutcome(
                             records::mesh_crossing_outcome::AlreadyWidened{"p-1"}));
      // The checks below expect the other alternative of the variant.
      continue;
    }
    const auto* crossed = std::get_if<records::MeshCrossing>(&outcome);
    // get_if gives null for another alternative, so this must stop the test before the pointer is
    // used.
    ASSERT_NE(crossed, nullptr);
    EXPECT_EQ(crossed->attestation_id, "w-1");
    EXPECT_EQ(crossed->audience, records::Audience(records::audience::Species{}));
    EXPECT_EQ(dir.rows.at("p-1"), prior);  // the prior stays untouched
  }
}

}  // namespace
}  // namespace fenra::federation::rules
