// Routing by message type on a receiving edge: which arm answers, which envelope is consumed as
// an acknowledgement, and what the typed handler stage does with and without a registration.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/edge_envelope.hpp"
#include "fenra/codecs/opaque_bodies.hpp"
#include "fenra/edge/inbound.hpp"

namespace fenra::edge {
namespace {

namespace json = base::json;
using records::MessageType;
using testing::Backend;

// Keeps what the edge sends instead of carrying it.
class CaptureTransport final : public EdgeTransport {
 public:
  // The same name that deliver passes as the arrival transport and that the waiters are registered
  // under; a different one here would turn those deliveries into the unmatched-transport case.
  std::string transport_id() const override { return "http"; }
  // Returns at once, because the tests feed frames to the dispatcher themselves and nothing ever
  // arrives through this transport.
  void listen(InboundSender, std::stop_token) override {}
  SendOutcome send(std::string_view destination, std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mutex);
    // The span only borrows the caller's memory, so the bytes are copied before send returns.
    sent.emplace_back(std::string(destination),
                      std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    return {};
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sent;  // guarded by mutex
};

// Handler with a scripted outcome: a fixed response, no response at all, or one of two kinds of
// exception. The count and the last signer show whether the handler stage was reached and for
// whom.
class CountingHandler final : public TypedHandler {
 public:
  // `fail` 1 rejects the envelope as the handler's own failure, 2 throws something else.
  explicit CountingHandler(std::optional<std::string> response, int fail = 0)
      : response_(std::move(response)), fail_(fail) {}
  std::optional<std::vector<std::uint8_t>> handle(const records::EdgeEnvelope&,
                                                  HandlerContext context) override {
    // Counted before either throw, so a failing run still shows up as one call; TypedHandlerStage
    // relies on this for its two throwing handlers.
    ++calls;
    last_signer = context.signing_key_id;
    if (fail_ == 1) throw HandlerError::application_rejected("boom");
    if (fail_ == 2) throw std::runtime_error("index out of range");
    if (!response_) return std::nullopt;
    return std::vector<std::uint8_t>(response_->begin(), response_->end());
  }
  std::atomic<int> calls{0};
  std::string last_signer;

 private:
  std::optional<std::string> response_;
  int fail_;
};

// B is the receiving edge under test and A the peer that signs what it receives. Tests deliver
// envelopes from A, then look at three places for the effect: what the transport kept, what was
// logged, and how the rows in B's queue stand.
class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    quiet_.emplace();
    store_ = testing::open_store(Backend::Sqlite);  // queued rows name keys it holds
    a_store_ = testing::open_store(Backend::Memory);
    b_ = testing::make_node(71, *store_->directory);
    a_ = testing::make_node(73, *a_store_->directory);
    // A was made in its own store, so B's directory learns of it only here. Without the record B
    // could not verify A's envelopes, and queued rows could not name A as their destination.
    store_->directory->put_public_key(a_.record);
    transport_ = std::make_shared<CaptureTransport>();
    edge_.emplace(EdgeBuilder()
                      .transport(transport_)
                      .directory(store_->directory)
                      .outbound_queue(store_->queue)
                      .local_signer(b_.signer)
                      .build());
  }

  // Delivers an envelope of A to B; answers its body digest.
  BodyDigest deliver(MessageType type, const std::string& body,
                     std::optional<BodyDigest> in_reply_to = std::nullopt) {
    // The body is parsed and written again on the way into the envelope, so key order or spacing
    // in the test's text need not survive into the signed bytes.
    const auto bytes = build_signed_envelope(
        {a_.signer, nullptr}, {b_.key_id, type, json::parse(body), std::nullopt, in_reply_to},
        1 << 22);
    // Expected of each delivery, including acknowledgements that match nothing and answers nobody
    // waits for. The outcome string therefore does not tell the routes apart; the tests use logs,
    // answers and queue rows for that.
    EXPECT_EQ(dispatch_frame_with_outcome(
                  *edge_, {bytes, "http", std::nullopt, std::nullopt, base::Instant::now()}),
              "received");
    // The digest is read back from the finished envelope, so it can be compared with the
    // in_reply_to of whatever the edge answers.
    return reread_own_envelope(bytes).second;
  }
  // Decodes everything sent since SetUp; the list is never cleared, so sizes are cumulative within
  // a test. It also checks that each answer went to A, the only peer here.
  std::vector<records::EdgeEnvelope> sent() {
    std::lock_guard lock(transport_->mutex);
    std::vector<records::EdgeEnvelope> out;
    for (const auto& [destination, bytes] : transport_->sent) {
      EXPECT_EQ(destination, a_.key_id);
      out.push_back(codecs::read_edge_envelope_bytes(std::span<const std::uint8_t>(bytes)));
    }
    return out;
  }
  // Needs capture_logs to have run first: capture_ is empty until then, and this dereferences it.
  std::vector<base::log::Event> events_named(std::string_view message) {
    std::vector<base::log::Event> out;
    for (auto& event : capture_->events()) {
      if (event.message == message) out.push_back(event);
    }
    return out;
  }
  // Debug events too: the late and unmatched answers are logged at debug.
  void capture_logs() {
    // Swaps the fixture's silencing capture for one the test reads. Called again, emplace destroys
    // the previous capture and starts an empty one, so tests that loop over cases count the events
    // of each pass alone.
    quiet_.reset();
    capture_.emplace();
    base::log::set_level(base::log::Level::kDebug);
  }
  // The level is set through a free function and is not held by the fixture, so it would carry
  // over into later tests of the same process if it were not put back.
  void TearDown() override { base::log::set_level(base::log::Level::kInfo); }

