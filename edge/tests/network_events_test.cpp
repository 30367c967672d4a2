// The network-event bus: the broadcast channel under it (positions, lag, end), the routing of
// each kind to its category and the all channel, the transport's records, the builder's bus,
// and the events the inbound gates, the accord-carrier gate and durable sends publish.

#include "fenra/edge/network_events.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fenra/testing/eventually.hpp"
#include "edge/tests/mesh_pair_support.hpp"
#include "edge/tests/mesh_paths_support.hpp"
#include "edge_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/accord_carrier.hpp"
#include "fenra/edge/inbound.hpp"
#include "fenra/edge/run_loop.hpp"
#include "fenra/edge/sends.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/admission_gate.hpp"

namespace fenra::edge {
namespace {

namespace json = base::json;
using records::MessageType;
using testing::Backend;
using Status = BroadcastReceived<int>::Status;
using Channel = NetworkEventChannel;

// Sets the time, kind and message and leaves every other field at its default. The message doubles
// as the tag by which tests recognise an event after drain().
NetworkEvent event_of(NetworkEventKind kind, std::string message = "m") {
  NetworkEvent event;
  event.at = base::Instant::now();
  event.kind = kind;
  event.message = std::move(message);
  return event;
}

// Takes what is held now without waiting and returns the messages in order of receipt. Any status
// but Value ends it, so a lag or a closed channel looks the same as an empty one; tests that use
// it must stay below the channel's capacity.
std::vector<std::string> drain(BroadcastReceiver<NetworkEvent>& receiver) {
  std::vector<std::string> out;
  for (;;) {
    auto got = receiver.try_receive();
    if (got.status != BroadcastReceived<NetworkEvent>::Status::Value) return out;
    out.push_back(got.value->message);
  }
}

// Each receiver starts at the position the channel had when it subscribed and moves on by itself.
// With 1 sent before both, 2 between them and 3 after both, the early one reads 2 and 3 and the
// late one only 3.
TEST(Broadcast, ListenersSeeOnlyWhatIsSentAfterThemInOrder) {
  BroadcastSender<int> sender(4);
  sender.send(1);  // nobody listens: dropped
  auto early = sender.subscribe();
  sender.send(2);
  auto late = sender.subscribe();
  sender.send(3);
  for (int want : {2, 3}) {
    auto got = early.try_receive();
    ASSERT_EQ(got.status, Status::Value);
    EXPECT_EQ(*got.value, want);
  }
  // Empty rather than Closed, because the sender is still alive and may send more.
  EXPECT_EQ(early.try_receive().status, Status::Empty);
  auto got = late.try_receive();
  ASSERT_EQ(got.status, Status::Value);
  EXPECT_EQ(*got.value, 3);  // listeners do not take values from each other
  EXPECT_EQ(late.try_receive().status, Status::Empty);
  EXPECT_EQ(sender.receiver_count(), 2u);

  // A channel that could hold nothing is refused when it is built, not at the first send.
  EXPECT_THROW(BroadcastSender<int>(0), std::invalid_argument);
}

// Losing values is reported once as a result of its own that carries a count and no value; the
// read after it yields the oldest value still held.
TEST(Broadcast, ALaggingListenerIsToldHowManyItLostAndGoesOnFromTheOldestHeld) {
  BroadcastSender<int> sender(3);
  auto receiver = sender.subscribe();
  sender.send(0);
  (void)receiver.try_receive();
  // With capacity 3 and 0 already received, the five sends leave 3, 4 and 5 held. The receiver's
  // next position was 1, so it is two behind the oldest.
  for (int i = 1; i <= 5; ++i) sender.send(i);  // 1 and 2 are overwritten
  auto lag = receiver.try_receive();
  ASSERT_EQ(lag.status, Status::Lagged);
  EXPECT_EQ(lag.lagged, 2u);
  for (int want : {3, 4, 5}) {
    auto got = receiver.try_receive();
    ASSERT_EQ(got.status, Status::Value);
    EXPECT_EQ(*got.value, want);
  }
  // Exactly one more than the capacity since the last receipt: one lost.
  for (int i = 6; i <= 9; ++i) sender.send(i);
  // Of 6, 7, 8 and 9 the channel keeps the last three, so only 6 is gone. This is the boundary
  // case: three sends would have caused no lag at all.
  EXPECT_EQ(receiver.try_receive().lagged, 1u);
  EXPECT_EQ(*receiver.try_receive().value, 7);
}

// The channel ends when the last copy of the sender is gone, and a receiver learns of it only
// after it has read what was still held.
TEST(Broadcast, TheEndComesAfterWhatIsHeldAndWakesAWaitingListener) {
  auto sender = std::make_unique<BroadcastSender<int>>(2);
  auto receiver = sender->subscribe();
  // The copy feeds the same channel, so the receiver subscribed through the first sender also gets
  // what the copy sends.
  auto copy = std::make_unique<BroadcastSender<int>>(*sender);
  sender->send(7);
  sender.reset();  // a copy still sends
  EXPECT_EQ(receiver.try_receive().status, Status::Value);
  // The timed wait runs out with Empty. Closed here would mean that dropping one of two senders
  // had ended the channel.
  EXPECT_EQ(receiver.receive_for(std::chrono::milliseconds(5)).status, Status::Empty);

  // Taken on the test's own thread before the closer starts, since inside the lambda the call
  // would name the closer instead.
  const pid_t waiting = test_support::kernel_thread_id();
  std::thread closer([&] {
    // Once receive() below waits: the waiting thread sleeps in it.
    test_support::eventually([&] { return test_support::sleeps_in_kernel(waiting); });
    // The value is sent before the last sender goes. However the two threads interleave from here,
    // the receiver must see 8 first and the end second.
    copy->send(8);
    copy.reset();
  });
  // Blocks without a time limit, so a send that failed to wake the listener would hang the test
  // here.
  auto got = receiver.receive();
  EXPECT_EQ(got.status, Status::Value);
  EXPECT_EQ(*got.value, 8);
  EXPECT_EQ(receiver.receive().status, Status::Closed);
  EXPECT_EQ(receiver.try_receive().status, Status::Closed);  // stays closed
  closer.join();
}

// Publishes every kind once and looks at all six channels after each, so an event that strays into
// a wrong category fails just as one that is missing does.
TEST(NetworkEventBus, EachKindReachesItsCategoryAndThenTheAllChannel) {
  const auto bus = new_network_event_bus(kNetworkEventBusCapacity);
  EXPECT_EQ(bus->capacity(), 1024u);
  auto before = event_of(NetworkEventKind::PathLost, "before");
  // Sent ahead of every subscription. If the bus kept it for later listeners, the first drain of
  // the path or the all channel would show an extra "before".
  bus->publish(before);  // no listener yet: reaches nobody, also not later ones

  std::vector<BroadcastReceiver<NetworkEvent>> listeners;
  // The index in this vector is the channel's numeric value, on which the lookups below rely: 3 is
  // the path channel, 4 the resource channel and 5 the all channel.
  for (int c = 0; c <= 5; ++c) listeners.push_back(bus->subscribe(static_cast<Channel>(c)));
  struct Case {
    NetworkEventKind kind;
    std::optional<Channel> category;  // none: the all channel only
  };
  const std::vector<Case> cases = {
      {NetworkEventKind::AnnounceReceived, Channel::Announces},
      {NetworkEventKind::AnnounceSent, Channel::Announces},
      {NetworkEventKind::PathDiscovered, Channel::PathEvents},
      {NetworkEventKind::PathLost, Channel::PathEvents},
      {NetworkEventKind::LinkEstablished, Channel::LinkEvents},
      {NetworkEventKind::LinkDropped, Channel::LinkEvents},
      {NetworkEventKind::TransportUp, Channel::InterfaceEvents},
      {NetworkEventKind::TransportDown, Channel::InterfaceEvents},
      {NetworkEventKind::KeyRotated, std::nullopt},
      {NetworkEventKind::SignatureFailure, std::nullopt},
      {NetworkEventKind::PolicyBlock, std::nullopt},
      {NetworkEventKind::ResourcePressure, Channel::ResourceEvents},
      {NetworkEventKind::TrustShortCircuited, Channel::ResourceEvents},
      {NetworkEventKind::Lagged, std::nullopt},
  };
  std::vector<std::string> all;
  for (const Case& c : cases) {
    const std::string name(network_event_kind_name(c.kind));
    SCOPED_TRACE(name);
    bus->publish(event_of(c.kind, name));
    all.push_back(name);
    // Goes over the five category channels only. The all channel is left to fill up and is read
    // once after the loop, which checks the order across kinds as well.
    for (int channel = 0; channel < 5; ++channel) {
      const bool carries = c.category && static_cast<int>(*c.category) == channel;
      EXPECT_EQ(drain(listeners[channel]),
                carries ? std::vector<std::string>{name} : std::vector<std::string>{});
    }
  }
  // The fourteen events fit well within the capacity of 1024, so the receiver cannot have lagged
  // and the list must be complete.
  EXPECT_EQ(drain(listeners[5]), all);

  // The named publishers choose the category whatever the kind.
  bus->publish_path_event(event_of(NetworkEventKind::KeyRotated, "p"));
  // KeyRotated has no category of its own under publish(), so its arrival on a category channel
  // can only come from the publisher that was called.
  bus->publish_resource_event(event_of(NetworkEventKind::KeyRotated, "r"));
  EXPECT_EQ(drain(listeners[3]), std::vector<std::string>{"p"});
  EXPECT_EQ(drain(listeners[4]), std::vector<std::string>{"r"});
  // Events from the named publishers also reach the all channel, in the order they were published.
  EXPECT_EQ(drain(listeners[5]), (std::vector<std::string>{"p", "r"}));

  EXPECT_THROW(new_network_event_bus(0), std::invalid_argument);
}

// The names are looked up by number, so this pins the numeric value of each kind along with its
// text. Reordering the enum fails here even if every name stays right.
TEST(NetworkEventBus, KindAndSeverityTextsByValue) {
  const char* names[] = {"AnnounceReceived",    "AnnounceSent",
                         "PathDiscovered",      "PathLost",
                         "LinkEstablished",     "LinkDropped",
                         "TransportUp",         "TransportDown",
                         "KeyRotated",          "SignatureFailure",
                         "PolicyBlock",         "ResourcePressure",
                         "TrustShortCircuited", "Lagged"};
  for (int value = 0; value < 14; ++value) {
    EXPECT_EQ(network_event_kind_name(static_cast<NetworkEventKind>(value)), names[value]);
  }
  EXPECT_EQ(network_event_severity_name(NetworkEventSeverity::Info), "info");
  EXPECT_EQ(network_event_severity_name(NetworkEventSeverity::Warning), "warning");
  EXPECT_EQ(network_event_severity_name(NetworkEventSeverity::Error), "error");
}

// The three builders fill different optional fields. The loop checks what they share, including
// the fields none of them may set, and the checks after it cover what sets each apart.
TEST(NetworkEventBus, TransportRecordsCarryOnlyWhatTheyName) {
  const std::vector<std::uint8_t> identity = {1, 2, 3};
  const std::vector<std::uint8_t> app = {9};
  // Only the last byte is non-zero, so an id cut short or reversed on its way into the event would
  // not compare equal.
  std::array<std::uint8_t, 16> link{};
  link[15] = 0xff;
  // Read before the records are built, which makes it a lower bound for the time each builder
  // stamps on its event.
  const base::Instant before = base::Instant::now();
  const std::vector<NetworkEvent> records = {
      announce_event("k1", identity, app, "heard"),
      announce_recompute_dropped_event(std::nullopt, identity, app),
      link_event(NetworkEventKind::LinkDropped, link, std::nullopt, "link became stale"),
  };
  for (const NetworkEvent& e : records) {
    SCOPED_TRACE(e.message);
    EXPECT_EQ(e.transport_id, "reticulum-rs");
    EXPECT_GE(e.at, before);
    // Tests whether the optionals are present, not what they hold: a field set to zero would fail
    // as well.
    EXPECT_FALSE(e.destination_hash || e.measurement || e.resource_kind || e.unit || e.rssi_dbm ||
                 e.snr_db || e.aspect || e.hops || e.lagged_count);
  }
  EXPECT_EQ(records[0].kind, NetworkEventKind::AnnounceReceived);
  EXPECT_EQ(records[0].severity, NetworkEventSeverity::Info);
  EXPECT_EQ(records[0].peer_key_id, "k1");
  EXPECT_EQ(records[0].identity_hash, identity);
  EXPECT_EQ(records[0].app_data, app);
  EXPECT_FALSE(records[0].link_id);
  EXPECT_EQ(records[1].severity, NetworkEventSeverity::Warning);
  EXPECT_EQ(records[1].message,
            "announce dropped: destination_hash does not recompute from announce identity (AV-42, "
            "RequireTransportBinding)");
  // No key id was passed in, and the event leaves the field unset instead of holding an empty
  // string.
  EXPECT_FALSE(records[1].peer_key_id);
  EXPECT_EQ(records[2].kind, NetworkEventKind::LinkDropped);
  // The fixed array of 16 bytes is held as a vector in the event, hence the conversion before
  // comparing.
  EXPECT_EQ(records[2].link_id, std::vector<std::uint8_t>(link.begin(), link.end()));
  EXPECT_FALSE(records[2].identity_hash || records[2].app_data);
}

// ---- an edge's bus and what it publishes ----

class FixedScore final : public federation::TrustScoring {
 public:
  explicit FixedScore(double score) : score_(score) {}
  // Gives the same score for every key and never the error alternative, so the threshold alone
  // decides whether a sender passes.
  std::variant<double, federation::TrustScoringError> score(std::string_view) const override {
    return score_;
  }

