// The delivery records a receiving edge answers with: a hybrid-signed receipt for a steward
// directive, a withdrawal for a content miss, both queued back to the sender; and the receipts
// it takes in, which confirm reach of the peer that signed them.

#include <gtest/gtest.h>

#include <string>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/accord_signature.hpp"
#include "fenra/codecs/edge_envelope.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/edge/inbound.hpp"
#include "fenra/edge/network_events.hpp"
#include "fenra/edge/outbound/reachability.hpp"
#include "fenra/edge/refusal.hpp"
#include "fenra/federation/outbound_queue.hpp"

namespace fenra::edge {
namespace {

namespace json = base::json;
using records::MessageType;
using testing::Backend;

// Runs an edge for node B over a SQLite store and feeds it frames signed by node A, whose own
// directory is a separate in-memory store. Each delivery goes through the real dispatch path, and
// the tests then look at what it left behind: rows in B's outbound queue, an event on the edge's
// bus, or a change in its reachability record. The body digest handed back by a delivery ties a
// queued receipt or event to the frame that caused it. The last test swaps in an edge with another
// signer and asks for a receipt directly.
class DeliveryRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    quiet_.emplace();
    store_ = testing::open_store(Backend::Sqlite);
    a_store_ = testing::open_store(Backend::Memory);
    b_ = testing::make_node(81, *store_->directory);
    a_ = testing::make_node(83, *a_store_->directory);
    // A was registered only in its own store, so B's directory needs the record before A's
    // envelopes can verify.
    store_->directory->put_public_key(a_.record);
    edge_.emplace(EdgeBuilder()
                      .transport(std::make_shared<testing::InProcessTransport>("inproc"))
                      .directory(store_->directory)
                      .outbound_queue(store_->queue)
                      .local_signer(b_.signer)
                      .build());
  }

  // Signs the JSON body as A, addresses it to B and dispatches it as a frame that arrived on
  // `transport`, which need not be the edge's own "inproc". The word is "received" even for a body
  // that its handler cannot read, so tests of unreadable bodies must check side effects instead.
  BodyDigest deliver(MessageType type, const std::string& body, std::string transport = "http") {
    const auto bytes = build_signed_envelope(
        {a_.signer, nullptr}, {b_.key_id, type, json::parse(body), std::nullopt, std::nullopt},
        1 << 22);
    EXPECT_EQ(dispatch_frame_with_outcome(
                  *edge_, {bytes, std::move(transport), std::nullopt, std::nullopt,
                           base::Instant::now()}),
              "received");
    // The digest is taken from the signed bytes themselves, so it belongs to exactly the envelope
    // the edge saw.
    return reread_own_envelope(bytes).second;
  }

  // Filters by message type alone, so rows from earlier deliveries in the same test are returned
  // as well.
  std::vector<federation::OutboundRow> rows(std::string_view message_type) {
    records::OutboundFilter filter;
    filter.message_type = std::string(message_type);
    return store_->queue->list_outbound(filter, 100);
  }

  std::optional<base::log::Capture> quiet_;
  std::unique_ptr<testing::Store> store_;
  std::unique_ptr<testing::Store> a_store_;
  testing::Node a_, b_;
  // Declared last and so destroyed first, while the stores and nodes it was built from still
  // exist.
  std::optional<Edge> edge_;
};

