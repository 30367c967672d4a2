// One subject of the capacity scorer over a real SQLite store and the engine's own emission:
// consent gates authoring, an unchanged score coalesces within its bucket, the node never scores
// itself, and a pass over an empty corpus says that nothing arrived.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/records/emit_attestation_input.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/read_query/pages.hpp"
#include "routes/safety/safety_routes.hpp"
#include "loops/scoring/scoring_pass.hpp"
#include "test_signers.hpp"
#include "trace_test_support.hpp"

namespace fenra::server::loops::scoring {
namespace {

namespace rq = store::read_query;
namespace tt = engine::trace::test;

// A failure's error, else the outcome's alternative index: what a failed expectation shows.
std::string shown(const ScoringOutcome& result) {
  if (const auto* failed = std::get_if<outcome::Failed>(&result)) return failed->error;
  return std::to_string(result.index());
}

// The node is the attester that signs scores and the subject is the agent being scored. The trace
// summaries stay in memory and are handed straight to score_subject; consents and scores go
// through the SQLite store.
class ScoreSubject : public ::testing::Test {
 protected:
  ScoreSubject()
      : node_(engine::test::make_identity("node", 40)),
        subject_(engine::test::make_identity("agent", 50)) {
    parts_.backend = fx_.backend;
    services_.directory = fx_.directory;
    services_.local_signer = node_.local;
    services_.classical_signer = node_.classical;
    attester_ = engine::derive_key_id(*node_.local);
    subject_key_ = engine::derive_key_id(*subject_.local);
    // Both identities sign here, the node its scores and the subject its consents, so the public
    // keys of both are put in the directory under their derived ids.
    for (const auto* who : {&node_, &subject_}) {
      fx_.seed_key(engine::derive_key_id(*who->local),
                   base::base64_encode(who->local->public_key()),
                   who->local->local_pqc_public_key_b64());
    }
    // Eight rows clear a gate of 3, and two independent features reach the target of 2, so the
    // default group earns a full score.
    params_.sample_gate = 3;
    params_.target_n_eff = 2.0;
    // Two independent features over eight traces.
    for (int i = 0; i < 8; ++i) {
      rq::TraceSummary s;
      s.agent_id_hash = "agent-hash";
      s.agent_key_id = subject_key_;
      // Plausibility alternates on each trace and K-eff on each pair, so every combination of 0.1
      // or 0.9 with 1 or 4 occurs exactly twice. The covariance is therefore zero and neither
      // feature predicts the other.
      s.csdma_plausibility_score = (i % 2) ? 0.9 : 0.1;
      s.idma_k_eff = (i / 2 % 2) ? 4.0 : 1.0;
      summaries_.push_back(s);
    }
  }

  // The pointers lead into summaries_, so they hold only while that vector is neither changed nor
  // destroyed.
  std::vector<const rq::TraceSummary*> group() const {
    std::vector<const rq::TraceSummary*> out;
    for (const auto& s : summaries_) out.push_back(&s);
    return out;
  }

  // The subject signs and the node is the attested key: consent runs from the agent to the scorer,
  // the reverse of a score. Each call emits a further attestation, and a later state takes over
  // from an earlier one. The state is pasted into the JSON unescaped, so it must be plain text.
  void consent(std::string_view state) {
    records::EmitAttestationInput input;
    input.attestation_type = "consents";
    input.attested_key_id = attester_;
    input.attestation_envelope = engine::parse_envelope_core(base::json::parse(
        R"({"dimension":"consent:state:)" + std::string(state) + R"(","scope":"analyze"})"));
    engine::emit_attestation(services_, *subject_.local, std::move(input), {});
  }

  // The query sets no order, so the tests look inside a row only after checking that there is just
  // one.
  std::vector<std::vector<std::string>> capacity_rows() {
    return fx_.rows(
        "SELECT attesting_key_id, attested_key_id, CAST(weight AS TEXT), attestation_envelope FROM "
        "federation_attestations WHERE attestation_type = 'scores'");
  }