  // Holds the log from SetUp until capture_logs replaces it; tests that never look at events keep
  // it to the end.
  std::optional<base::log::Capture> quiet_;
  std::optional<base::log::Capture> capture_;
  std::unique_ptr<testing::Store> store_;
  std::unique_ptr<testing::Store> a_store_;
  testing::Node a_, b_;
  // Shared with the edge so the test can read what was sent. It also outlives a replaced edge: the
  // store-failure test builds new edges on this same transport.
  std::shared_ptr<CaptureTransport> transport_;
  // Last member, so the edge goes before the transport, nodes and stores it was built from.
  std::optional<Edge> edge_;
};

// Nobody subscribes to kind 9, so the opaque stage answers 501 and echoes the kind. The typed
// handler runs for the same envelope but returns no response, which is why exactly one answer is
// expected although it was registered with true.
TEST_F(Routing, AnUnknownKindIsAnswered501AndATypedHandlerStillRuns) {
  auto handler = std::make_shared<CountingHandler>(std::nullopt);
  edge_->register_typed_handler(MessageType::OpaqueRequest, handler, true);
  const BodyDigest digest = deliver(MessageType::OpaqueRequest, R"({"kind":9,"payload":[]})");
  const auto answers = sent();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].message_type, MessageType::OpaqueResponse);
  EXPECT_EQ(answers[0].in_reply_to, digest);
  EXPECT_EQ(answers[0].signing_key_id, b_.key_id);
  EXPECT_EQ(
      answers[0].body,
      R"({"kind":9,"payload":[117,110,107,110,111,119,110,32,107,105,110,100],"status":501})");
  EXPECT_EQ(handler->calls.load(), 1);
  EXPECT_EQ(handler->last_signer, a_.key_id);
}

// A delivery on a transport the edge does not have (arriving, by its clock, before 1970) still
// runs, and is answered on the edge's first transport.
TEST_F(Routing, AnUnmatchedTransportIsAnsweredOnTheFirstOne) {
  // Built by hand because deliver fixes both the transport name and the arrival time, the two
  // things this test varies.
  const auto bytes =
      build_signed_envelope({a_.signer, nullptr},
                            {b_.key_id, MessageType::OpaqueRequest,
                             json::parse(R"({"kind":2,"payload":[]})"), std::nullopt, std::nullopt},
                            1 << 22);
  EXPECT_EQ(dispatch_frame_with_outcome(
                *edge_, {bytes, "lora", std::nullopt, std::nullopt, base::Instant{-5, 0}}),
            "received");
  EXPECT_EQ(sent().size(), 1u);
  // Received bytes are counted under the name the frame arrived with, even though the edge has no
  // such transport and the answer left by another.
  EXPECT_EQ(edge_->metrics().transport_bytes_in_total.get("lora"), bytes.size());
}

