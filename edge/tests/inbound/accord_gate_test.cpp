// The accord-carrier gate of a receiving edge: announcements of priority accord_carrier pass
// with two distinct genesis-member accord holders' hybrid signatures and are otherwise refused,
// each refusal answered by a signed refusal attestation queued for the sender.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/accord_carrier.hpp"
#include "fenra/codecs/accord_signature.hpp"
#include "fenra/codecs/edge_envelope.hpp"
#include "fenra/codecs/genesis_bundle.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/inbound.hpp"
#include "fenra/edge/network_events.hpp"
#include "fenra/edge/refusal.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/outbound_queue.hpp"
#include "fenra/records/hybrid_verify.hpp"

namespace fenra::edge {
namespace {

namespace json = base::json;
using records::MessageType;
using records::RefusalReason;
using testing::Backend;

// Stands behind the gate as the edge's handler for announcements. Its call count is how the tests
// tell a passed announcement from a refused one. It answers with no reply of its own, so a receipt
// found in the queue was made by the edge and not by this handler.
class Counting final : public TypedHandler {
 public:
  std::optional<std::vector<std::uint8_t>> handle(const records::EdgeEnvelope&,
                                                  HandlerContext) override {
    ++calls;
    return std::nullopt;
  }
  int calls = 0;
};

class AccordGate : public ::testing::Test {
 protected:
  // Order matters here: the store must exist before the nodes made against its directory, and the
  // holders before the seated list and the genesis bundle that copy their records. The sender is
  // made against a separate store, so its public record is put into the receiving directory by
  // hand.
  void SetUp() override {
    quiet_.emplace();
    store_ = testing::open_store(Backend::Sqlite);
    sender_store_ = testing::open_store(Backend::Memory);
    node_ = testing::make_node(61, *store_->directory);
    sender_ = testing::make_node(63, *sender_store_->directory);
    store_->directory->put_public_key(sender_.record);
    for (std::uint8_t seed : {65, 67, 69}) {
      holders_.push_back(testing::make_node(seed, *store_->directory));
    }
    // The tests change this view after an edge is built on it, by clearing `seated` or making the
    // listing fail. All three holders are seated but two are in the genesis, so holders_[2] tells
    // a seat apart from genesis membership, while the sender and the node have neither.
    directory_ = std::make_shared<testing::DirectoryView>(store_->directory);
    for (const auto& holder : holders_) directory_->seated.push_back(holder.record.record);
    // The first two holders are the accord's genesis members; the third is not.
    records::GenesisBundle bundle;
    bundle.version = 1;
    bundle.family_key_id = "duduzavo-dizivo";
    bundle.consensus_protocol = "quorum:2/3";
    bundle.produced_at = "2026-05-01T00:00:00Z";
    bundle.holders = {holders_[0].record, holders_[1].record};
    json::Array seed;
    for (const auto& holder : bundle.holders) seed.push_back(codecs::signed_key_record_value(holder));
    // Takes the same two holders twice: as a JSON array of signed key records and inside the whole
    // bundle. No test reads genesis_ again; it is a member so that the seed outlives SetUp and
    // lasts as long as the test.
    genesis_.emplace(json::write_compact(json::Value(std::move(seed))),
                     codecs::write_genesis_bundle(bundle));
    handler_ = std::make_shared<Counting>();
  }

  // The edge writes to store_->queue, the same queue that refusals() claims from, which is how a
  // test sees what the gate emitted. The handler is shared with the fixture, so its count can be
  // read from outside the edge.
  Edge build(std::shared_ptr<const federation::FederationDirectory> directory) {
    Edge edge = EdgeBuilder()
                    .transport(std::make_shared<testing::InProcessTransport>("inproc"))
                    .directory(std::move(directory))
                    .outbound_queue(store_->queue)
                    .local_signer(node_.signer)
                    .build();
    edge.register_typed_handler(MessageType::FederationAnnouncement, handler_, false);
    return edge;
  }