 private:
  double score_;
};

// Accepts any envelope and returns no bytes. It gives the message type a registered handler, so
// that the events a test sees come from the gates and not from handling the body.
class Ignoring final : public TypedHandler {
 public:
  std::optional<std::vector<std::uint8_t>> handle(const records::EdgeEnvelope&,
                                                  HandlerContext) override {
    return std::nullopt;
  }
};

// One receiving node with its own store, and one sender whose identity was made in another store.
// Tests build an edge with builder(), subscribe to its bus, and only then call deliver(), because
// the bus keeps nothing for later listeners.
class EdgeEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    quiet_.emplace();
    store_ = testing::open_store(Backend::Sqlite);
    other_ = testing::open_store(Backend::Memory);
    node_ = testing::make_node(71, *store_->directory);
    sender_ = testing::make_node(73, *other_->directory);
    // The sender was made against the other directory, so its public key has to be added to the
    // receiving node's before its envelopes can be verified there.
    store_->directory->put_public_key(sender_.record);
    directory_ = std::make_shared<testing::DirectoryView>(store_->directory);
  }

  // Returns a builder with everything build() needs, so a test changes only what it is about: the
  // config through the argument, or a further setting chained on before build().
  EdgeBuilder builder(EdgeConfig config = EdgeConfig::defaults()) {
    return EdgeBuilder()
        .transport(std::make_shared<testing::InProcessTransport>("inproc"))
        .config(std::move(config))
        .directory(directory_)
        .outbound_queue(store_->queue)
        .local_signer(node_.signer);
  }