// The same handler is registered for both types, so its one counter covers the request and the
// event. Neither digest belongs to a queued row; the envelopes are consumed all the same, because
// carrying in_reply_to is what decides the route.
TEST_F(Routing, AnythingButAResponseCarryingInReplyToIsAnAcknowledgement) {
  auto handler = std::make_shared<CountingHandler>(std::string(R"({"x":1})"));
  edge_->register_typed_handler(MessageType::OpaqueRequest, handler, true);
  edge_->register_typed_handler(MessageType::OpaqueEvent, handler, true);
  auto events = std::make_shared<EventStream<OpaqueEventItem>>();
  edge_->add_opaque_subscriber(1, events);
  deliver(MessageType::OpaqueRequest, R"({"kind":9,"payload":[]})", BodyDigest{1});
  deliver(MessageType::OpaqueEvent, R"({"kind":1,"payload":[]})", BodyDigest{2});
  EXPECT_EQ(handler->calls.load(), 0);
  // The same request body without in_reply_to earns a 501 in the unknown-kind test, so an empty
  // list shows the opaque stage was skipped as well as the handler.
  EXPECT_TRUE(sent().empty());
  // Nothing should be queued, so this wait runs its full length when the test passes; it is kept
  // to a millisecond for that reason.
  EXPECT_FALSE(events->next(std::chrono::milliseconds(1)));
  // Without in_reply_to the same event reaches its subscriber and the handler.
  deliver(MessageType::OpaqueEvent, R"({"kind":1,"payload":[4]})");
  const auto item = events->next(std::chrono::seconds(1));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->payload, std::vector<std::uint8_t>{4});
  EXPECT_EQ(handler->calls.load(), 1);
}

// A queue whose acknowledgement lookup or recording fails, the rest passed to a real queue.
class FailingAckQueue final : public federation::OutboundQueue {
 public:
  FailingAckQueue(std::shared_ptr<federation::OutboundQueue> inner, bool fail_match)
      : inner_(std::move(inner)), fail_match_(fail_match) {}
  std::string enqueue_outbound(const records::outbound_queue_op::EnqueueOutbound& a) override {
    return inner_->enqueue_outbound(a);
  }
  std::vector<federation::OutboundRow> claim_pending_outbound(std::int64_t n, std::int64_t s,
                                                  std::string_view by) override {
    return inner_->claim_pending_outbound(n, s, by);
  }
  void mark_transport_delivered(std::string_view id, std::string_view t) override {
    inner_->mark_transport_delivered(id, t);
  }
  federation::FailureOutcome mark_transport_failed(std::string_view id, std::string_view c,
                                                   std::string_view d, std::string_view t,
                                                   base::Instant next) override {
    return inner_->mark_transport_failed(id, c, d, t, next);
  }
  void mark_replay_resolved(std::string_view id) override { inner_->mark_replay_resolved(id); }
  std::optional<federation::OutboundRow> match_ack_to_outbound(const records::Sha256Digest& d) override {
    // With fail_match set the lookup itself fails. Otherwise it must really find the row, since
    // only a match leads the edge on to mark_ack_received, the second failure.
    if (fail_match_) throw federation::OutboundError::backend("match_ack_to_outbound: disk I/O error");
    return inner_->match_ack_to_outbound(d);
  }
  // Always throws and never reaches the real queue, so the row underneath keeps the state it had
  // before the acknowledgement.
  void mark_ack_received(std::string_view, std::span<const std::uint8_t>) override {
    throw federation::OutboundError::backend("mark_ack_received: disk I/O error");
  }
  std::int64_t sweep_ack_timeouts() override { return inner_->sweep_ack_timeouts(); }
  std::int64_t sweep_ttl_expired() override { return inner_->sweep_ttl_expired(); }
  std::int64_t sweep_expired_claims() override { return inner_->sweep_expired_claims(); }
  std::optional<federation::OutboundRow> outbound_status(std::string_view id) override {
    return inner_->outbound_status(id);
  }
  std::vector<federation::OutboundRow> list_outbound(const records::OutboundFilter& f,
                                         std::int64_t limit) override {
    return inner_->list_outbound(f, limit);
  }
  void cancel_outbound(std::string_view id) override { inner_->cancel_outbound(id); }
  void replay_abandoned(std::string_view id) override { inner_->replay_abandoned(id); }

 private:
  std::shared_ptr<federation::OutboundQueue> inner_;
  bool fail_match_;
};