  // Declared first, so it is built before the members that take its backend and directory, and
  // destroyed after them.
  tt::SqliteFixture fx_;
  engine::test::Identity node_;
  engine::test::Identity subject_;
  engine::EngineParts parts_;
  engine::EngineServices services_;
  std::string attester_;
  std::string subject_key_;
  ScorerParams params_;
  std::vector<rq::TraceSummary> summaries_;
};

TEST_F(ScoreSubject, ConsentGatesAuthoringAndAnUnchangedScoreCoalesces) {
  // Without consent: a decline, nothing read further, nothing written.
  ScoringOutcome first = score_subject(services_, attester_, subject_key_, group(), params_);
  ASSERT_TRUE(std::holds_alternative<outcome::NotConsented>(first));
  // Unspecified means that no consent was ever recorded, which is kept apart from the Revoked
  // stance at the end of this test.
  EXPECT_EQ(std::get<outcome::NotConsented>(first).stance, records::ConsentStance::Unspecified);

  consent("granted");
  base::log::Capture capture;
  ScoringOutcome authored = score_subject(services_, attester_, subject_key_, group(), params_);
  ASSERT_TRUE(std::holds_alternative<outcome::Authored>(authored)) << shown(authored);
  const auto rows = capacity_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], attester_);
  EXPECT_EQ(rows[0][1], subject_key_);
  const base::json::Value envelope = base::json::parse(rows[0][3]);
  EXPECT_EQ(envelope.find("dimension")->as_string(), "capacity:sustained_coherence:v1");
  EXPECT_EQ(envelope.find("cohort_scope")->as_string(), "federation");
  // Counts are compared as JSON text, so they must be written as plain integers: 2.0 would fail.
  // The dimension is 2 because only plausibility and K-eff were filled in.
  EXPECT_EQ(envelope.find("feature_dim")->as_number().text, "2");
  EXPECT_EQ(envelope.find("sample_size")->as_number().text, "8");
  EXPECT_EQ(envelope.find("sample_size_gate")->as_number().text, "3");
  // Two uncorrelated features: n_eff 2, at the target: a full score.
  EXPECT_NEAR(std::stod(envelope.find("n_eff_pr")->as_number().text), 2.0, 1e-9);
  EXPECT_NEAR(std::stod(envelope.find("score")->as_number().text), 1.0, 1e-9);
  const std::string asserted = envelope.find("asserted_at")->as_string();
  EXPECT_TRUE(asserted.ends_with(":00:00+00:00")) << asserted;  // an hour bucket's start
  const base::Instant start = base::parse_rfc3339(asserted);
  // The validity runs seven days from the bucket's start rather than from the moment of scoring.
  EXPECT_EQ(base::parse_rfc3339(envelope.find("valid_until")->as_string()).seconds,
            start.seconds + 604800);
  bool logged = false;
  for (const auto& e : capture.events()) {
    // The message is compared first, so back() is reached only for the matching event, where
    // standing has to be the last field.
    logged = logged || (e.message == "emitted capacity:sustained_coherence:v1 attestation" &&
                        e.fields.back().name == "standing" && e.fields.back().value == "never_scored");
  }
  EXPECT_TRUE(logged);

  // The same score again within the bucket: unchanged, nothing new written.
  ScoringOutcome again = score_subject(services_, attester_, subject_key_, group(), params_);
  ASSERT_TRUE(std::holds_alternative<outcome::Unchanged>(again)) << again.index();
  // The standing score is under six hours old, so the bucket is the narrowest one, an hour.
  EXPECT_EQ(std::get<outcome::Unchanged>(again).bucket_secs, 3600);
  EXPECT_EQ(std::get<outcome::Unchanged>(again).standing_since, start);
  EXPECT_EQ(capacity_rows().size(), 1u);

  // A changed score is authored at once.
  params_.target_n_eff = 4.0;
  // With the target at 4 the gate falls from 2 / 2 = 1 to 2 / 4 = 0.5. The rows are the same, yet
  // the score differs, so the hour bucket does not hold it back.
  EXPECT_TRUE(std::holds_alternative<outcome::Authored>(
      score_subject(services_, attester_, subject_key_, group(), params_)));
  EXPECT_EQ(capacity_rows().size(), 2u);

  // A revoked consent stops it.
  consent("revoked");
  params_.target_n_eff = 5.0;
  // A target of 5 would give yet another score, so an Unchanged outcome is ruled out and only the
  // revocation can stop the authoring.
  const ScoringOutcome revoked = score_subject(services_, attester_, subject_key_, group(), params_);
  ASSERT_TRUE(std::holds_alternative<outcome::NotConsented>(revoked));
  EXPECT_EQ(std::get<outcome::NotConsented>(revoked).stance, records::ConsentStance::Revoked);
}

