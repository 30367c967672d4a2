// The delegation authority gate on a receiving edge: an application request or event passes
// when a recognized canonical node reaches its signer through "message_io" delegations held in
// the directory, and is refused with a signed, reasoned refusal otherwise.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/accord_signature.hpp"
#include "fenra/codecs/edge_envelope.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/edge/inbound.hpp"
#include "fenra/federation/generated/forwarding_directory.hpp"
#include "fenra/federation/outbound_queue.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::edge {
namespace {

namespace json = base::json;
using records::MessageType;
using testing::Backend;

// The wrapped store, whose attestation reads fail while `failing` is set.
class FlakyDirectory final : public federation::ForwardingFederationDirectory {
 public:
  // The base is built from `*inner` before the pointer is moved into `inner_`. Keeping the pointer
  // holds the wrapped directory alive for the forwarded calls.
  explicit FlakyDirectory(std::shared_ptr<const federation::FederationDirectory> inner)
      : ForwardingFederationDirectory(*inner), inner_(std::move(inner)) {}
  std::vector<records::Attestation> list_attestations_by(std::string_view key_id) const override {
    // Only this read fails. Other calls still go to the wrapped directory, so the failure strikes
    // the lookup of delegations and not the whole store.
    if (failing) throw records::FederationError::backend("database is locked");
    return ForwardingFederationDirectory::list_attestations_by(key_id);
  }
  mutable std::atomic<bool> failing{false};

 private:
  std::shared_ptr<const federation::FederationDirectory> inner_;
};

// `a_` sends, `b_` receives and `root_` delegates. The parameter picks the backend of the
// receiving store, while the sender's own store stays in memory.
class DelegationGate : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    log_.emplace();
    store_ = testing::open_store(GetParam());
    a_store_ = testing::open_store(Backend::Memory);
    b_ = testing::make_node(101, *store_->directory);
    root_ = testing::make_node(103, *store_->directory);
    a_ = testing::make_node(105, *a_store_->directory, true, "user");  // a node holds no agency
    // `a_` was created in its own store, so the receiving directory knows its key only through
    // this record.
    store_->directory->put_public_key(a_.record);
    // The edges read through this wrapper while `delegate` writes to the store's directory
    // directly. Both see the same data, but only the edges meet the simulated failure.
    directory_ = std::make_shared<FlakyDirectory>(store_->directory);
  }

  // `root_` delegates `scope` to the sender.
  void delegate(const std::string& scope) {
    // Emits a signed attestation from `root_` about `a_`. Calls add up: the earlier "family"
    // delegation is still there when "message_io" follows. The scope is pasted into JSON
    // unescaped, so it must hold no quotes.
    engine::EngineServices services;
    services.directory = store_->directory;
    services.local_signer = root_.signer;
    services.classical_signer = root_.classical;
    auto input = engine::emit_input(
        "delegates_to",
        engine::parse_envelope_core(json::parse(R"({"scope":")" + scope + R"("})")),
        "federation");
    input.attested_key_id = a_.key_id;
    engine::emit_attestation(services, *root_.signer, std::move(input), {});
  }

  // Each edge gets its own trusted roots and gate switch, but all share one directory and one
  // outbound queue. Refusals from different edges therefore end up in the same list.
  Edge build(std::vector<std::string> roots, bool gate = true) {
    EdgeConfig config;
    config.delegation_authority_gate_enabled = gate;
    return EdgeBuilder()
        .config(config)
        .transport(std::make_shared<testing::InProcessTransport>("inproc"))
        .directory(directory_)
        .outbound_queue(store_->queue)
        .local_signer(b_.signer)
        .canonical_bootstrap_peers(std::move(roots))
        .build();
  }

  // Sends an event to `edge`; answers whether its subscriber got it.
  bool event_reaches_subscriber(Edge& edge, int n) {
    // A fresh stream for each call, so an event left from an earlier call cannot be taken for this
    // one. `n` goes into the payload and makes each envelope differ.
    auto events = std::make_shared<EventStream<OpaqueEventItem>>();
    edge.add_opaque_subscriber(1, events);
    const auto bytes = build_signed_envelope(
        {a_.signer, nullptr},
        {b_.key_id, MessageType::OpaqueEvent,
         json::parse(R"({"kind":1,"payload":[)" + std::to_string(n) + "]}"), std::nullopt,
         std::nullopt},
        1 << 22);
    // The outcome is "received" whether the gate passes the event or refuses it, so only the
    // stream tells the two apart. The zero timeout below means the event must be there once the
    // dispatch returns.
    EXPECT_EQ(dispatch_frame_with_outcome(
                  edge, {bytes, "http", std::nullopt, std::nullopt, base::Instant::now()}),
              "received");
    return events->next(std::chrono::milliseconds(0)).has_value();
  }

  // The sub-reason of every refusal queued so far, oldest first.
  std::vector<records::DelegationSubReason> refusals() {
    // Reads each queued refusal back from its envelope bytes, and on the way checks that it is
    // addressed to the sender and names the required scope.
    records::OutboundFilter filter;
    filter.message_type = "DeliveryRefusalAttestation";
    std::vector<records::DelegationSubReason> out;
    for (const auto& row : store_->queue->list_outbound(filter, 100)) {
      EXPECT_EQ(row.destination_key_id, a_.key_id);
      const auto envelope =
          codecs::read_edge_envelope_bytes(std::span<const std::uint8_t>(row.envelope_bytes));
      const auto refusal = codecs::read_delivery_refusal_attestation_text(envelope.body);
      EXPECT_EQ(refusal.refusal_reason.kind,
                records::RefusalReason::Kind::DelegationNotAuthorized);
      EXPECT_EQ(refusal.refusal_reason.required_scope, "message_io");
      out.push_back(refusal.refusal_reason.sub_reason);
    }
    return out;
  }

  std::optional<base::log::Capture> log_;
  std::unique_ptr<testing::Store> store_;
  std::unique_ptr<testing::Store> a_store_;
  testing::Node a_, b_, root_;
  std::shared_ptr<FlakyDirectory> directory_;
};

