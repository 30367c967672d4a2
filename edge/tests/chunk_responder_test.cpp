// The chunk responder of a holding edge: chunks served from the node's blob store, every scope
// and serve refusal answered policy_denied with its withhold record and its exact warning, the
// ceiling on served chunks, and how the answer travels (the request's link, else the durable
// queue). Also the answers' gate on the requesting side.

#include <gtest/gtest.h>

#include <mutex>

#include "edge_test_support.hpp"
#include "fenra/codecs/content_bodies.hpp"
#include "fenra/codecs/edge_envelope.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/content.hpp"
#include "fenra/edge/inbound.hpp"
#include "fenra/federation/blob/manifest.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/outbound_queue.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"

namespace fenra::edge {
namespace {

using records::Digest32;
using records::MessageType;
using records::MissReason;
using testing::Backend;
using Source = std::pair<std::string, std::array<std::uint8_t, 16>>;

// Every test signs a BlobChunkFetch as the requester and pushes it through dispatch_inbound on an
// Edge built for that test, or asks the chunk source directly, so no run loop or listener takes
// part. Answers end up in the capturing transport's two lists or in the SQLite outbound queue, and
// only_answer gathers them from all three places and expects exactly one. A test that fetches
// twice on the link therefore clears the captured replies in between. Metrics and the log capture
// tell which refusal was taken. A fixed source and a small address table stand in for the blob
// store where just the scope gate matters.
Digest32 sha_of(const std::string& text) { return crypto::sha256(testing::bytes_of(text)); }

// Keeps what the edge sends, by plain send and by reply on a link.
class CaptureTransport final : public EdgeTransport {
 public:
  std::string transport_id() const override { return "inproc"; }
  void listen(InboundSender, std::stop_token) override {}
  // Copies the frame, because the span only borrows the caller's buffer and the test reads it
  // after the call has returned.
  SendOutcome send(std::string_view, std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mutex);
    sent.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
  // The failure is raised before anything is recorded, so a reply that fails leaves no entry in
  // replies and its answer can be counted only where it is sent next. The source address is
  // ignored.
  SendOutcome send_on_reply_route(std::string_view, const Source&,
                                  std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mutex);
    if (fail_replies) throw TransportError::io("link closed");
    replies.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
  // Also taken by only_answer while it copies both lists.
  std::mutex mutex;
  // When set, replies throw an i/o TransportError whose text later shows up in the log as
  // "transport-level i/o error: link closed".
  bool fail_replies = false;
  std::vector<std::vector<std::uint8_t>> sent;     // guarded by mutex
  std::vector<std::vector<std::uint8_t>> replies;  // guarded by mutex
};

// A source with fixed answers, for the scope gate.
class FixedSource final : public BlobChunkSource {
 public:
  // Empty means the source cannot tell the blob's audience, which an armed edge must refuse with
  // blob_serve_scope_undeterminable.
  std::optional<records::CohortScope> scope;
  // The same three bytes answer every read, whatever digests are asked for, so a request that
  // passes the scope gate is sure to find a chunk.
  ChunkRead read{ChunkRead::Kind::Bytes, {1, 2, 3}, BlobChunkRefusal::Withdrawn};
  ChunkRead read_chunk(const Digest32&, const Digest32&, std::string_view) const override {
    return read;
  }
  std::optional<records::CohortScope> chunk_scope(const Digest32&) const override {
    return scope;
  }
  bool answers_scope() const override { return true; }
};

// Address table for an armed edge. An unknown discriminator gives nullopt, while one bound to
// another node's key is returned as it stands, so telling own addresses from foreign ones is left
// to the responder.
class Addresses final : public ScopeAddressing {
 public:
  std::map<records::ScopeDiscriminator, AddressBinding> bindings;
  std::optional<AddressBinding> lookup_scope_destination(
      const records::ScopeDiscriminator& discriminator) const override {
    const auto found = bindings.find(discriminator);
    if (found == bindings.end()) return std::nullopt;
    return found->second;
  }
};

// Only the holder gets an Edge; the requester is just a signer and a key id. The store, queue and
// transport outlive each Edge, so what one fetch leaves in them is still there for the next, while
// metrics belong to the Edge.
class ChunkResponder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log capture comes first so that it also covers the rest of the setup.
    quiet_.emplace();
    store_ = testing::open_store(Backend::Sqlite);
    a_store_ = testing::open_store(Backend::Memory);
    holder_ = testing::make_node(81, *store_->directory);
    requester_ = testing::make_node(83, *a_store_->directory);
    // The requester was made against its own store's directory, so the holder's directory needs
    // its record separately to know the key that signs the fetches.
    store_->directory->put_public_key(requester_.record);
    // Blobs live in an in-memory database of their own, apart from the store that holds the
    // directory and the outbound queue.
    blob_backend_ = store::sqlite::open("sqlite::memory:", true);
    blobs_ = std::make_shared<store::sqlite::SqliteBlobStorage>(blob_backend_);
    transport_ = std::make_shared<CaptureTransport>();
  }

