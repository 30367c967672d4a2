// The direct-ingest door over an engine's SQLite store: which signer the pipeline gets, and what
// a refused batch reports (kind, detail, whose fault) and leaves behind (nothing).

#include "fenra/engine/trace_batch_door.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/log.hpp"
#include "test_signers.hpp"
#include "trace_test_support.hpp"

namespace fenra::engine {
namespace {

using trace::BatchSummary;
using trace::VerifyMode;

// A scrubber that loses the batch's last event, as a broken host scrubber would.
class DroppingScrubber final : public trace::Scrubber {
 public:
  // Shortens the caller's envelope in place and still returns a success outcome, so nothing in the
  // result tells of the loss. pop_back on an empty vector is undefined behaviour, so this scrubber
  // must only meet batches with at least one event.
  trace::ScrubResult scrub(records::BatchEnvelope& envelope) const override {
    envelope.events.pop_back();
    return trace::ScrubOutcome{"detailed", std::nullopt, 0, false};
  }
};

// GoogleTest builds a new fixture for each test, so rows stored by one test are not seen by
// another. The tests that count rows in trace_events rely on that.
class TraceBatchDoor : public ::testing::Test {
 protected:
  // Only agent_'s keys are registered here; another agent stays unknown to the store until a test
  // seeds it. Both signer slots are filled from the one "node" identity, so a test must replace
  // one of them to tell which is used.
  TraceBatchDoor() : agent_("agent-a", 7), node_(test::make_identity("node", 40)) {
    fx_.seed_agent(agent_);
    parts_.backend = fx_.backend;
    parts_.local_signer = node_.local;
    parts_.key_store = node_.classical;
  }

  // Signing is the last step, because the signatures cover the content as it stands then; tests
  // that need a broken trace edit the returned copy. Passing false for with_pqc leaves a trace
  // with the classical signature alone, which full verification refuses.
  records::CompleteTrace signed_trace(std::string id, bool with_pqc = true) const {
    records::CompleteTrace t = trace::test::make_trace(std::move(id));
    agent_.sign(t, with_pqc);
    return t;
  }

  // Hands the body to the door with whatever parts_ holds at the time of the call, so a change to
  // parts_ between two runs affects the second one only. A null scrubber means the fixture's
  // NullScrubber, not the absence of scrubbing.
  TraceBatchOutcome run(const std::string& body, VerifyMode mode = VerifyMode::Full,
                        const trace::Scrubber* scrubber = nullptr) {
    return receive_and_persist(parts_, body, mode, scrubber ? *scrubber : null_);
  }

  // Lists the distinct signing key ids over the rows stored so far, joined by commas. The
  // aggregate has no GROUP BY, so the query yields exactly one row even when the table is empty,
  // and one step is enough. group_concat leaves out rows whose key id is NULL.
  std::string scrub_key_ids() {
    return fx_.backend->run_reader_task([](store::sqlite::Connection& c) {
      store::sqlite::Statement s =
          c.prepare_uncached("SELECT group_concat(DISTINCT scrub_key_id) FROM trace_events");
      s.step();
      return s.column_text(0);
    });
  }

