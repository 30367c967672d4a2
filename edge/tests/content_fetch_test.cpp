// Two edges under their run loops over the in-process transport pair: content fetched within a
// deadline or timing out, answers the requesting side's gate refuses, a chunk fetched from the
// holder's blob store, and opaque requests and events between the two.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fenra/testing/eventually.hpp"
#include "edge_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/codecs/content_bodies.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/content_responder.hpp"
#include "fenra/edge/inbound.hpp"
#include "fenra/edge/run_loop.hpp"
#include "fenra/edge/sends.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/blob/manifest.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"

namespace fenra::edge {
namespace {

using records::Digest32;
using records::MessageType;
using testing::Backend;

// Runs two edges on their own run-loop threads and checks whole round trips: A asks from the test
// thread and blocks, B's loop passes the request to a handler or to its blob store, and A's loop
// checks the answer before it ends the wait. Keys, connections and the first handler are in place
// before the loops start, and the loops are told to stop before they are joined. Deadlines of 20
// seconds only bound a failure, while the short ones are meant to run out. Answers come back
// either directly over the transport or through B's outbound queue, which is polled every 50 ms.
Digest32 sha_of(const std::string& text) { return crypto::sha256(testing::bytes_of(text)); }
std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The edge is optional because it is built last, from the other three; being declared last, it is
// also destroyed first.
struct Peer {
  std::unique_ptr<testing::Store> store;
  testing::Node node;
  std::shared_ptr<testing::InProcessTransport> transport;
  std::optional<Edge> edge;
};

// The holder's answer to a content fetch, as a peer node would give it: the bytes it keeps
// (with `corrupt` the bytes do not hash to the claimed digest), a miss, or nothing.
class ContentHolder final : public TypedHandler {
 public:
  // Keeps only a reference, so the edge must outlive the handler and must not be moved afterwards.
  ContentHolder(const Edge& edge) : edge_(edge) {}
  // Content by its true digest. No lock guards these containers although the handler reads them on
  // B's side, so fill them while no fetch is in flight.
  std::map<Digest32, std::string> kept;
  // silent is looked at before kept, so a silent digest gets no answer even if its content is
  // there; corrupt has an effect only on a digest that is also kept.
  std::set<Digest32> silent, corrupt;

  // Sends the answer itself through the edge's first transport and always returns nullopt, so
  // nothing is handed back for the edge to send.
  std::optional<std::vector<std::uint8_t>> handle(const records::EdgeEnvelope& envelope,
                                                  HandlerContext context) override {
    const records::ContentFetch fetch = codecs::read_content_fetch_text(envelope.body);
    if (silent.contains(fetch.sha256)) return std::nullopt;
    base::json::Value body;
    MessageType type = MessageType::ContentBody;
    if (const auto found = kept.find(fetch.sha256); found != kept.end()) {
      std::string content = found->second;
      // The claimed digest stays that of the kept text while the bytes grow by one: "bad" goes out
      // as "bad!" under the digest of "bad".
      if (corrupt.contains(fetch.sha256)) content += "!";
      body = codecs::content_body_value({fetch.sha256, bytes(content), std::nullopt});
    } else {
      type = MessageType::ContentMiss;
      body = codecs::content_miss_value({fetch.sha256, records::MissReason::NotHeld});
    }
    // The request's signer becomes the destination, and the request's body digest goes along so
    // that the answer names what it replies to.
    const auto answer = build_signed_envelope(
        edge_.signers(), {context.signing_key_id, type, std::move(body), std::nullopt,
                          context.body_sha256},
        edge_.config().max_body_bytes);
    edge_.transports().front()->send(context.signing_key_id, answer);
    return std::nullopt;
  }

 private:
  const Edge& edge_;
};

class EdgePair : public ::testing::Test {
 protected:
  void SetUp() override {
    quiet_.emplace();
    a_ = make_peer(Backend::Sqlite, 91);
    b_ = make_peer(Backend::Sqlite, 93);
    // Each directory starts with its own node only, so both records are exchanged to let each side
    // know the other's signing key.
    a_.store->directory->put_public_key(b_.node.record);
    b_.store->directory->put_public_key(a_.node.record);
    // A connection works one way, from the transport it is called on, so both directions are set
    // up.
    a_.transport->connect(b_.node.key_id, b_.transport);
    b_.transport->connect(a_.node.key_id, a_.transport);
    // Made only after b_ has its final value, because the handler keeps a reference to the edge
    // inside it.
    holder_ = std::make_shared<ContentHolder>(*b_.edge);
    b_.edge->register_typed_handler(MessageType::ContentFetch, holder_, false);
    // The loops start last, once keys, links and the handler are in place, so no frame can meet a
    // half-built peer.
    run_a_ = std::jthread([this] { run_edge(*a_.edge, shutdown_.subscribe(), runtime_); });
    run_b_ = std::jthread([this] { run_edge(*b_.edge, shutdown_.subscribe(), runtime_); });
  }
  void TearDown() override {
    // Both loops end on this one signal; joining before sending it would wait forever.
    shutdown_.send();
    run_a_.join();
    run_b_.join();
  }