  // A null addressing leaves the scope gate unarmed: a fetch without a discriminator is then
  // served even when the blob's scope is unknown. The default ceiling is 16 MiB, far above the few
  // bytes these tests store.
  Edge build(std::shared_ptr<const BlobChunkSource> source,
             std::shared_ptr<const ScopeAddressing> addressing = nullptr,
             std::uint64_t ceiling = 16'777'216) {
    EdgeConfig config = EdgeConfig::defaults();
    // The responder measures each chunk against this limit; with 4, "abcd" is served and "efghi"
    // is not.
    config.max_content_body_bytes = ceiling;
    return EdgeBuilder()
        .transport(transport_)
        .config(config)
        .directory(store_->directory)
        .outbound_queue(store_->queue)
        .local_signer(holder_.signer)
        .blob_chunk_source(std::move(source))
        .scope_addressing(std::move(addressing))
        .build();
  }

  // A stored blob of two chunks; answers its root digest.
  Digest32 store_dag(const std::vector<std::string>& parts) {
    // The manifest and the bodies are filled side by side, so the entry and the body at one index
    // describe the same chunk. For {"abcd", "efgh"} both chunks have size 4 and total_size ends at
    // 8.
    federation::ChunkManifest manifest;
    std::vector<federation::BlobBody> bodies;
    for (const std::string& part : parts) {
      manifest.chunks.push_back({sha_of(part), static_cast<std::uint32_t>(part.size()), {}, {}});
      manifest.total_size += part.size();
      bodies.emplace_back(
          federation::blob_body::Inline{std::vector<std::uint8_t>(part.begin(), part.end())});
    }
    blobs_->put_blob_chunks(manifest, bodies);
    // A fetch names the blob by the digest of the manifest's canonical JSON, not by a hash over
    // the joined chunk bytes, so the root has to be computed from that same text.
    return sha_of(federation::blob::manifest_canonical_json(manifest));
  }

  // Delivers the requester's fetch to the holder; answers the fetch's body digest.
  BodyDigest fetch(const Edge& edge, const records::BlobChunkFetch& body,
                   std::optional<Source> source = std::nullopt,
                   std::optional<AddressBinding> reply_path = std::nullopt) {
    // Signed by the requester and addressed to the holder, with a body limit of 8 MiB that these
    // small fetches stay well below.
    const auto bytes = build_signed_envelope(
        {requester_.signer, nullptr},
        {holder_.key_id, MessageType::BlobChunkFetch, codecs::blob_chunk_fetch_value(body),
         std::nullopt, std::nullopt},
        8'388'608);
    // The source address decides whether there is a link to reply on, and the reply path is the
    // derived address the request arrived on; nullopt there means the identity plane.
    InboundDelivery delivery{bytes, "inproc", std::nullopt, std::move(source),
                             base::Instant::now(), std::move(reply_path)};
    // Callers look at the transport, queue, metrics and log right after fetch returns, so they
    // depend on the answer having been produced within this call.
    dispatch_inbound(edge, std::move(delivery), configured_dispatch_settings(edge));
    // The digest is read back from the signed bytes, so it is the value the answer must carry in
    // in_reply_to.
    return reread_own_envelope(bytes).second;
  }