  // Declared before the other members, so it is built first and destroyed last, after parts_,
  // which holds the same backend.
  trace::test::SqliteFixture fx_;
  trace::test::Agent agent_;
  test::Identity node_;
  EngineParts parts_;
  trace::NullScrubber null_;
};

TEST_F(TraceBatchDoor, AcceptedBatchCountsAndTheSignerWhoseAliasIsTheSigningKey) {
  const TraceBatchOutcome first =
      run(trace::test::batch_body({signed_trace("t1"), signed_trace("t2")}));
  ASSERT_TRUE(std::holds_alternative<BatchSummary>(first));
  const BatchSummary& s = std::get<BatchSummary>(first);
  // The count is per trace, not per request body: this single body carries two traces.
  EXPECT_EQ(s.envelopes_processed, 2u);
  EXPECT_EQ(s.signatures_verified, 2u);
  EXPECT_GT(s.trace_events_inserted, 0u);
  // The LocalSigner's alias is the signing key id: it signs the scrub records.
  EXPECT_EQ(scrub_key_ids(), "node");

  // Another alias on the composed signer: the composed signer signs, the LocalSigner does not.
  std::array<std::uint8_t, 32> seed{};
  seed.fill(41);
  // Only key_store changes; local_signer remains the "node" identity. The key id stored with the
  // next batch therefore shows which of the two signed.
  parts_.key_store = std::make_shared<keyring::Ed25519SoftwareSigner>(
      keyring::Ed25519SoftwareSigner::new_with_seed(seed, "deploy"));
  ASSERT_TRUE(
      std::holds_alternative<BatchSummary>(run(trace::test::batch_body({signed_trace("t3")}))));
  // The rows of t1 and t2 keep "node" from the first run and the rows of t3 add "deploy". Had the
  // LocalSigner signed again, the result would still be "node" alone.
  EXPECT_EQ(scrub_key_ids(), "node,deploy");
}

TEST_F(TraceBatchDoor, RefusedBatchesReportKindAndDetailAndStoreNothing) {
  // Never seeded into the store, so its key ids cannot be found there, although its signatures are
  // made in the same way as the others.
  trace::test::Agent stranger("agent-b", 9);
  trace::test::Agent expired("agent-c", 11);
  // Seeded by hand instead of through seed_agent, so that both of its key rows can carry a time in
  // 2020. The refusal is then the same as for a key that was never registered.
  fx_.seed_key(expired.key_id, expired.ed25519_b64(), std::nullopt, "2020-01-01T00:00:00+00:00");
  fx_.seed_key(expired.pqc_key_id, expired.ed25519_b64(), expired.ml_dsa_b64(),
               "2020-01-01T00:00:00+00:00");
  // Like signed_trace, but for an agent passed in, where the fixture's helper is tied to agent_.
  auto by = [](const trace::test::Agent& who, std::string id) {
    records::CompleteTrace t = trace::test::make_trace(std::move(id));
    who.sign(t);
    return t;
  };
  records::CompleteTrace tampered = signed_trace("t2");
  // The edit comes after signing, so both signatures still belong to the old text and no longer
  // match the data.
  tampered.components[0].data["reasoning"] = base::json::Value("rewritten in transit");
  const DroppingScrubber dropping;

  // The scrubber pointer does not own its target, so dropping has to outlive the cases. In
  // expected, the leading flag is false throughout this table: each of these refusals is put down
  // to the sender's side, not to the engine.
  struct Case {
    std::string name;
    std::string body;
    const trace::Scrubber* scrubber;
    TraceBatchRefusal expected;
  };
  // Where a batch mixes traces, the valid one comes first, so the zero row counts also prove that
  // t1 is not kept when its neighbour is refused. In the dropped event case d2 is the last of two,
  // hence index 1 counted from zero. The body without a batch time is 14 characters long, so
  // column 14 is its closing brace, the point where the field is known to be missing.
  const std::vector<Case> cases = {
      {"unknown signer",
       trace::test::batch_body({signed_trace("t1"), by(stranger, "s1")}),
       nullptr,
       {false, "verify_unknown_key", std::nullopt}},
      {"expired signer",
       trace::test::batch_body({by(expired, "e1")}),
       nullptr,
       {false, "verify_unknown_key", std::nullopt}},
      {"classical-only signer",
       trace::test::batch_body({signed_trace("c1", false)}),
       nullptr,
       {false, "verify_hybrid_required", std::nullopt}},
      {"bad second trace",
       trace::test::batch_body({signed_trace("t1"), tampered}),
       nullptr,
       {false, "verify_hybrid_failed", std::nullopt}},
      {"full_traces under the null scrubber",
       trace::test::batch_body({signed_trace("f1")}, "2.7.0", records::TraceLevel::FullTraces),
       nullptr,
       {false, "scrub_treatment_mismatch", "treated_as=full_traces ner_ran=false model=none"}},
      {"a scrubber that drops an event",
       trace::test::batch_body({signed_trace("d1"), signed_trace("d2")}),
       &dropping,
       {false, "scrub_envelope_shape_drift",
        "scrubbed copy lost the CompleteTrace at index 1; the preservation gate should have "
        "refused this scrubber"}},
      {"an envelope without its batch time",
       R"({"events": []})",
       nullptr,
       {false, "schema_malformed_json", "missing field `batch_timestamp` at line 1 column 14"}},
  };
  for (const Case& c : cases) {
    // Created inside the loop and before the run, so the log check below sees this case's events
    // only.
    base::log::Capture log;
    const TraceBatchOutcome outcome = run(c.body, VerifyMode::Full, c.scrubber);
    // std::get would throw on the other alternative, so a wrong outcome ends the test here, and
    // the cases after it do not run.
    ASSERT_TRUE(std::holds_alternative<TraceBatchRefusal>(outcome)) << c.name;
    EXPECT_EQ(std::get<TraceBatchRefusal>(outcome), c.expected) << c.name;
    // The cases share one store, so the zero also holds for the batches refused before this one.
    EXPECT_EQ(fx_.count("trace_events"), 0) << c.name;
    EXPECT_EQ(fx_.count("trace_llm_calls"), 0) << c.name;
    bool logged = false;
    // The comparison binds tighter than the compound assignment, so one matching event is enough
    // and later events cannot clear the flag.
    for (const base::log::Event& e : log.events()) logged |= e.message == "ingest rejected";
    EXPECT_TRUE(logged) << c.name;
  }
}

TEST_F(TraceBatchDoor, MalformedJsonNamesLineAndColumn) {
  base::log::Capture quiet;
  // The stray comma stands on the second line of the body, which is the line number the detail
  // must give. For the column only the word is checked, not its value.
  const TraceBatchOutcome outcome = run("{\n  \"events\": [,]\n}");
  ASSERT_TRUE(std::holds_alternative<TraceBatchRefusal>(outcome));
  const TraceBatchRefusal& refusal = std::get<TraceBatchRefusal>(outcome);
  EXPECT_EQ(refusal.kind, "schema_malformed_json");
  // Must stop the test when there is no detail, since the lines below dereference it, also in
  // their failure messages.
  ASSERT_TRUE(refusal.detail.has_value());
  EXPECT_NE(refusal.detail->find("line 2"), std::string::npos) << *refusal.detail;
  EXPECT_NE(refusal.detail->find("column"), std::string::npos) << *refusal.detail;
}

TEST_F(TraceBatchDoor, PreVerifiedBatchesSkipTheSignatureCheck) {
  records::CompleteTrace tampered = signed_trace("t1");
  // The same edit gets a batch refused with verify_hybrid_failed under VerifyMode::Full, so the
  // different result here comes from the mode alone.
  tampered.components[0].data["reasoning"] = base::json::Value("rewritten in transit");
  const TraceBatchOutcome outcome =
      run(trace::test::batch_body({tampered}), VerifyMode::TrustPreVerified);
  ASSERT_TRUE(std::holds_alternative<BatchSummary>(outcome));
  // Zero shows that the check was left out, not that it was run and its failure ignored.
  EXPECT_EQ(std::get<BatchSummary>(outcome).signatures_verified, 0u);
  EXPECT_GT(fx_.count("trace_events"), 0);
}

// Needs no store or signer: it builds each error directly and checks how it is translated, which
// also reaches kinds that are hard to provoke through a batch.
TEST(TraceBatchRefusalKinds, EachKindReportsItsTokenDetailAndWhoseFault) {
  using trace::IngestError;
  using trace::TraceSchemaError;
  using trace::TraceVerifyError;
  // The leading flag is true just for the store and signing errors, where the engine's side
  // failed. Texts given to the store, signing, unknown key and external scrub errors do not reach
  // the detail, which stays empty. Errors with several values join them in a fixed form: field
  // "score" with "number" and "string" gives score:expected=number,got=string, and index 12
  // against a limit of 10 gives got=12,max=10. A coded error supplies its own kind.
  const struct {
    const char* name;
    IngestError error;
    TraceBatchRefusal expected;
  } cases[] = {
      {"store", IngestError::store_backend("disk I/O error"), {true, "store_backend", std::nullopt}},
      {"signing keyring", IngestError::sign("device unplugged"),
       {true, "sign_keyring", std::nullopt}},
      {"verify", IngestError::verify(TraceVerifyError::unknown_key("k-1")),
       {false, "verify_unknown_key", std::nullopt}},
      {"verify without payload", IngestError::verify(TraceVerifyError::signature_mismatch()),
       {false, "verify_signature_mismatch", std::nullopt}},
      {"scrub", IngestError::scrub(false, "scrubber exited"), {false, "scrub_external", std::nullopt}},
      {"treatment mismatch without a model",
       IngestError::scrub_treatment_mismatch("full_traces", false, std::nullopt),
       {false, "scrub_treatment_mismatch", "treated_as=full_traces ner_ran=false model=none"}},
      {"treatment mismatch with a model",
       IngestError::scrub_treatment_mismatch("detailed", true, "m-1"),
       {false, "scrub_treatment_mismatch", "treated_as=detailed ner_ran=true model=m-1"}},
      {"write scope, without the rejected word",
       IngestError::write_scope(records::WriteScopeRefusal{
           records::WriteScopeRefusal::Kind::InvalidCohortScope, "planet"}),
       {false, "write_scope_refused", "scope_invalid_cohort_scope"}},
      {"malformed JSON",
       IngestError::schema(TraceSchemaError::json("expected value at line 2 column 13")),
       {false, "schema_malformed_json", "expected value at line 2 column 13"}},
      {"unsupported version", IngestError::schema(TraceSchemaError::unsupported_schema_version("9.9")),
       {false, "schema_unsupported_version", "9.9"}},
      // The refused text is reported whole, whatever words it holds.
      {"unsupported version holding the list's words",
       IngestError::schema(TraceSchemaError::unsupported_schema_version("9; supported = all")),
       {false, "schema_unsupported_version", "9; supported = all"}},
      {"unknown trace level", IngestError::schema(TraceSchemaError::unknown_trace_level("loud")),
       {false, "schema_unknown_trace_level", "loud"}},
      {"missing field", IngestError::schema(TraceSchemaError::missing_field("events")),
       {false, "schema_missing_field", "events"}},
      {"field type mismatch",
       IngestError::schema(TraceSchemaError::field_type_mismatch("score", "number", "string")),
       {false, "schema_field_type_mismatch", "score:expected=number,got=string"}},
      {"negative attempt index", IngestError::schema(TraceSchemaError::negative_attempt_index(-3)),
       {false, "schema_negative_attempt_index", "-3"}},
      {"data too deep", IngestError::schema(TraceSchemaError::data_too_deep(32)),
       {false, "schema_data_too_deep", "32"}},
      {"attempt index out of range",
       IngestError::schema(TraceSchemaError::attempt_index_out_of_range(12, 10)),
       {false, "schema_attempt_index_out_of_range", "got=12,max=10"}},
      {"pipeline invariant", IngestError::coded("batch_split", "two halves"),
       {false, "batch_split", "two halves"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trace_batch_refusal(c.error), c.expected) << c.name;
    // The detail can also be asked for on its own, and it must agree with the one inside the
    // refusal.
    EXPECT_EQ(trace::ingest_error_detail(c.error), c.expected.detail) << c.name;
  }
}

}  // namespace
}  // namespace fenra::engine
