// The ingest pipeline end to end on an in-memory SQLite store: what a batch stores, what a
// refused batch leaves (nothing), and the counts of a batch sent again.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/trace/ingest_error.hpp"
#include "fenra/engine/trace/ingest_pipeline.hpp"
#include "fenra/engine/trace/scrubber.hpp"
#include "fenra/store/sqlite/trace_store.hpp"
#include "trace_test_support.hpp"

namespace fenra::engine::trace {
namespace {

using records::ReasoningEventType;
using test::Agent;
using test::make_trace;

// Must equal the key id of the fixture's `node_`, because the scripted directory below is keyed by
// it when the pipeline looks up who the writing node is.
constexpr std::string_view kNodeKey = "node-key";

// A scrubber with a scripted answer, for the checks the pipeline holds scrubbers to.
class ScriptedScrubber final : public Scrubber {
 public:
  // Checked before anything else in `scrub`: while it is set, the envelope stays untouched and the
  // other fields have no effect.
  std::optional<ScrubFailure> failure;
  // Reported as the level the content was treated at, whatever label the batch itself carries.
  std::string level = "detailed";
  bool ner_ran = false;
  // Removes an event from the envelope itself. The batch needs at least one event, since
  // `pop_back` on an empty container is undefined.
  bool drop_last_event = false;
  // The field count is fixed at 3, so a test can recognise it again in the summary's
  // `scrubbed_fields`.
  ScrubResult scrub(records::BatchEnvelope& envelope) const override {
    if (failure) return *failure;
    if (drop_last_event) envelope.events.pop_back();
    return ScrubOutcome{level, std::nullopt, 3, ner_ran};
  }
};

// The SQLite store, every call passed on; the failing stores below override one write.
class PassingStore : public test::ScriptedTraceStore {
 public:
  // Handing on the inner store's own directory keeps key and group lookups as they were, so a test
  // built on this store differs from a plain run only in the overridden write.
  explicit PassingStore(const TraceStore& inner) : ScriptedTraceStore(inner, inner.directory()) {}
};

// Event rows still reach the real store, which lets a test see what was already written when the
// LLM-call insert throws.
class FailingLlmStore final : public PassingStore {
 public:
  using PassingStore::PassingStore;
  std::uint64_t insert_trace_llm_calls(std::span<const records::LlmCallRow>) const override {
    throw store::StoreError::backend("insert trace_llm_calls: disk I/O error");
  }
};

// Fails the features write as a PostgreSQL store gone away would.
class FailingFeaturesStore final : public PassingStore {
 public:
  using PassingStore::PassingStore;
  // The pipeline logs this error instead of passing it on, so its text is met in a warning's
  // `error` field and not in an `IngestError`.
  void update_features_batch(std::span<const FeatureEntry>) const override {
    throw store::StoreError::backend("update_features_batch: connection refused");
  }
};

// The node's Ed25519 key as the scrub signer; `fail` makes every signature fail.
class NodeSigner final : public ScrubSigner {
 public:
  // Keeps a reference to the agent, which must therefore outlive the signer.
  explicit NodeSigner(const Agent& node) : node_(node), key_id_(node.key_id) {}
  bool fail = false;
  const std::string& key_id() const override { return key_id_; }
  // The variant's string alternative means failure, and its text becomes the end of the refusal's
  // message: "device unplugged" is reported as "sign: device unplugged".
  std::variant<std::vector<std::uint8_t>, std::string> sign(
      std::span<const std::uint8_t> bytes) const override {
    if (fail) return std::string("device unplugged");
    const auto sig = node_.ed25519.sign(bytes);
    return std::vector<std::uint8_t>(sig.begin(), sig.end());
  }