  // The one answer the holder sent (on the link or queued), read back.
  records::EdgeEnvelope only_answer() {
    std::vector<std::vector<std::uint8_t>> all;
    {
      // The lock covers just the copying; the queue is read after it is released.
      std::lock_guard lock(transport_->mutex);
      all = transport_->replies;
      all.insert(all.end(), transport_->sent.begin(), transport_->sent.end());
    }
    for (const auto& row : store_->queue->claim_pending_outbound(-1, 60, "test")) {
      all.push_back(row.envelope_bytes);
    }
    // EXPECT_EQ does not stop the function, and ASSERT_EQ cannot be used where a value is
    // returned, so the empty case is caught before front() is called.
    EXPECT_EQ(all.size(), 1u);
    if (all.empty()) return {};
    return codecs::read_edge_envelope_bytes(all.front());
  }

  // The type is checked before the body is parsed as a miss, so an answer of the wrong type is
  // reported as such and not only as a parse error.
  records::BlobChunkMiss only_miss() {
    const records::EdgeEnvelope answer = only_answer();
    EXPECT_EQ(answer.message_type, MessageType::BlobChunkMiss);
    return codecs::read_blob_chunk_miss_text(answer.body);
  }

  // Compares whole messages, not prefixes, and sees only events since quiet_ was last emplaced.
  // Event fields are not looked at.
  bool logged(std::string_view message) {
    for (const auto& event : quiet_->events()) {
      if (event.message == message) return true;
    }
    return false;
  }

  // Optional so that a test can start a fresh capture with emplace, which destroys the old one,
  // and the events in it, before making the new.
  std::optional<base::log::Capture> quiet_;
  std::unique_ptr<testing::Store> store_, a_store_;
  testing::Node holder_, requester_;
  std::shared_ptr<store::sqlite::SqliteBackend> blob_backend_;
  std::shared_ptr<store::sqlite::SqliteBlobStorage> blobs_;
  // Shared with the Edge, so the tests can read what it sent and switch replies to failing while
  // it is in use.
  std::shared_ptr<CaptureTransport> transport_;
};

TEST_F(ChunkResponder, ServesChunksFromTheStoreAndRefusesWhatItMayNotServe) {
  const Digest32 root = store_dag({"abcd", "efgh"});
  // Built without addressing, so the outcomes below depend on what the store holds and not on any
  // audience.
  const Edge edge = build(blob_storage_chunk_source(blobs_));
  // Having a source address at all is what makes the answer go out through send_on_reply_route.
  const Source link{"inproc", {}};

  // A chunk of the stored DAG, answered on the request's link with the request's digest.
  const BodyDigest request = fetch(edge, {root, sha_of("efgh"), std::nullopt, std::nullopt}, link);
  const records::EdgeEnvelope answer = only_answer();
  ASSERT_EQ(answer.message_type, MessageType::BlobChunkBody);
  // The digest of the request's own body ties the answer to this fetch rather than to another one
  // for the same chunk.
  EXPECT_EQ(answer.in_reply_to, request);
  EXPECT_EQ(answer.destination_key_id, requester_.key_id);
  const records::BlobChunkBody body = codecs::read_blob_chunk_body_text(answer.body);
  EXPECT_EQ(body.bytes, (std::vector<std::uint8_t>{'e', 'f', 'g', 'h'}));
  EXPECT_EQ(body.blob_sha256, root);
  EXPECT_EQ(edge.metrics().blob_scoped_carriers.get("serve:reply_path"), 1u);
  // The responder answered it: no typed handler is missed.
  EXPECT_FALSE(logged("no handler registered; dropping"));
  // only_answer counts everything captured so far, so the served chunk must go before the next
  // answer is read.
  transport_->replies.clear();

  // A chunk the DAG does not name: policy_denied, a withhold record and its warning.
  fetch(edge, {root, sha_of("zzzz"), std::nullopt, std::nullopt}, link);
  EXPECT_EQ(only_miss().reason, MissReason::PolicyDenied);
  // Here the serve refusal and the withhold record share one name; the scope refusals further down
  // use two different ones.
  EXPECT_EQ(edge.metrics().blob_serve_refusals.get("chunk_not_in_named_dag"), 1u);
  EXPECT_EQ(edge.metrics().withholds_by_reason.get("chunk_not_in_named_dag"), 1u);
  EXPECT_TRUE(logged(
      "BlobChunkFetch WITHHELD — the chunk is not one of the named DAG's chunks in this store; "
      "the scope gate judged the named file, not this chunk (FenraEdge#717)"));
  transport_->replies.clear();

  // A blob the store does not hold.
  fetch(edge, {sha_of("other"), sha_of("abcd"), std::nullopt, std::nullopt}, link);
  // An unknown root gives not held rather than policy denied, since the store has no DAG to judge
  // the chunk against.
  EXPECT_EQ(only_miss().reason, MissReason::NotHeld);
}