  Peer make_peer(Backend backend, std::uint8_t seed) {
    Peer peer;
    peer.store = testing::open_store(backend);
    peer.node = testing::make_node(seed, *peer.store->directory);
    peer.transport = std::make_shared<testing::InProcessTransport>("inproc");
    EdgeConfig config = EdgeConfig::defaults();
    // A short poll keeps tests quick when an answer rides the outbound queue, as the chunk answers
    // do.
    config.outbound.poll_interval = std::chrono::milliseconds(50);
    EdgeBuilder builder = EdgeBuilder()
                              .transport(peer.transport)
                              .config(config)
                              .directory(peer.store->directory)
                              .outbound_queue(peer.store->queue)
                              .local_signer(peer.node.signer);
    // Seed 93 is peer B, so only B serves chunks. The member initialiser of blobs_ has run before
    // SetUp, so the store is already there to be handed over.
    if (seed == 93) builder = std::move(builder).blob_chunk_source(blob_storage_chunk_source(blobs_));
    peer.edge.emplace(std::move(builder).build());
    return peer;
  }

  // Turns an EdgeError into its text so that it can be compared, and gives "no error" when the
  // call returns. Other exceptions pass through, which on a plain thread would end the process.
  std::string error_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const EdgeError& e) {
      return e.what();
    }
    return "no error";
  }

  std::optional<base::log::Capture> quiet_;
  std::shared_ptr<store::sqlite::SqliteBlobStorage> blobs_ =
      std::make_shared<store::sqlite::SqliteBlobStorage>(store::sqlite::open("sqlite::memory:", true));
  Peer a_, b_;
  std::shared_ptr<ContentHolder> holder_;
  engine::Runtime runtime_{{.worker_threads = 2}};
  ShutdownSender shutdown_;
  // Declared after the peers, the runtime and the shutdown sender, so the threads are destroyed
  // before anything their loops use.
  std::jthread run_a_, run_b_;
};

TEST_F(EdgePair, ContentIsFetchedWithinItsDeadlineOrTimesOut) {
  holder_->kept[sha_of("hello")] = "hello";
  // Blocks the test thread until A's loop delivers an answer; the content was put in the holder
  // beforehand.
  const ContentOutcome got =
      fetch_content(*a_.edge, b_.node.key_id, sha_of("hello"), std::chrono::seconds(20));
  EXPECT_EQ(got.kind, ContentOutcome::Kind::Bytes);
  EXPECT_EQ(got.bytes, bytes("hello"));

  const ContentOutcome miss =
      fetch_content(*a_.edge, b_.node.key_id, sha_of("absent"), std::chrono::seconds(20));
  EXPECT_EQ(miss.kind, ContentOutcome::Kind::Miss);
  // A miss is a normal outcome carrying the reason as text, not an exception.
  EXPECT_EQ(miss.miss, "NotHeld");

  // No answer, and an answer whose bytes are not the content asked for: both run out of time.
  holder_->silent.insert(sha_of("quiet"));
  EXPECT_EQ(error_of([&] {
              fetch_content(*a_.edge, b_.node.key_id, sha_of("quiet"),
                            std::chrono::milliseconds(250));
            }),
            "config error: fetch_content timeout after 250ms");
  holder_->kept[sha_of("bad")] = "bad";
  holder_->corrupt.insert(sha_of("bad"));
  // The holder does answer here, but A drops the answer at its gate and leaves the waiter alone,
  // so the caller sees the same timeout as with silence. The longer deadline gives the bad answer
  // time to arrive, be refused and be logged.
  EXPECT_EQ(error_of([&] {
              fetch_content(*a_.edge, b_.node.key_id, sha_of("bad"),
                            std::chrono::milliseconds(1500));
            }),
            "config error: fetch_content timeout after 1.5s");
  const std::string claimed = base::hex_encode(sha_of("bad"));
  // The holder's altered text is known, so the hash that A computes over it can be predicted
  // exactly.
  const std::string computed = base::hex_encode(sha_of("bad!"));
  bool rejected = false;
  for (const auto& event : quiet_->events()) {
    if (event.message != "ContentBody rejected at dispatch gate (AV-13 / integrity)") continue;
    for (const auto& field : event.fields) {
      if (field.name == "error") {
        rejected = field.value == "content integrity check failed: claimed_sha256=" + claimed +
                                      " but sha256(bytes)=" + computed;
      }
    }
  }
  EXPECT_TRUE(rejected);
  // The timed-out fetch must have removed its waiter; one left behind would still be found under
  // this digest.
  EXPECT_FALSE(a_.edge->take_content_waiter(sha_of("quiet")));

  // A second fetch of the same digest closes the first one's wait at once (once the first one
  // waits: its fetch has been sent).
  const auto fetches = [&] { return a_.edge->metrics().envelopes_sent_total.get("ContentFetch"); };
  // Read before the thread starts, so the increase cannot slip by unnoticed.
  const auto sent_before = fetches();
  // The future of std::async waits in its destructor, so if the ASSERT below fails the test still
  // lasts until this fetch ends.
  auto first = std::async(std::launch::async, [&] {
    return error_of([&] {
      fetch_content(*a_.edge, b_.node.key_id, sha_of("quiet"), std::chrono::seconds(20));
    });
  });
  ASSERT_TRUE(fenra::test_support::eventually([&] { return fetches() > sent_before; }));
  // The silent digest again, so the second fetch runs out its own 100 ms while its registration
  // has already pushed out the first waiter.
  EXPECT_EQ(error_of([&] {
              fetch_content(*a_.edge, b_.node.key_id, sha_of("quiet"),
                            std::chrono::milliseconds(100));
            }),
            "config error: fetch_content timeout after 100ms");
  // Ends long before its 20 seconds, and with a different error from a timeout, which shows that
  // it was closed rather than left to expire.
  EXPECT_EQ(first.get(), "config error: fetch_content waiter closed before response arrived");
}