// Queues a durable send of `body` asking for an acknowledgement; `status` says how far it got.
// The row's sender and destination are the keys of two nodes the store knows.
std::string queue_durable(federation::OutboundQueue& queue, const testing::Node& sender,
                          const testing::Node& destination, const BodyDigest& body,
                          records::OutboundStatus status) {
  // Walks a new row through the queue's own operations, stopping at the requested status:
  // enqueued, claimed, handed to a transport, acknowledged. Setting up through these calls means
  // each row has the fields a real one would have at that point.
  records::outbound_queue_op::EnqueueOutbound args;
  args.sender_key_id = sender.key_id;
  args.destination_key_id = destination.key_id;
  args.message_type = "OpaqueEvent";
  args.edge_schema_version = "1";
  args.envelope_bytes = {1, 2, 3};
  // This digest is what an acknowledgement's in_reply_to is matched against. It is chosen by the
  // test and is not a hash of the three placeholder bytes above.
  args.body_sha256 = body;
  args.body_size_bytes = 3;
  // Makes the row stop at AwaitingAck once a transport has delivered it; the tests that ask for
  // that status depend on it.
  args.requires_ack = true;
  args.ack_timeout_seconds = 60;
  args.max_attempts = 3;
  args.ttl_seconds = 3600;
  args.initial_next_attempt_after = base::Instant{1, 0};  // due at once
  const std::string id = queue.enqueue_outbound(args);
  if (status == records::OutboundStatus::Pending) return id;
  // Abandoned is reached straight from Pending by cancelling, so the row is never claimed.
  if (status == records::OutboundStatus::Abandoned) {
    queue.cancel_outbound(id);
    return id;
  }
  // The claim names no row, so a Pending row left by an earlier call may be claimed along with the
  // new one. RowsNotAwaitingAnAcknowledgementAreLeftAsTheyAre is unaffected, as it has finished
  // comparing its Pending row before it queues the next.
  queue.claim_pending_outbound(-1, 60, "worker");
  if (status == records::OutboundStatus::Sending) return id;
  queue.mark_transport_delivered(id, "http");
  // Needs a queue that can record acknowledgements; with FailingAckQueue this step throws. A
  // request for AwaitingAck skips it and returns the row as the transport delivery left it.
  if (status == records::OutboundStatus::Delivered) {
    queue.mark_ack_received(id, std::vector<std::uint8_t>{9});
  }
  return id;
}

constexpr std::string_view kNoAckRow = "in_reply_to set but no matching outbound row; dropping";

// Three acknowledgements name one digest that two rows wait on. The first settles one row, the
// second settles the other, and the third finds nothing waiting.
TEST_F(Routing, AnAcknowledgementSettlesItsAwaitingRowOnce) {
  capture_logs();
  auto& queue = *store_->queue;
  const BodyDigest body{7};
  const std::string first = queue_durable(queue, b_, a_, body, records::OutboundStatus::AwaitingAck);
  const std::string second = queue_durable(queue, b_, a_, body, records::OutboundStatus::AwaitingAck);
  // Each acknowledgement is its own envelope: the same bytes twice are a replay.
  int sent_acks = 0;
  // Kept outside the lambda so the test can compare the last envelope sent with the one the row
  // stored.
  std::vector<std::uint8_t> bytes;
  const auto dispatch = [&] {
    // The counter goes into the payload, giving [0], [1] and [2], so the three envelopes have
    // different bodies while in_reply_to stays the same.
    const std::string event = R"({"kind":1,"payload":[)" + std::to_string(sent_acks++) + "]}";
    bytes = build_signed_envelope({a_.signer, nullptr},
                                  {b_.key_id, MessageType::OpaqueEvent, json::parse(event),
                                   std::nullopt, body},
                                  1 << 22);
    EXPECT_EQ(dispatch_frame_with_outcome(
                  *edge_, {bytes, "http", std::nullopt, std::nullopt, base::Instant::now()}),
              "received");
  };
  dispatch();
  // Debug events are captured too, so this demands that a settled acknowledgement logs nothing
  // besides the dispatch event itself.
  for (const auto& event : capture_->events()) {
    if (event.message != "edge.dispatch_inbound") ADD_FAILURE() << "logged: " << event.message;
  }
  // Two rows wait on the same body: one is settled, the other keeps waiting.
  const auto a = *queue.outbound_status(first);
  const auto b = *queue.outbound_status(second);
  // Which of the two rows is settled first is not assumed; the names are assigned from the result.
  // If neither were Delivered, settled would refer to b and the assertion below would stop the
  // test.
  const auto& settled = a.status == records::OutboundStatus::Delivered ? a : b;
  const auto& waiting = a.status == records::OutboundStatus::Delivered ? b : a;
  ASSERT_EQ(settled.status, records::OutboundStatus::Delivered);
  EXPECT_EQ(waiting.status, records::OutboundStatus::AwaitingAck);
  // The row keeps the acknowledging envelope whole, byte for byte as it arrived.
  EXPECT_EQ(settled.ack_envelope_bytes, bytes);
  ASSERT_TRUE(settled.ack_received_at);
  // For a row that asks for an acknowledgement, delivery is dated from the acknowledgement's
  // arrival, so both times are the same instant.
  EXPECT_EQ(settled.ack_received_at, settled.delivered_at);
  // Twice more: the second row is settled, then nothing waits and the line says so.
  dispatch();
  // Asks the queue again by id, because waiting refers to a copy taken after the first dispatch
  // and still says AwaitingAck.
  EXPECT_EQ(queue.outbound_status(waiting.queue_id)->status, records::OutboundStatus::Delivered);
  dispatch();
  const auto dropped = events_named(kNoAckRow);
  // The capture spans all three dispatches, so a count of one also shows that the first two did
  // not log the line.
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, base::log::Level::kDebug);
  ASSERT_EQ(dropped[0].fields.size(), 1u);
  EXPECT_EQ(dropped[0].fields[0].name, "in_reply_to");
  EXPECT_EQ(dropped[0].fields[0].value, base::hex_encode(body));
}