  // Signs a body as the sender, addresses it to this node and runs it through the inbound dispatch
  // on the calling thread. The outcome is discarded; tests judge by the events on the bus, which
  // are there to read once this returns.
  void deliver(const Edge& edge, MessageType type, const std::string& body,
               std::optional<records::CohortScope> scope = std::nullopt) {
    const auto bytes = build_signed_envelope(
        {sender_.signer, nullptr},
        {node_.key_id, type, json::parse(body), std::move(scope), std::nullopt}, 8'388'608);
    // Kept so that a test can compare an event's digest with that of the envelope just delivered.
    // Each delivery overwrites it.
    last_digest_ = reread_own_envelope(bytes).second;
    (void)dispatch_frame_with_outcome(
        edge, {bytes, "inproc", std::nullopt, std::nullopt, base::Instant::now()});
  }

  // Takes one event and requires that nothing follows it, which also means that earlier events
  // must have been read first. The checks are EXPECT because ASSERT cannot be used in a function
  // that returns a value; a default event stands in when none came, so the caller's checks fail
  // without reading an empty optional.
  static NetworkEvent only(BroadcastReceiver<NetworkEvent>& receiver) {
    auto got = receiver.try_receive();
    EXPECT_EQ(got.status, BroadcastReceived<NetworkEvent>::Status::Value);
    EXPECT_EQ(receiver.try_receive().status, BroadcastReceived<NetworkEvent>::Status::Empty);
    return got.value.value_or(NetworkEvent{});
  }

