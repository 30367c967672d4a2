/*
 * Follows a batch from receipt to signed scrub records. original_content_hashes digests the data
 * of each component as received, run_scrub_stage hands a copy of the batch to a Scrubber and
 * checks its answer, and build_scrub_records signs one canonical payload per component; stamp_row
 * then copies a record into a row. RewritingScrubber and CountingSigner replace the two
 * collaborators, with a preset answer and a failure at a chosen call. Hashes, components and
 * records are paired by position, so batch order has to hold throughout.
 */
#include "fenra/engine/trace/scrub_records.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "test_signers.hpp"

namespace fenra::engine::trace {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
using records::TraceLevel;

// Views the characters without copying them, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

records::TraceComponent component(std::map<std::string, Value> data) {
  records::TraceComponent c;
  // A fixed time makes two components with the same data equal; the stage tests rely on this when
  // they compare a result with a freshly built batch.
  c.timestamp = records::TraceTimestamp::parse("2026-03-01T10:00:00Z");
  c.data = std::move(data);
  return c;
}

// Two traces of three and two components; each component's data names its place.
records::BatchEnvelope batch(TraceLevel level) {
  records::BatchEnvelope envelope;
  envelope.trace_level = level;
  envelope.trace_schema_version = "2.7.0";
  for (int t = 0; t < 2; ++t) {
    records::BatchEvent event;
    event.trace.trace_id = "trace-" + std::to_string(t);
    event.trace_level = level;
    // The uneven split puts the first component of the second trace at flat index 3, which the
    // tests use to check that counting runs on across traces.
    for (int c = 0; c < (t == 0 ? 3 : 2); ++c) {
      event.trace.components.push_back(
          component({{"content", Value("trace " + std::to_string(t) + " step " + std::to_string(c) +
                                       ", mail jo@example.com")}}));
    }
    envelope.events.push_back(std::move(event));
  }
  return envelope;
}

// The engine's own signer, with a count of its calls and an optional failure at one call.
class CountingSigner final : public ScrubSigner {
 public:
  // fail_at counts from zero, so 2 makes the third call fail. The default of -1 matches no call,
  // because the count starts at 0.
  explicit CountingSigner(int fail_at = -1)
      : identity_(test::make_identity("scrub-node", 7, false)),
        inner_(local_scrub_signer(identity_.local)),
        fail_at_(fail_at) {}
  const std::string& key_id() const override { return inner_->key_id(); }
  // Success gives the signature bytes, failure a text; the tests expect that text to come back
  // unchanged as the detail of the failure.
  std::variant<std::vector<std::uint8_t>, std::string> sign(
      std::span<const std::uint8_t> bytes) const override {
    // The post-increment compares the number of earlier calls and counts the failing call too:
    // with fail_at 2, calls() ends at 3.
    if (calls_++ == fail_at_) return std::string("device unplugged");
    return inner_->sign(bytes);
  }
  int calls() const { return calls_; }
  keyring::Bytes public_key() const { return identity_.classical->public_key(); }

 private:
  // Must stay declared before inner_: members are initialised in declaration order, and inner_ is
  // made from identity_.local.
  test::Identity identity_;
  std::shared_ptr<const ScrubSigner> inner_;
  int fail_at_;
  // Mutable because sign is const and still has to count.
  mutable std::atomic<int> calls_{0};
};

// Rewrites every string of every component's data and reports what it was told to.
class RewritingScrubber final : public Scrubber {
 public:
  explicit RewritingScrubber(ScrubResult answer) : answer_(std::move(answer)) {}
  ScrubResult scrub(records::BatchEnvelope& envelope) const override {
    // Changes the envelope in place even when the preset answer is a failure, so a stage that
    // passed on the caller's own batch would be caught in those cases too.
    for (records::BatchEvent& event : envelope.events) {
      for (records::TraceComponent& c : event.trace.components) c.data["content"] = "[SCRUBBED]";
    }
    return answer_;
  }