TEST_F(Routing, RowsNotAwaitingAnAcknowledgementAreLeftAsTheyAre) {
  using records::OutboundStatus;
  for (const OutboundStatus status : {OutboundStatus::Pending, OutboundStatus::Sending,
                                      OutboundStatus::Delivered, OutboundStatus::Abandoned}) {
    SCOPED_TRACE(static_cast<int>(status));
    capture_logs();
    // One digest per status, 20 plus the enum's value, so the rows left by earlier passes can't
    // match. It also makes in_reply_to differ between envelopes whose bodies are equal.
    const BodyDigest body{static_cast<std::uint8_t>(20 + static_cast<int>(status))};
    const std::string id = queue_durable(*store_->queue, b_, a_, body, status);
    const auto before = *store_->queue->outbound_status(id);
    deliver(MessageType::OpaqueEvent, R"({"kind":1,"payload":[]})", body);
    // Compares the whole row rather than its status, so a stray change to a time, a claim or the
    // stored acknowledgement would fail as well.
    EXPECT_EQ(*store_->queue->outbound_status(id), before);
    EXPECT_EQ(events_named(kNoAckRow).size(), 1u);
  }
}

// A store failure is logged once at ERROR and the envelope goes no further.
TEST_F(Routing, AcknowledgementStoreFailuresAreLoggedAndDropped) {
  const struct {
    bool fail_match;
    std::string_view message;
  } cases[] = {{true, "match_ack_to_outbound failed"}, {false, "mark_ack_received failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Wraps the fixture's real queue, so the row exists in both views: the edge sees the failures,
    // while the test can still read the true state through store_->queue.
    auto queue = std::make_shared<FailingAckQueue>(store_->queue, c.fail_match);
    // The row of the first pass is still waiting when the second begins, so each pass has its own
    // digest and can match only its own row.
    const BodyDigest body{static_cast<std::uint8_t>(c.fail_match ? 40 : 41)};
    const std::string id = queue_durable(*queue, b_, a_, body, records::OutboundStatus::AwaitingAck);
    // Replaces the edge to give it the failing queue. Registrations belong to the edge that is
    // destroyed here, which is why the handler is registered again in each pass.
    edge_.emplace(EdgeBuilder()
                      .transport(transport_)
                      .directory(store_->directory)
                      .outbound_queue(queue)
                      .local_signer(b_.signer)
                      .build());
    auto handler = std::make_shared<CountingHandler>(std::string(R"({"x":1})"));
    edge_->register_typed_handler(MessageType::OpaqueRequest, handler, true);
    capture_logs();
    // A request the edge would otherwise answer twice over: with a 501 for its kind and with the
    // handler's response. Zero calls and no answers therefore show that a failed acknowledgement
    // is not routed on as an ordinary request.
    deliver(MessageType::OpaqueRequest, R"({"kind":9,"payload":[]})", body);
    const auto logged = events_named(c.message);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, base::log::Level::kError);
    ASSERT_EQ(logged[0].fields.size(), 1u);
    EXPECT_EQ(logged[0].fields[0].name, "error");
    EXPECT_EQ(handler->calls.load(), 0);
    EXPECT_TRUE(sent().empty());
    // In both cases the row goes on waiting, so the failure has not used up its chance of being
    // acknowledged.
    EXPECT_EQ(store_->queue->outbound_status(id)->status, records::OutboundStatus::AwaitingAck);
  }
}

