// The trace attestation of ingest: its id, its two envelope forms, and what the pipeline mints
// on a real SQLite store, with the node's scrub signatures on the stored rows checked against
// the scrub payload written out by hand.

#include "fenra/engine/trace/trace_attestation.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/complete_trace.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/engine/trace/ingest_pipeline.hpp"
#include "fenra/engine/trace/python_canonical.hpp"
#include "fenra/engine/trace/trace_rows.hpp"
#include "fenra/records/row_hash.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/trace_store.hpp"
#include "trace_test_support.hpp"

namespace fenra::engine::trace {
namespace {

namespace json = base::json;
using records::ReasoningEventType;
using test::Agent;

std::string sha256_hex(std::string_view text) {
  return base::hex_encode(crypto::sha256(test::bytes_of(text)));
}

TEST(TraceAttestationId, IsTheTruncatedDigestOfTheTraceIdInUuidGroups) {
  // Answers from hashlib: sha256(b"fenra:trace-attestation:v1:" + id)[:16], grouped 8-4-4-4-12.
  EXPECT_EQ(trace_attestation_id("t1"), "8979231f-d436-7943-d6a6-948ee06f36f0");
  EXPECT_EQ(trace_attestation_id("trace-0001"), "ee5b075a-d872-f5a8-4104-ab4c20add4df");
  EXPECT_EQ(trace_attestation_id(""), "1d895c33-f13c-76e3-1908-d3da562ade14");
}

// A trace whose inline envelope canonicalizes to exactly `bytes` bytes (padding one text).
records::CompleteTrace trace_of_envelope_size(std::size_t bytes) {
  records::CompleteTrace t = test::make_trace("big", "2.7.0", 1);
  t.signature = "sig";
  t.signature_key_id = "agent-a";
  t.components[0].data["pad"] = json::Value(std::string());
  const std::size_t base = json::jcs_canonicalize(trace_attestation_envelope(t)).size();
  t.components[0].data["pad"] = json::Value(std::string(bytes - base, 'x'));
  return t;
}

TEST(TraceAttestationEnvelope, InlineUpToOneMebibyteThenAManifestOfTheInlineText) {
  const records::CompleteTrace at_limit = trace_of_envelope_size(kInlineTraceEnvelopeMaxBytes);
  const json::Value inline_form = trace_attestation_envelope(at_limit);
  ASSERT_NE(inline_form.find("trace"), nullptr);
  EXPECT_EQ(inline_form.find("manifest"), nullptr);
  EXPECT_EQ(json::jcs_canonicalize(inline_form).size(), 1048576u);
  EXPECT_EQ(*inline_form.find("trace"), codecs::complete_trace_to_value(at_limit));

  const records::CompleteTrace over = trace_of_envelope_size(kInlineTraceEnvelopeMaxBytes + 1);
  json::Object expected_inline;
  expected_inline.push_back("dimension", json::Value("trace:complete:v1"));
  expected_inline.push_back("trace_id", json::Value("big"));
  expected_inline.push_back("agent_id_hash", json::Value("agent-hash-1"));
  expected_inline.push_back("trace", codecs::complete_trace_to_value(over));
  const std::string inline_text = json::jcs_canonicalize(json::Value(expected_inline));
  ASSERT_EQ(inline_text.size(), 1048577u);
  EXPECT_EQ(json::jcs_canonicalize(trace_attestation_envelope(over)),
            R"({"agent_id_hash":"agent-hash-1","dimension":"trace:complete:v1","manifest":)"
            R"({"byte_len":1048577,"component_count":1,"content_hash":"sha256:)" +
                sha256_hex(inline_text) + R"(","schema":"trace_manifest:v1"},"trace_id":"big"})");
}

