// The gate of content and chunk answers on the requesting edge: the ceiling on content and on
// raw chunk bodies, the integrity of content, external probes, and which waiting fetch an answer
// reaches.

#include <gtest/gtest.h>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/content_bodies.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/inbound.hpp"

namespace fenra::edge {
namespace {

namespace json = base::json;
using records::Digest32;
using records::MessageType;
using testing::Backend;

// The requesting side of a fetch: edge_ belongs to node_, and peer_ signs every answer. The peer's
// key is copied into the requester's directory so that its envelopes verify and the content gate
// decides. Tests register a waiter, deliver an answer, and look at the waiter and the log.
class ContentGate : public ::testing::Test {
 protected:
  void SetUp() override {
    quiet_.emplace();
    store_ = testing::open_store(Backend::Memory);
    peer_store_ = testing::open_store(Backend::Memory);
    node_ = testing::make_node(21, *store_->directory);
    peer_ = testing::make_node(23, *peer_store_->directory);
    store_->directory->put_public_key(peer_.record);
    // A ceiling of 8 bytes lets short literals such as "12345678" lie exactly on the limit.
    build_edge(8);
  }

  // Replaces the current edge, and its waiters and counters go with it, so a test must register
  // its waiters after this call.
  void build_edge(std::uint64_t ceiling) {
    EdgeConfig config = EdgeConfig::defaults();
    config.max_content_body_bytes = ceiling;
    edge_.emplace(EdgeBuilder()
                      .transport(std::make_shared<testing::InProcessTransport>("inproc"))
                      .config(config)
                      .directory(store_->directory)
                      .outbound_queue(store_->queue)
                      .local_signer(node_.signer)
                      .build());
  }

  void deliver(MessageType type, const json::Value& body) { deliver_to(*edge_, type, body); }

  // Dispatch has handed over or refused the body by the time this returns, which is why the tests
  // read their waiters with a timeout of 0.
  void deliver_to(const Edge& edge, MessageType type, const json::Value& body) {
    const auto bytes = build_signed_envelope(
        {peer_.signer, nullptr}, {node_.key_id, type, body, std::nullopt, std::nullopt}, 8'388'608);
    dispatch_inbound(edge, {bytes, "inproc", std::nullopt, std::nullopt, base::Instant::now()},
                     configured_dispatch_settings(edge));
  }

  // The edge completes the waiter it was given, while the test watches the one returned here, so
  // the two must share their state.
  OneShot<ContentOutcome> wait_content(const Digest32& digest) {
    OneShot<ContentOutcome> waiter;
    edge_->register_content_waiter(digest, waiter);
    return waiter;
  }

  // Gives the error text of the first content rejection since the log was last cleared, or an
  // empty string if there was none. Callers therefore clear the log first.
  std::string rejection() {
    for (const auto& event : quiet_->events()) {
      if (event.message != "ContentBody rejected at dispatch gate (AV-13 / integrity)") continue;
      for (const auto& field : event.fields) {
        if (field.name == "error") return field.value.value_or("");
      }
    }
    return "";
  }