TEST_F(Routing, ResponsesCompleteOnlyTheirWaiters) {
  capture_logs();
  OneShot<std::vector<std::uint8_t>> waiter;
  edge_->register_ephemeral_waiter(BodyDigest{7}, waiter);
  deliver(MessageType::EphemeralResponse, R"({"b":1,"a":2})", BodyDigest{7});
  const auto body = waiter.wait_for(std::chrono::seconds(1));
  ASSERT_TRUE(body);
  // The body was delivered with b before a, and the waiter receives the keys sorted: it gets the
  // canonical form, not the text as the sender wrote it.
  EXPECT_EQ(std::string(body->begin(), body->end()), R"({"a":2,"b":1})");

  // An opaque answer from a signer the request did not go to leaves the request waiting, still
  // registered, for its real answer.
  OneShot<OpaqueReply> opaque;
  // The waiter names the peer that was asked and the transport used. The answer below has the
  // right digest and transport but is signed by A, so the signer is the only thing that does not
  // match.
  edge_->register_opaque_waiter(BodyDigest{8}, {"someone-else", "http", opaque});
  deliver(MessageType::OpaqueResponse, R"({"kind":1,"payload":[],"status":200})", BodyDigest{8});
  EXPECT_FALSE(opaque.completed());
  EXPECT_TRUE(edge_->answers_pending_request(BodyDigest{8}, "someone-else", "http"));

  OneShot<OpaqueReply> ours;
  edge_->register_opaque_waiter(BodyDigest{9}, {a_.key_id, "http", ours});
  const std::string answer = R"({"kind":7,"payload":[111,107],"status":200})";
  deliver(MessageType::OpaqueResponse, answer, BodyDigest{9});
  const auto reply = ours.wait_for(std::chrono::seconds(1));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->response.kind, 7u);
  EXPECT_EQ(reply->response.status, 200);
  EXPECT_EQ(reply->response.payload, (std::vector<std::uint8_t>{111, 107}));
  // Completing a request also removes its registration, which is what makes a repeated answer
  // late.
  EXPECT_FALSE(edge_->answers_pending_request(BodyDigest{9}, a_.key_id, "http"));
  EXPECT_TRUE(events_named("OpaqueResponse with no matching pending request (late/duplicate)")
                  .empty());
  // The same answer again finds nobody: it completes nothing and is logged as late.
  deliver(MessageType::OpaqueResponse, answer, BodyDigest{9});
  const auto late = events_named("OpaqueResponse with no matching pending request (late/duplicate)");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].level, base::log::Level::kDebug);
  EXPECT_EQ(late[0].fields.at(0).value, "http");

  // A typed ephemeral request may be answered by an opaque answer, and gets its body verbatim.
  OneShot<std::vector<std::uint8_t>> typed;
  edge_->register_ephemeral_waiter(BodyDigest{10}, typed);
  deliver(MessageType::OpaqueResponse, answer, BodyDigest{10});
  const auto typed_body = typed.wait_for(std::chrono::seconds(1));
  ASSERT_TRUE(typed_body);
  // Equal to the text that was sent only because that text already has its keys in sorted order
  // and no spaces.
  EXPECT_EQ(std::string(typed_body->begin(), typed_body->end()), answer);
}

// Answers that complete nothing, each with its log line; the request they name keeps waiting.
// Introductions are taken only from the answer to a request of ours: the same digest, sent to
// the answer's signer, on the transport it arrived on; every text compared byte for byte.
TEST_F(Routing, OnlyTheAnswerToOurOwnRequestQualifiesForIntroductions) {
  OneShot<OpaqueReply> pending;
  // The query is asked directly and nothing is delivered, so made-up peer names will do and the
  // waiter is never completed.
  edge_->register_opaque_waiter(BodyDigest{30}, {"peer-a", "http", pending});
  // Each later case differs from the first in exactly one part, so a wrong verdict points at the
  // comparison that failed.
  const struct {
    const char* name;
    std::optional<BodyDigest> in_reply_to;
    const char* signer;
    const char* transport;
    bool qualifies;
  } cases[] = {
      {"our request", BodyDigest{30}, "peer-a", "http", true},
      {"no in_reply_to", std::nullopt, "peer-a", "http", false},
      {"no request under the digest", BodyDigest{31}, "peer-a", "http", false},
      {"another transport", BodyDigest{30}, "peer-a", "reticulum", false},
      {"another peer", BodyDigest{30}, "peer-b", "http", false},
      {"the peer in another letter case", BodyDigest{30}, "Peer-a", "http", false},
      {"the transport in another letter case", BodyDigest{30}, "peer-a", "HTTP", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edge_->answers_pending_request(c.in_reply_to, c.signer, c.transport), c.qualifies)
        << c.name;
  }
}

