// The intake of a receiving edge over a real directory (memory and SQLite): each refusal of the
// verification table with its exact text and class, and the envelope that passes.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/edge_envelope.hpp"
#include "fenra/edge/inbound.hpp"

namespace fenra::edge {
namespace {

namespace json = base::json;
using records::EdgeEnvelope;
using testing::Backend;

// A receiving node B that knows node A (A's record is in B's directory) and not node C.
class Intake : public ::testing::TestWithParam<Backend> {
 protected:
  // Only B's storage follows the test parameter; the senders' store stays in memory, because the
  // receiving side is what varies here. The stores must be open before the nodes are made in their
  // directories, and both must exist before the edge is built from them.
  void SetUp() override {
    quiet_ = std::make_unique<base::log::Capture>();
    b_store_ = testing::open_store(GetParam());
    a_store_ = testing::open_store(Backend::Memory);
    b_ = testing::make_node(21, *b_store_->directory);
    a_ = testing::make_node(23, *a_store_->directory);
    c_ = testing::make_node(25, *a_store_->directory);
    // Only A's record crosses into B's directory. C's record stays in the senders' store, so an
    // envelope from C is properly signed and still refused for its key.
    b_store_->directory->put_public_key(a_.record);
    EdgeConfig config = EdgeConfig::defaults();
    // 64 * 1024 is 65536, the limit that the expected text of the oversize case spells out.
    config.max_body_bytes = 64 * 1024;
    edge_.emplace(EdgeBuilder()
                      .transport(std::make_shared<testing::InProcessTransport>("http"))
                      .config(config)
                      .directory(b_store_->directory)
                      .outbound_queue(b_store_->queue)
                      .local_signer(b_.signer)
                      .build());
  }

  // Builds and signs without consulting the edge, so a body above the edge's limit, or an envelope
  // for another addressee, can still be produced with a genuine signature.
  std::vector<std::uint8_t> from(const testing::Node& signer, std::string destination,
                                 json::Value body = json::parse(R"({"kind":1,"payload":[]})")) {
    return build_signed_envelope({signer.signer, nullptr},
                                 {std::move(destination), records::MessageType::OpaqueEvent,
                                  std::move(body), std::nullopt, std::nullopt},
                                 1 << 22);
  }
  // Parses the frame, lets the callback alter it and writes it out again without signing. The
  // signatures therefore still cover the old content, which is what makes an altered body a
  // signature failure.
  static std::vector<std::uint8_t> rewrite(const std::vector<std::uint8_t>& bytes,
                                           const std::function<void(EdgeEnvelope&)>& change) {
    EdgeEnvelope envelope = codecs::read_edge_envelope_bytes(std::span<const std::uint8_t>(bytes));
    change(envelope);
    const std::string text = codecs::write_edge_envelope(envelope);
    return {text.begin(), text.end()};
  }
  // Flips the lowest bit of the middle byte: for a 64-byte Ed25519 signature that is byte 32.
  // Length and base64 form stay intact, so the refusal comes from the cryptographic check and not
  // from decoding. The input must decode to at least one byte.
  static std::string flip_base64(const std::string& b64) {
    std::vector<std::uint8_t> raw = base::base64_decode(b64);
    raw[raw.size() / 2] ^= 0x01;
    return base::base64_encode(raw);
  }
  // The id "http" matches the edge's transport and is the label under which the byte counter is
  // read later.
  InboundDelivery delivery(std::vector<std::uint8_t> bytes) {
    return {std::move(bytes), "http", std::nullopt, std::nullopt, base::Instant::now()};
  }