  // Declared first and so destroyed last: log output is still captured while the stores and nodes
  // are torn down.
  std::optional<base::log::Capture> quiet_;
  std::unique_ptr<testing::Store> store_, other_;
  testing::Node node_, sender_;
  std::shared_ptr<testing::DirectoryView> directory_;
  BodyDigest last_digest_{};
};

// A zero event capacity is an error only when the builder has to make the bus itself. With a bus
// supplied the same config builds.
TEST_F(EdgeEvents, TheBuilderCreatesTheBusOrTakesTheOneGiven) {
  const Edge made = builder().build();
  ASSERT_TRUE(made.event_bus());
  EXPECT_EQ(made.event_bus()->capacity(), 1024u);
  EXPECT_EQ(made.verified_feed()->capacity(), 1024u);

  EdgeConfig zero = EdgeConfig::defaults();
  zero.event_capacity = 0;
  // Written as try and catch because the exact text is checked too; ADD_FAILURE covers the path on
  // which nothing is thrown.
  try {
    (void)builder(zero).build();
    ADD_FAILURE() << "a zero capacity without a bus was built";
  } catch (const EdgeError& e) {
    EXPECT_STREQ(e.what(), "config error: event capacity must be at least 1");
  }
  // A supplied bus has its own capacity; the feed then holds one item.
  const auto shared = new_network_event_bus(8);
  const Edge given = builder(zero).event_bus(shared).build();
  // Compares the pointers: the edge publishes on the very bus it was given, so several owners can
  // share one.
  EXPECT_EQ(given.event_bus(), shared);
  EXPECT_EQ(given.verified_feed()->capacity(), 1u);
}