TEST_F(Routing, AnswersThatCompleteNothingSayWhy) {
  struct Case {
    MessageType type;
    std::string body;
    std::optional<BodyDigest> in_reply_to;
    std::string message;
    base::log::Level level;
  };
  const std::vector<Case> cases{
      {MessageType::OpaqueResponse, R"({"kind":1,"payload":[],"status":200})", std::nullopt,
       "OpaqueResponse missing in_reply_to correlation token", base::log::Level::kWarn},
      // A status beyond 16 bits is no answer body, even under the right token.
      {MessageType::OpaqueResponse, R"({"kind":1,"payload":[],"status":70000})", BodyDigest{21},
       "OpaqueResponse body parse failed at dispatch", base::log::Level::kWarn},
      {MessageType::EphemeralResponse, R"({"a":1})", std::nullopt,
       "EphemeralResponse missing in_reply_to correlation token", base::log::Level::kWarn},
      // An opaque request is never completed by an ephemeral answer.
      {MessageType::EphemeralResponse, R"({"a":1})", BodyDigest{21},
       "EphemeralResponse with no matching pending request (late / duplicate / already timed "
       "out)",
       base::log::Level::kDebug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    capture_logs();
    OneShot<OpaqueReply> waiting;
    // None of the cases completes the request, so the previous pass leaves digest 21 registered;
    // each pass registers a fresh waiter, because the earlier one went out of scope.
    edge_->register_opaque_waiter(BodyDigest{21}, {a_.key_id, "http", waiting});
    deliver(c.type, c.body, c.in_reply_to);
    EXPECT_FALSE(waiting.completed());
    // Even an answer from the right signer, under the right digest and transport, must leave the
    // request open when its body can't be read: 70000 exceeds 65535, the largest 16-bit status.
    EXPECT_TRUE(edge_->answers_pending_request(BodyDigest{21}, a_.key_id, "http"));
    const auto logged = events_named(c.message);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, c.level);
    const auto& fields = logged[0].fields;
    // Searches by name, since this test does not fix where in each event the transport field
    // stands.
    EXPECT_TRUE(std::any_of(fields.begin(), fields.end(), [](const auto& field) {
      return field.name == "transport" && field.value == "http";
    }));
  }
}

// Five deliveries cover the stage: a response that is sent, a response that is withheld, the two
// kinds of handler failure, and a type nobody registered for. The last argument of
// register_typed_handler decides whether a response is sent back.
TEST_F(Routing, TypedHandlerStage) {
  capture_logs();
  auto replying = std::make_shared<CountingHandler>(std::string(R"({"z":true,"a":[1]})"));
  auto silent = std::make_shared<CountingHandler>(std::string(R"({"z":true})"));
  auto failing = std::make_shared<CountingHandler>(std::nullopt, 1);
  auto panicking = std::make_shared<CountingHandler>(std::nullopt, 2);
  edge_->register_typed_handler(MessageType::VoteCast, replying, true);
  edge_->register_typed_handler(MessageType::GoalDeclaration, silent, false);
  edge_->register_typed_handler(MessageType::DSARRequest, failing, true);
  edge_->register_typed_handler(MessageType::DeferralRequest, panicking, true);

  const BodyDigest vote = deliver(MessageType::VoteCast, R"({"v":1})");
  const auto answers = sent();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].message_type, MessageType::EphemeralResponse);
  EXPECT_EQ(answers[0].in_reply_to, vote);
  // The handler returned z before a; the edge parses the response and writes it with sorted keys
  // before signing it.
  EXPECT_EQ(answers[0].body, R"({"a":[1],"z":true})");

  deliver(MessageType::GoalDeclaration, R"({"g":1})");
  deliver(MessageType::DSARRequest, R"({"d":1})");
  deliver(MessageType::DeferralRequest, R"({"f":1})");
  deliver(MessageType::Withdraws, R"({"w":1})");
  EXPECT_EQ(silent->calls.load(), 1);
  EXPECT_EQ(failing->calls.load(), 1);
  EXPECT_EQ(panicking->calls.load(), 1);
  // Neither the unflagged response nor a failure was answered.
  EXPECT_EQ(sent().size(), 1u);
  const auto errors = events_named("handler error");
  // The events come in delivery order, the DSARRequest failure first and the DeferralRequest one
  // second. The fifth delivery, made after both failures, shows that neither exception stopped the
  // edge from dispatching.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].level, base::log::Level::kError);
  const auto error_field = [](const base::log::Event& event) {
    for (const auto& field : event.fields) {
      if (field.name == "error") return field.value.value_or("");
    }
    return std::string();
  };
  EXPECT_EQ(error_field(errors[0]), "application rejected: boom");
  EXPECT_EQ(error_field(errors[1]), "handler panicked: index out of range");
  const auto dropped = events_named("no handler registered; dropping");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].fields.at(0).value, "Withdraws");
}