 private:
  ScrubResult answer_;
};

TEST(ScrubRecords, ContentHashIsTheEscapedCanonicalFormOfTheData) {
  // Expected digests: Python's hashlib over json.dumps(data, sort_keys=True,
  // separators=(",", ":"), ensure_ascii=True).
  struct Case {
    const char* name;
    std::map<std::string, Value> data;
    const char* hash;
  };
  // An empty map is hashed as the two characters {}. The two rows with the same members share one
  // digest; std::map already sorts the top-level keys, so what they really vary is the member
  // order inside the nested object n.
  const Case cases[] = {
      {"no data", {}, "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"},
      {"nested members in any order",
       {{"n", Value(Object{{"b", Value(1)}, {"a", Value(Array{Value(true), Value(nullptr)})}})},
        {"content", Value("write to jane.doe@example.com")}},
       "7c482fcda54b90bc2672058f0adf8ca40763b85a88de051ec6f1243af7a7b555"},
      {"the same members in the other order",
       {{"content", Value("write to jane.doe@example.com")},
        {"n", Value(Object{{"a", Value(Array{Value(true), Value(nullptr)})}, {"b", Value(1)}})}},
       "7c482fcda54b90bc2672058f0adf8ca40763b85a88de051ec6f1243af7a7b555"},
      {"non-ASCII escaped, keys too",
       {{"t", Value("caf\u00e9 \U0001F600")}, {"k\u00e9", Value("x")}},
       "dbb1687d92828e86a6249d6c6b206a74d46d1ae67fa7ce15aaa84dfd1bfc9964"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(original_content_hash(component(c.data)), std::string("sha256:") + c.hash);
  }
}

TEST(ScrubRecords, PayloadIsTheRfc8785FormWithAPlusZeroOffset) {
  const std::string hex(64, 'a');
  struct Case {
    std::uint32_t nanos;
    const char* timestamp;
  };
  // The fraction is written with 0, 3, 6 or 9 digits, the fewest that lose nothing: 120'500'000 ns
  // gives .120500, and one nanosecond more needs all nine digits.
  const Case cases[] = {{0, "2026-03-01T10:00:00+00:00"},
                        {120'000'000, "2026-03-01T10:00:00.120+00:00"},
                        {120'500'000, "2026-03-01T10:00:00.120500+00:00"},
                        {120'500'001, "2026-03-01T10:00:00.120500001+00:00"}};
  const std::int64_t seconds = base::parse_rfc3339("2026-03-01T10:00:00Z").seconds;
  for (const Case& c : cases) {
    // Members come sorted by name and without white space. The post-scrub digest goes in as bare
    // hex while the original one keeps its sha256: prefix, and an absent model digest is written
    // as null, not left out.
    EXPECT_EQ(scrub_attestation_payload(hex, "sha256:" + hex, false, "detailed", std::nullopt,
                                        "node-key", {seconds, c.nanos}),
              std::string(R"({"ner_ran":false,"original_content_hash":"sha256:)") + hex +
                  R"(","post_content_sha256":")" + hex +
                  R"(","scrub_key_id":"node-key","scrub_timestamp":")" + c.timestamp +
                  R"(","scrubber_model_digest":null,"trace_level":"detailed"})");
  }
  EXPECT_EQ(scrub_attestation_payload(hex, "sha256:" + hex, true, "full_traces",
                                      std::string("sha256:model"), "k", {seconds, 0}),
            std::string(R"({"ner_ran":true,"original_content_hash":"sha256:)") + hex +
                R"(","post_content_sha256":")" + hex +
                R"(","scrub_key_id":"k","scrub_timestamp":"2026-03-01T10:00:00+00:00",)"
                R"("scrubber_model_digest":"sha256:model","trace_level":"full_traces"})");
}

TEST(ScrubRecords, OneSignedRecordPerComponentInBatchOrder) {
  const records::BatchEnvelope parsed = batch(TraceLevel::Detailed);
  const std::vector<std::string> hashes = original_content_hashes(parsed);
  ASSERT_EQ(hashes.size(), 5u);
  // The first trace fills indexes 0 to 2, so index 3 must be the first component of the second
  // trace.
  EXPECT_EQ(hashes[3], original_content_hash(parsed.events[1].trace.components[0]));

  CountingSigner signer;
  const ScrubOutcome outcome{
      .applied_trace_level = "detailed", .model_digest = std::nullopt, .fields_modified = 5};
  // std::get throws if the variant holds a signing failure, so such a failure ends the test here.
  auto first =
      std::get<std::vector<ScrubRecord>>(build_scrub_records(signer, parsed, hashes, outcome));
  ASSERT_EQ(first.size(), 5u);
  for (std::size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(i);
    const ScrubRecord& r = first[i];
    EXPECT_EQ(r.original_content_hash, hashes[i]);
    EXPECT_EQ(r.scrub_key_id, "scrub-node");
    EXPECT_EQ(r.applied_trace_level, "detailed");
    EXPECT_EQ(r.model_digest, std::nullopt);
    EXPECT_FALSE(r.ner_ran);
    EXPECT_EQ(r.scrub_timestamp, first[0].scrub_timestamp);  // to the nanosecond
    // The signature covers the payload over the received content: post == original digest.
    const std::string payload =
        scrub_attestation_payload(hashes[i].substr(7), hashes[i], false, "detailed", std::nullopt,
                                  "scrub-node", r.scrub_timestamp);
    // The payload is rebuilt from the hash and the record's own timestamp, as a verifier would do
    // it; a single differing character would break the check. substr(7) cut off the seven
    // characters of the sha256: prefix, and the signature is stored as base64, so it is decoded
    // first.
    EXPECT_TRUE(crypto::ed25519_verify(signer.public_key(), bytes_of(payload),
                                       base::base64_decode(r.scrub_signature)));
  }

  // The same input is signed again. The content hash repeats, but the new timestamp is part of the
  // payload, so the signature changes as well, although Ed25519 itself is deterministic.
  auto second =
      std::get<std::vector<ScrubRecord>>(build_scrub_records(signer, parsed, hashes, outcome));
  EXPECT_EQ(second[2].original_content_hash, first[2].original_content_hash);
  EXPECT_NE(second[2].scrub_timestamp, first[2].scrub_timestamp);
  EXPECT_NE(second[2].scrub_signature, first[2].scrub_signature);

  // Four hashes for five components cannot be paired. This is a caller's error and is thrown,
  // whereas a signing failure is returned in the variant.
  EXPECT_THROW(build_scrub_records(signer, parsed, std::span(hashes).first(4), outcome),
               std::invalid_argument);
}