// Three deliveries go through one edge: one refused for its scope, one for its score, and one that
// passes. Each refusal must give exactly one event on the resource channel and one on the all
// channel.
TEST_F(EdgeEvents, GateRefusalsArePublishedAsResourceEvents) {
  const Edge edge = builder().build();
  edge.register_typed_handler(MessageType::OpaqueEvent, std::make_shared<Ignoring>(), false);
  auto resources = edge.event_bus()->subscribe(Channel::ResourceEvents);
  auto all = edge.event_bus()->subscribe(Channel::All);
  auto paths = edge.event_bus()->subscribe(Channel::PathEvents);
  const std::string body = R"({"kind":1,"payload":[]})";

  // A family claim the directory does not record: the scope rejection.
  deliver(edge, MessageType::OpaqueEvent, body, records::CohortScope::family());
  NetworkEvent rejected = only(resources);
  EXPECT_EQ(rejected.kind, NetworkEventKind::ResourcePressure);
  EXPECT_EQ(rejected.severity, NetworkEventSeverity::Warning);
  EXPECT_EQ(rejected.message, "cohort_scope violation (FenraEdge#48-A)");
  EXPECT_EQ(rejected.resource_kind, "cohort_scope_violation");
  // Counts this one refusal, not a running total.
  EXPECT_EQ(rejected.measurement, 1.0);
  EXPECT_EQ(rejected.unit, "count");
  // The scope refusal leaves the sender out, whereas the trust drop below names it.
  EXPECT_FALSE(rejected.peer_key_id);
  EXPECT_EQ(only(all).message, rejected.message);

  // A sender scored below the threshold: the trust drop, with both numbers in plain form.
  edge.set_trust_threshold_override(0.5);
  edge.set_trust_scoring_override(std::make_shared<FixedScore>(0.25));
  // Sent without a scope claim, so the scope gate has nothing to refuse and the score decides:
  // 0.25 is below 0.5.
  deliver(edge, MessageType::OpaqueEvent, body);
  NetworkEvent dropped = only(resources);
  EXPECT_EQ(dropped.kind, NetworkEventKind::TrustShortCircuited);
  EXPECT_EQ(dropped.severity, NetworkEventSeverity::Warning);
  EXPECT_EQ(dropped.message,
            "trust short-circuit: sender scored 0.25 below threshold 0.5 (FenraEdge#48-B)");
  EXPECT_EQ(dropped.peer_key_id, sender_.key_id);
  EXPECT_EQ(dropped.resource_kind, "trust_short_circuit");
  EXPECT_EQ(dropped.measurement, 0.25);
  EXPECT_EQ(dropped.unit, "ratio");
  // Passes only because the scope refusal was already taken from this channel above.
  EXPECT_EQ(only(all).kind, NetworkEventKind::TrustShortCircuited);

  // A sender that passes publishes nothing.
  edge.set_trust_scoring_override(std::make_shared<FixedScore>(0.5));
  deliver(edge, MessageType::OpaqueEvent, body);
  EXPECT_EQ(resources.try_receive().status, BroadcastReceived<NetworkEvent>::Status::Empty);
  EXPECT_EQ(paths.try_receive().status, BroadcastReceived<NetworkEvent>::Status::Empty);
}

