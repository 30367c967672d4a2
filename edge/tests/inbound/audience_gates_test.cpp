// The audience and trust gates: the inbound cohort-scope gate and trust short-circuit of a
// receiving edge, the recipient gate of scoped sends, what the sends hand the transport and the
// queue, and the fan-out of opaque events to their subscribers.

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/edge_envelope.hpp"
#include "fenra/edge/inbound.hpp"
#include "fenra/edge/outbound/reachability.hpp"
#include "fenra/edge/network_events.hpp"
#include "fenra/edge/sends.hpp"
#include "fenra/federation/admission_gate.hpp"
#include "fenra/federation/outbound_queue.hpp"
#include "fenra/testing/eventually.hpp"

namespace fenra::edge {
namespace {

namespace json = base::json;
using records::CohortScope;
using records::MessageType;
using testing::Backend;

// Stands in for the real event handler. It returns no bytes and only counts its calls, which
// routed() compares before and after a delivery to learn whether an envelope got past the gates.
class Counting final : public TypedHandler {
 public:
  std::optional<std::vector<std::uint8_t>> handle(const records::EdgeEnvelope&,
                                                  HandlerContext) override {
    ++calls;
    return std::nullopt;
  }
  int calls = 0;
};

// A transport whose every send ends as scripted.
class ScriptedTransport final : public EdgeTransport {
 public:
  // The same word appears as the transport of the delivered frames, as the prefix of failure
  // counters such as "inproc:busy", and as the medium in the reachability ledger. Changing it
  // breaks all those expectations.
  std::string transport_id() const override { return "inproc"; }
  // Returns at once, because the tests pass their frames straight to dispatch and nothing arrives
  // by way of the transport.
  void listen(InboundSender, std::stop_token) override {}
  SendOutcome send(std::string_view, std::span<const std::uint8_t>) override {
    // A set `fail` wins over `outcome`. The "5s" reappears in the error text "transport timeout
    // after 5s" that TypedEphemeralSendOutcomes expects.
    if (fail) throw TransportError::timeout("5s");
    return outcome;
  }
  // Tests that never set this rely on the default value counting as a successful send.
  SendOutcome outcome;
  bool fail = false;
};

// Gives one fixed answer whatever key is asked for, either a score or an error, so a test case
// picks the trust result without any scoring data behind it.
class FixedScore final : public federation::TrustScoring {
 public:
  explicit FixedScore(std::variant<double, federation::TrustScoringError> answer)
      : answer_(std::move(answer)) {}
  std::variant<double, federation::TrustScoringError> score(std::string_view) const override {
    return answer_;
  }

 private:
  std::variant<double, federation::TrustScoringError> answer_;
};

// One receiving node and two outside signers. store_ backs the edges under test and other_ holds
// the outsiders' own directory. Both outsiders have a public key on the receiving side, but
// declare() writes a peer row for sender_ alone, so stranger_ stays a known signer without a
// declared scope.
class AudienceGates : public ::testing::Test {
 protected:
  void SetUp() override {
    quiet_.emplace();
    store_ = testing::open_store(Backend::Sqlite);
    other_ = testing::open_store(Backend::Memory);
    node_ = testing::make_node(41, *store_->directory);
    sender_ = testing::make_node(43, *other_->directory);
    stranger_ = testing::make_node(45, *other_->directory);
    // Only the public key records cross over to the receiving store, where the outsiders'
    // signatures have to be verified before a gate is reached.
    for (const auto* peer : {&sender_, &stranger_}) store_->directory->put_public_key(peer->record);
    // The edges get this wrapper and not the plain directory, so a test can plant peer rows in
    // `peers` and make their lookup fail through `peers_fail`.
    directory_ = std::make_shared<testing::DirectoryView>(store_->directory);
    transport_ = std::make_shared<ScriptedTransport>();
    handler_ = std::make_shared<Counting>();
  }

  // Each call makes a new edge for node_, but all of them share the transport, directory view,
  // queue and handler. A row planted with declare() therefore also reaches an edge that was built
  // earlier, and a handler call counts in the same place whichever edge made it.
  Edge build(CohortScopeEnforcement enforcement = CohortScopeEnforcement::Strict) {
    EdgeConfig config = EdgeConfig::defaults();
    config.cohort_scope_enforcement = enforcement;
    Edge edge = EdgeBuilder()
                    .transport(transport_)
                    .config(config)
                    .directory(directory_)
                    .outbound_queue(store_->queue)
                    .local_signer(node_.signer)
                    .build();
    // routed() sends this message type, so without the registration an envelope that passed both
    // gates would not be counted.
    edge.register_typed_handler(MessageType::OpaqueEvent, handler_, false);
    return edge;
  }