 private:
  const Agent& node_;
  std::string key_id_;
};

// GoogleTest builds a new fixture object for each test, so the absolute row counts below start
// from an empty store.
class TracePipeline : public ::testing::Test {
 protected:
  TracePipeline()
      : agent_("agent-a", 7),
        node_("node-key", 40),
        signer_(node_),
        store_(store::sqlite::make_trace_store(fx_.backend, fx_.directory)) {
    // Only `agent_` is seeded, as it signs the traces; `node_` signs nothing but scrub records.
    fx_.seed_agent(agent_);
  }

  // Store and scrubber vary by test, but the signer is always the fixture's, so setting
  // `signer_.fail` reaches whichever context is built here.
  IngestContext context(const TraceStore& store, const Scrubber& scrubber) const {
    return IngestContext{store, scrubber, signer_};
  }

  // A plain trace yields two event rows. With the LLM call it yields three, plus one row in
  // `trace_llm_calls`; the totals in the tests are sums of these.
  records::CompleteTrace signed_trace(std::string id, bool with_llm_call = false) const {
    records::CompleteTrace t = make_trace(std::move(id));
    if (with_llm_call) {
      t.components.push_back(test::component(
          ReasoningEventType::LlmCall,
          R"({"handler_name":"h","service_name":"s","duration_ms":3.5,"status":"ok","attempt_index":0})"));
    }
    // Signing comes last because the signature covers the components: one changed afterwards makes
    // the trace fail verification.
    agent_.sign(t);
    return t;
  }

  // For batches expected to pass. A refusal is not caught here, so it fails the test as an
  // uncaught exception.
  BatchSummary run(const std::string& body, VerifyMode mode = VerifyMode::Full) {
    return run_ingest_pipeline(context(*store_, null_), body, mode);
  }

  // Returns the error for the caller to inspect. If the batch goes through, the failure is
  // recorded without ending the test, and the returned token "accepted" makes the caller's own
  // token check fail too. Exceptions of other types are not caught.
  IngestError refusal(const IngestContext& ctx, const std::string& body,
                      VerifyMode mode = VerifyMode::Full) {
    try {
      run_ingest_pipeline(ctx, body, mode);
    } catch (const IngestError& e) {
      return e;
    }
    ADD_FAILURE() << "batch accepted";
    return IngestError::coded("accepted", "");
  }

  // Takes the first column of each row as text, so a SQL count of 1 is compared as "1". Without an
  // ORDER BY in the query the order of the results is not fixed.
  std::vector<std::string> column(std::string_view sql) {
    std::vector<std::string> out;
    for (std::vector<std::string>& row : fx_.rows(sql)) out.push_back(std::move(row.at(0)));
    return out;
  }