// The row every delivery record is queued as: back to the sender, no acknowledgement, twenty
// attempts over a day, sized as the whole envelope.
void expect_delivery_row(const federation::OutboundRow& row, const testing::Node& from,
                         const testing::Node& to) {
  EXPECT_EQ(row.sender_key_id, from.key_id);
  EXPECT_EQ(row.destination_key_id, to.key_id);
  EXPECT_FALSE(row.requires_ack);
  EXPECT_FALSE(row.ack_timeout_seconds);
  EXPECT_EQ(row.max_attempts, 20);
  EXPECT_EQ(row.ttl_seconds, 86'400);
  EXPECT_EQ(row.edge_schema_version, "1.0.0");
  EXPECT_EQ(row.body_size_bytes, static_cast<std::int32_t>(row.envelope_bytes.size()));
}

// Delivers three directives over different transports into one queue and checks the receipt each
// one adds. The receipt speaks for the answering node B, while the row is addressed to A.
TEST_F(DeliveryRecords, AStewardDirectiveIsAnsweredWithASignedReceipt) {
  const std::string transports[] = {"bravindle", "http", "lora"};
  // Paired with `transports` by index: "bravindle" is reported as Reticulum, "http" as
  // HttpOverTls, and "lora" as Other.
  const records::DeliveryTransport words[] = {records::DeliveryTransport::Reticulum,
                                              records::DeliveryTransport::HttpOverTls,
                                              records::DeliveryTransport::Other};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(transports[i]);
    // The loop index makes the bodies differ, {"n":0}, {"n":1}, {"n":2}, so each directive has its
    // own digest and its receipt can be told from the others.
    const BodyDigest digest =
        deliver(MessageType::StewardDirective, R"({"n":)" + std::to_string(i) + "}", transports[i]);
    const auto queued = rows("DeliveryAttestation");
    // Earlier receipts stay queued, so the count runs 1, 2, 3.
    ASSERT_EQ(queued.size(), i + 1);
    // Finds this round's receipt by the announcement hash in its body, so the test does not depend
    // on the order in which rows are listed.
    const auto& row = *std::find_if(queued.begin(), queued.end(), [&](const auto& r) {
      const auto envelope = codecs::read_edge_envelope_bytes(
          std::span<const std::uint8_t>(r.envelope_bytes));
      return codecs::read_delivery_attestation_text(envelope.body)
                 .announcement_canonical_hash_base64 == base::base64_encode(digest);
    });
    expect_delivery_row(row, b_, a_);
    const auto envelope =
        codecs::read_edge_envelope_bytes(std::span<const std::uint8_t>(row.envelope_bytes));
    EXPECT_EQ(envelope.signing_key_id, b_.key_id);
    // The receipt is not threaded as a reply; the announcement id and hash in its body are what
    // link it to the directive.
    EXPECT_FALSE(envelope.in_reply_to);
    const auto receipt = codecs::read_delivery_attestation_text(envelope.body);
    EXPECT_EQ(receipt.announcement_id, announcement_id_from_digest(digest));
    EXPECT_EQ(receipt.peer_key_id, b_.key_id);
    EXPECT_EQ(receipt.peer_pubkey_ed25519_base64,
              base::base64_encode(b_.signer->public_key()));
    EXPECT_EQ(receipt.transport_id, words[i]);
    // Both signatures cover the canonical bytes; the second also the first signature.
    const auto canonical = codecs::delivery_attestation_signing_bytes(receipt);
    // The signature travels as base64 text and must be decoded to raw bytes before the Ed25519
    // check.
    const auto classical = base::base64_decode(receipt.signature_classical_base64);
    EXPECT_TRUE(crypto::ed25519_verify(b_.signer->public_key(), canonical, classical));
    EXPECT_FALSE(receipt.signature_pqc_base64.empty());
  }
}