  // Returns an unsigned announcement. The kind is AccordCarrier whatever priority is asked for, so
  // a test that passes another priority shows that the gate goes by the priority and not by the
  // kind. The expiry falls in March 2030.
  records::FederationAnnouncement announcement(records::AnnouncementPriority priority) {
    records::FederationAnnouncement a;
    a.priority = priority;
    a.authority_class = records::AuthorityClass::HumanityAccord;
    a.kind.kind = records::AnnouncementKind::Kind::AccordCarrier;
    a.title = "halt";
    a.body = "federation tier halted";
    a.expires_at = base::Instant{1'900'000'000, 0};
    a.accord_payload = records::AccordCarrier{{1, 2, 3}, std::nullopt};
    return a;
  }

  // Signs an announcement that usually carries no signatures yet; the result still verifies once
  // it is attached, so the signing bytes cannot depend on the signature list. With with_pqc false
  // the post-quantum half stays unset, which makes a signature the gate does not count.
  records::AccordSignature sign(const testing::Node& holder,
                                const records::FederationAnnouncement& a, bool with_pqc = true) {
    const auto bytes = codecs::announcement_accord_signing_bytes(a);
    const auto classical = holder.signer->sign_classical(bytes);
    records::AccordSignature signature{holder.key_id, base::base64_encode(classical), std::nullopt};
    if (with_pqc) {
      // The post-quantum half covers the message followed by the classical signature, so the
      // classical one has to be made first. Signing the plain message here would leave the two
      // halves unbound and the pair would not verify as a hybrid.
      std::vector<std::uint8_t> bound = bytes;
      bound.insert(bound.end(), classical.begin(), classical.end());
      signature.signature_ml_dsa_65_base64 = base::base64_encode(holder.signer->sign_pqc(bound));
    }
    return signature;
  }

  // Delivers the sender's announcement body text; answers its body digest.
  BodyDigest deliver(const Edge& edge, const std::string& body_text,
                     const std::string& transport = "inproc") {
    // The body goes in as parsed JSON rather than as a record, so a test can send one that no
    // longer reads as an announcement. The destination is this node's key.
    const auto bytes = build_signed_envelope(
        {sender_.signer, nullptr},
        {node_.key_id, MessageType::FederationAnnouncement, json::parse(body_text), std::nullopt,
         std::nullopt},
        8'388'608);
    // Calls the dispatcher directly instead of sending through a transport, so `transport` is just
    // a name and may be one the edge has not registered, such as "http". Callers check the
    // handler's count and the queue right after this returns.
    dispatch_inbound(edge, {bytes, transport, std::nullopt, std::nullopt, base::Instant::now()},
                     configured_dispatch_settings(edge));
    return reread_own_envelope(bytes).second;
  }

  // The refusal attestations queued since the last call, read back and checked; the receipts
  // of the announcements the gate let through are counted in `receipts_`.
  std::vector<records::DeliveryRefusalAttestation> refusals() {
    std::vector<records::DeliveryRefusalAttestation> out;
    // Claiming takes rows out of the pending set, so a later call does not see them again. The
    // looping tests rely on this to keep one case's refusals out of the next.
    for (const auto& row : store_->queue->claim_pending_outbound(-1, 60, "test")) {
      if (row.message_type == "DeliveryAttestation") {
        ++receipts_;
        continue;
      }
      // These are EXPECTs because gtest's ASSERT macros cannot be used in a function that returns
      // a value. A wrong row is reported and the reading goes on.
      EXPECT_EQ(row.destination_key_id, sender_.key_id);
      EXPECT_EQ(row.message_type, "DeliveryRefusalAttestation");
      EXPECT_EQ(row.max_attempts, 20);
      EXPECT_EQ(row.ttl_seconds, 86'400);
      const records::EdgeEnvelope envelope = codecs::read_edge_envelope_bytes(row.envelope_bytes);
      EXPECT_EQ(envelope.signing_key_id, node_.key_id);
      // The refusal is not threaded as a reply. It points at the refused announcement through the
      // id and the hash in its body.
      EXPECT_FALSE(envelope.in_reply_to);
      out.push_back(codecs::read_delivery_refusal_attestation_text(envelope.body));
    }
    return out;
  }

  // Declared first, so it is destroyed last: whatever the stores, nodes and directory log while
  // they are torn down is still captured. It is optional so that capturing can start in SetUp.
  std::optional<base::log::Capture> quiet_;
  std::unique_ptr<testing::Store> store_, sender_store_;
  testing::Node node_, sender_;
  int receipts_ = 0;
  std::vector<testing::Node> holders_;
  std::optional<federation::accord::ScopedAccordSeed> genesis_;
  std::shared_ptr<Counting> handler_;
  std::shared_ptr<testing::DirectoryView> directory_;
};

// The signatures are all made over one base announcement, and the cases differ just in the list
// attached to it. Two distinct genesis members pass, extra signatures do no harm, and a repeated
// signer counts once.
TEST_F(AccordGate, CountsDistinctGenesisHolderSignatures) {
  const Edge edge = build(directory_);
  using P = records::AnnouncementPriority;
  const auto base_announcement = announcement(P::AccordCarrier);
  const auto& h = holders_;
  // The required count is fixed at 2, and `found` is the number of distinct holders that counted:
  // one holder signing twice gives found 1, not 2.
  const auto insufficient = [](std::uint32_t found) {
    return std::optional<RefusalReason>(RefusalReason::insufficient_accord_signatures(found, 2));
  };
  // The remaining fields are spelled out as zero and empty because the whole reason is compared
  // for equality further down, not just its kind.
  const std::optional<RefusalReason> invalid =
      RefusalReason{RefusalReason::Kind::InvalidAccordSignature, 0, 0, {}, {}};
  struct Case {
    const char* name;
    std::vector<records::AccordSignature> signatures;
    std::optional<RefusalReason> refusal;  // none: passes
  };
  // Two refusals look alike but differ. An empty list is insufficient with found 0, while a list
  // that has signatures, none of which counts, is invalid. As soon as one genesis holder counts,
  // the answer is insufficient with found 1, whatever stands beside it.
  const std::vector<Case> cases = {
      {"no signature", {}, insufficient(0)},
      {"one holder", {sign(h[0], base_announcement)}, insufficient(1)},
      {"two holders", {sign(h[0], base_announcement), sign(h[1], base_announcement)}, std::nullopt},
      {"two holders and one outside the genesis",
       {sign(h[2], base_announcement), sign(h[0], base_announcement), sign(h[1], base_announcement)},
       std::nullopt},
      {"one holder twice", {sign(h[0], base_announcement), sign(h[0], base_announcement)},
       insufficient(1)},
      {"a holder outside the genesis", {sign(h[0], base_announcement), sign(h[2], base_announcement)},
       insufficient(1)},
      {"a classical-only signature",
       {sign(h[0], base_announcement, false), sign(h[1], base_announcement)}, insufficient(1)},
      {"signers that hold no accord seat",
       {sign(sender_, base_announcement), sign(node_, base_announcement),
        sign(h[2], base_announcement)},
       invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = base_announcement;
    a.accord_signatures = c.signatures;
    // The handler's count runs on across the cases, so each case compares with the value it
    // started from.
    const int calls = handler_->calls;
    // Subscribed before the delivery, or the event could be missed, and anew for each case, so
    // that an event left unread by one case cannot be taken for the next one's.
    auto paths = edge.event_bus()->subscribe(NetworkEventChannel::PathEvents);
    const BodyDigest digest = deliver(edge, codecs::write_federation_announcement(a));
    // Drained for passing cases too. This also takes the receipts out of the queue, so the next
    // case starts with nothing pending.
    const auto queued = refusals();
    // A zero wait is enough: the dispatch has returned, so the event is already in the channel or
    // was not sent. For a passing announcement the status must be Empty.
    auto lost = paths.receive_for(std::chrono::milliseconds(0));
    if (!c.refusal) {
      EXPECT_EQ(handler_->calls, calls + 1);
      EXPECT_TRUE(queued.empty());
      EXPECT_EQ(lost.status, BroadcastReceived<NetworkEvent>::Status::Empty);
      continue;
    }
    // The refusal is a lost path on the bus: the sender, the arrival transport, the body digest.
    ASSERT_EQ(lost.status, BroadcastReceived<NetworkEvent>::Status::Value);
    EXPECT_EQ(lost.value->kind, NetworkEventKind::PathLost);
    EXPECT_EQ(lost.value->severity, NetworkEventSeverity::Warning);
    EXPECT_EQ(lost.value->message, "AccordCarrier refused at wire-layer gate");
    EXPECT_EQ(lost.value->peer_key_id, sender_.key_id);
    EXPECT_EQ(lost.value->transport_id, "inproc");
    EXPECT_EQ(lost.value->destination_hash,
              std::vector<std::uint8_t>(digest.begin(), digest.end()));
    EXPECT_EQ(handler_->calls, calls);  // a refused announcement reaches no handler
    ASSERT_EQ(queued.size(), 1u);
    const records::DeliveryRefusalAttestation& refusal = queued[0];
    EXPECT_EQ(refusal.refusal_reason, *c.refusal);
    EXPECT_EQ(refusal.announcement_id, announcement_id_from_digest(digest));
    EXPECT_EQ(refusal.announcement_canonical_hash_base64, base::base64_encode(digest));
    // In the attestation peer_key_id names the node that refused, whereas in the bus event above
    // it names the sender.
    EXPECT_EQ(refusal.peer_key_id, node_.key_id);
    // "inproc" has no medium word of its own, so it is reported as Other.
    EXPECT_EQ(refusal.transport_id, records::DeliveryTransport::Other);
    // Hybrid-signed by the refusing node over the record's canonical bytes.
    ASSERT_TRUE(refusal.signature_pqc_base64);
    // The public keys come from the test's own record of the node, not from the attestation, so a
    // refusal signed with some other key and carrying that key along would fail here.
    const auto verified = records::verify_hybrid_signature(
        codecs::refusal_attestation_signing_bytes(refusal), refusal.signature_classical_base64,
        *refusal.signature_pqc_base64, node_.record.record.pubkey_ed25519_base64,
        node_.record.record.pubkey_ml_dsa_65_base64, records::HybridPolicy::strict(),
        std::nullopt);
    EXPECT_EQ(verified.kind, records::VerifyOutcome::Kind::HybridVerified);
    // The last matching event decides the result. That is sound because the capture is cleared at
    // the end of each refused case, so a reason logged for an earlier one cannot satisfy this
    // check.
    bool logged = false;
    for (const auto& event : quiet_->events()) {
      if (event.message !=
          "AccordCarrier FederationAnnouncement REFUSED at wire-layer multi-sig gate "
          "(FenraEdge#19)") {
        continue;
      }
      for (const auto& field : event.fields) {
        if (field.name == "reason") logged = field.value == c.refusal->debug_text();
      }
    }
    EXPECT_TRUE(logged);
    quiet_->clear();
  }
  // The loop compares the log with debug_text() itself and would not notice a change in the
  // wording, so the text is pinned here once.
  EXPECT_EQ(insufficient(1)->debug_text(),
            "InsufficientAccordSignatures { found: 1, required: 2 }");
}

TEST_F(AccordGate, OtherAnnouncementsPassUnchecked) {
  const Edge edge = build(directory_);
  // Another priority passes whatever its kind and signatures.
  deliver(edge, codecs::write_federation_announcement(
                    announcement(records::AnnouncementPriority::Urgent)));
  // An accord-carrier body that does not read (no expires_at) is left to later stages.
  json::Value unreadable = json::parse(codecs::write_federation_announcement(
      announcement(records::AnnouncementPriority::AccordCarrier)));
  // The priority is still accord_carrier and no signature is attached, so a gate that judged this
  // body would refuse it.
  unreadable.as_object().erase("expires_at");
  deliver(edge, json::write_compact(unreadable));
  EXPECT_EQ(handler_->calls, 2);
  // refusals() has to run before the next check, since receipts_ grows nowhere else.
  EXPECT_TRUE(refusals().empty());
  EXPECT_EQ(receipts_, 2) << "each announcement let through is answered with a receipt";
}

TEST_F(AccordGate, NoAccordHoldersAndTheRefusalsTransportWord) {
  // No seated holder, or a listing that fails: refused even when well signed.
  const Edge edge = build(directory_);
  auto a = announcement(records::AnnouncementPriority::AccordCarrier);
  // Both calls to sign finish before the assignment, so the holders sign the same unsigned
  // announcement. These two signatures would satisfy the gate if the directory listed its holders.
  a.accord_signatures = {sign(holders_[0], a), sign(holders_[1], a)};
  const std::string text = codecs::write_federation_announcement(a);
  // The edge holds this same view, so the switch takes effect without building a new edge.
  directory_->listing_fails = true;
  deliver(edge, text, "http");
  directory_->listing_fails = false;
  directory_->seated.clear();
  deliver(edge, text, "bravindle");
  const auto queued = refusals();
  ASSERT_EQ(queued.size(), 2u);
  // Collected in a set, so the check does not depend on the order in which the queue hands out the
  // two rows.
  std::set<records::DeliveryTransport> words;
  for (const auto& refusal : queued) {
    EXPECT_EQ(refusal.refusal_reason.kind, RefusalReason::Kind::NoAccordHoldersConfigured);
    words.insert(refusal.transport_id);
  }
  EXPECT_EQ(words, (std::set<records::DeliveryTransport>{records::DeliveryTransport::HttpOverTls,
                                                         records::DeliveryTransport::Reticulum}));
  // Two refusals but one warning: the failed listing is logged, while an empty list leads to the
  // same refusal without this message.
  int warnings = 0;
  for (const auto& event : quiet_->events()) {
    warnings += event.message == "list_accord_holders failed; treating as NoAccordHoldersConfigured";
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(handler_->calls, 0);
}

// The emission itself: addressed to the refused envelope's signer whatever that envelope named
// as its destination, the arrival transport as its medium word, the body in member-name order.
TEST_F(AccordGate, ARefusalGoesToTheRefusedSignerInItsWireForm) {
  const Edge edge = build(directory_);
  records::EdgeEnvelope refused;
  refused.signing_key_id = sender_.key_id;
  refused.destination_key_id = holders_[0].key_id;  // not this node
  struct Case {
    const char* transport;
    const char* word;
  };
  // The names that start with "reticulum" and "bravindle" map to reticulum and "http" to
  // http_over_tls. "tcp_tls" is other: using TLS does not by itself make a transport
  // http_over_tls.
  const std::vector<Case> cases = {
      {"http", "http_over_tls"}, {"lora", "other"},           {"serial", "other"},
      {"bravindle", "reticulum"}, {"reticulum-rs", "reticulum"}, {"tcp_tls", "other"},
  };
  BodyDigest digest{};
  digest.fill(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transport);
    emit_delivery_refusal_attestation(edge, RefusalReason::insufficient_accord_signatures(1, 2),
                                      refused, c.transport, digest);
    const auto rows = store_->queue->claim_pending_outbound(-1, 60, "test");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].destination_key_id, sender_.key_id);
    EXPECT_EQ(rows[0].sender_key_id, node_.key_id);
    EXPECT_FALSE(rows[0].requires_ack);
    // Never acknowledged: at most 20 tries within a day.
    EXPECT_FALSE(rows[0].ack_timeout_seconds);
    EXPECT_EQ(rows[0].max_attempts, 20);
    EXPECT_EQ(rows[0].ttl_seconds, 86'400);
    EXPECT_EQ(rows[0].message_type, "DeliveryRefusalAttestation");
    EXPECT_EQ(rows[0].edge_schema_version, "1.0.0");
    // The size counts the whole envelope, whereas the hash checked below covers the body text
    // alone.
    EXPECT_EQ(rows[0].body_size_bytes, static_cast<std::int32_t>(rows[0].envelope_bytes.size()));
    const records::EdgeEnvelope envelope = codecs::read_edge_envelope_bytes(rows[0].envelope_bytes);
    EXPECT_EQ(rows[0].body_sha256,
              crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(envelope.body.data()),
                                       envelope.body.size())));
    EXPECT_EQ(envelope.destination_key_id, sender_.key_id);
    EXPECT_EQ(envelope.message_type, MessageType::DeliveryRefusalAttestation);
    EXPECT_FALSE(envelope.cohort_scope);
    const json::Value body = json::parse(envelope.body);
    std::vector<std::string> names;
    for (const auto& [name, value] : body.as_object()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"announcement_canonical_hash_base64",
                                               "announcement_id", "peer_key_id",
                                               "peer_pubkey_ed25519_base64", "refusal_reason",
                                               "refused_at", "signature_classical_base64",
                                               "signature_pqc_base64", "transport_id"}));
    // Searched for in the raw text, because parsing would hide spacing and member order. The
    // counts 1 and 2 passed to the emission appear as bare numbers, in name order around the kind.
    EXPECT_NE(envelope.body.find(
                  R"("refusal_reason":{"found":1,"kind":"insufficient_accord_signatures","required":2})"),
              std::string::npos);
    EXPECT_EQ(body.as_object().find("transport_id")->as_string(), c.word);
    EXPECT_EQ(body.as_object().find("peer_pubkey_ed25519_base64")->as_string(),
              node_.record.record.pubkey_ed25519_base64);
  }
}