TEST_F(ChunkResponder, ChunksAboveTheCeilingAreAnsweredNotHeld) {
  // The chunks are 4 and 5 bytes long, so a ceiling of 4 falls exactly between them and shows that
  // the limit itself is still allowed.
  const Digest32 root = store_dag({"abcd", "efghi"});
  const Edge edge = build(blob_storage_chunk_source(blobs_), nullptr, 4);
  const Source link{"inproc", {}};
  // This fetch also carries a response hint, and the chunk is expected to be served all the same.
  fetch(edge, {root, sha_of("abcd"), records::ResponseHint{1, false}, std::nullopt}, link);
  EXPECT_EQ(only_answer().message_type, MessageType::BlobChunkBody);  // exactly the ceiling
  transport_->replies.clear();
  fetch(edge, {root, sha_of("efghi"), std::nullopt, std::nullopt}, link);
  // The reason is the same as for a blob the store lacks, so the requester cannot tell the two
  // apart; the log line below is what proves the ceiling was the cause.
  EXPECT_EQ(only_miss().reason, MissReason::NotHeld);
  EXPECT_TRUE(logged("BlobChunkFetch responder: chunk exceeds AV-13 ceiling, replying NotHeld"));
}

TEST_F(ChunkResponder, WithoutALinkTheAnswerTakesTheDurableQueue) {
  const Digest32 root = store_dag({"abcd"});
  const Edge edge = build(blob_storage_chunk_source(blobs_));
  fetch(edge, {root, sha_of("abcd"), std::nullopt, std::nullopt});  // no source address
  // Set only after the first fetch, so the two answers reach the queue for different causes: no
  // address to reply to, then a reply that throws. The responder has to catch that exception, or
  // the second answer would be lost.
  transport_->fail_replies = true;
  fetch(edge, {root, sha_of("abcd"), std::nullopt, std::nullopt}, Source{"inproc", {}});
  const auto rows = store_->queue->claim_pending_outbound(-1, 60, "test");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.destination_key_id, requester_.key_id);
    EXPECT_EQ(row.message_type, "BlobChunkBody");
    // One attempt within 60 seconds and no acknowledgement: the row is queued durably but is given
    // up rather than retried.
    EXPECT_EQ(row.max_attempts, 1);
    EXPECT_EQ(row.ttl_seconds, 60);
    EXPECT_FALSE(row.requires_ack);
  }
  EXPECT_EQ(edge.metrics().blob_scoped_carriers.get("serve:reply_queued_fallback"), 2u);
  // The fallback line is throttled process-wide (one a minute), so an earlier test of this
  // process may already have spent this minute's line: both fallbacks here fall in one window,
  // so at most one of them is logged, and a logged one carries the transport's text of its own
  // fallback.
  int lines = 0;
  for (const auto& event : quiet_->events()) {
    // rfind with position 0 matches only at the start of the message, so this is a prefix test.
    if (event.message.rfind("BlobChunkFetch responder: no reply path", 0) != 0) continue;
    ++lines;
    bool has_error = false;
    for (const auto& field : event.fields) {
      if (field.name != "error") continue;
      has_error = true;
      const std::string value = field.value.value_or("");
      EXPECT_TRUE(value == "destination unreachable: the request carried no reply path "
                                 "on this transport" ||
                  value == "transport-level i/o error: link closed")
          << value;
    }
    EXPECT_TRUE(has_error);
  }
  EXPECT_LE(lines, 1);
}

