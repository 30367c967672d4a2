// Per-frame dispatch: the outcome word a run reports for its own frame, whatever other runs on
// the same edge count meanwhile, and the "edge.dispatch_inbound" span each run writes.

#include <gtest/gtest.h>

#include <functional>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/edge_envelope.hpp"
#include "fenra/edge/envelope_signing.hpp"
#include "fenra/edge/inbound.hpp"
#include "fenra/federation/admission_gate.hpp"

namespace fenra::edge {
namespace {

namespace json = base::json;
using records::MessageType;
using testing::Backend;

// Scores each sender by a table and runs `during` for the key it is given, in the middle of the
// run that asks: what a dispatch running at the same time on the same edge would do.
class ScriptedScore final : public federation::TrustScoring {
 public:
  // Runs the pending `during` when the interrupting key is asked about, then answers from the
  // table. A key without an entry scores 1.0, above the thresholds used here.
  std::variant<double, federation::TrustScoringError> score(
      std::string_view key_id) const override {
    if (key_id == interrupting && during) {
      // Emptied before it runs, because the callback dispatches frames that may ask for the same
      // key again. With low_ as the interrupting key, leaving it set would recurse without end.
      const auto run = std::exchange(during, nullptr);
      run();
    }
    const auto found = scores.find(std::string(key_id));
    return found == scores.end() ? 1.0 : found->second;
  }
  std::map<std::string, double> scores;
  // The key whose score lookup triggers `during`; lookups for other keys pass straight through.
  std::string interrupting;
  // Mutable because score() is const and still has to use the callback up.
  mutable std::function<void()> during;
};

// One edge that knows two peers: sender_, which has no table entry and scores 1.0, and low_, which
// scores 0.0 and falls below the 0.5 threshold.
class FrameDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_.emplace();
    store_ = testing::open_store(Backend::Memory);
    other_ = testing::open_store(Backend::Memory);
    node_ = testing::make_node(51, *store_->directory);
    sender_ = testing::make_node(53, *other_->directory);
    low_ = testing::make_node(55, *other_->directory);
    // The peers were created in another store's directory, so their records must be added here
    // before their frames can verify.
    for (const auto* peer : {&sender_, &low_}) store_->directory->put_public_key(peer->record);
    EdgeConfig config = EdgeConfig::defaults();
    // The configured values, off and 0.25, deliberately differ from the 0.5 override set below, so
    // a span shows which of the two was in force.
    config.trust_short_circuit_enabled = false;
    config.trust_threshold = 0.25;
    config.cohort_scope_enforcement = CohortScopeEnforcement::WarnOnly;
    edge_.emplace(EdgeBuilder()
                      .transport(std::make_shared<testing::InProcessTransport>("inproc"))
                      .config(config)
                      .directory(store_->directory)
                      .outbound_queue(store_->queue)
                      .local_signer(node_.signer)
                      .build());
    scoring_ = std::make_shared<ScriptedScore>();
    scoring_->scores[low_.key_id] = 0.0;
    edge_->set_trust_scoring_override(scoring_);
    edge_->set_trust_threshold_override(0.5);
  }

  std::vector<std::uint8_t> event_from(const testing::Node& from) const {
    return build_signed_envelope(
        {from.signer, nullptr},
        {node_.key_id, MessageType::OpaqueEvent, json::parse(R"({"kind":3,"payload":[1]})"),
         std::nullopt, std::nullopt},
        8'388'608);
  }

  // Callers keep the returned view after the frame is gone, so the word must not point into the
  // frame's bytes.
  std::string_view dispatch(std::vector<std::uint8_t> bytes) const {
    return dispatch_frame_with_outcome(
        *edge_, InboundFrame{std::move(bytes), "inproc", std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt});
  }

  // Picks the dispatch spans out of everything captured since the last clear, in the order
  // captured.
  std::vector<base::log::Event> spans() const {
    std::vector<base::log::Event> out;
    for (auto& event : capture_->events()) {
      if (event.message == "edge.dispatch_inbound") out.push_back(std::move(event));
    }
    return out;
  }

  std::optional<base::log::Capture> capture_;
  std::unique_ptr<testing::Store> store_, other_;
  testing::Node node_, sender_, low_;
  std::optional<Edge> edge_;
  std::shared_ptr<ScriptedScore> scoring_;
};