  // Replaces the sender's whole row with one holding this policy, given as JSON text. "{}" leaves
  // a row that declares no scope, which is a different case from having no row at all.
  void declare(const std::string& policy) {
    records::PeerMetadataRow row;
    row.key_id = sender_.key_id;
    row.policy_blob = json::parse(policy);
    directory_->peers[sender_.key_id] = row;
  }

  // Delivers an event signed by `from` that claims `scope`; answers whether it was routed.
  bool routed(const Edge& edge, const testing::Node& from, std::optional<CohortScope> scope,
              std::string* outcome = nullptr) {
    // handler_ keeps counting through the whole test, so the result is a difference. Exactly one
    // more call counts as routed; a double dispatch would give false.
    const int before = handler_->calls;
    // The envelope is signed by `from` but addressed to this node, and the claimed scope travels
    // inside it.
    const auto bytes = build_signed_envelope(
        {from.signer, nullptr},
        {node_.key_id, MessageType::OpaqueEvent, json::parse(R"({"kind":1,"payload":[]})"),
         std::move(scope), std::nullopt},
        8'388'608);
    const std::string_view word = dispatch_frame_with_outcome(
        edge, {bytes, "inproc", std::nullopt, std::nullopt, base::Instant::now()});
    // Copied into a string, so the caller's value does not depend on what the view points to.
    if (outcome) *outcome = std::string(word);
    return handler_->calls == before + 1;
  }

  // Compares the whole message text, so rewording a log line in the edge makes the expected counts
  // here fail.
  int count(std::string_view message) {
    int n = 0;
    for (const auto& event : quiet_->events()) n += event.message == message;
    return n;
  }