TEST_F(ChunkResponder, EachScopeRefusalIsWithheldWithItsText) {
  // Of the three, held is bound to this node's key, foreign to another key, and unknown is left
  // out of the address table.
  const records::ScopeDiscriminator held{1};
  const records::ScopeDiscriminator foreign{2};
  const records::ScopeDiscriminator unknown{3};
  // Carries the same scope and group as the held discriminator's binding, so the first case is
  // refused for using both ways at once and not because the groups differ.
  const auto family_address = AddressBinding{records::CohortScope::family(), "g1", "", {}};
  const auto cohort_a = AddressBinding{records::CohortScope::cohort("a"), "a", "", {}};
  struct Case {
    const char* name;
    // Whether the edge gets an address table at all.
    bool armed;
    std::optional<records::CohortScope> blob_scope;
    std::optional<records::ScopeDiscriminator> discriminator;
    // The derived address the request came in on; empty means it came over the identity-plane
    // link.
    std::optional<AddressBinding> reply_path;
    std::string token;  // empty: served
    // The withhold record's reason is worded differently from the serve token, as in
    // blob_serve_group_mismatch against blob_arrival_group_mismatch, so both are listed.
    std::string withhold;
    // Empty on a refusal means the log is not checked; each such case shares its token with an
    // earlier one that has a text.
    std::string text;
  };
  // The refusals come first, then the four served cases. Near pairs differ in one input: a cohort
  // "b" blob on cohort "a"'s address is refused and a cohort "a" blob there is served, and a
  // family blob on the identity plane is refused without a discriminator but served with the held
  // one.
  const std::vector<Case> cases = {
      {"discriminator on a derived address", true, records::CohortScope::family(), held,
       family_address, "blob_serve_discriminator_on_derived_address",
       "blob_discriminator_on_derived_address",
       "request arrived ON a derived address and ALSO carries a scope discriminator — a "
       "mismatch, refusing (VR 5.4.6, FenraEdge#718)"},
      {"discriminator while unarmed", false, std::nullopt, held, std::nullopt,
       "blob_serve_discriminator_unheld", "blob_discriminator_unheld",
       "request on the identity-plane link carries a scope discriminator naming NO derived "
       "address this node holds — refusing (VR 5.4.6, FenraEdge#718)"},
      {"discriminator naming no address", true, records::CohortScope::family(), unknown,
       std::nullopt, "blob_serve_discriminator_unheld", "blob_discriminator_unheld", ""},
      {"discriminator of another node's address", true, records::CohortScope::family(), foreign,
       std::nullopt, "blob_serve_discriminator_unheld", "blob_discriminator_unheld", ""},
      {"blob scope unknown", true, std::nullopt, std::nullopt, std::nullopt,
       "blob_serve_scope_undeterminable", "blob_scope_undeterminable",
       "blob scope could not be determined, so entitlement cannot be evaluated — refusing "
       "(FenraEdge#499)"},
      {"family blob on a cohort address", true, records::CohortScope::family(), std::nullopt,
       cohort_a, "blob_serve_arrival_scope_insufficient", "blob_arrival_scope_insufficient",
       "blob is scoped 'family' but the request arrived on a 'cohort' address — reaching that "
       "address proves no 'family' group-secret possession (FenraEdge#499)"},
      {"cohort blob on another cohort's address", true, records::CohortScope::cohort("b"),
       std::nullopt, cohort_a, "blob_serve_group_mismatch", "blob_arrival_group_mismatch",
       "request arrived on a 'cohort'-scoped address derived from a DIFFERENT group's "
       "exporter_secret — possession of one group's secret proves nothing about another's "
       "(FenraEdge#499)"},
      {"family blob on the identity plane", true, records::CohortScope::family(), std::nullopt,
       std::nullopt, "blob_serve_group_mismatch", "blob_arrival_group_mismatch", ""},
      {"family blob through a held discriminator", true, records::CohortScope::family(), held,
       std::nullopt, "", "", ""},
      {"cohort blob on its own cohort's address", true, records::CohortScope::cohort("a"),
       std::nullopt, cohort_a, "", "", ""},
      {"public blob on the identity plane", true, records::CohortScope::public_scope(),
       std::nullopt, std::nullopt, "", "", ""},
      {"unarmed, no discriminator", false, std::nullopt, std::nullopt, std::nullopt, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture per case keeps a warning from an earlier case from satisfying this one.
    quiet_.emplace();
    transport_->replies.clear();
    auto source = std::make_shared<FixedSource>();
    source->scope = c.blob_scope;
    std::shared_ptr<Addresses> addresses;
    if (c.armed) {
      addresses = std::make_shared<Addresses>();
      addresses->bindings[held] = {records::CohortScope::family(), "g1", holder_.key_id, held};
      // Scope and group equal the held binding and only the key id differs, so a refusal here can
      // come only from the address belonging to another node.
      addresses->bindings[foreign] = {records::CohortScope::family(), "g1", "someone-else",
                                      foreign};
    }
    // A new edge per case starts its metrics at zero, which the exact counts below need.
    const Edge edge = build(source, addresses);
    fetch(edge, {Digest32{9}, Digest32{8}, std::nullopt, c.discriminator}, Source{"inproc", {}},
          c.reply_path);
    if (c.token.empty()) {
      EXPECT_EQ(only_answer().message_type, MessageType::BlobChunkBody);
      EXPECT_EQ(edge.metrics().withholds_by_reason.sum(), 0u);
      // Only a request that came over the identity-plane link counts as admitted there.
      EXPECT_EQ(edge.metrics().blob_scoped_carriers.get("serve:identity_link_admitted"),
                c.discriminator ? 1u : 0u);
      continue;
    }
    EXPECT_EQ(only_miss().reason, MissReason::PolicyDenied);
    EXPECT_EQ(edge.metrics().blob_serve_refusals.get(c.token), 1u);
    EXPECT_EQ(edge.metrics().withholds_by_reason.get(c.withhold), 1u);
    const auto recent = edge.metrics().recent_withholds.snapshot();
    // An ASSERT, because the next lines index the first element.
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].peer_key_id, requester_.key_id);
    // The record's detail holds the serve token, while its counter above is kept under the
    // withhold reason.
    EXPECT_EQ(recent[0].detail, c.token);
    bool found = false;
    for (const auto& event : quiet_->events()) {
      if (event.message.rfind("BlobChunkFetch WITHHELD on scope admission — ", 0) != 0) continue;
      found = true;
      if (!c.text.empty()) {
        // The responder adds its own closing reference after the refusal text, so a text that
        // already ends in one shows two.
        EXPECT_EQ(event.message,
                  "BlobChunkFetch WITHHELD on scope admission — " + c.text + " (FenraEdge#499)");
      }
    }
    // The throttle lets three lines of one token through in five minutes.
    if (!c.text.empty()) EXPECT_TRUE(found);
  }
}