TEST_F(DeliveryRecords, AContentMissIsAnsweredWithAWithdrawal) {
  std::string sha = "[";
  // Builds "[0,1,...,31]", an array of 32 byte values, which is the length of a SHA-256 digest.
  // The comma is left out only before the first element.
  for (int i = 0; i < 32; ++i) sha += (i ? "," : "") + std::to_string(i);
  sha += "]";
  deliver(MessageType::ContentMiss, R"({"sha256":)" + sha + R"(,"reason":"revoked"})");
  const auto queued = rows("Withdraws");
  ASSERT_EQ(queued.size(), 1u);
  expect_delivery_row(queued[0], b_, a_);
  const auto envelope =
      codecs::read_edge_envelope_bytes(std::span<const std::uint8_t>(queued[0].envelope_bytes));
  const json::Value body = json::parse(envelope.body);
  const std::string text = envelope.body;
  // A match at position 0 means the text starts this way, which also fixes the field order. The
  // check stops at the opening quote of observed_at because its value depends on the clock. The
  // holder named is A, the sender of the miss.
  EXPECT_EQ(text.rfind(R"({"holder_key_id":")" + a_.key_id + R"(","observed_at":")", 0), 0u)
      << text;
  // The closing brace in the pattern rules out a further field after the reason. The reason is
  // "content_miss", not the "revoked" that the miss itself gave.
  EXPECT_NE(text.find(R"("sha256":)" + sha + R"(,"withdrawal_reason":"content_miss"})"),
            std::string::npos)
      << text;
  // An unreadable miss is answered with nothing.
  deliver(MessageType::ContentMiss, R"({"sha256":[1]})");
  // Still the one withdrawal queued above, since a one-element sha256 array adds no second.
  EXPECT_EQ(rows("Withdraws").size(), 1u);
}

TEST_F(DeliveryRecords, AReceiptFromTheAttestingPeerConfirmsItsReach) {
  // Subscribed before the delivery, so the event published during dispatch is already waiting when
  // try_receive asks for it.
  auto path = edge_->event_bus()->subscribe(NetworkEventChannel::PathEvents);
  records::DeliveryAttestation receipt;
  receipt.announcement_id = "00010203-0405-4607-8809-0a0b0c0d0e0f";
  receipt.announcement_canonical_hash_base64 = base::base64_encode(BodyDigest{});
  // Matches the signer of the envelope that carries the receipt, which is the condition for it to
  // count as proof of reach.
  receipt.peer_key_id = a_.key_id;
  receipt.peer_pubkey_ed25519_base64 = base::base64_encode(a_.signer->public_key());
  receipt.received_at = base::Instant::now();
  receipt.transport_id = records::DeliveryTransport::TcpTls;
  receipt.signature_classical_base64 = "AA==";
  receipt.signature_pqc_base64 = "AA==";
  const BodyDigest digest =
      deliver(MessageType::DeliveryAttestation, codecs::write_delivery_attestation(receipt));
  const auto got = path.try_receive();
  ASSERT_TRUE(got.value);
  EXPECT_EQ(got.value->kind, NetworkEventKind::PathDiscovered);
  EXPECT_EQ(got.value->severity, NetworkEventSeverity::Info);
  EXPECT_EQ(got.value->message, "delivery attestation confirms reach");
  EXPECT_EQ(got.value->peer_key_id, a_.key_id);
  // The medium is the transport the frame arrived on, not the TcpTls that the receipt states for
  // itself. The reachability entry below follows the same rule.
  EXPECT_EQ(got.value->transport_id, "http");
  // This is the digest of the envelope carrying the receipt, not the announcement hash quoted
  // inside it.
  EXPECT_EQ(got.value->destination_hash, std::vector<std::uint8_t>(digest.begin(), digest.end()));
  EXPECT_EQ(got.value->hops, 0u);
  const auto reach = edge_->reachability()->peer_reachability(a_.key_id, base::Instant::now());
  ASSERT_EQ(reach.size(), 1u);
  EXPECT_EQ(reach[0].medium, "http");
  EXPECT_EQ(reach[0].successes, 1u);
  // A receipt naming another peer than its signer, or an unreadable one, changes nothing.
  receipt.peer_key_id = b_.key_id;
  deliver(MessageType::DeliveryAttestation, codecs::write_delivery_attestation(receipt));
  deliver(MessageType::DeliveryAttestation, R"({"announcement_id":"x"})");
  // The first event was already taken from the subscription, so an empty answer here means neither
  // later receipt published one.
  EXPECT_FALSE(path.try_receive().value);
  EXPECT_TRUE(edge_->reachability()->peer_reachability(b_.key_id, base::Instant::now()).empty());
  // Attempts stay at 1, so a rejected receipt is not booked as a failed attempt either.
  EXPECT_EQ(edge_->reachability()->peer_reachability(a_.key_id, base::Instant::now())[0].attempts,
            1u);
}

TEST_F(DeliveryRecords, WithoutAPqcSignerNoReceiptIsQueued) {
  // The `false` leaves this node without a post-quantum signer; it still has its classical one.
  const testing::Node classical_only = testing::make_node(85, *store_->directory, false);
  // Replaces the edge from SetUp but keeps the same queue, so rows() still sees whatever this edge
  // would send.
  edge_.emplace(EdgeBuilder()
                    .transport(std::make_shared<testing::InProcessTransport>("inproc"))
                    .directory(store_->directory)
                    .outbound_queue(store_->queue)
                    .local_signer(classical_only.signer)
                    .build());
  records::EdgeEnvelope received;
  received.signing_key_id = a_.key_id;
  try {
    // Called directly rather than through a delivery, so that the exception reaches the test.
    emit_delivery_attestation(*edge_, received, BodyDigest{}, "http");
    ADD_FAILURE() << "a receipt was emitted without its second signature";
  } catch (const EdgeError& e) {
    EXPECT_EQ(e.kind(), EdgeError::Kind::Config);
    EXPECT_NE(std::string(e.what()).find("delivery attestation for " + classical_only.key_id +
                                         " requires a PQC signer"),
              std::string::npos)
        << e.what();
  }
  // The error comes before anything is queued, so no half-signed receipt is left to be sent.
  EXPECT_TRUE(rows("DeliveryAttestation").empty());
}

}  // namespace
}  // namespace fenra::edge