// The Ed25519 half of a queued refusal checked by an independent verifier (PyNaCl), which also
// refuses the same signature over bytes one bit off. Skipped where PyNaCl is not installed.
TEST_F(AccordGate, ARefusalsClassicalHalfVerifiesUnderAnIndependentVerifier) {
  constexpr const char* kPython = "/usr/bin/python3";
  if (std::system("/usr/bin/python3 -c 'import nacl.signing' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "PyNaCl is not installed";
  }
  const Edge edge = build(directory_);
  auto a = announcement(records::AnnouncementPriority::AccordCarrier);
  a.accord_signatures = {sign(holders_[0], a)};
  deliver(edge, codecs::write_federation_announcement(a));
  const auto queued = refusals();
  ASSERT_EQ(queued.size(), 1u);
  const std::vector<std::uint8_t> canonical =
      codecs::refusal_attestation_signing_bytes(queued[0]);
  // Arguments are the message in hex, the signature and the public key. A genuine signature that
  // fails raises an uncaught error and a non-zero exit. The script then flips the lowest bit of
  // the first byte and prints "verified" when that message is rejected.
  const std::string script =
      "import base64,sys,nacl.signing,nacl.exceptions\n"
      "key=nacl.signing.VerifyKey(base64.b64decode(sys.argv[3]))\n"
      "msg=bytes.fromhex(sys.argv[1]);sig=base64.b64decode(sys.argv[2])\n"
      "key.verify(msg,sig)\n"
      "bad=bytes([msg[0]^1])+msg[1:]\n"
      "try:\n key.verify(bad,sig);print('forgery accepted')\n"
      "except nacl.exceptions.BadSignatureError:\n print('verified')\n";
  const std::filesystem::path script_path = store_->folder / "verify_ed25519.py";
  {
    // The inner scope closes the stream, which flushes the script to disk before Python opens it.
    std::ofstream out(script_path);
    out << script;
  }
  // Hex and base64 arguments: nothing the shell reads specially.
  const std::string command = std::string(kPython) + " " + script_path.string() + " " +
                              base::hex_encode(canonical) + " " +
                              queued[0].signature_classical_base64 + " " +
                              node_.record.record.pubkey_ed25519_base64 + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // An accepted forgery also exits with 0, so the exit status alone proves too little and the
  // printed word is compared as well. Standard error is merged into the output, so a Python
  // traceback shows up in the failure message.
  EXPECT_EQ(pclose(pipe), 0) << output;
  EXPECT_EQ(output, "verified\n");
}

using federation::OutboundRow;

// A queue whose every write fails, as a full disk makes it.
class RefusingQueue final : public federation::OutboundQueue {
 public:
  // The one write the emission needs. Most other members do nothing or answer empty, so a failure
  // seen by the test comes from here.
  std::string enqueue_outbound(const records::outbound_queue_op::EnqueueOutbound&) override {
    throw federation::OutboundError::backend("enqueue_outbound: disk I/O error");
  }
  std::vector<OutboundRow> claim_pending_outbound(std::int64_t, std::int64_t,
                                                  std::string_view) override {
    return {};
  }
  void mark_transport_delivered(std::string_view, std::string_view) override {}
  federation::FailureOutcome mark_transport_failed(std::string_view, std::string_view,
                                                   std::string_view, std::string_view,
                                                   base::Instant) override {
    // There is no sensible outcome to return, so an unexpected call fails loudly instead of
    // passing with an invented one.
    throw std::logic_error("not used");
  }
  void mark_replay_resolved(std::string_view) override {}
  std::optional<OutboundRow> match_ack_to_outbound(const records::Sha256Digest&) override {
    return std::nullopt;
  }
  void mark_ack_received(std::string_view, std::span<const std::uint8_t>) override {}
  std::int64_t sweep_ack_timeouts() override { return 0; }
  std::int64_t sweep_ttl_expired() override { return 0; }
  std::int64_t sweep_expired_claims() override { return 0; }
  std::optional<OutboundRow> outbound_status(std::string_view) override { return std::nullopt; }
  std::vector<OutboundRow> list_outbound(const records::OutboundFilter&, std::int64_t) override {
    return {};
  }
  void cancel_outbound(std::string_view) override {}
  void replay_abandoned(std::string_view) override {}
};

// A refusal the queue cannot take fails as a persist error naming the queue's own text; the
// gate logs it and the announcement stays refused.
TEST_F(AccordGate, ARefusalTheQueueCannotTakeIsAPersistError) {
  // Built by hand because build() always wires in the store's own queue.
  Edge edge = EdgeBuilder()
                  .transport(std::make_shared<testing::InProcessTransport>("inproc"))
                  .directory(directory_)
                  .outbound_queue(std::make_shared<RefusingQueue>())
                  .local_signer(node_.signer)
                  .build();
  edge.register_typed_handler(MessageType::FederationAnnouncement, handler_, false);
  records::EdgeEnvelope refused;
  refused.signing_key_id = sender_.key_id;
  try {
    emit_delivery_refusal_attestation(edge, RefusalReason::insufficient_accord_signatures(0, 2),
                                      refused, "inproc", BodyDigest{});
    ADD_FAILURE() << "emitted through a queue that refuses every write";
  } catch (const EdgeError& e) {
    EXPECT_EQ(e.kind(), EdgeError::Kind::Persist);
    // Each layer adds its prefix: the edge error's kind, the operation that failed, the queue
    // error's kind, then the queue's own text.
    EXPECT_STREQ(e.what(), "persist error: enqueue_outbound (refusal): backend: enqueue_outbound: disk I/O error");
  }
  // Drops whatever the direct emission above logged, so the count below covers the gate's attempt
  // alone.
  quiet_->clear();
  deliver(edge, codecs::write_federation_announcement(
                    announcement(records::AnnouncementPriority::AccordCarrier)));
  // Failing to send the refusal must not let the announcement through.
  EXPECT_EQ(handler_->calls, 0);
  int failures = 0;
  for (const auto& event : quiet_->events()) {
    failures += event.message == "DeliveryRefusalAttestation emission failed (FenraEdge#19)";
  }
  EXPECT_EQ(failures, 1);
}

// The two fills test both directions of the forced bits. Zeros show them being set: the version
// byte 00 becomes 40 and the variant byte 00 becomes 80. Ones show them being cleared: ff becomes
// 4f and ff becomes bf. The other digits keep the digest's value.
TEST(RefusalAttestation, AnnouncementIdForcesVersionAndVariant) {
  BodyDigest digest{};
  EXPECT_EQ(announcement_id_from_digest(digest), "00000000-0000-4000-8000-000000000000");
  digest.fill(0xff);
  EXPECT_EQ(announcement_id_from_digest(digest), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

}  // namespace
}  // namespace fenra::edge