  // Declaration order matters: members are built from top to bottom and destroyed in reverse.
  // `signer_` refers to `node_`, and `store_` is made from the backend and directory in `fx_`, so
  // both must come after what they use.
  test::SqliteFixture fx_;
  Agent agent_;
  Agent node_;
  NodeSigner signer_;
  NullScrubber null_;
  std::unique_ptr<TraceStore> store_;
};

// The bad trace stands between two good ones, so an empty store shows that neither the trace
// before it nor the one after it was kept.
TEST_F(TracePipeline, FullModeOneBadSignatureFailsTheBatchAndStoresNothing) {
  records::CompleteTrace second = signed_trace("t2", true);
  // Edited after signing, so the signature no longer matches the content.
  second.components[0].data["reasoning"] = base::json::Value("rewritten in transit");
  const std::string body = test::batch_body({signed_trace("t1", true), second, signed_trace("t3")});

  const IngestError e = refusal(context(*store_, null_), body);
  EXPECT_EQ(e.kind(), IngestError::Kind::Verify);
  EXPECT_EQ(e.token(), "verify_hybrid_failed");
  EXPECT_TRUE(e.is_rejection());
  EXPECT_EQ(fx_.count("trace_events"), 0);
  EXPECT_EQ(fx_.count("trace_llm_calls"), 0);
  EXPECT_EQ(fx_.count("trace_thought_signatures"), 0);

  // The relay's verdict is taken as given: the same batch lands, marked as the edge's.
  const BatchSummary summary = run(body, VerifyMode::TrustPreVerified);
  EXPECT_EQ(summary.signatures_verified, 0u);
  EXPECT_EQ(summary.envelopes_processed, 3u);
  // Three rows each for t1 and t2, which carry an LLM call, and two for t3: 3 + 3 + 2 = 8.
  EXPECT_EQ(summary.trace_events_inserted, 8u);
  EXPECT_EQ(column("SELECT DISTINCT verification_source FROM trace_events"),
            std::vector<std::string>{"edge"});
}

// The body's digest is made only when a refusal logs it; the line carries the SHA-256 of the
// body as received, from either place that logs it.
TEST_F(TracePipeline, ARefusalLogsTheDigestOfTheBodyAsReceived) {
  records::CompleteTrace edited = signed_trace("t2");
  edited.components[0].data["reasoning"] = base::json::Value("rewritten in transit");
  records::CompleteTrace unknown = signed_trace("t3");
  // No key is registered under this id, so the refusal names the key and not a failed signature.
  unknown.signature_key_id = "ghost";
  for (const auto& [bad, token] : {std::pair{edited, "verify_hybrid_failed"},
                                   std::pair{unknown, "verify_unknown_key"}}) {
    SCOPED_TRACE(token);
    const std::string body = test::batch_body({signed_trace("t1"), bad});
    // Computed here from the same bytes that are sent, independently of what the pipeline logs.
    const auto digest = crypto::sha256(test::bytes_of(body));
    const std::string expected = base::hex_encode(digest);
    // Created anew for each case, so it holds only the events of this one refusal.
    base::log::Capture capture;
    EXPECT_EQ(refusal(context(*store_, null_), body).token(), token);
    std::vector<std::string> logged;
    for (const base::log::Event& event : capture.events()) {
      for (const base::log::EventField& field : event.fields) {
        if (field.name == "wire_body_sha256") logged.push_back(field.value.value_or(""));
      }
    }
    // Comparing with a one-element list also requires that the digest is logged exactly once.
    EXPECT_EQ(logged, std::vector<std::string>{expected});
  }
}

TEST_F(TracePipeline, RepeatedEventsAreSkippedAndCounted) {
  const std::string body = test::batch_body({signed_trace("t1", true), signed_trace("t2")});
  const BatchSummary first = run(body);
  // 5 events are three from t1 and two from t2; the 1 is t1's LLM call.
  EXPECT_EQ(first, (BatchSummary{2, 5, 0, 1, 0, 2, 2, 0}));
  EXPECT_EQ(column("SELECT DISTINCT verification_source FROM trace_events"),
            std::vector<std::string>{"persist"});
  // One thought signature per thought, however many components carry it.
  EXPECT_EQ(fx_.count("trace_thought_signatures"), 2);
  // Every row carries the node's scrub record; one scrub instant for the whole batch.
  EXPECT_EQ(column("SELECT DISTINCT scrub_key_id FROM trace_events"),
            std::vector<std::string>{"node-key"});
  EXPECT_EQ(column("SELECT COUNT(DISTINCT scrub_timestamp) FROM trace_events"),
            std::vector<std::string>{"1"});
  // The null scrubber runs no NER, which the column stores as 0.
  EXPECT_EQ(column("SELECT DISTINCT scrub_applied_trace_level || '/' || scrub_ner_ran FROM "
                   "trace_events"),
            std::vector<std::string>{"detailed/0"});
  // 71 characters are the 7 of "sha256:" and 64 hex digits. The count of 5 means that every row
  // has such a hash and a signature.
  EXPECT_EQ(column("SELECT COUNT(*) FROM trace_events WHERE original_content_hash LIKE "
                   "'sha256:%' AND length(original_content_hash) = 71 AND scrub_signature IS "
                   "NOT NULL"),
            std::vector<std::string>{"5"});

  // Sent again: no event is new, the LLM call is stored a second time (it has no dedup key).
  const BatchSummary second = run(body);
  // Against the first run, the 5 moves from inserted to conflicted, while the LLM call is again
  // counted as inserted.
  EXPECT_EQ(second, (BatchSummary{2, 0, 5, 1, 0, 2, 2, 0}));
  EXPECT_EQ(fx_.count("trace_events"), 5);
  EXPECT_EQ(fx_.count("trace_llm_calls"), 2);

  // A batch that repeats a trace within itself counts the repeat as conflicted.
  const std::string doubled = test::batch_body({signed_trace("t5"), signed_trace("t5")});
  // Each copy of t5 has two events: the first copy inserts its two, and the second finds both
  // already there.
  const BatchSummary third = run(doubled);
  EXPECT_EQ(third.trace_events_inserted, 2u);
  EXPECT_EQ(third.trace_events_conflicted, 2u);
}

// Each batch here holds two traces of two events. One batch is accepted, the full_traces one with
// the scripted scrubber, which gives the 4 rows counted at the end.
TEST_F(TracePipeline, ScrubberOutcomesTheBatchIsHeldTo) {
  const std::string detailed = test::batch_body({signed_trace("t1"), signed_trace("t2")});
  const std::string full = test::batch_body({signed_trace("t1"), signed_trace("t2")}, "2.7.0",
                                            records::TraceLevel::FullTraces);

  // The null scrubber cannot treat a full_traces batch.
  {
    base::log::Capture quiet;
    const IngestError e = refusal(context(*store_, null_), full);
    EXPECT_EQ(e.token(), "scrub_treatment_mismatch");
    // The detail writes a missing model as "none" and the message as "None"; both spellings are
    // pinned separately.
    EXPECT_EQ(e.detail(), "treated_as=full_traces ner_ran=false model=none");
    EXPECT_NE(std::string(e.what()).find("(ner_ran=false, model=None)"), std::string::npos);
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "scrub treatment does not match label: this batch is labelled `full_traces`"));
  }
  ScriptedScrubber scrubber;
  scrubber.level = "detailed";  // a scrubber that treated the content at detailed says so
  // The same body that was just refused passes with `ner_ran` still false, because the check looks
  // at the level the scrubber reports and not only at the batch's label.
  EXPECT_EQ(run_ingest_pipeline(context(*store_, scrubber), full, VerifyMode::Full).scrubbed_fields,
            3u);