// The refusal is reported on the path channel although no route was lost, so a listener has to
// tell it from other PathLost events by its message.
TEST_F(EdgeEvents, AnAccordCarrierRefusalIsAPathLost) {
  const Edge edge = builder().build();  // no accord holder is seated: every carrier is refused
  auto paths = edge.event_bus()->subscribe(Channel::PathEvents);
  auto all = edge.event_bus()->subscribe(Channel::All);
  records::FederationAnnouncement a;
  a.priority = records::AnnouncementPriority::AccordCarrier;
  a.authority_class = records::AuthorityClass::HumanityAccord;
  a.kind.kind = records::AnnouncementKind::Kind::AccordCarrier;
  a.title = "halt";
  a.body = "federation tier halted";
  a.expires_at = base::Instant{1'900'000'000, 0};
  a.accord_payload = records::AccordCarrier{{1, 2, 3}, std::nullopt};
  // The announcement goes through the codec's writer, so the body that is signed has the form the
  // inbound side reads.
  deliver(edge, MessageType::FederationAnnouncement, codecs::write_federation_announcement(a));

  const NetworkEvent lost = only(paths);
  EXPECT_EQ(lost.kind, NetworkEventKind::PathLost);
  EXPECT_EQ(lost.severity, NetworkEventSeverity::Warning);
  EXPECT_EQ(lost.message, "AccordCarrier refused at wire-layer gate");
  EXPECT_EQ(lost.peer_key_id, sender_.key_id);
  EXPECT_EQ(lost.transport_id, "inproc");
  // For this event the field holds the body digest of the refused envelope, not the address of a
  // destination.
  EXPECT_EQ(lost.destination_hash,
            std::vector<std::uint8_t>(last_digest_.begin(), last_digest_.end()));
  // Present with the value zero, unlike most of the optional fields, which stay unset.
  EXPECT_EQ(lost.hops, 0u);
  EXPECT_FALSE(lost.resource_kind || lost.link_id || lost.identity_hash);
  EXPECT_EQ(only(all).kind, NetworkEventKind::PathLost);
}

TEST_F(EdgeEvents, EveryDurableEnqueueReportsTheQueueDepth) {
  // The recipient's key must be in this node's directory for its queue row.
  store_->directory->put_public_key(sender_.record);
  const Edge edge = builder().build();
  auto resources = edge.event_bus()->subscribe(Channel::ResourceEvents);
  // Nothing runs the edge here, so no row leaves the queue and each send raises the depth by one.
  // The first event already says 1, which shows that the depth is read after the new row is in.
  for (double depth : {1.0, 2.0, 3.0}) {
    (void)send_opaque_event(edge, sender_.key_id, 7, {1, 2}, std::nullopt);
    const NetworkEvent pressure = only(resources);
    EXPECT_EQ(pressure.kind, NetworkEventKind::ResourcePressure);
    EXPECT_EQ(pressure.message, "durable enqueue (FenraEdge#28 v0.19.0)");
    EXPECT_EQ(pressure.resource_kind, "durable_queue_depth");
    EXPECT_EQ(pressure.unit, "count");
    EXPECT_EQ(pressure.measurement, depth);
    EXPECT_FALSE(pressure.peer_key_id || pressure.destination_hash || pressure.hops);
  }
  // A refused enqueue publishes nothing.
  EXPECT_ANY_THROW((void)send_opaque_event(edge, "nobody", 7, {1}, std::nullopt));
  // The unknown recipient makes the send throw, and no depth is reported for a row that was not
  // added.
  EXPECT_EQ(resources.try_receive().status, BroadcastReceived<NetworkEvent>::Status::Empty);
}

// The first event of `receiver` within 30 s that `wanted` accepts.
template <typename Wanted>
std::optional<NetworkEvent> first(BroadcastReceiver<NetworkEvent>& receiver, Wanted wanted) {
  // A steady clock keeps the limit independent of changes to the system time. The limit is checked
  // between waits, so the call may run over it by up to one wait of 100 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = receiver.receive_for(std::chrono::milliseconds(100));
    // Events that do not match are consumed and lost to later calls on the same receiver, so a
    // test has to ask for events in the order they occur. A lag is passed over in the same way.
    if (got.status == BroadcastReceived<NetworkEvent>::Status::Value && wanted(*got.value))
      return got.value;
  }
  return std::nullopt;
}