TEST_F(ChunkResponder, WithoutASourceNothingIsAnswered) {
  const Edge edge = build(nullptr);
  fetch(edge, {Digest32{1}, Digest32{2}, std::nullopt, std::nullopt}, Source{"inproc", {}});
  // Checked by hand because only_answer would fail on an empty result.
  EXPECT_TRUE(transport_->replies.empty() && transport_->sent.empty());
  EXPECT_TRUE(store_->queue->claim_pending_outbound(-1, 60, "test").empty());
  EXPECT_EQ(edge.metrics().blob_serve_refusals.get("no_chunk_source_wired"), 1u);
  // Without a source the fetch goes on to ordinary handler dispatch, where nothing is registered
  // for it, so the refusal is counted but the requester hears nothing.
  EXPECT_TRUE(logged("no handler registered; dropping"));
}

TEST_F(ChunkResponder, StoreSourceReadsTheBlobsAudience) {
  // Asked directly, with no edge in between, to pin how stored scope names map to audiences;
  // "federation" becomes the public scope.
  const auto source = blob_storage_chunk_source(blobs_);
  const struct {
    const char* scope;
    federation::CryptoTier tier;
    std::optional<records::CohortScope> expected;
  } cases[] = {
      {"self", federation::CryptoTier::InvisibleEncrypted, records::CohortScope::self_only()},
      {"family", federation::CryptoTier::InvisibleEncrypted, records::CohortScope::family()},
      {"federation", federation::CryptoTier::Plaintext, records::CohortScope::public_scope()},
  };
  for (const auto& c : cases) {
    // The scope name is part of the text, so each blob has a digest of its own.
    const std::string text = std::string("blob of ") + c.scope;
    blobs_->store_blob_local(
        sha_of(text),
        federation::blob_body::Inline{std::vector<std::uint8_t>(text.begin(), text.end())},
        std::nullopt, c.scope, c.tier, std::nullopt);
    EXPECT_EQ(source->chunk_scope(sha_of(text)), c.expected) << c.scope;
    // An inline blob is its own single chunk.
    EXPECT_EQ(source->read_chunk(sha_of(text), sha_of(text), "x").kind, ChunkRead::Kind::Bytes);
  }
  // An absent blob has no scope, which an armed edge treats as undeterminable and refuses.
  EXPECT_EQ(source->chunk_scope(sha_of("absent")), std::nullopt);
}

}  // namespace
}  // namespace fenra::edge