  // Two events shrink to one, so the first trace missing from the scrubbed copy is at zero-based
  // index 1.
  scrubber.drop_last_event = true;
  IngestError drift = refusal(context(*store_, scrubber), detailed);
  EXPECT_EQ(drift.token(), "scrub_envelope_shape_drift");
  EXPECT_EQ(std::string(drift.what()),
            "pipeline invariant scrub_envelope_shape_drift: scrubbed copy lost the CompleteTrace "
            "at index 1; the preservation gate should have refused this scrubber");

  // Has to be off before the signing case below, or the batch would be refused for its shape
  // before it reached the signer.
  scrubber.drop_last_event = false;
  scrubber.failure = ScrubFailure{ScrubFailure::Kind::External, "host scrubber raised"};
  IngestError failed = refusal(context(*store_, scrubber), detailed);
  EXPECT_EQ(failed.token(), "scrub_external");
  EXPECT_EQ(std::string(failed.what()), "scrub: host scrubber raised");

  // Scrubbing must succeed again for the batch to get as far as signing.
  scrubber.failure.reset();
  signer_.fail = true;
  IngestError unsigned_batch = refusal(context(*store_, scrubber), detailed);
  EXPECT_EQ(unsigned_batch.token(), "sign_keyring");
  // Not a rejection: the batch was fine and the node could not sign for it.
  EXPECT_FALSE(unsigned_batch.is_rejection());
  EXPECT_EQ(std::string(unsigned_batch.what()), "sign: device unplugged");
  signer_.fail = false;

  // None of the refused batches left anything; the accepted full_traces one did.
  EXPECT_EQ(fx_.count("trace_events"), 4);
}