// The threshold and the manifest measure the form older agents' writer gives (numbers as
// Python re-prints them: 1e2 is "100.0", where the system's own form writes "100"), so a trace
// carrying floats changes form where that writer's text crosses one mebibyte.
TEST(TraceAttestationEnvelope, TheThresholdCountsTheAgentWritersBytes) {
  const auto of_size = [](std::size_t bytes) {
    records::CompleteTrace t = test::make_trace("big", "2.7.0", 1);
    t.signature_key_id = "agent-a";
    t.components[0].data["n"] = json::parse("1e2");
    t.components[0].data["w"] = json::parse("2.50");
    t.components[0].data["pad"] = json::Value(std::string());
    const std::size_t base = python_json_dumps_canonical(trace_attestation_envelope(t)).size();
    t.components[0].data["pad"] = json::Value(std::string(bytes - base, 'x'));
    return t;
  };
  const records::CompleteTrace at_limit = of_size(kInlineTraceEnvelopeMaxBytes);
  const json::Value inline_form = trace_attestation_envelope(at_limit);
  ASSERT_EQ(python_json_dumps_canonical(inline_form).size(), 1048576u);
  EXPECT_NE(inline_form.find("trace"), nullptr);
  EXPECT_EQ(inline_form.find("manifest"), nullptr);

  const records::CompleteTrace over = of_size(kInlineTraceEnvelopeMaxBytes + 1);
  json::Object expected_inline;
  expected_inline.push_back("dimension", json::Value("trace:complete:v1"));
  expected_inline.push_back("trace_id", json::Value("big"));
  expected_inline.push_back("agent_id_hash", json::Value("agent-hash-1"));
  expected_inline.push_back("trace", codecs::complete_trace_to_value(over));
  const std::string inline_text = python_json_dumps_canonical(json::Value(expected_inline));
  ASSERT_EQ(inline_text.size(), 1048577u);
  ASSERT_LT(json::jcs_canonicalize(json::Value(expected_inline)).size(), 1048576u);
  const json::Value manifest_form = trace_attestation_envelope(over);
  ASSERT_NE(manifest_form.find("manifest"), nullptr);
  EXPECT_EQ(json::jcs_canonicalize(*manifest_form.find("manifest")),
            R"({"byte_len":1048577,"component_count":1,"content_hash":"sha256:)" +
                sha256_hex(inline_text) + R"(","schema":"trace_manifest:v1"})");
  // The inline form still hands the write the bytes of its own canonical form.
  const records::LocalAttestationInput input = assemble_trace_attestation(at_limit);
  ASSERT_TRUE(input.canonical_envelope);
  EXPECT_EQ(*input.canonical_envelope, json::jcs_canonicalize(inline_form));
}

TEST(TraceAttestationEnvelope, TheLocalInputNamesTheTraceSignerAlone) {
  records::CompleteTrace t = test::make_trace("t1");
  t.signature = "sig";
  t.signature_key_id = "agent-a";
  const records::LocalAttestationInput input = assemble_trace_attestation(t);
  EXPECT_EQ(input.attestation_id, trace_attestation_id("t1"));
  EXPECT_EQ(input.attestation_type, "scores");
  EXPECT_EQ(input.attesting_key_id, "agent-a");
  EXPECT_EQ(input.subject_key_ids, std::vector<std::string>{"agent-a"});
  EXPECT_EQ(input.cohort_scope, "self");
  EXPECT_EQ(input.attested_key_id, std::nullopt);
  EXPECT_EQ(input.weight, std::nullopt);
  EXPECT_EQ(input.expires_at, std::nullopt);
  EXPECT_EQ(input.scrub_signature_classical, std::nullopt);
  EXPECT_EQ(input.scrub_signature_pqc, std::nullopt);
  EXPECT_EQ(input.attestation_envelope.dimension, "trace:complete:v1");
}

// The input hands the write the inline envelope's canonical bytes: the bytes the write would
// make of the input's envelope itself, numbers and non-ASCII texts included. A manifest form's
// bytes are not the inline ones, so it hands none.
TEST(TraceAttestationEnvelope, TheInputCarriesTheCanonicalBytesOfItsOwnEnvelope) {
  records::CompleteTrace t = test::make_trace("t1");
  t.signature = "sig";
  t.signature_key_id = "agent-a";
  const json::Value extra = json::parse(
      R"({"w":2.50,"n":1e2,"z":-0.0,"text":"caf\u00e9 \ud83d\ude00 \u0001\u007f","":[{}]})");
  for (const auto& [key, value] : extra.as_object()) t.components[0].data[key] = value;
  const records::LocalAttestationInput input = assemble_trace_attestation(t);
  ASSERT_TRUE(input.canonical_envelope.has_value());
  EXPECT_EQ(*input.canonical_envelope,
            json::jcs_canonicalize(codecs::envelope_core_value(input.attestation_envelope)));
  EXPECT_EQ(*input.canonical_envelope, json::jcs_canonicalize(trace_attestation_envelope(t)));
  // The typed view is the one reading the envelope gives.
  EXPECT_EQ(input.attestation_envelope, parse_envelope_core(trace_attestation_envelope(t)));

  const records::LocalAttestationInput over =
      assemble_trace_attestation(trace_of_envelope_size(kInlineTraceEnvelopeMaxBytes + 1));
  EXPECT_EQ(over.canonical_envelope, std::nullopt);
  EXPECT_NE(over.attestation_envelope.extra.find("manifest"), over.attestation_envelope.extra.end());
}