  std::optional<base::log::Capture> quiet_;
  std::unique_ptr<testing::Store> store_, peer_store_;
  testing::Node node_, peer_;
  std::optional<Edge> edge_;
};

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
Digest32 sha_of(const std::string& text) { return crypto::sha256(bytes(text)); }

TEST_F(ContentGate, ContentMustFitTheCeilingAndHashToItsDigest) {
  struct Case {
    const char* name;
    std::string content;
    Digest32 claimed;
    std::string error;  // empty: handed over
  };
  // The ceiling bounds the decoded content and not its JSON text: eight bytes pass, although the
  // body that carries them is much longer than eight characters. Nine bytes are refused even
  // though their digest is right.
  const std::vector<Case> cases = {
      {"exactly the ceiling", "12345678", sha_of("12345678"), ""},
      {"one byte over", "123456789", sha_of("123456789"), "body too large: 9 > 8"},
      {"not the content claimed", "abc", sha_of("abd"),
       "content integrity check failed: claimed_sha256=" + base::hex_encode(sha_of("abd")) +
           " but sha256(bytes)=" + base::hex_encode(sha_of("abc"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quiet_->clear();
    // Registered under the claimed digest, which in the last row is not the digest of the bytes
    // sent.
    auto waiter = wait_content(c.claimed);
    deliver(MessageType::ContentBody,
            codecs::content_body_value({c.claimed, bytes(c.content), std::nullopt}));
    const auto outcome = waiter.wait_for(std::chrono::milliseconds(0));
    EXPECT_EQ(rejection(), c.error);
    if (c.error.empty()) {
      ASSERT_TRUE(outcome);
      EXPECT_EQ(outcome->bytes, bytes(c.content));
    } else {
      EXPECT_FALSE(outcome);  // the fetch is left to its own deadline
      // True shows that the waiter was still registered. Taking it also removes it.
      EXPECT_TRUE(edge_->take_content_waiter(c.claimed));
    }
  }
  // A body that does not read is refused as schema_invalid.
  quiet_->clear();
  // The missing field is reported at the closing brace, the twelfth character of this text.
  deliver(MessageType::ContentBody, json::parse(R"({"bytes":[]})"));
  EXPECT_EQ(rejection(),
            "schema invalid: ContentBody body parse: missing field `sha256` at line 1 column 12");
  // The gate's refusals are not verification failures.
  EXPECT_EQ(edge_->metrics().verify_failures_total.sum(), 0u);

  // Each refusal has its class; the gate reads the body without taking the envelope.
  records::EdgeEnvelope envelope;
  // Calls the gate directly with a ceiling of 8, without signing or dispatch, and turns the
  // absence of an error into "pass".
  const auto class_of = [&](const json::Value& body) -> std::string {
    envelope.body = json::write_compact(body);
    const auto error = check_content_body(envelope, 8);
    return error ? std::string(error->class_word()) : "pass";
  };
  EXPECT_EQ(
      class_of(codecs::content_body_value({sha_of("123456789"), bytes("123456789"), std::nullopt})),
      "body_too_large");
  EXPECT_EQ(class_of(codecs::content_body_value({sha_of("abd"), bytes("abc"), std::nullopt})),
            "content_integrity");
  EXPECT_EQ(class_of(json::parse(R"({"bytes":[]})")), "schema_invalid");
  // Not even a digest text like "zz" is refused here. The gate lets a probe through, and a
  // malformed digest simply matches no fetch, as ProbesAndMissesReachTheirFetch shows.
  EXPECT_EQ(class_of(codecs::content_external_probe_value({"https://x", "zz"})), "pass");

  // A sound body nobody waits for, and a second copy after the hand-over, are dropped quietly.
  quiet_->clear();
  auto waiter = wait_content(sha_of("ok"));
  // The first copy completes the waiter and uses it up, so the second finds nobody.
  for (int copy = 0; copy < 2; ++copy) {
    deliver(MessageType::ContentBody,
            codecs::content_body_value({sha_of("ok"), bytes("ok"), std::nullopt}));
  }
  EXPECT_TRUE(waiter.wait_for(std::chrono::milliseconds(0)));
  deliver(MessageType::ContentBody,
          codecs::content_body_value({sha_of("nobody"), bytes("nobody"), std::nullopt}));
  EXPECT_EQ(rejection(), "");
}

TEST_F(ContentGate, ProbesAndMissesReachTheirFetch) {
  const Digest32 digest = sha_of("far away");
  // A probe whose digest text is not 64 hex digits reaches nobody.
  auto waiter = wait_content(digest);
  // The first text has 63 digits. The second has 64 characters again, but the last one is not a
  // hex digit.
  for (const std::string& hex :
       {base::hex_encode(digest).substr(1), base::hex_encode(digest).substr(1) + "g"}) {
    deliver(MessageType::ContentBody, codecs::content_external_probe_value({"https://x/far", hex}));
  }
  EXPECT_FALSE(waiter.completed());
  // An upper-case probe far above the ceiling still reaches the waiting fetch.
  std::string upper = base::hex_encode(digest);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The address alone is 78 characters long against a ceiling of 8, so the content ceiling is not
  // applied to probes.
  deliver(MessageType::ContentBody,
          codecs::content_external_probe_value({"https://x/far/" + std::string(64, 'z'), upper}));
  auto probe = waiter.wait_for(std::chrono::milliseconds(0));
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->kind, ContentOutcome::Kind::External);
  // The digest is matched without regard to case, but the fetch gets the text as the peer wrote
  // it.
  EXPECT_EQ(probe->external_sha256_hex, upper);

  // The probe used up the first waiter, so the same digest needs a new one for the miss.
  auto missed = wait_content(digest);
  deliver(MessageType::ContentMiss,
          codecs::content_miss_value({digest, records::MissReason::DiskPressure}));
  auto miss = missed.wait_for(std::chrono::milliseconds(0));
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->kind, ContentOutcome::Kind::Miss);
  EXPECT_EQ(miss->miss, "DiskPressure");
  // A second miss finds no waiter and changes nothing.
  deliver(MessageType::ContentMiss,
          codecs::content_miss_value({digest, records::MissReason::NotHeld}));
  EXPECT_FALSE(edge_->take_content_waiter(digest));
}

TEST_F(ContentGate, AnswersThatDoNotReadCompleteNothing) {
  const Digest32 digest = sha_of("held");
  const std::string hex = base::hex_encode(digest);
  // Writes the digest as a JSON array of byte values, so that in the two miss rows the digest is
  // right and only the reason is at fault.
  std::string sha_array = "[";
  for (std::size_t i = 0; i < digest.size(); ++i) {
    sha_array += (i ? "," : "") + std::to_string(digest[i]);
  }
  sha_array += "]";
  const struct {
    const char* name;
    MessageType type;
    std::string body;
  } cases[] = {
      // Only the exact word makes a probe: this one is a content body without its members.
      {"probe kind in capitals", MessageType::ContentBody,
       R"({"kind":"External","external_uri":"https://x","external_sha256_hex":")" + hex + R"("})"},
      {"probe without its uri", MessageType::ContentBody,
       R"({"kind":"external","external_sha256_hex":")" + hex + R"("})"},
      {"miss reason outside the enumeration", MessageType::ContentMiss,
       R"({"reason":"NotHeld","sha256":)" + sha_array + "}"},
      {"miss without a reason", MessageType::ContentMiss, R"({"sha256":)" + sha_array + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto waiter = wait_content(digest);
    deliver(c.type, json::parse(c.body));
    EXPECT_FALSE(waiter.completed());
    // Taking the waiter also clears the digest for the next row, which registers under the same
    // one.
    EXPECT_TRUE(edge_->take_content_waiter(digest));  // still parked for its own deadline
  }
}

TEST_F(ContentGate, ChunkBodiesAreCappedByTheirRawText) {
  const Digest32 blob = sha_of("blob");
  const Digest32 chunk = sha_of("chunk");
  const records::BlobChunkBody body{blob, chunk, bytes("abc")};
  // The raw body text the envelope carries, whose length the ceiling bounds.
  std::size_t raw = 0;
  {
    auto feed = edge_->subscribe_verified_feed();
    deliver(MessageType::BlobChunkBody, codecs::blob_chunk_body_value(body));
    const auto seen = feed.next(std::chrono::milliseconds(0));
    ASSERT_TRUE(seen);
    raw = seen->envelope.body.size();
  }
  struct Case {
    const char* name;
    std::uint64_t ceiling;
    bool handed_over;
  };
  // Two ceilings one byte apart around the same body pin the comparison: equal passes, one less is
  // refused.
  const std::vector<Case> cases = {
      {"exactly the ceiling is read", raw, true},
      {"one byte over is refused unread", raw - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quiet_->clear();
    EdgeConfig config = EdgeConfig::defaults();
    config.max_content_body_bytes = c.ceiling;
    // An edge of its own for each row, so that its stage counter starts at 0 and can be compared
    // with exactly 1 or 0.
    const Edge edge = EdgeBuilder()
                          .transport(std::make_shared<testing::InProcessTransport>("inproc"))
                          .config(config)
                          .directory(store_->directory)
                          .outbound_queue(store_->queue)
                          .local_signer(node_.signer)
                          .build();
    OneShot<ChunkOutcome> waiter;
    // Chunk waiters are keyed by blob and chunk together, and the miss sent below has to name the
    // same pair.
    edge.register_chunk_waiter({blob, chunk}, waiter);
    deliver_to(edge, MessageType::BlobChunkBody, codecs::blob_chunk_body_value(body));
    const auto outcome = waiter.wait_for(std::chrono::milliseconds(0));
    EXPECT_EQ(outcome.has_value(), c.handed_over);
    if (outcome) EXPECT_EQ(outcome->bytes, bytes("abc"));
    // Only a body that was read is timed.
    EXPECT_EQ(edge.metrics().stage_count_total.get("inbound_parse_chunk_body"),
              c.handed_over ? 1u : 0u);
    bool logged = false;
    for (const auto& event : quiet_->events()) {
      logged |= event.message == "BlobChunkBody rejected at dispatch gate (AV-13 size cap)";
    }
    // The refusal must be logged in the refused row and only there.
    EXPECT_EQ(logged, !c.handed_over);
    if (c.handed_over) continue;
    // The refused body left the fetch waiting; a miss still reaches it.
    deliver_to(edge, MessageType::BlobChunkMiss,
               codecs::blob_chunk_miss_value({blob, chunk, records::MissReason::Withdrawn}));
    // The same waiter is read a second time. The first, empty read did not use it up.
    const auto miss = waiter.wait_for(std::chrono::milliseconds(0));
    ASSERT_TRUE(miss);
    EXPECT_EQ(miss->kind, ChunkOutcome::Kind::Miss);
    EXPECT_EQ(miss->miss, "Withdrawn");
  }
}

// Tests the same limit as the test before, but takes the length from the text serializer and not
// from a received envelope. It holds only while both give a text of the same length.
TEST_F(ContentGate, AChunkBodyWhoseRawTextIsTheCeilingPasses) {
  const Digest32 blob = sha_of("blob");
  const Digest32 chunk = sha_of("chunk");
  const records::BlobChunkBody body{blob, chunk, bytes("chunk")};
  const std::uint64_t raw = codecs::blob_chunk_body_text(body).size();
  const struct {
    std::uint64_t ceiling;
    bool delivered;
  } cases[] = {{raw, true}, {raw - 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ceiling);
    // The new edge comes before the registration, because a waiter left on the old edge would
    // never see the answer.
    build_edge(c.ceiling);
    OneShot<ChunkOutcome> waiter;
    edge_->register_chunk_waiter({blob, chunk}, waiter);
    deliver(MessageType::BlobChunkBody, codecs::blob_chunk_body_value(body));
    const auto got = waiter.wait_for(std::chrono::milliseconds(0));
    // Ends the test on a mismatch, so the bytes are compared only when the hand-over went as
    // expected.
    ASSERT_EQ(got.has_value(), c.delivered);
    if (got) EXPECT_EQ(got->bytes, bytes("chunk"));
  }
}

}  // namespace
}  // namespace fenra::edge