// The scripted directory ties the node's key to an owner who belongs to `fam-ours` only.
// `fam-theirs` is held but does not admit that owner, and other families are not held at all,
// which gives the two different refusal reasons below.
TEST_F(TracePipeline, GroupRowsOnlyForGroupsThatAdmitTheWriter) {
  test::ScriptedDirectory directory;
  directory.principals[std::string(kNodeKey)] = "node-owner";
  directory.families_of["node-owner"] = {"fam-ours"};
  directory.held_families = {"fam-ours", "fam-theirs"};
  directory.identities[std::string(kNodeKey)] = "node-identity";
  // This directory takes the place of the seeded one, so the agent's public keys must be entered
  // again for its signatures to verify.
  directory.keys[agent_.pqc_key_id] =
      records::KeyRecord{agent_.pqc_key_id, agent_.ed25519_b64(), agent_.ml_dsa_b64()};
  // Only the directory is replaced; rows still land in the fixture's database, where the counts
  // below read them.
  const test::ScriptedTraceStore store(*store_, directory);

  // Scope and target are set before signing, so a refusal comes from the scope check and not from
  // a broken signature.
  const auto scoped = [&](std::string id, std::string scope, std::optional<std::string> target) {
    records::CompleteTrace t = make_trace(std::move(id));
    t.cohort_scope = std::move(scope);
    t.cohort_target_id = std::move(target);
    agent_.sign(t);
    return t;
  };

  // Admitted: two family traces build the admission once; a self row is given the node's
  // identity whatever it named; unit scopes need nothing.
  const BatchSummary ok = run_ingest_pipeline(
      context(store, null_),
      test::batch_body({scoped("f1", "family", "fam-ours"), scoped("f2", "family", "fam-ours"),
                        scoped("s1", "self", "someone-else"), scoped("u1", "species", {})}),
      VerifyMode::Full);
  // Four traces with two events each.
  EXPECT_EQ(ok.trace_events_inserted, 8u);
  // Checked right after the admitted batch, before the refused batches below make lookups of their
  // own.
  EXPECT_EQ(directory.principal_reads, 1);
  EXPECT_EQ(directory.membership_reads, 2);
  // The two results are the two event rows of s1; the "someone-else" it named is gone.
  EXPECT_EQ(column("SELECT cohort_target_id FROM trace_events WHERE cohort_scope = 'self'"),
            (std::vector<std::string>{"node-identity", "node-identity"}));

  // All cases share one kind and token; only the detail tells the reasons apart. In the last one
  // the capital letter alone makes "Family" invalid, so scope words are matched by case.
  const struct {
    const char* name;
    records::CompleteTrace refused;
    const char* reason;
  } cases[] = {
      {"family that does not admit the node", scoped("r1", "family", "fam-theirs"),
       "scope_no_family_membership"},
      {"family not held here", scoped("r2", "family", "fam-unknown"),
       "scope_membership_unresolved"},
      {"affiliations judged against communities", scoped("r3", "affiliations", "fam-ours"),
       "scope_membership_unresolved"},
      {"community without a target", scoped("r4", "community", {}),
       "scope_no_community_membership"},
      {"not a scope word", scoped("r5", "Family", "fam-ours"), "scope_invalid_cohort_scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::Capture capture;
    // The refused trace travels after an admissible one: nothing of the batch is stored.
    const IngestError e = refusal(context(store, null_),
                                  test::batch_body({scoped("a1", "federation", {}), c.refused}));
    EXPECT_EQ(e.kind(), IngestError::Kind::WriteScope);
    EXPECT_EQ(e.token(), "write_scope_refused");
    EXPECT_EQ(e.detail(), c.reason);
    EXPECT_TRUE(e.is_rejection());
    std::vector<base::log::Event> refusals;
    for (const base::log::Event& event : capture.events()) {
      if (event.message == "fenra-persist: write-path cohort_scope refused (AV-45)") {
        refusals.push_back(event);
      }
    }
    // Fatal on purpose, since the lines after it index the first element.
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].target, "fenra_persist::ingest");
    // Log fields are checked by position, so reordering them in the pipeline breaks this test.
    EXPECT_EQ(refusals[0].fields.at(0).value, "persist_refused_write_scope_total");
    EXPECT_EQ(refusals[0].fields.at(1).value, "trace_ingest");
    EXPECT_EQ(refusals[0].fields.at(3).value, c.reason);
  }
  // Still the 8 rows of the admitted batch.
  EXPECT_EQ(fx_.count("trace_events"), 8);

  // A directory that cannot answer the group lookup is the node's fault.
  directory.fail_lookups = true;
  // The same family was a rejection above; with lookups failing, the answer is a store error,
  // which does not blame the sender.
  const IngestError broken =
      refusal(context(store, null_), test::batch_body({scoped("b1", "family", "fam-theirs")}));
  EXPECT_EQ(broken.kind(), IngestError::Kind::Store);
  EXPECT_FALSE(broken.is_rejection());
  EXPECT_TRUE(std::string(broken.what()).starts_with("store: backend: roster lookup: "));
}