// An answer's introductions count only for a request we sent to its signer on that transport,
// and then only the first 8 keys and the first 16 attestations are examined.
TEST_F(Routing, IntroductionsAreCappedAndTakenOnlyFromTheAskedPeer) {
  // The answer carries more than both caps allow: ten keys against 8 and twenty attestations
  // against 16. It is delivered twice, first unasked and then as the reply to a registered
  // request.
  records::OpaqueResponseWire response;
  response.kind = 1;
  response.status = 200;
  // All ten are A's own record, which B's directory already holds. Repeats are not merged: 8 are
  // reported as known and the 2 beyond the cap as refused.
  for (int i = 0; i < 10; ++i) response.introductions.keys.push_back(a_.record);
  for (int i = 0; i < 20; ++i) {
    records::SignedAttestation attestation;
    // Only the id is filled in, so none can pass admission. The id carries the index, which lets
    // the test check the order of the report.
    attestation.attestation.attestation_id = "att-" + std::to_string(i);
    response.introductions.attestations.push_back(attestation);
  }
  const std::string body = json::write_compact(codecs::opaque_response_value(response));

  deliver(MessageType::OpaqueResponse, body, BodyDigest{3});  // no request of ours
  EXPECT_EQ(edge_->metrics().first_contact_outcomes.get("first_contact_unsolicited_introductions"),
            1u);

  OneShot<OpaqueReply> waiter;
  edge_->register_opaque_waiter(BodyDigest{4}, {a_.key_id, "http", waiter});
  deliver(MessageType::OpaqueResponse, body, BodyDigest{4});
  const auto reply = waiter.wait_for(std::chrono::seconds(1));
  ASSERT_TRUE(reply);
  const IntroductionsReport& report = reply->introductions;
  EXPECT_EQ(report.keys_known.size(), 8u);
  ASSERT_EQ(report.keys_refused.size(), 2u);
  EXPECT_EQ(report.keys_refused[1].second, "over_key_cap");
  // 16 refused on examination and 4 for being over the cap. Index 15 is the last one examined and
  // must carry some other reason; indexes 16 to 19 must carry the cap's.
  ASSERT_EQ(report.attestations_refused.size(), 20u);  // the first 16 fail admission
  EXPECT_NE(report.attestations_refused[15].second, "over_attestation_cap");
  for (int i = 16; i < 20; ++i) {
    EXPECT_EQ(report.attestations_refused[i].first, "att-" + std::to_string(i));
    EXPECT_EQ(report.attestations_refused[i].second, "over_attestation_cap");
  }
  // Still one: the solicited answer did not count as unsolicited, so the single event is the
  // earlier delivery under digest 3.
  EXPECT_EQ(edge_->metrics().first_contact_outcomes.get("first_contact_unsolicited_introductions"),
            1u);
}

TEST(EdgeBuilder, RefusesMissingPartsInOrder) {
  base::log::Capture quiet;
  const auto store = testing::open_store(Backend::Memory);
  const testing::Node node = testing::make_node(75, *store->directory);
  auto transport = std::make_shared<testing::InProcessTransport>("inproc");
  // Takes the builder by value because build is called on an rvalue and uses it up. A build that
  // succeeds returns the empty string, which matches none of the expected messages, so a missing
  // refusal fails the comparison.
  const auto refusal = [](EdgeBuilder builder) -> std::string {
    try {
      std::move(builder).build();
    } catch (const EdgeError& e) {
      EXPECT_EQ(e.kind(), EdgeError::Kind::Config);
      return e.what();
    }
    return "";
  };
  // Directory, queue and signer are all absent here, and the directory is the one reported. The
  // later cases leave out a single part each.
  EXPECT_EQ(refusal(EdgeBuilder().transport(transport)), "config error: directory not set");
  EXPECT_EQ(
      refusal(
          EdgeBuilder().transport(transport).directory(store->directory).local_signer(node.signer)),
      "config error: outbound queue not set");
  EXPECT_EQ(refusal(EdgeBuilder()
                        .transport(transport)
                        .directory(store->directory)
                        .outbound_queue(store->queue)),
            "config error: local signer not set");
  EXPECT_EQ(refusal(EdgeBuilder()
                        .directory(store->directory)
                        .outbound_queue(store->queue)
                        .local_signer(node.signer)),
            "config error: no transport configured");
  // No config is given, so the checks below read the values an edge takes by default.
  const Edge edge = EdgeBuilder()
                        .transport(transport)
                        .directory(store->directory)
                        .outbound_queue(store->queue)
                        .local_signer(node.signer)
                        .build();
  EXPECT_EQ(edge.verified_feed()->capacity(), 1024u);
  EXPECT_EQ(edge.local_key_id(), node.key_id);
  // rfind from position 0 can match only at the start, so this is a prefix test. With the 5
  // characters of the prefix, a length of 41 leaves 36 for the rest of the label.
  EXPECT_EQ(edge.config().instance_label.rfind("edge-", 0), 0u);
  EXPECT_EQ(edge.config().instance_label.size(), 41u);
}

}  // namespace
}  // namespace fenra::edge