TEST_F(ScoreSubject, EmptyMatricesAndTheNodesOwnKeyAreStoppedBeforeAnyRead) {
  std::vector<rq::TraceSummary> flags_only(3);
  // A flag alone leaves a row without plausibility and K-eff, so none of the three rows is usable.
  for (auto& s : flags_only) s.conscience_passed = true;
  std::vector<const rq::TraceSummary*> group;
  for (const auto& s : flags_only) group.push_back(&s);
  // No consent exists in this test, yet the outcome is EmptyMatrix and not NotConsented: the
  // matrix is checked before the consent.
  EXPECT_TRUE(std::holds_alternative<outcome::EmptyMatrix>(
      score_subject(services_, attester_, subject_key_, group, params_)));
  // The local vector hides the fixture's group(), hence this->. The rows are usable and consent is
  // absent, so a Failed outcome shows that the node's own key is refused ahead of the consent
  // check.
  const ScoringOutcome own = score_subject(services_, attester_, attester_, this->group(), params_);
  ASSERT_TRUE(std::holds_alternative<outcome::Failed>(own));
  EXPECT_EQ(std::get<outcome::Failed>(own).error,
            "capacity attestation violates MRG \u00a77.5 anti-Goodhart");
}

TEST_F(ScoreSubject, APassOverAnEmptyCorpusSaysNothingArrived) {
  base::log::Capture capture;
  // The fixture's summaries were never stored, so the pass finds no traces. That counts as a
  // successful pass with zero scores, not as an error, and the warning is the only sign of it.
  const auto result = run_scoring_pass(parts_, services_, attester_, params_);
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(result));
  EXPECT_EQ(std::get<std::uint64_t>(result), 0u);
  const auto events = capture.events();
  ASSERT_FALSE(events.empty());
  // The pass's summary has to be its last log line, with the reason in the last field.
  const auto& line = events.back();
  EXPECT_EQ(line.level, base::log::Level::kWarn);
  EXPECT_EQ(line.message,
            "capacity scorer pass emitted ZERO and the agents do not account for it \u2014 see "
            "`narrowing` for which plane stopped it");
  EXPECT_EQ(line.fields.back().value,
            "nothing arrived \u2014 the corpus has no traces this scorer can read (delivery, not "
            "scoring)");
}


// The node's key store may hold a signer of another algorithm (a device's P-256 key): the score is
// then authored under the node's Ed25519 federation signer, which the node's services carry.
TEST_F(ScoreSubject, AKeyStoreSignerOfAnotherAlgorithmGivesWayToTheNodesEd25519Signer) {
  // Consent is given first, so that only the signer can be the cause of the refusal below.
  consent("granted");
  parts_.services = services_;
  parts_.services.classical_signer =
      std::make_shared<engine::test::WrongLengthSigner>(node_.classical);
  const ScoringOutcome refused =
      score_subject(parts_.services, attester_, subject_key_, group(), params_);
  ASSERT_TRUE(std::holds_alternative<outcome::Failed>(refused)) << shown(refused);
  EXPECT_NE(std::get<outcome::Failed>(refused).error.find("must be Ed25519"), std::string::npos)
      << std::get<outcome::Failed>(refused).error;
  // The refusal leaves no partly signed row behind.
  EXPECT_TRUE(capacity_rows().empty());

  // parts_ still carries the wrong signer here; the Ed25519 signer passed as the second argument
  // is the one that takes effect.
  const engine::EngineServices as_node = routes::safety::store_services(parts_, node_.classical);
  const ScoringOutcome authored = score_subject(as_node, attester_, subject_key_, group(), params_);
  ASSERT_TRUE(std::holds_alternative<outcome::Authored>(authored)) << shown(authored);
  const auto rows = capacity_rows();
  ASSERT_EQ(rows.size(), 1u);
  // The author is still the node's own key id, because that id is derived from the local signer,
  // which was never swapped.
  EXPECT_EQ(rows[0][0], attester_);
}

}  // namespace
}  // namespace fenra::server::loops::scoring