// Event rows are written before LLM calls and are not rolled back when the later write fails: t1's
// three events stay, with no call row beside them.
TEST_F(TracePipeline, AFailedLlmCallWriteLeavesTheTraceRows) {
  const FailingLlmStore failing(*store_);
  const IngestError e =
      refusal(context(failing, null_), test::batch_body({signed_trace("t1", true)}));
  EXPECT_EQ(e.token(), "store_backend");
  EXPECT_FALSE(e.is_rejection());
  EXPECT_EQ(std::string(e.what()), "store: backend: insert trace_llm_calls: disk I/O error");
  EXPECT_EQ(fx_.count("trace_events"), 3);
  EXPECT_EQ(fx_.count("trace_llm_calls"), 0);
}

// Features are written after the rows, and losing them does not refuse the batch: the summary is
// the same as for a healthy store.
TEST_F(TracePipeline, AFailedFeaturesWriteIsOneWarningAndTheBatchStands) {
  const FailingFeaturesStore failing(*store_);
  base::log::Capture log;
  const BatchSummary summary = run_ingest_pipeline(
      context(failing, null_), test::batch_body({signed_trace("t1", true), signed_trace("t2")}),
      VerifyMode::Full);
  EXPECT_EQ(summary.trace_events_inserted, 5u);
  EXPECT_EQ(summary.trace_llm_calls_inserted, 1u);
  std::vector<base::log::Event> warnings;
  for (const base::log::Event& e : log.events()) {
    if (e.message == "pipeline extract UPDATE failed; rows landed with extracted_features=NULL") {
      warnings.push_back(e);
    }
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, base::log::Level::kWarn);
  EXPECT_EQ(warnings[0].target, "fenra_persist::ingest");
  // The error text has no "store: " prefix here, as it is logged and not wrapped in an
  // `IngestError`. The count is 2 for a batch of two traces with five event rows.
  EXPECT_EQ(warnings[0].fields,
            (std::vector<base::log::EventField>{
                {"error", "backend: update_features_batch: connection refused"}, {"count", "2"}}));
}

// Covers both ends: a valid batch with nothing to store, and a body that fails at parsing, before
// there is a trace to verify.
TEST_F(TracePipeline, BatchesWithoutRows) {
  // A trace without components is verified, counted and attested but stores no row.
  records::CompleteTrace empty = make_trace("t0", "2.7.0", 0);
  agent_.sign(empty);
  EXPECT_EQ(run(test::batch_body({empty})), (BatchSummary{1, 0, 0, 0, 0, 1, 1, 0}));
  const IngestError e = refusal(context(*store_, null_), "not json");
  EXPECT_EQ(e.token(), "schema_malformed_json");
  EXPECT_TRUE(std::string(e.what()).starts_with("schema: malformed JSON: "));
}

}  // namespace
}  // namespace fenra::engine::trace