// Redacts every "reasoning" text of the copy it is given and says so, at "detailed".
class RedactingScrubber final : public Scrubber {
 public:
  ScrubResult scrub(records::BatchEnvelope& envelope) const override {
    std::uint64_t n = 0;
    for (records::BatchEvent& event : envelope.events) {
      for (records::TraceComponent& c : event.trace.components) {
        if (c.data.contains("reasoning")) {
          c.data["reasoning"] = json::Value("[REDACTED]");
          ++n;
        }
      }
    }
    return ScrubOutcome{"detailed", std::string("model-digest-1"), n, false};
  }
};

class TraceMint : public ::testing::Test {
 protected:
  TraceMint() : agent_("agent-a", 7), node_("node-key", 40), signer_(node_) {
    fx_.seed_agent(agent_);
    store_ = store::sqlite::make_trace_store(fx_.backend, fx_.directory);
  }

  records::CompleteTrace signed_trace(std::string id, const Agent& by) const {
    records::CompleteTrace t = test::make_trace(std::move(id));
    by.sign(t);
    return t;
  }

  test::SqliteFixture fx_;
  Agent agent_;
  Agent node_;
  test::NodeKeySigner signer_;
  RedactingScrubber scrubber_;
  std::unique_ptr<TraceStore> store_;
};

TEST_F(TraceMint, OneScrubbedSelfAttestationPerTraceAndARefusedOneOnlyCounted) {
  // Taken as verified upstream, the second trace comes from a signer this node does not hold:
  // the store refuses its attestation, and only that.
  const Agent stranger("agent-unknown", 90);
  const std::string body = test::batch_body(
      {signed_trace("t1", agent_), signed_trace("t2", stranger), signed_trace("t3", agent_)});
  const IngestContext context{*store_, scrubber_, signer_};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    base::log::Capture log;
    const BatchSummary summary = run_ingest_pipeline(context, body, VerifyMode::TrustPreVerified);
    EXPECT_EQ(summary.trace_attestations_minted, 2u);
    EXPECT_EQ(summary.trace_attestations_skipped, 1u);
    EXPECT_EQ(summary.trace_events_inserted, round == 0 ? 6u : 0u);

    std::vector<base::log::Event> skipped;
    for (const base::log::Event& e : log.events()) {
      if (e.message == "fenra-persist: trace attestation mint skipped (#473)") skipped.push_back(e);
    }
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].level, base::log::Level::kWarn);
    EXPECT_EQ(skipped[0].target, "fenra_persist::ingest");
    ASSERT_EQ(skipped[0].fields.size(), 4u);
    EXPECT_EQ(skipped[0].fields[0], (base::log::EventField{"write_path", "trace_ingest"}));
    EXPECT_EQ(skipped[0].fields[1], (base::log::EventField{"trace_id", "t2"}));
    EXPECT_EQ(skipped[0].fields[2],
              (base::log::EventField{"reason", "federation_invalid_argument"}));
    EXPECT_EQ(skipped[0].fields[3].name, "error");
  }

  // Minting a trace again names the same attestation, which is held once.
  const std::vector<records::Attestation> held =
      fx_.directory->list_local_tier_attestations(std::nullopt, 100);
  ASSERT_EQ(held.size(), 2u);
  for (const records::Attestation& a : held) {
    EXPECT_EQ(a.attesting_key_id, "agent-a");
    EXPECT_EQ(a.subject_key_ids, std::vector<std::string>{"agent-a"});
    EXPECT_EQ(a.cohort_scope, "self");
    EXPECT_EQ(a.attestation_type, "scores");
    EXPECT_EQ(a.tier, "local");
    EXPECT_EQ(a.attestation_id,
              trace_attestation_id(a.attestation_envelope.find("trace_id")->as_string()));
    const std::string text = json::write_compact(a.attestation_envelope);
    // The scrubbed copy travels; the ingesting node is named nowhere in it.
    EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << text;
    EXPECT_EQ(text.find("step 0"), std::string::npos) << text;
    EXPECT_EQ(text.find("node-key"), std::string::npos) << text;
  }
  // The rows keep the trace as received.
  EXPECT_EQ(fx_.rows("SELECT COUNT(*) FROM trace_events WHERE payload LIKE '%step 0%'")[0][0], "3");
}