  // Declared first and so destroyed last: the log capture outlives the stores, the transport and
  // the handler declared below it.
  std::optional<base::log::Capture> quiet_;
  std::unique_ptr<testing::Store> store_, other_;
  testing::Node node_, sender_, stranger_;
  std::shared_ptr<ScriptedTransport> transport_;
  std::shared_ptr<Counting> handler_;
  std::shared_ptr<testing::DirectoryView> directory_;
};

// Each row plants a policy for sender_, lets `from` claim a scope, and checks the routing, the
// outcome word and the log together. A missing or public claim needs no declaration. Any other
// scope must equal the declared one, with cohort ids compared by case ("C1" is not "c1"), while a
// self claim passes only when this node signed it.
TEST_F(AudienceGates, ClaimedScopeMustBeTheOneTheDirectoryRecords) {
  const Edge edge = build();
  struct Case {
    const char* name;
    std::string policy;
    const testing::Node* from;
    std::optional<CohortScope> claimed;
    bool routed;
  };
  const std::string family = R"({"cohort_scope":{"kind":"family"}})";
  const std::vector<Case> cases = {
      {"no claim", "{}", &sender_, std::nullopt, true},
      {"public", "{}", &sender_, CohortScope::public_scope(), true},
      {"family declared", family, &sender_, CohortScope::family(), true},
      {"family undeclared", "{}", &sender_, CohortScope::family(), false},
      {"family spelled wrong", R"({"cohort_scope":{"kind":"Family"}})", &sender_,
       CohortScope::family(), false},
      {"family without a peer row", family, &stranger_, CohortScope::family(), false},
      {"same cohort", R"({"cohort_scope":{"kind":"cohort","cohort_id":"c1"}})", &sender_,
       CohortScope::cohort("c1"), true},
      {"other cohort", R"({"cohort_scope":{"kind":"cohort","cohort_id":"c1"}})", &sender_,
       CohortScope::cohort("C1"), false},
      {"cohort against family", family, &sender_, CohortScope::cohort("c1"), false},
      {"self from another node", family, &sender_, CohortScope::self_only(), false},
      {"self from this node", family, &node_, CohortScope::self_only(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row belongs to sender_ even when another node signs. The stranger's family claim is
    // refused although sender_ has declared family, so one peer's declaration does not serve
    // another.
    declare(c.policy);
    quiet_->clear();
    std::string outcome;
    EXPECT_EQ(routed(edge, *c.from, c.claimed, &outcome), c.routed);
    EXPECT_EQ(outcome, "received");  // a scope rejection is not a trust drop
    // Each refused row must log its rejection exactly once, and a routed row must not log it.
    EXPECT_EQ(count("consumer-side cohort_scope violation REJECTED (FenraEdge#48-A)"),
              c.routed ? 0 : 1);
  }
  EXPECT_EQ(edge.metrics().trust_short_circuit_drops.load(), 0u);

  // A directory that cannot be read counts the sender as public, with a warning, also before
  // the self test decides.
  directory_->peers_fail = true;
  quiet_->clear();
  // The self claim from another node is refused whether or not the lookup works. Only the warning
  // counted next shows that the directory was asked first.
  EXPECT_FALSE(routed(edge, sender_, CohortScope::self_only()));
  EXPECT_EQ(count("consumer-side peer_metadata_for failed; treating sender as Public"), 1);
  // Put back before the mode checks, which would otherwise see failing lookups and their extra
  // warning.
  directory_->peers_fail = false;

  // WarnOnly routes the violation with a warning; Off routes it silently.
  declare("{}");
  quiet_->clear();
  // The temporary edge lives until the whole expression ends, so it is still there while routed()
  // dispatches through it.
  EXPECT_TRUE(routed(build(CohortScopeEnforcement::WarnOnly), sender_, CohortScope::family()));
  EXPECT_EQ(count("consumer-side cohort_scope violation bypassed (WarnOnly mode); FenraEdge#48-A"),
            1);
  quiet_->clear();
  EXPECT_TRUE(routed(build(CohortScopeEnforcement::Off), sender_, CohortScope::family()));
  // Allows no other message than the ordinary dispatch one, so a violation warning leaking into
  // Off mode fails here whatever its wording.
  for (const auto& event : quiet_->events()) EXPECT_EQ(event.message, "edge.dispatch_inbound");
}

// A sender is dropped only when its score is strictly below the threshold: 0.5 against 0.5 passes,
// 0.49 does not. An unknown key and a failing backend both count as 0.0, but only the backend
// failure is logged as a warning. A NaN score passes, since a below comparison with NaN is false.
TEST_F(AudienceGates, SendersBelowTheTrustThresholdAreDropped) {
  const Edge edge = build();
  using Error = federation::TrustScoringError;
  struct Case {
    const char* name;
    std::optional<double> threshold;
    std::variant<double, Error> score;
    bool routed;
    int scoring_warnings;
  };
  const std::vector<Case> cases = {
      {"equal to the threshold", 0.5, 0.5, true, 0},
      {"just below", 0.5, 0.49, false, 0},
      {"unknown key", 0.5, Error{Error::Kind::KeyNotFound, "k"}, false, 0},
      {"backend failure", 0.5, Error{Error::Kind::Backend, "down"}, false, 1},
      {"not a number", 0.5, std::nan(""), true, 0},
      {"threshold zero", 0.0, 0.0, true, 0},
      {"override cleared: configured threshold 0", std::nullopt, 0.0, true, 0},
  };
  // One edge serves all rows, so its drop counter runs on. The expected total grows with each
  // dropped row and ends at 3.
  std::uint64_t drops = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quiet_->clear();
    edge.set_trust_threshold_override(c.threshold);
    edge.set_trust_scoring_override(std::make_shared<FixedScore>(c.score));
    // Subscribed anew before each delivery, so the envelope found at the end of the round is the
    // one this row sent.
    auto feed = edge.subscribe_verified_feed();
    std::string outcome;
    EXPECT_EQ(routed(edge, sender_, std::nullopt, &outcome), c.routed);
    EXPECT_EQ(outcome, c.routed ? "received" : "trust_short_circuited");
    if (!c.routed) ++drops;
    EXPECT_EQ(edge.metrics().trust_short_circuit_drops.load(), drops);
    EXPECT_EQ(count("trust_score resolver failed; treating as 0.0 (drop if threshold > 0)"),
              c.scoring_warnings);
    // A dropped envelope was published on the verified feed before the gate saw it.
    EXPECT_TRUE(feed.next(std::chrono::seconds(1)));
  }
  // Switched on with a threshold but with no resolver, every sender passes.
  edge.set_trust_threshold_override(0.9);
  edge.set_trust_scoring_override(nullptr);
  EXPECT_TRUE(routed(edge, sender_, std::nullopt));
}

// What each refusal tells the network-event bus: a scope rejection is a count without a peer,
// a trust drop carries the sender and its score, both numbers written plainly.
TEST_F(AudienceGates, GateRefusalsArePublishedAsResourceEvents) {
  using Status = BroadcastReceived<NetworkEvent>::Status;
  struct Case {
    const char* name;
    CohortScopeEnforcement enforcement;
    std::optional<CohortScope> claimed;
    // Without an override the configured threshold of 0 applies, and a score of 0.0 is not below
    // it. The scope rows therefore cannot be refused by the trust gate.
    std::optional<double> threshold;
    double score;
    // Empty means that nothing may be published, and the remaining expectations of the row are
    // then not looked at.
    std::optional<NetworkEventKind> kind;
    std::string message;
    std::optional<std::string> peer;
    // A scope rejection reports the count 1, a trust drop the score itself.
    double measurement;
    std::string unit;
  };
  const std::vector<Case> cases = {
      {"scope rejection", CohortScopeEnforcement::Strict, CohortScope::family(), std::nullopt, 0.0,
       NetworkEventKind::ResourcePressure, "cohort_scope violation (FenraEdge#48-A)",
       std::nullopt, 1.0, "count"},
      {"warn-only violation publishes nothing", CohortScopeEnforcement::WarnOnly,
       CohortScope::family(), std::nullopt, 0.0, std::nullopt, "", std::nullopt, 0.0, ""},
      {"trust drop", CohortScopeEnforcement::Strict, std::nullopt, 0.5, 0.49,
       NetworkEventKind::TrustShortCircuited,
       "trust short-circuit: sender scored 0.49 below threshold 0.5 (FenraEdge#48-B)",
       sender_.key_id, 0.49, "ratio"},
      {"whole numbers without a fraction", CohortScopeEnforcement::Strict, std::nullopt, 1.0, 0.0,
       NetworkEventKind::TrustShortCircuited,
       "trust short-circuit: sender scored 0 below threshold 1 (FenraEdge#48-B)", sender_.key_id,
       0.0, "ratio"},
  };
  // The sender declares nothing in any row, which is what makes a family claim a violation.
  declare("{}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new edge for each row brings its own event bus, so no event of an earlier row can be
    // received here.
    const Edge edge = build(c.enforcement);
    edge.set_trust_threshold_override(c.threshold);
    edge.set_trust_scoring_override(std::make_shared<FixedScore>(c.score));
    // The subscription has to exist before the delivery, or the event it causes would have no
    // receiver.
    auto resources = edge.event_bus()->subscribe(NetworkEventChannel::ResourceEvents);
    routed(edge, sender_, c.claimed);
    // No waiting is needed, because the refusal is published during dispatch and routed() returns
    // only after that.
    auto got = resources.receive_for(std::chrono::milliseconds(0));
    if (!c.kind) {
      EXPECT_EQ(got.status, Status::Empty);
      continue;
    }
    // Stops the test on a mismatch, since the value is dereferenced in the next statement.
    ASSERT_EQ(got.status, Status::Value);
    const NetworkEvent& event = *got.value;
    EXPECT_EQ(event.kind, *c.kind);
    EXPECT_EQ(event.severity, NetworkEventSeverity::Warning);
    EXPECT_EQ(event.message, c.message);
    EXPECT_EQ(event.peer_key_id, c.peer);
    // Among the rows that publish, only the scope rejection carries a claim, so the claim tells
    // which resource kind to expect.
    EXPECT_EQ(event.resource_kind,
              c.claimed ? "cohort_scope_violation" : "trust_short_circuit");
    EXPECT_EQ(event.measurement, c.measurement);
    EXPECT_EQ(event.unit, c.unit);
    // One refusal gives one event; a second one in the channel would be found here.
    EXPECT_EQ(resources.receive_for(std::chrono::milliseconds(0)).status, Status::Empty);
  }
}

TEST_F(AudienceGates, RecipientGateOfScopedSends) {
  // Returns the text of the refusal, or an empty string when the gate lets the send pass. It also
  // checks the error kind, so a failure of another kind cannot be taken for a refusal.
  const auto refusal = [&](const Edge& edge, std::optional<CohortScope> scope) -> std::string {
    try {
      check_recipient_cohort_scope(edge, sender_.key_id, scope);
    } catch (const EdgeError& e) {
      EXPECT_EQ(e.kind(), EdgeError::Kind::CohortScopeRefusedRecipient);
      return e.what();
    }
    return "";
  };
  const Edge strict = build();
  declare(R"({"cohort_scope":{"kind":"family"}})");
  EXPECT_EQ(refusal(strict, std::nullopt), "");
  EXPECT_EQ(refusal(strict, CohortScope::public_scope()), "");
  EXPECT_EQ(refusal(strict, CohortScope::family()), "");
  // The recipient declared family, so a cohort scope does not match. The text shows the scope with
  // its cohort id and names the recipient's key.
  EXPECT_EQ(refusal(strict, CohortScope::cohort("alpha")),
            "cohort_scope Cohort { cohort_id: \"alpha\" } refused: recipient " + sender_.key_id +
                " is not authorized for this scope (FenraEdge#48-A)");
  // The self scope is refused towards another node and accepted in the next line, where the
  // recipient is the edge's own key.
  EXPECT_NE(refusal(strict, CohortScope::self_only()), "");
  EXPECT_NO_THROW(check_recipient_cohort_scope(strict, node_.key_id, CohortScope::self_only()));

  // A kind that does not read counts as public, so even a family send is refused, with a warning
  // that tells this case from a plain mismatch.
  declare(R"({"cohort_scope":{"kind":"tribe"}})");
  quiet_->clear();
  EXPECT_NE(refusal(strict, CohortScope::family()), "");
  EXPECT_EQ(count("policy_blob.cohort_scope failed to deserialize; treating peer as Public"), 1);
  quiet_->clear();
  // WarnOnly lets the same send through, but the malformed declaration is still reported, and the
  // bypass is logged besides.
  EXPECT_EQ(refusal(build(CohortScopeEnforcement::WarnOnly), CohortScope::family()), "");
  EXPECT_EQ(count("policy_blob.cohort_scope failed to deserialize; treating peer as Public"), 1);
  EXPECT_EQ(count("cohort_scope recipient refusal bypassed (WarnOnly mode); FenraEdge#48-A"), 1);

  // A refused event leaves no queue row; an admitted one is queued for durable delivery.
  EXPECT_THROW(send_opaque_event(strict, sender_.key_id, 1, {}, CohortScope::family()), EdgeError);
  // Nothing to claim means that the gate ran before the event was queued.
  EXPECT_TRUE(store_->queue->claim_pending_outbound(-1, 60, "test").empty());
  declare(R"({"cohort_scope":{"kind":"cohort","cohort_id":"alpha"}})");
  const DurableSend sent =
      send_opaque_event(strict, sender_.key_id, 5, {1, 2}, CohortScope::cohort("alpha"));
  const std::string& id = sent.queue_id;
  const auto rows = store_->queue->claim_pending_outbound(-1, 60, "test");
  // The checks below index the first row, so a missing one has to end the test here.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].queue_id, id);
  // The sender follows the row by the digest the acknowledgement is matched with.
  EXPECT_EQ(sent.body_sha256, base::hex_encode(rows[0].body_sha256));
  // A SHA-256 digest has 32 bytes, and two hex digits for each make 64 characters.
  EXPECT_EQ(sent.body_sha256.size(), 64u);
  EXPECT_EQ(rows[0].message_type, "OpaqueEvent");
  EXPECT_EQ(rows[0].edge_schema_version, "1.0.0");
  EXPECT_EQ(rows[0].max_attempts, 10);
  // 86,400 seconds are 24 hours.
  EXPECT_EQ(rows[0].ttl_seconds, 86'400);
  EXPECT_FALSE(rows[0].requires_ack);
  // Read back from the stored bytes, to show that the scope and the body are part of the envelope
  // kept for delivery and not only arguments of the call.
  const records::EdgeEnvelope queued = codecs::read_edge_envelope_bytes(rows[0].envelope_bytes);
  EXPECT_EQ(queued.cohort_scope, CohortScope::cohort("alpha"));
  EXPECT_EQ(queued.body, R"({"kind":5,"payload":[1,2]})");
  // The refused event did not raise the depth, and claiming the row did not lower it.
  EXPECT_EQ(strict.metrics().durable_queue_depth.get("durable"), 1u);
}

// All steps share one edge and one transport, so the counters add up and the order of the steps
// matters. Each step scripts how the transport ends the send, then checks the error text and the
// counter it moves.
TEST_F(AudienceGates, TypedEphemeralSendOutcomes) {
  const Edge edge = build();
  const records::ContentFetch fetch{records::Digest32{}, std::nullopt};
  const auto error_of = [&] {
    try {
      send_typed_ephemeral(edge, sender_.key_id, fetch, std::nullopt);
    } catch (const EdgeError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(error_of(), "");
  EXPECT_EQ(edge.metrics().envelopes_sent_total.get("ContentFetch"), 1u);
  transport_->outcome = {SendOutcome::Kind::Refused, "busy", "try later"};
  // The refusal's code and detail are both put into the error text, while the failure counter is
  // keyed by transport and code only.
  EXPECT_EQ(error_of(), "destination unreachable: reject busy: try later");
  EXPECT_EQ(edge.metrics().send_failures_total.get("inproc:busy"), 1u);
  transport_->outcome = {SendOutcome::Kind::Queued, {}, {}};
  EXPECT_EQ(error_of(),
            "config error: store-and-forward queued send is not valid on the ephemeral "
            "request-response path (use send_durable)");
  // The delivered send made it 1 and the queued one makes it 2, although the queued send ends in
  // an error. The refused send in between did not count as sent.
  EXPECT_EQ(edge.metrics().envelopes_sent_total.get("ContentFetch"), 2u);
  // The scripted outcome is still Queued, but the transport checks this flag first and throws.
  transport_->fail = true;
  EXPECT_EQ(error_of(), "transport error: transport timeout after 5s");
  EXPECT_EQ(edge.metrics().send_failures_total.get("inproc:timeout"), 1u);
  // A failing fetch leaves no waiter behind.
  EXPECT_THROW(fetch_content(edge, sender_.key_id, records::Digest32{7}, std::chrono::seconds(1)),
               EdgeError);
  // False means that no waiter is registered under this digest any more, so the failed fetch took
  // its own one back.
  EXPECT_FALSE(edge.take_content_waiter(records::Digest32{7}));
  // Whole seconds lose their fraction, a broken number of seconds keeps it, and anything shown
  // below one second stays in milliseconds.
  EXPECT_EQ(duration_text(std::chrono::milliseconds(30'000)), "30s");
  EXPECT_EQ(duration_text(std::chrono::milliseconds(1'500)), "1.5s");
  EXPECT_EQ(duration_text(std::chrono::milliseconds(250)), "250ms");
}

// The recipient gate in each enforcement mode: what passes, what is refused, and which warnings
// each mode gives. The directory lookups and their warnings come in every mode; only the verdict
// follows the mode.
TEST_F(AudienceGates, RecipientGateByEnforcement) {
  const std::string malformed =
      "policy_blob.cohort_scope failed to deserialize; treating peer as Public";
  const std::string bypassed =
      "cohort_scope recipient refusal bypassed (WarnOnly mode); FenraEdge#48-A";
  struct Case {
    const char* name;
    std::string policy;
    std::optional<CohortScope> scope;
    // Whether the scope would be admitted under Strict. The other modes let the send pass either
    // way and differ only in the bypass warning.
    bool held;
    int malformed_warnings;
  };
  // The first two rows have a malformed declaration and still expect no warning: a send without a
  // scope, or with the public one, passes without the declaration being read.
  const std::vector<Case> cases = {
      {"no scope", R"({"cohort_scope":{"kind":"tribe"}})", std::nullopt, true, 0},
      {"public", R"({"cohort_scope":{"kind":"tribe"}})", CohortScope::public_scope(), true, 0},
      {"malformed declaration", R"({"cohort_scope":{"kind":"tribe"}})", CohortScope::family(),
       false, 1},
      {"null policy", "null", CohortScope::family(), false, 0},
      {"empty policy", "{}", CohortScope::cohort("c"), false, 0},
      {"declared and held", R"({"cohort_scope":{"kind":"cohort","cohort_id":"c"}})",
       CohortScope::cohort("c"), true, 0},
  };
  for (const auto enforcement : {CohortScopeEnforcement::Strict, CohortScopeEnforcement::WarnOnly,
                                 CohortScopeEnforcement::Off}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " / mode " +
                   std::to_string(static_cast<int>(enforcement)));
      declare(c.policy);
      const Edge edge = build(enforcement);
      // Cleared after the edge is built, so the counts cover the check alone.
      quiet_->clear();
      bool passed = true;
      try {
        check_recipient_cohort_scope(edge, sender_.key_id, c.scope);
      } catch (const EdgeError& e) {
        EXPECT_EQ(e.kind(), EdgeError::Kind::CohortScopeRefusedRecipient);
        passed = false;
      }
      // The malformed row, for example, throws under Strict, passes with one bypass warning under
      // WarnOnly, and passes without that warning under Off.
      EXPECT_EQ(passed, c.held || enforcement != CohortScopeEnforcement::Strict);
      EXPECT_EQ(count(malformed), c.malformed_warnings);
      // The right side is a bool compared with a count, so true stands for exactly one warning.
      EXPECT_EQ(count(bypassed), !c.held && enforcement == CohortScopeEnforcement::WarnOnly);
    }
  }
}

// Every fetch send is one attempt in the reachability ledger under the transport it went on: a
// delivered or queued send a success, a refusal a failure with its reason, a transport error a
// failure with its class word. A send the cohort gate stops never reaches the ledger.
TEST_F(AudienceGates, TypedEphemeralSendsRecordTheirAttempts) {
  const Edge edge = build();
  const records::ContentFetch fetch{records::Digest32{}, std::nullopt};
  struct Case {
    const char* name;
    SendOutcome outcome;
    bool fail;
    bool success;
    std::optional<std::string> last_failure;
  };
  // The queued row is a success in the ledger even though the send itself throws, so the ledger
  // does not simply mirror the caller's result.
  const std::vector<Case> cases = {
      {"delivered", {SendOutcome::Kind::Delivered, {}, {}}, false, true, std::nullopt},
      {"queued", {SendOutcome::Kind::Queued, {}, {}}, false, true, std::nullopt},
      {"refused", {SendOutcome::Kind::Refused, "busy", "try later"}, false, false, "busy"},
      {"transport error", {}, true, false, "timeout"},
  };
  // The ledger belongs to the edge and runs on over the rows, which end at 4 attempts and 2
  // successes.
  std::uint64_t attempts = 0, successes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport_->outcome = c.outcome;
    transport_->fail = c.fail;
    // Every row but the delivered one throws. The errors are checked in
    // TypedEphemeralSendOutcomes, and only the ledger matters here.
    try {
      send_typed_ephemeral(edge, sender_.key_id, fetch, std::nullopt);
    } catch (const EdgeError&) {
    }
    ++attempts;
    successes += c.success;
    const auto seen = edge.reachability()->peer_reachability(sender_.key_id, base::Instant::now());
    // Repeated sends over one transport gather in a single entry, which the next lines index.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].medium, "inproc");
    EXPECT_EQ(seen[0].attempts, attempts);
    EXPECT_EQ(seen[0].successes, successes);
    // Checked for failing rows only; the test leaves open what the field holds after a success.
    if (c.last_failure) EXPECT_EQ(seen[0].last_failure_reason, c.last_failure);
  }
  // Switched off first, so that the error expected next can come only from the cohort gate. No
  // peer row was declared in this test, hence the family scope is refused.
  transport_->fail = false;
  EXPECT_THROW(send_typed_ephemeral(edge, sender_.key_id, fetch, CohortScope::family()), EdgeError);
  EXPECT_EQ(
      edge.reachability()->peer_reachability(sender_.key_id, base::Instant::now())[0].attempts,
      attempts);
}

TEST_F(AudienceGates, AnIdenticalRequestReplacesTheWaitingOne) {
  const Edge edge = build();
  // Runs on two threads at once, so it keeps its result local and shares only the edge.
  const auto error_of = [&](std::uint64_t timeout_ms) {
    try {
      send_opaque_request(edge, sender_.key_id, 3, {1}, timeout_ms);
    } catch (const EdgeError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // Nobody answers; the second identical request takes over the first one's correlation key.
  std::string first;
  // The thread uses `edge` and `first` by reference. It is declared after them and joins when
  // destroyed, so an early return from the assertion below still waits for it before they go.
  std::jthread waiting([&] { first = error_of(20'000); });
  // The first one waits once its request has been sent.
  ASSERT_TRUE(fenra::test_support::eventually(
      [&] { return edge.metrics().envelopes_sent_total.get("OpaqueRequest") == 1; }));
  const auto started = std::chrono::steady_clock::now();
  // A timeout of 0 makes the second request give up at once, but by then it has already displaced
  // the first.
  EXPECT_EQ(error_of(0), "destination unreachable: opaque request timed out awaiting response");
  // `first` is written by the other thread and may be read only after this join.
  waiting.join();
  EXPECT_EQ(first, "config error: opaque request correlation channel dropped");
  // The first request had 20 seconds to wait. Ending within 10 shows that the replacement woke it
  // and not its own deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // Both requests were sent; only the place of the waiting one was taken over.
  EXPECT_EQ(edge.metrics().envelopes_sent_total.get("OpaqueRequest"), 2u);
}

TEST_F(AudienceGates, OpaqueEventsReachEverySubscriberOfTheirKind) {
  const Edge edge = build();
  auto first = std::make_shared<EventStream<OpaqueEventItem>>();
  auto second = std::make_shared<EventStream<OpaqueEventItem>>();
  auto other = std::make_shared<EventStream<OpaqueEventItem>>();
  auto gone = std::make_shared<EventStream<OpaqueEventItem>>();
  edge.add_opaque_subscriber(7, first);
  edge.add_opaque_subscriber(7, second);
  edge.add_opaque_subscriber(8, other);
  const std::uint64_t gone_id = edge.add_opaque_subscriber(7, gone);
  // Closed before any event is sent, so the fan-out itself is what finds the receiver missing.
  gone->close_receiver();

  // Three streams follow kind 7, but only two still have a receiver. The stream for kind 8 must
  // stay empty.
  edge.fan_out_opaque_event({"peer", 7, {}});
  for (const auto& stream : {first, second}) {
    const auto item = stream->next(std::chrono::seconds(1));
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->payload.empty());
    EXPECT_FALSE(stream->next(std::chrono::milliseconds(0)));  // once each
  }
  EXPECT_FALSE(other->next(std::chrono::milliseconds(0)));
  // The subscription whose receiver went was removed by that event; its stream has ended.
  EXPECT_FALSE(edge.remove_opaque_subscriber(gone_id));
  EXPECT_TRUE(gone->ended());
  edge.fan_out_opaque_event({"peer", 9, {1}});  // nobody follows kind 9
  EXPECT_FALSE(first->next(std::chrono::milliseconds(0)));
}

// Through dispatch: a received event reaches both subscribers of its kind once each, with its
// sender; a body that does not read is logged with its transport and reaches nobody.
TEST_F(AudienceGates, ReceivedEventsFanOutAndUnreadableOnesAreLogged) {
  const Edge edge = build();
  auto first = std::make_shared<EventStream<OpaqueEventItem>>();
  auto second = std::make_shared<EventStream<OpaqueEventItem>>();
  edge.add_opaque_subscriber(1, first);
  edge.add_opaque_subscriber(1, second);
  // Unlike routed(), this takes the body as JSON text and leaves the handler count alone. The
  // typed handler from build() is registered as well, and the subscribers must get the event all
  // the same.
  const auto deliver = [&](const char* body) {
    const auto bytes = build_signed_envelope(
        {sender_.signer, nullptr},
        {node_.key_id, MessageType::OpaqueEvent, json::parse(body), std::nullopt, std::nullopt},
        8'388'608);
    dispatch_frame_with_outcome(edge,
                                {bytes, "inproc", std::nullopt, std::nullopt, base::Instant::now()});
  };
  deliver(R"({"kind":1,"payload":[9]})");
  for (const auto& stream : {first, second}) {
    const auto item = stream->next(std::chrono::seconds(1));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->sender_key_id, sender_.key_id);
    EXPECT_EQ(item->payload, std::vector<std::uint8_t>{9});
    EXPECT_FALSE(stream->next(std::chrono::milliseconds(0)));
  }
  quiet_->clear();
  // Well-formed JSON in a properly signed envelope, but without its kind, so it fails only when it
  // is read as an event.
  deliver(R"({"payload":[9]})");
  EXPECT_FALSE(first->next(std::chrono::milliseconds(0)));
  int logged = 0;
  for (const auto& event : quiet_->events()) {
    if (event.message != "OpaqueEvent body parse failed at dispatch fan-out") continue;
    ++logged;
    bool transport = false;
    // Collects over all fields, so the transport field may stand at any position.
    for (const auto& field : event.fields) transport |= field.name == "transport" && field.value == "inproc";
    EXPECT_TRUE(transport);
  }
  // One line for one bad event, although two subscribers follow kind 1: the failure is not logged
  // for each of them.
  EXPECT_EQ(logged, 1);
}

}  // namespace
}  // namespace fenra::edge