TEST_F(EdgePair, AChunkIsFetchedFromTheHoldersStore) {
  federation::ChunkManifest manifest;
  std::vector<federation::BlobBody> bodies;
  for (const std::string part : {"first chunk", "second chunk"}) {
    manifest.chunks.push_back({sha_of(part), static_cast<std::uint32_t>(part.size()), {}, {}});
    manifest.total_size += part.size();
    bodies.emplace_back(federation::blob_body::Inline{bytes(part)});
  }
  blobs_->put_blob_chunks(manifest, bodies);
  // The root is the digest of the manifest's canonical JSON, the name under which the chunks are
  // asked for.
  const Digest32 root = sha_of(federation::blob::manifest_canonical_json(manifest));

  const auto ask = [&](const Digest32& chunk) {
    OneShot<ChunkOutcome> waiter;
    // Registered before the fetch is sent, so even an immediate answer finds its waiter. The key
    // is the pair of root and chunk, since a chunk is always asked for as part of a named file.
    a_.edge->register_chunk_waiter({root, chunk}, waiter);
    send_typed_ephemeral(*a_.edge, b_.node.key_id,
                         records::BlobChunkFetch{root, chunk, std::nullopt, std::nullopt},
                         std::nullopt);
    // Gives an empty optional when time runs out, hence the ASSERTs on the result before it is
    // dereferenced.
    return waiter.wait_for(std::chrono::seconds(20));
  };
  // The in-process link keeps no reply path, so the answer rides the holder's outbound queue.
  const std::optional<ChunkOutcome> got = ask(sha_of("second chunk"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, ChunkOutcome::Kind::Bytes);
  EXPECT_EQ(got->bytes, bytes("second chunk"));
  // The root is real but the chunk is not in its manifest, so the holder refuses instead of saying
  // that it does not hold it.
  const std::optional<ChunkOutcome> refused = ask(sha_of("not in the file"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, ChunkOutcome::Kind::Miss);
  EXPECT_EQ(refused->miss, "PolicyDenied");
  // Both the served chunk and the refusal travelled through the queue, so misses take the same way
  // as bodies.
  EXPECT_EQ(b_.edge->metrics().blob_scoped_carriers.get("serve:reply_queued_fallback"), 2u);
}

TEST_F(EdgePair, TheNodesResponderAnswersContentFromItsBlobStore) {
  // Takes the place of the ContentHolder from SetUp. None of the content below is in that
  // handler's map, so bytes coming back prove that the new responder answered.
  b_.edge->register_typed_handler(
      MessageType::ContentFetch,
      content_fetch_responder(*b_.edge, blob_storage_chunk_source(blobs_)), false);
  blobs_->store_blob_local(sha_of("a published file"),
                           federation::blob_body::Inline{bytes("a published file")}, std::nullopt,
                           "federation", federation::CryptoTier::Plaintext, std::nullopt);
  federation::ChunkManifest manifest;
  // The size is written out by hand: "only chunk" is 10 bytes long, and total_size must agree.
  manifest.chunks.push_back({sha_of("only chunk"), 10, {}, {}});
  manifest.total_size = 10;
  blobs_->put_blob_chunks(manifest, {federation::blob_body::Inline{bytes("only chunk")}});
  // The manifest text is itself content that can be fetched by its digest, which is how a peer
  // holding only a root learns the chunks.
  const std::string manifest_text = federation::blob::manifest_canonical_json(manifest);

  struct Case {
    Digest32 digest;
    ContentOutcome::Kind kind;
    // The expected bytes for a served case, or the miss reason for a refused one, as kind decides.
    std::string bytes_or_miss;
  };
  for (const Case& c : std::vector<Case>{
           {sha_of("a published file"), ContentOutcome::Kind::Bytes, "a published file"},
           {sha_of(manifest_text), ContentOutcome::Kind::Bytes, manifest_text},
           {sha_of("never stored"), ContentOutcome::Kind::Miss, "NotHeld"},
       }) {
    const ContentOutcome got =
        fetch_content(*a_.edge, b_.node.key_id, c.digest, std::chrono::seconds(20));
    EXPECT_EQ(got.kind, c.kind) << c.bytes_or_miss;
    if (c.kind == ContentOutcome::Kind::Bytes) EXPECT_EQ(got.bytes, bytes(c.bytes_or_miss));
    else EXPECT_EQ(got.miss, c.bytes_or_miss);
  }
}

TEST_F(EdgePair, AScopeGatedResponderServesOnlyPublicContent) {
  // The holder's signer and transport, on an edge that gates blobs by audience.
  const Edge gated = EdgeBuilder()
                         .transport(b_.transport)
                         .directory(b_.store->directory)
                         .outbound_queue(b_.store->queue)
                         .local_signer(b_.node.signer)
                         .scope_addressing(std::make_shared<testing::NoDerivedAddresses>())
                         .build();
  b_.edge->register_typed_handler(
      MessageType::ContentFetch, content_fetch_responder(gated, blob_storage_chunk_source(blobs_)),
      false);
  // One public audience and one private, stored alike otherwise except that the private one uses
  // the encrypted tier.
  for (const std::string scope : {"federation", "self"}) {
    blobs_->store_blob_local(sha_of(scope + " file"),
                             federation::blob_body::Inline{bytes(scope + " file")}, std::nullopt,
                             scope,
                             scope == "self" ? federation::CryptoTier::InvisibleEncrypted
                                             : federation::CryptoTier::Plaintext,
                             std::nullopt);
  }
  const ContentOutcome open =
      fetch_content(*a_.edge, b_.node.key_id, sha_of("federation file"), std::chrono::seconds(20));
  EXPECT_EQ(open.kind, ContentOutcome::Kind::Bytes);
  EXPECT_EQ(open.bytes, bytes("federation file"));
  const ContentOutcome own =
      fetch_content(*a_.edge, b_.node.key_id, sha_of("self file"), std::chrono::seconds(20));
  EXPECT_EQ(own.kind, ContentOutcome::Kind::Miss);
  // The file is in the store, so policy denied rather than not held shows that it was the gate
  // that refused.
  EXPECT_EQ(own.miss, "PolicyDenied");
}

TEST_F(EdgePair, OpaqueRequestsAreAnsweredAndEventsFannedOut) {
  // Returns the payload reversed, so an answer cannot be confused with an echo of the request.
  b_.edge->register_opaque_handler(
      7, [](const records::OpaqueRequestWire& request, std::string_view) {
        return OpaqueAnswer{200, {request.payload.rbegin(), request.payload.rend()}};
      });
  const OpaqueAnswerReceived answer =
      send_opaque_request(*a_.edge, b_.node.key_id, 7, {1, 2, 3}, 20'000);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.payload, (std::vector<std::uint8_t>{3, 2, 1}));
  // Nothing is registered for kind 8, and B says so with a 501 instead of leaving the caller to
  // time out.
  const OpaqueAnswerReceived unknown =
      send_opaque_request(*a_.edge, b_.node.key_id, 8, {}, 20'000);
  EXPECT_EQ(unknown.status, 501);
  EXPECT_EQ(unknown.payload, bytes("unknown kind"));
  EXPECT_EQ(a_.edge->metrics().envelopes_sent_total.get("OpaqueRequest"), 2u);

  // A peer that takes the request but never answers.
  auto deaf = std::make_shared<testing::InProcessTransport>("inproc");
  // Connected, but no edge runs behind it, so the send succeeds and only the 200 ms wait fails.
  a_.transport->connect("deaf-peer", deaf);
  EXPECT_EQ(error_of([&] { send_opaque_request(*a_.edge, "deaf-peer", 7, {}, 200); }),
            "destination unreachable: opaque request timed out awaiting response");
  // Without a connection the send itself fails, so this reports a transport error and not the
  // timeout.
  EXPECT_EQ(error_of([&] { send_opaque_request(*a_.edge, "nobody", 7, {}, 200); }),
            "transport error: destination unreachable: nobody");

  auto events = std::make_shared<EventStream<OpaqueEventItem>>();
  // Subscribed before the event is sent, since an event has no answer that would reveal one
  // delivered to nobody.
  b_.edge->add_opaque_subscriber(5, events);
  send_opaque_event(*a_.edge, b_.node.key_id, 5, {4, 2}, std::nullopt);
  const auto item = events->next(std::chrono::seconds(20));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->sender_key_id, a_.node.key_id);
  EXPECT_EQ(item->payload, (std::vector<std::uint8_t>{4, 2}));
  // The count is on the sender's side: an event goes through A's durable queue, unlike the opaque
  // requests above.
  EXPECT_EQ(a_.edge->metrics().durable_queue_depth.get("durable"), 1u);
}

// Requests in flight at once, answered out of order by B's per-frame tasks: each request gets
// the answer to its own body. Then answers that race their requests' deadlines: each request
// ends once, with its own answer or with the timeout, never with another's.
TEST_F(EdgePair, ConcurrentRequestsGetTheirOwnAnswersAndARaceWithTheTimeoutEndsOnce) {
  // Atomic because the handler reads it on B's side while the test thread changes it between the
  // two rounds.
  std::atomic<int> delay_ms{0};
  b_.edge->register_opaque_handler(
      7, [&](const records::OpaqueRequestWire& request, std::string_view) {
        const int base = delay_ms.load();
        // The extra sleep runs from 0 to 18 ms in steps of 3: request 6 waits 18 ms and request 7
        // none, so later requests can overtake earlier ones.
        std::this_thread::sleep_for(std::chrono::milliseconds(base + request.payload[0] % 7 * 3));
        return OpaqueAnswer{200, {request.payload.rbegin(), request.payload.rend()}};
      });
  const auto run = [&](int count, std::uint64_t timeout_ms) {
    // Sized up front so that each caller writes only its own element and the vector never
    // reallocates under the threads.
    std::vector<std::string> outcomes(count);
    std::vector<std::jthread> callers;
    for (int i = 0; i < count; ++i) {
      // The index is captured by value, because the loop variable moves on while the thread runs.
      callers.emplace_back([&, i] {
        // The first and last bytes both depend on i, so no two requests share a payload and a
        // swapped answer shows up. With 16 callers i * 3 reaches 45, which fits in a byte.
        const std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(i), 0xAA,
                                                static_cast<std::uint8_t>(i * 3)};
        const std::string failure = error_of([&] {
          const OpaqueAnswerReceived answer =
              send_opaque_request(*a_.edge, b_.node.key_id, 7, payload, timeout_ms);
          outcomes[i] = answer.payload == std::vector<std::uint8_t>(payload.rbegin(),
                                                                    payload.rend())
                            ? "own"
                            : "another's";
        });
        // An exception skips the assignment inside the call, so an outcome comes either from the
        // answer or from the error text.
        if (failure != "no error") outcomes[i] = failure;
      });
    }
    // Destroying the jthreads joins them, so every outcome is written before the vector is
    // returned.
    callers.clear();
    return outcomes;
  };
  for (const std::string& outcome : run(16, 20'000)) EXPECT_EQ(outcome, "own");

  // Handlers now sleep 40 to 58 ms against a deadline of 45 ms: requests 0 and 1 sleep 40 and 43
  // ms and may just make it, while request 2 sleeps 46 ms and is already late.
  delay_ms = 40;
  int answered = 0, timed_out = 0;
  for (const std::string& outcome : run(16, 45)) {
    if (outcome == "own") {
      ++answered;
    } else {
      // Anything other than the caller's own answer must be exactly the timeout text, so
      // "another's" or a different error fails here.
      EXPECT_EQ(outcome, "destination unreachable: opaque request timed out awaiting response");
      ++timed_out;
    }
  }
  // Only the sum is checked, because how many answers beat the deadline depends on scheduling.
  EXPECT_EQ(answered + timed_out, 16);
}

}  // namespace
}  // namespace fenra::edge