// The stored row of each trace attestation, whatever its envelope holds (texts beyond ASCII,
// member order that RFC 8785 changes, numbers it rewrites, timestamps the row hash cuts): the
// column is the RFC 8785 text of the scrubbed trace's envelope, its row hash the one the value
// tree of the row as read back gives, and the row reads back as that same text.
TEST_F(TraceMint, StoredRowsAreTheCanonicalEnvelopeAndItsValueTreeRowHash) {
  std::vector<records::CompleteTrace> traces;
  const char* extras[] = {
      R"({})",
      R"({"w":2.50,"n":1e2,"z":-0.0,"text":"caf\u00e9 \ud83d\ude00 \u0001\u007f","":[{}]})",
      R"({"\ue000":1,"\ud83d\ude00":2,"a":{"y":1,"b":[1.0,"x"]}})",
      R"({"at":"2026-06-23T03:16:34.123456789Z","deep":[{"at":"2026-06-23T03:16:34.1234567Z"}]})",
      R"({"plain":"ascii \"quoted\" \\ and \n","list":[10,20,30],"nested":{"b":2,"a":1}})",
  };
  for (std::size_t i = 0; i < std::size(extras); ++i) {
    records::CompleteTrace t = test::make_trace("s" + std::to_string(i));
    const json::Value extra = json::parse(extras[i]);
    for (const auto& [key, value] : extra.as_object()) t.components[1].data[key] = value;
    agent_.sign(t);
    traces.push_back(std::move(t));
  }
  const std::string body = test::batch_body(traces);
  const IngestContext context{*store_, scrubber_, signer_};
  const BatchSummary summary = run_ingest_pipeline(context, body, VerifyMode::Full);
  ASSERT_EQ(summary.trace_attestations_minted, traces.size());

  // What the scrubber leaves of each trace as the batch carries it.
  records::BatchEnvelope scrubbed = parse_batch_envelope(body);
  (void)scrubber_.scrub(scrubbed);
  for (const records::BatchEvent& event : scrubbed.events) {
    SCOPED_TRACE(event.trace.trace_id);
    const std::string id = trace_attestation_id(event.trace.trace_id);
    const std::string canonical = json::jcs_canonicalize(trace_attestation_envelope(event.trace));
    const auto stored = fx_.rows(
        "SELECT attestation_envelope, persist_row_hash FROM federation_attestations WHERE "
        "attestation_id = '" +
        id + "'");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][0], canonical);
    const std::optional<records::Attestation> row = fx_.directory->get_attestation(id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(json::write_compact(row->attestation_envelope), canonical);
    EXPECT_EQ(row->persist_row_hash, stored[0][1]);
    EXPECT_EQ(stored[0][1], records::compute_persist_row_hash(codecs::attestation_value(*row)));
  }
}

TEST_F(TraceMint, EveryStoredRowCarriesTheNodesSignatureOverItsScrubPayload) {
  const IngestContext context{*store_, scrubber_, signer_};
  run_ingest_pipeline(context,
                      test::batch_body({signed_trace("t1", agent_), signed_trace("t2", agent_)}),
                      VerifyMode::Full);
  const auto stored = fx_.rows(
      "SELECT original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, "
      "scrub_applied_trace_level, scrub_ner_ran, scrub_model_digest, payload FROM "
      "trace_events ORDER BY event_id");
  ASSERT_EQ(stored.size(), 4u);
  for (const std::vector<std::string>& r : stored) {
    const std::string hash = r[0];
    ASSERT_EQ(hash.rfind("sha256:", 0), 0u);
    EXPECT_EQ(r[2], "node-key");
    EXPECT_EQ(r[4], "detailed");
    EXPECT_EQ(r[5], "0");
    EXPECT_EQ(r[6], "model-digest-1");
    // The payload in its RFC 8785 member order, as a verifier without this code writes it.
    const std::string payload = R"({"ner_ran":false,"original_content_hash":")" + hash +
                                R"(","post_content_sha256":")" + hash.substr(7) +
                                R"(","scrub_key_id":"node-key","scrub_timestamp":")" + r[3] +
                                R"(","scrubber_model_digest":"model-digest-1",)"
                                R"("trace_level":"detailed"})";
    const std::vector<std::uint8_t> signature = base::base64_decode(r[1]);
    EXPECT_TRUE(
        crypto::ed25519_verify(node_.ed25519.public_key(), test::bytes_of(payload), signature))
        << payload;
    // A verifier that trusts another key, or a payload that claims the named-entity pass,
    // does not accept it.
    EXPECT_FALSE(
        crypto::ed25519_verify(agent_.ed25519.public_key(), test::bytes_of(payload), signature));
    std::string claimed = payload;
    claimed.replace(claimed.find("false"), 5, "true");
    EXPECT_FALSE(
        crypto::ed25519_verify(node_.ed25519.public_key(), test::bytes_of(claimed), signature));
  }
}

}  // namespace
}  // namespace fenra::engine::trace