  // Members are destroyed in reverse order, so the edge goes before the stores it was built from,
  // and the log capture goes last.
  std::unique_ptr<base::log::Capture> quiet_;
  std::unique_ptr<testing::Store> b_store_;
  std::unique_ptr<testing::Store> a_store_;
  testing::Node a_, b_, c_;
  std::optional<Edge> edge_;
};

TEST_P(Intake, RefusalsCarryTheirClassAndText) {
  const std::vector<std::uint8_t> valid = from(a_, b_.key_id);
  // The string alone is 71680 characters, already over 65536. The envelope around it adds more, so
  // the expected text takes its number from the finished frame.
  const std::vector<std::uint8_t> oversize =
      from(a_, b_.key_id, json::Value(std::string(70 * 1024, 'x')));
  // Each row is refused at a different point. 1e400 exceeds the largest double (about 1.8e308), so
  // the body has no canonical number form. "nope" starts like null and breaks at its second
  // character, hence column 2. A changed body fails both signatures, and the text names Ed25519,
  // the first one checked.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // Serves both as the word expected on the exception and as the label of the failure counter.
    std::string class_word;
    std::string text;
  } cases[] = {
      {"oversize", oversize, "body_too_large",
       "body too large: " + std::to_string(oversize.size()) + " > 65536"},
      {"wrong addressee", from(a_, "someone-else"), "misrouted",
       "misrouted: destination_key_id mismatch"},
      {"unknown key", from(c_, b_.key_id), "unknown_key", "unknown signing key: " + c_.key_id},
      {"bad Ed25519",
       rewrite(from(a_, b_.key_id),
               [](EdgeEnvelope& e) { e.signature = flip_base64(e.signature); }),
       "signature_mismatch",
       "signature verification failed: crypto: Classical signature verification failed: Ed25519"},
      {"bad ML-DSA",
       rewrite(from(a_, b_.key_id),
               [](EdgeEnvelope& e) { e.signature_pqc = flip_base64(*e.signature_pqc); }),
       "signature_mismatch",
       "signature verification failed: crypto: PQC signature verification failed: MlDsa65"},
      {"ML-DSA signature stripped",
       rewrite(from(a_, b_.key_id), [](EdgeEnvelope& e) { e.signature_pqc.reset(); }),
       "signature_mismatch",
       "signature verification failed: PQC signature without pubkey (or vice versa) — both "
       "required"},
      {"body changed after signing",
       rewrite(from(a_, b_.key_id), [](EdgeEnvelope& e) { e.body = R"({"kind":2,"payload":[]})"; }),
       "signature_mismatch",
       "signature verification failed: crypto: Classical signature verification failed: Ed25519"},
      {"body without a canonical form",
       rewrite(from(a_, b_.key_id), [](EdgeEnvelope& e) { e.body = "[1e400]"; }),
       "canonicalization_failed",
       "canonicalization failed: jcs (rfc 8785): JCS canonicalization failed: invalid float "
       "value"},
      {"not an envelope",
       {'n', 'o', 'p', 'e'},
       "schema_invalid",
       "schema invalid: envelope parse: expected ident at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Four rows share signature_mismatch, so the counter is compared with its value just before
    // the delivery and not with a fixed number.
    const std::uint64_t before = edge_->metrics().verify_failures_total.get(c.class_word);
    try {
      verify_delivery(*edge_, delivery(c.bytes));
      // Records the failure without ending the test, so the remaining rows still run.
      ADD_FAILURE() << "verified";
    } catch (const VerifyError& e) {
      EXPECT_EQ(e.class_word(), c.class_word);
      EXPECT_EQ(e.what(), c.text);
    }
    EXPECT_EQ(edge_->metrics().verify_failures_total.get(c.class_word), before + 1);
  }
  // The whole pipeline reports the refusal by its word.
  EXPECT_EQ(dispatch_frame_with_outcome(*edge_, delivery(cases[0].bytes)), "verify_failed");
  // The sum covers every message type: nine refusals through verify_delivery and one through the
  // full pipeline must not count as a single received envelope.
  EXPECT_EQ(edge_->metrics().envelopes_received_total.sum(), 0u);
  // The intake counted every delivery's bytes, envelopes or not.
  EXPECT_GT(edge_->metrics().transport_bytes_in_total.get("http"), 70u * 1024);
}

TEST_P(Intake, AValidEnvelopeIsReceivedOnceThenReplayed) {
  // Subscribed ahead of the dispatch, so the feed already exists when the envelope is published.
  auto feed = edge_->subscribe_verified_feed();
  const std::vector<std::uint8_t> valid = from(a_, b_.key_id);
  EXPECT_EQ(dispatch_frame_with_outcome(*edge_, delivery(valid)), "received");
  EXPECT_EQ(edge_->metrics().envelopes_received_total.get("OpaqueEvent"), 1u);
  const auto published = feed.next(std::chrono::seconds(1));
  // Stops the test here when nothing arrived within the second, since the next lines dereference
  // the result.
  ASSERT_TRUE(published);
  EXPECT_EQ(published->envelope.signing_key_id, a_.key_id);
  EXPECT_EQ(published->transport_id, "http");
  EXPECT_EQ(published->body_sha256, body_digest(published->envelope));

  try {
    // The bytes are the same but the delivery around them is new, with a later arrival time. The
    // replay is thus recognised by the envelope's content.
    verify_delivery(*edge_, delivery(valid));
    ADD_FAILURE() << "a replay verified";
  } catch (const VerifyError& e) {
    EXPECT_EQ(e.class_word(), "replay_detected");
    EXPECT_STREQ(e.what(), "replay detected within window");
  }
  // A misrouted envelope is refused before the replay check records its pair.
  const std::vector<std::uint8_t> misrouted = from(a_, "someone-else");
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(verify_delivery(*edge_, delivery(misrouted)), VerifyError);
  }
  // Had the first misrouted attempt recorded its pair, the second would have been a replay and the
  // counts would be 1 and 2 instead of 2 and 1.
  EXPECT_EQ(edge_->metrics().verify_failures_total.get("misrouted"), 2u);
  EXPECT_EQ(edge_->metrics().verify_failures_total.get("replay_detected"), 1u);
}

TEST_P(Intake, AForgedCopyArrivingFirstDoesNotMakeTheGenuineOneAReplay) {
  const std::vector<std::uint8_t> genuine = from(a_, b_.key_id);
  const std::vector<std::uint8_t> forged =
      rewrite(genuine, [](EdgeEnvelope& e) { e.signature = flip_base64(e.signature); });
  // The second pass matters: if the first forged copy had been recorded, this one would be refused
  // as a replay instead of for its signature.
  for (int i = 0; i < 2; ++i) {
    try {
      verify_delivery(*edge_, delivery(forged));
      ADD_FAILURE() << "a forged copy verified";
    } catch (const VerifyError& e) {
      EXPECT_EQ(e.class_word(), "signature_mismatch");
    }
  }
  EXPECT_EQ(dispatch_frame_with_outcome(*edge_, delivery(genuine)), "received");
  // Once the genuine one is in, the pair is held: a forged copy now is a replay.
  try {
    verify_delivery(*edge_, delivery(forged));
    ADD_FAILURE() << "a forged copy verified";
  } catch (const VerifyError& e) {
    // The same bytes gave signature_mismatch before. The new class shows that the replay lookup
    // runs ahead of the signature check, while a pair is recorded only after the check has passed.
    EXPECT_EQ(e.class_word(), "replay_detected");
  }
}

// Not repeated per backend: the refusal warnings are throttled per class for the whole process.
TEST(IntakeLog, RefusalLogNamesTheClassAndTheFirstBytes) {
  // Held in an optional so that it can end before the test does: it takes the log lines of the
  // setup, and the capture that is examined starts after it.
  std::optional<base::log::Capture> quiet(std::in_place);
  const auto store = testing::open_store(Backend::Memory);
  const testing::Node b = testing::make_node(21, *store->directory);
  const Edge edge = EdgeBuilder()
                        .transport(std::make_shared<testing::InProcessTransport>("http"))
                        .directory(store->directory)
                        .outbound_queue(store->queue)
                        .local_signer(b.signer)
                        .build();
  quiet.reset();
  base::log::Capture capture;
  // "{}" is valid JSON without any envelope member, so parsing fails on the first missing one. Its
  // two bytes, 0x7b and 0x7d, are the "7b7d" expected below.
  EXPECT_EQ(dispatch_frame_with_outcome(
                edge, {{'{', '}'}, "http", std::nullopt, std::nullopt, base::Instant::now()}),
            "verify_failed");
  const auto events = capture.events();
  // Searched by message, so other events logged during the same dispatch do not disturb the test.
  const auto found = std::find_if(events.begin(), events.end(), [](const auto& event) {
    return event.message == "verify rejected (FenraEdge#317)";
  });
  ASSERT_NE(found, events.end());
  EXPECT_EQ(found->level, base::log::Level::kWarn);
  // Tells a field that is missing ("<absent>") from one that is present without a value (an empty
  // string).
  const auto field = [&](std::string_view name) -> std::string {
    for (const auto& f : found->fields) {
      if (f.name == name) return f.value.value_or("");
    }
    return "<absent>";
  };
  EXPECT_EQ(field("event"), "edge.dispatch_inbound.verify_rejected");
  EXPECT_EQ(field("verify_error_class"), "schema_invalid");
  EXPECT_EQ(field("first_bytes_hex"), "7b7d");
  EXPECT_EQ(field("bytes"), "2");
  // The envelope never parsed, so there is no signing key to name and the log carries the word
  // None.
  EXPECT_EQ(field("source_key_id"), "None");
  // rfind with position 0 returns 0 only when the text starts with the prefix, which leaves the
  // parser's trailing position open.
  EXPECT_EQ(field("error").rfind(
                "schema invalid: envelope parse: missing field `edge_schema_version`", 0),
            0u)
      << field("error");
}

TEST(IntakeContext, PeerLabelNamesTheLinkOrTheTransport) {
  InboundDelivery delivery{{}, "lora", std::nullopt, std::nullopt, base::Instant{}};
  EXPECT_EQ(peer_label(delivery), "transport:lora");
  // The bytes 0 to 15 make the order and the zero padding visible: 0 becomes "00" and 10 becomes
  // "0a".
  std::array<std::uint8_t, 16> link{};
  for (std::uint8_t i = 0; i < 16; ++i) link[i] = i;
  // Once a source address is set it takes precedence; the transport id "lora" no longer appears in
  // the label.
  delivery.source_address = std::make_pair(std::string("reticulum-rs"), link);
  EXPECT_EQ(peer_label(delivery), "reticulum-rs:000102030405060708090a0b0c0d0e0f");
}

INSTANTIATE_TEST_SUITE_P(Backends, Intake, ::testing::Values(Backend::Memory, Backend::Sqlite),
                         [](const auto& info) { return testing::backend_name(info.param); });

}  // namespace
}  // namespace fenra::edge