// While a frame is in its run, another run on the edge drops a sender by the short-circuit and
// a third fails verification: both move the edge's shared counters, and neither may change the
// word of the frame that was in its run meanwhile.
TEST_F(FrameDispatch, TheWordIsTheFramesOwnWhateverOtherRunsCount) {
  struct Case {
    const char* name;
    const testing::Node* from;  // the frame in its run
    std::string_view word;
  };
  // The second case makes the outer frame itself a drop, so the inner and outer runs both ask for
  // the score of low_.
  const std::vector<Case> cases = {
      {"a received frame", &sender_, "received"},
      {"a dropped frame", &low_, "trust_short_circuited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view inner_drop, inner_garbage;
    scoring_->interrupting = c.from->key_id;
    // Runs inside the outer dispatch, on the same thread, at the moment it asks for the sender's
    // score. That gives a fixed overlap of runs without threads or timing.
    scoring_->during = [&] {
      inner_drop = dispatch(event_from(low_));
      // Not valid JSON, so this run ends as a verification failure.
      inner_garbage = dispatch({'{', 'x'});
    };
    // Read before the outer dispatch, since the counter carries over from one case to the next.
    const std::uint64_t drops = edge_->metrics().trust_short_circuit_drops.load();
    EXPECT_EQ(dispatch(event_from(*c.from)), c.word);
    EXPECT_EQ(inner_drop, "trust_short_circuited");
    EXPECT_EQ(inner_garbage, "verify_failed");
    // The inner low_ frame always adds one drop; the outer frame adds a second only when it comes
    // from low_ too.
    EXPECT_EQ(edge_->metrics().trust_short_circuit_drops.load(),
              drops + (c.word == "trust_short_circuited" ? 2 : 1));
  }
}

TEST_F(FrameDispatch, EveryRunWritesItsSpanWithTheEffectiveSettings) {
  // Gives the first 8 bytes of the body digest as 16 hex characters, the form the span records.
  const auto prefix_of = [](const std::vector<std::uint8_t>& bytes) {
    const BodyDigest digest =
        body_digest(codecs::read_edge_envelope_bytes(std::span<const std::uint8_t>(bytes)));
    return base::hex_encode(std::span<const std::uint8_t>(digest.data(), 8));
  };
  // Built once and kept, because the expected prefix must come from the same bytes that are
  // dispatched.
  const std::vector<std::uint8_t> genuine = event_from(sender_);
  const std::vector<std::uint8_t> dropped = event_from(low_);
  // Valid JSON without the envelope's fields, so there is no key, type or digest for the span to
  // record.
  const std::string garbage = R"({"not":"an envelope"})";

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // With no value the override is removed and the configured settings apply again: threshold
    // 0.25 and the short-circuit off. An override of 0.5 also shows the short-circuit as enabled.
    std::optional<double> threshold;  // the override in force
    // signing_key_id, message_type, body_sha256_prefix, verify_outcome; none: no value.
    std::array<std::optional<std::string>, 4> recorded;
    std::string threshold_text, enabled_text;
  };
  const std::vector<Case> cases = {
      {"verified",
       genuine,
       0.5,
       {sender_.key_id, "OpaqueEvent", prefix_of(genuine), "hybrid_verified"},
       "0.5",
       "true"},
      {"short-circuited",
       dropped,
       0.5,
       {low_.key_id, "OpaqueEvent", prefix_of(dropped), "trust_short_circuit"},
       "0.5",
       "true"},
      {"failing verification",
       std::vector<std::uint8_t>(garbage.begin(), garbage.end()),
       std::nullopt,
       {std::nullopt, std::nullopt, std::nullopt, "schema_invalid"},
       "0.25",
       "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the spans of earlier cases, so the single span expected below can only come from this
    // run.
    capture_->clear();
    edge_->set_trust_threshold_override(c.threshold);
    (void)dispatch(c.bytes);
    const auto written = spans();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].level, base::log::Level::kInfo);
    EXPECT_EQ(written[0].target, "fenra_edge::edge");
    // Compared as a whole, so the order of the fields counts too. A field without a value still
    // has to be present under its name, as the verification failure case shows for three of them.
    const std::vector<base::log::EventField> expected = {
        {"max_content_body_bytes", std::to_string(EdgeConfig::defaults().max_content_body_bytes)},
        {"blob_chunk_fetch_pending", "0"},
        {"cohort_enforcement", "WarnOnly"},
        {"trust_threshold", c.threshold_text},
        {"trust_short_circuit_enabled", c.enabled_text},
        {"agent_mode", "Client"},
        {"l1_cdn_edge_enabled", "false"},
        {"l1_cdn_edge_external_uri_base", std::nullopt},
        {"delegation_authority_gate_enabled", "false"},
        {"delegation_graph_max_depth",
         std::to_string(EdgeConfig::defaults().delegation_graph_max_depth)},
        {"transport_id", "inproc"},
        {"envelope_bytes", std::to_string(c.bytes.size())},
        {"signing_key_id", c.recorded[0]},
        {"message_type", c.recorded[1]},
        {"body_sha256_prefix", c.recorded[2]},
        {"verify_outcome", c.recorded[3]},
    };
    EXPECT_EQ(written[0].fields, expected);
  }
}

}  // namespace
}  // namespace fenra::edge