TEST(ScrubRecords, ASigningFailureEndsTheRunAtThatComponent) {
  const records::BatchEnvelope parsed = batch(TraceLevel::Detailed);
  CountingSigner signer(/*fail_at=*/2);
  auto result = build_scrub_records(
      signer, parsed, original_content_hashes(parsed),
      ScrubOutcome{.applied_trace_level = "detailed", .model_digest = std::nullopt});
  // The two signatures already made are not handed back: the result holds either all records or
  // the failure.
  EXPECT_EQ(std::get<ScrubSignFailure>(result), ScrubSignFailure{"device unplugged"});
  // Calls 0 and 1 succeed and call 2 fails; the last two components are never offered to the
  // signer.
  EXPECT_EQ(signer.calls(), 3);
}

TEST(ScrubStage, HoldsTheScrubberToTheLevelItClaims) {
  struct Case {
    const char* name;
    TraceLevel level;
    ScrubResult answer;
    // nullopt means that the stage must succeed with the given answer.
    std::optional<ScrubStageFailure> failure;
  };
  // At full_traces the answer must say that the named-entity pass ran. A model digest does not
  // make up for a missing pass, and with the pass any digest text is accepted. When a mismatch
  // comes with a digest, the failure carries it as its third member as well as in the detail.
  const Case cases[] = {
      {"detailed without the named-entity pass", TraceLevel::Detailed,
       ScrubOutcome{
           .applied_trace_level = "detailed", .model_digest = std::nullopt, .fields_modified = 5},
       std::nullopt},
      {"full_traces with the pass, any digest", TraceLevel::FullTraces,
       ScrubOutcome{.applied_trace_level = "full_traces",
                    .model_digest = "x",
                    .fields_modified = 0,
                    .ner_ran = true},
       std::nullopt},
      {"full_traces without the pass", TraceLevel::FullTraces,
       ScrubOutcome{
           .applied_trace_level = "full_traces", .model_digest = std::nullopt, .ner_ran = false},
       ScrubStageFailure{ScrubStageFailure::Kind::TreatmentMismatch,
                         "treated_as=full_traces ner_ran=false model=none"}},
      {"full_traces without the pass, with a digest", TraceLevel::FullTraces,
       ScrubOutcome{.applied_trace_level = "full_traces", .model_digest = "sha256:m"},
       ScrubStageFailure{ScrubStageFailure::Kind::TreatmentMismatch,
                         "treated_as=full_traces ner_ran=false model=sha256:m", "sha256:m"}},
      {"a host scrubber failed", TraceLevel::Detailed,
       ScrubFailure{ScrubFailure::Kind::External, "host raised"},
       ScrubStageFailure{ScrubStageFailure::Kind::ScrubExternal, "host raised"}},
      {"an engine scrubber failed", TraceLevel::Detailed,
       ScrubFailure{ScrubFailure::Kind::Internal, "walker"},
       ScrubStageFailure{ScrubStageFailure::Kind::ScrubInternal, "walker"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const records::BatchEnvelope parsed = batch(c.level);
    const records::BatchEnvelope received = parsed;
    CountingSigner signer;
    auto result = run_scrub_stage(parsed, RewritingScrubber(c.answer), signer);
    EXPECT_EQ(parsed, received);  // only the copy is handed to the scrubber
    if (c.failure) {
      EXPECT_EQ(std::get<ScrubStageFailure>(result), *c.failure);
      EXPECT_EQ(signer.calls(), 0);  // checked before anything is signed
      continue;
    }
    const ScrubStage& stage = std::get<ScrubStage>(result);
    // The scrubber's outcome reaches the caller unchanged, and its claimed fields_modified is
    // taken over as scrubbed_fields rather than recounted: the full_traces case claims 0 although
    // the content was rewritten.
    EXPECT_EQ(stage.outcome, std::get<ScrubOutcome>(c.answer));
    EXPECT_EQ(stage.scrubbed_fields, stage.outcome.fields_modified);
    EXPECT_EQ(stage.scrubbed.events[1].trace.components[0].data.at("content"), Value("[SCRUBBED]"));
    // The records describe the content as received, not the scrubbed copy.
    ASSERT_EQ(stage.records.size(), 5u);
    // Flat index 3 is event 1, component 0, the same component whose scrubbed content was checked
    // above.
    EXPECT_EQ(stage.records[3].original_content_hash,
              original_content_hash(received.events[1].trace.components[0]));
    EXPECT_EQ(stage.records[3].model_digest, stage.outcome.model_digest);
    EXPECT_EQ(stage.records[3].ner_ran, stage.outcome.ner_ran);
  }

  // The reason depends on the kind alone; these failures have an empty detail. Each kind has a
  // fixed word of its own.
  EXPECT_EQ((ScrubStageFailure{ScrubStageFailure::Kind::ScrubExternal, ""}.reason()),
            "scrub_external");
  EXPECT_EQ((ScrubStageFailure{ScrubStageFailure::Kind::ScrubInternal, ""}.reason()),
            "scrub_internal");
  EXPECT_EQ((ScrubStageFailure{ScrubStageFailure::Kind::TreatmentMismatch, ""}.reason()),
            "scrub_treatment_mismatch");
  EXPECT_EQ((ScrubStageFailure{ScrubStageFailure::Kind::Sign, ""}.reason()), "sign_keyring");
}

TEST(ScrubStage, NullScrubberAndSignerFailure) {
  CountingSigner signer;
  // The null scrubber passes a detailed batch and is always refused at full_traces.
  auto detailed = run_scrub_stage(batch(TraceLevel::Detailed), NullScrubber(), signer);
  // Equality with a newly built batch shows that the content passed through unchanged.
  EXPECT_EQ(std::get<ScrubStage>(detailed).scrubbed, batch(TraceLevel::Detailed));
  // The null scrubber reports ner_ran as false at every level, which the rule for full_traces does
  // not accept.
  auto full = run_scrub_stage(batch(TraceLevel::FullTraces), NullScrubber(), signer);
  EXPECT_EQ(std::get<ScrubStageFailure>(full).kind, ScrubStageFailure::Kind::TreatmentMismatch);

  CountingSigner failing(/*fail_at=*/0);
  auto unsigned_run = run_scrub_stage(batch(TraceLevel::Detailed), NullScrubber(), failing);
  // The scrub itself passes here, so the failure comes from the first signature: its kind is Sign
  // and its detail is the signer's own text.
  EXPECT_EQ(std::get<ScrubStageFailure>(unsigned_run),
            (ScrubStageFailure{ScrubStageFailure::Kind::Sign, "device unplugged"}));
}

TEST(ScrubRecords, StampingFillsTheScrubColumnsOnly) {
  records::TraceEventRow row;
  row.trace_id = "trace-1";
  row.signature_verified = true;
  row.payload.emplace("content", Value("as received"));
  // These two columns start with other values, to show that stamping overwrites them, and that an
  // absent digest clears the old one.
  row.scrub_model_digest = "left by the row builder";
  row.original_content_hash = "left by the row builder";
  const records::TraceEventRow before = row;
  const ScrubRecord record{.original_content_hash = "sha256:" + std::string(64, 'b'),
                           .scrub_signature = "c2ln",
                           .scrub_key_id = "node-key",
                           .applied_trace_level = "detailed",
                           .model_digest = std::nullopt,
                           .scrub_timestamp = {1'700'000'000, 5},
                           .ner_ran = false};
  // The same row is stamped twice, so the second pass also shows that a new stamp replaces the
  // verification source of the first.
  for (auto source : {records::VerificationSource::Persist, records::VerificationSource::Edge}) {
    stamp_row(row, record, source);
    // Starts again from the untouched copy and sets only the scrub columns and the source;
    // comparing whole rows then reveals a change to any other column, such as the payload or
    // signature_verified.
    records::TraceEventRow expected = before;
    expected.original_content_hash = record.original_content_hash;
    expected.scrub_signature = "c2ln";
    expected.scrub_key_id = "node-key";
    expected.scrub_applied_trace_level = "detailed";
    expected.scrub_model_digest = std::nullopt;  // absent stays absent
    expected.scrub_timestamp = record.scrub_timestamp;
    expected.scrub_ner_ran = false;
    expected.verification_source = source;
    EXPECT_EQ(row, expected);
  }
}

}  // namespace
}  // namespace fenra::engine::trace