// Runs two edges over real TCP and follows one transport through its life: listening, a link
// coming up on both sides, and the end of the listen loop.
TEST(MeshTransportEvents, ListenAndLinksArePublishedOnTheEdgesBus) {
  base::log::Capture quiet;
  auto pair = testing::rooted_tcp_pair(Backend::Memory, 81, Backend::Memory, 83);
  auto& a = pair.a;
  auto& b = pair.b;
  const auto& bus = a->edge->event_bus();
  // Subscribed before the run threads start, since the event for the listening transport would
  // otherwise be gone before anyone heard it.
  auto interfaces = bus->subscribe(Channel::InterfaceEvents);
  auto links = bus->subscribe(Channel::LinkEvents);
  auto b_links = b->edge->event_bus()->subscribe(Channel::LinkEvents);
  engine::Runtime runtime({.worker_threads = 2});
  ShutdownSender shutdown;
  // Both threads use the runtime and the shutdown sender by reference. Those are declared earlier,
  // so they are destroyed only after the threads have been joined.
  std::jthread run_a([&] { run_edge(*a->edge, shutdown.subscribe(), runtime); });
  std::jthread run_b([&] { run_edge(*b->edge, shutdown.subscribe(), runtime); });

  // Accepts any event, which makes TransportUp the required first one on the interface channel and
  // not just one that comes at some point.
  const auto up = first(interfaces, [](const NetworkEvent&) { return true; });
  ASSERT_TRUE(up);
  EXPECT_EQ(up->kind, NetworkEventKind::TransportUp);
  EXPECT_EQ(up->transport_id, "reticulum-rs");
  // rfind with position 0 matches only at the start, so this is a prefix check. The rest of the
  // text varies from run to run.
  EXPECT_EQ(up->message.rfind("Reticulum transport listening on ", 0), 0u) << up->message;
  EXPECT_NE(up->message.find("named-dest " + base::hex_encode(a->mesh->destination())),
            std::string::npos);

  // A frame from A to B rides a link A dials: both sides see it come up.
  ASSERT_TRUE(testing::announce_until_paths(*a->mesh, *b->mesh)) << "no path between A and B";
  // Signed with A's own signers and handed straight to the mesh below, so the send bypasses the
  // durable queue and its result is known at once.
  const auto bytes =
      build_signed_envelope(a->edge->signers(),
                            {b->node.key_id, MessageType::OpaqueEvent,
                             json::parse(R"({"kind":1,"payload":[]})"), std::nullopt, std::nullopt},
                            8'388'608);
  ASSERT_EQ(a->mesh->send(b->node.key_id, bytes).kind, SendOutcome::Kind::Delivered);
  // The text is compared as well as the kind, so a LinkEstablished event with another message is
  // skipped instead of being taken for this one.
  const auto established = [](const NetworkEvent& e) {
    return e.kind == NetworkEventKind::LinkEstablished && e.message == "link established";
  };
  // The link is dialled by A alone, yet each side publishes it on its own bus, so B's channel is
  // checked with the same conditions.
  for (auto* receiver : {&links, &b_links}) {
    const auto link = first(*receiver, established);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->transport_id, "reticulum-rs");
    EXPECT_EQ(link->severity, NetworkEventSeverity::Info);
    ASSERT_TRUE(link->link_id);
    EXPECT_EQ(link->link_id->size(), 16u);
  }

  shutdown.send();
  run_a.join();
  run_b.join();
  // Read after both threads have ended. The bus belongs to the edge, which is still alive, so the
  // event is still held for this receiver.
  const auto down = first(
      interfaces, [](const NetworkEvent& e) { return e.kind == NetworkEventKind::TransportDown; });
  ASSERT_TRUE(down);
  EXPECT_EQ(down->message, "Reticulum transport listen loop exited");
  EXPECT_EQ(down->transport_id, "reticulum-rs");
}

}  // namespace
}  // namespace fenra::edge