// The steps build on each other and their order matters: each refusal has a different cause, and
// the lists at the end expect the causes in this order.
TEST_P(DelegationGate, PassesAMessageIoChainAndRefusesABrokenOne) {
  using Sub = records::DelegationSubReason;
  Edge off = build({root_.key_id}, false);
  EXPECT_TRUE(event_reaches_subscriber(off, 0)) << "switched off, nothing is asked";
  Edge empty = build({});
  EXPECT_FALSE(event_reaches_subscriber(empty, 1));
  Edge edge = build({root_.key_id});
  EXPECT_FALSE(event_reaches_subscriber(edge, 2)) << "the root delegates nothing";
  delegate("family");
  EXPECT_FALSE(event_reaches_subscriber(edge, 3)) << "a delegation without the scope";
  // The gate must refuse when it cannot read the delegations. The flag is cleared before the last
  // delivery, which needs them readable to pass.
  directory_->failing = true;
  EXPECT_FALSE(event_reaches_subscriber(edge, 4));
  directory_->failing = false;
  delegate("message_io");
  EXPECT_TRUE(event_reaches_subscriber(edge, 5));
  // One entry for each of events 1 to 4. Events 0 and 5 pass and add nothing.
  const std::vector<Sub> expected{Sub::NoTrustRoots, Sub::SignerUnreached, Sub::MissingScope,
                                  Sub::SubstrateUnavailable};
  std::vector<std::string> logged;
  // The log is checked on both backends, so the Memory run still verifies every sub-reason without
  // the queue.
  for (const auto& event : log_->events()) {
    if (event.message != "envelope REFUSED at delegation authority gate (FenraEdge#108 part 2)") {
      continue;
    }
    for (const auto& field : event.fields) {
      if (field.name == "sub_reason") logged.push_back(field.value.value_or(""));
    }
  }
  std::vector<std::string> names;
  for (const Sub sub : expected) names.emplace_back(records::debug_name(sub));
  EXPECT_EQ(logged, names);
  // The queue's store holds the sender's key only when it is the directory's own.
  if (GetParam() == Backend::Sqlite) EXPECT_EQ(refusals(), expected);
}

INSTANTIATE_TEST_SUITE_P(Backends, DelegationGate,
                         ::testing::Values(Backend::Memory, Backend::Sqlite),
                         [](const auto& info) { return testing::backend_name(info.param); });

}  // namespace
}  // namespace fenra::edge
