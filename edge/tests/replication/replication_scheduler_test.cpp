// The scheduler's cadence, kicks and round gate, rounds toward a peer that never answers, the
// first rounds that wait for a peer's route round, the
// no-route backoff's windows and probe claims, and the registry's routing of replies, requests
// and malformed frames.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "edge/tests/replication_test_support.hpp"

namespace fenra::edge::replication {
namespace {

using namespace std::chrono_literals;

// Accepts every frame and answers none: the peer is reachable but silent. Notes when each
// frame went out.
class SilentTransport final : public EdgeTransport {
 public:
  std::string transport_id() const override { return "silent"; }
  void listen(InboundSender, std::stop_token) override {}
  SendOutcome send(std::string_view, std::span<const std::uint8_t>) override {
    {
      std::lock_guard lock(mutex_);
      sent_at_.push_back(std::chrono::steady_clock::now());
    }
    sends.fetch_add(1);
    sent_.notify_all();
    return {};
  }
  std::vector<std::chrono::steady_clock::time_point> sent_at() {
    std::lock_guard lock(mutex_);
    return sent_at_;
  }
  // Waits until `n` frames went out; false when they did not within `limit`.
  bool await_sends(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return sent_.wait_for(lock, limit, [&] { return sent_at_.size() >= n; });
  }
  std::atomic<std::uint64_t> sends{0};

 private:
  std::mutex mutex_;
  std::condition_variable sent_;
  std::vector<std::chrono::steady_clock::time_point> sent_at_;  // guarded by mutex_
};

// Has no route to anyone.
class NoRouteTransport final : public EdgeTransport {
 public:
  std::string transport_id() const override { return "none"; }
  void listen(InboundSender, std::stop_token) override {}
  SendOutcome send(std::string_view peer, std::span<const std::uint8_t>) override {
    sends.fetch_add(1);
    throw TransportError::no_route_to_peer(std::string(peer), "-", false, {});
  }
  std::atomic<std::uint64_t> sends{0};
};

struct Fixture {
  std::unique_ptr<edge::testing::Store> store =
      edge::testing::open_store(edge::testing::Backend::Memory);
  std::shared_ptr<ReplicationBridge> bridge =
      std::make_shared<ReplicationBridge>(BridgeConfig{.directory = store->directory});
  std::shared_ptr<RoundCoordinator> initiator(std::shared_ptr<EdgeTransport> t, std::string peer,
                                              EnvelopeKind kind = EnvelopeKind::family) {
    return std::make_shared<RoundCoordinator>(std::move(peer), kind, SessionRole::Initiator,
                                              std::move(t), bridge);
  }
};

std::chrono::milliseconds zero_jitter(std::chrono::milliseconds) { return 0ms; }

bool stop_cut_it_short(const RoundResult& r) {
  return r.result == RoundResult::Kind::Failed && r.text == "inbound channel closed";
}

TEST(ReplicationScheduler, ASilentPeerEndsEachRoundAtItsTimeoutAndTheCadenceHolds) {
  Fixture f;
  auto silent = std::make_shared<SilentTransport>();
  std::mutex mutex;
  std::vector<RoundResult> results;
  base::log::Capture quiet;
  Scheduler scheduler({16, 100ms, 40ms}, NoRouteBackoff::create(), [&](const RoundResult& r) {
    std::lock_guard lock(mutex);
    results.push_back(r);
  });
  const auto started = std::chrono::steady_clock::now();
  scheduler.add_initiator(f.initiator(silent, "peer-silent"));
  const auto reported = [&] {
    std::lock_guard lock(mutex);
    return results.size();
  };
  // One round at once, then one per 100 ms tick: round k starts k ticks after the start, never
  // sooner (a burst), and the eighth ends well within eleven ticks (a cadence that slips).
  ASSERT_TRUE(fenra::test_support::eventually([&] { return reported() >= 8; }, 10s));
  const auto eighth = std::chrono::steady_clock::now() - started;
  EXPECT_LT(eighth, 1100ms);
  const auto sent_at = silent->sent_at();
  ASSERT_GE(sent_at.size(), 8u);
  for (std::size_t k = 0; k < 8; ++k) EXPECT_GE(sent_at[k] - started, static_cast<int>(k) * 100ms) << "round " << k;
  scheduler.stop();
  std::lock_guard lock(mutex);
  // At most one round per tick gone by, the first and one the stop cut short.
  EXPECT_LE(results.size(), 2u + static_cast<std::size_t>(
                                     (std::chrono::steady_clock::now() - started) / 100ms));
  // Every round the peer let run to its timeout ended with no reply; the stop comes as the
  // eighth report is seen, so a round it meets in flight is the last, and the stop ends it.
  for (std::size_t k = 0; k < results.size(); ++k) {
    if (k + 1 == results.size() && k >= 8 && stop_cut_it_short(results[k])) continue;
    EXPECT_EQ(results[k].result, RoundResult::Kind::NoReply) << "round " << k << " "
                                                             << results[k].text;
  }
  EXPECT_EQ(silent->sends.load(), results.size());  // one summary per round, nothing resent
  const auto lines = quiet.lines();
  EXPECT_GE(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("round timed out waiting for peer reply") !=
                                   std::string::npos;
                          }),
            8);
}

// The stop waits out neither a round's wait for its peer nor the wait for the next tick: both
// are an hour here, and the stop meets one of them, known to be under way.
TEST(ReplicationScheduler, AStopEndsTheWaitForAReplyAndForTheNextTickAtOnce) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds cadence;
    std::chrono::nanoseconds round_timeout;
  };
  for (const Case c : {Case{"a round waiting for the peer", 1h, 1h},
                       Case{"a plane waiting for its next tick", 1h, 1ms}}) {
    Fixture f;
    auto silent = std::make_shared<SilentTransport>();
    std::mutex mutex;
    std::vector<RoundResult> results;
    base::log::Capture quiet;
    Scheduler scheduler({16, c.cadence, c.round_timeout}, NoRouteBackoff::create(),
                        [&](const RoundResult& r) {
                          std::lock_guard lock(mutex);
                          results.push_back(r);
                        });
    scheduler.add_initiator(f.initiator(silent, "peer-silent"));
    // The first round's summary has gone out: it waits for the reply, or (timed out) the
    // plane waits for its next tick once the round has reported.
    ASSERT_TRUE(silent->await_sends(1)) << c.name;
    if (c.round_timeout < 1s) {
      ASSERT_TRUE(fenra::test_support::eventually([&] {
        std::lock_guard lock(mutex);
        return !results.empty();
      })) << c.name;
    }
    const auto stopping = std::chrono::steady_clock::now();
    scheduler.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s) << c.name;
    EXPECT_EQ(scheduler.active_planes(), 0u) << c.name;
    std::lock_guard lock(mutex);
    ASSERT_EQ(results.size(), 1u) << c.name;
    if (c.round_timeout < 1s) {
      EXPECT_EQ(results[0].result, RoundResult::Kind::NoReply) << c.name;
    } else {
      EXPECT_TRUE(stop_cut_it_short(results[0])) << c.name << ": " << results[0].text;
    }
    EXPECT_EQ(silent->sends.load(), 1u) << c.name;
  }
}

TEST(ReplicationScheduler, KicksCoalesceAndTheGateQueuesRounds) {
  Fixture f;
  auto silent = std::make_shared<SilentTransport>();
  base::log::Capture quiet;
  std::atomic<int> rounds{0};
  Scheduler scheduler({1, 1h, 60ms}, NoRouteBackoff::create(),
                      [&](const RoundResult&) { rounds.fetch_add(1); });
  scheduler.add_initiator(f.initiator(silent, "p1"));
  scheduler.add_initiator(f.initiator(silent, "p2"));
  // The first round of each plane runs at once; with one permit the second waits for it.
  ASSERT_TRUE(edge::replication::testing::eventually([&] { return rounds.load() == 2; }, 2s));
  EXPECT_EQ(scheduler.gate().peak_in_flight.load(), 1u);
  EXPECT_GE(scheduler.gate().waited_total.load(), 1u);
  // Many kicks of one plane give one round, and one more at most: the plane may wake on the
  // first kick and start its round before the others land, which then coalesce into a single
  // follow-up (a kick during a round is kept, not counted).
  for (int i = 0; i < 5; ++i) scheduler.kick("p1", EnvelopeKind::family);
  // Five round timeouts: time enough for a round per kick, had the kicks not coalesced.
  std::this_thread::sleep_for(300ms);
  EXPECT_GE(rounds.load(), 3);
  EXPECT_LE(rounds.load(), 4);
  EXPECT_EQ(scheduler.propagation_kick("p1", EnvelopeKind::family), 1u);  // only p2
  EXPECT_EQ(scheduler.round_now(std::nullopt), 2u);
  EXPECT_EQ(scheduler.gate().in_flight.load() <= 1, true);
  scheduler.stop();
  EXPECT_EQ(scheduler.gate().in_flight.load(), 0u);
  EXPECT_EQ(scheduler.active_planes(), 0u);
}

// Answers nothing and notes when each (peer, kind) first sent.
class FirstSendsTransport final : public EdgeTransport {
 public:
  std::string transport_id() const override { return "first-sends"; }
  void listen(InboundSender, std::stop_token) override {}
  SendOutcome send(std::string_view peer, std::span<const std::uint8_t> bytes) override {
    const auto decoded = decode_frame(bytes);
    std::lock_guard lock(mutex);
    first.try_emplace({std::string(peer), message_kind(decoded->message)},
                      std::chrono::steady_clock::now());
    return {};
  }
  std::optional<std::chrono::milliseconds> after(std::chrono::steady_clock::time_point start,
                                                 const std::string& peer, EnvelopeKind kind) {
    std::lock_guard lock(mutex);
    const auto it = first.find({peer, kind});
    if (it == first.end()) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(it->second - start);
  }
  std::mutex mutex;
  std::map<std::pair<std::string, EnvelopeKind>, std::chrono::steady_clock::time_point>
      first;  // guarded by mutex
};

// A plane the peer takes only from an attributed sender opens after the peer's route round has
// ended; the planes of self-authenticating rows, and the planes of a peer with no route plane,
// open at once; removing the route plane releases the planes that wait for it.
TEST(ReplicationScheduler, PlanesAPeerTakesOnlyAttributedOpenAfterItsRouteRound) {
  Fixture f;
  auto transport = std::make_shared<FirstSendsTransport>();
  base::log::Capture quiet;
  Scheduler scheduler({16, 1h, 400ms}, NoRouteBackoff::create(), nullptr);
  const auto start = std::chrono::steady_clock::now();
  for (const auto& [peer, kind] :
       std::vector<std::pair<std::string, EnvelopeKind>>{{"p", EnvelopeKind::transport_destination},
                                                         {"p", EnvelopeKind::family},
                                                         {"p", EnvelopeKind::key},
                                                         {"p", EnvelopeKind::identity_occurrence},
                                                         {"q", EnvelopeKind::family},
                                                         {"r", EnvelopeKind::transport_destination},
                                                         {"r", EnvelopeKind::community}})
    scheduler.add_initiator(f.initiator(transport, peer, kind));
  scheduler.remove_initiator("r", EnvelopeKind::transport_destination);
  ASSERT_TRUE(edge::replication::testing::eventually(
      [&] { return transport->after(start, "p", EnvelopeKind::family).has_value(); }, 3s));
  scheduler.stop();

  struct Case {
    std::string peer;
    EnvelopeKind kind;
    bool waits;
  };
  for (const Case& c : std::vector<Case>{{"p", EnvelopeKind::transport_destination, false},
                                         {"p", EnvelopeKind::key, false},
                                         {"p", EnvelopeKind::identity_occurrence, false},
                                         {"q", EnvelopeKind::family, false},
                                         {"r", EnvelopeKind::community, false},
                                         {"p", EnvelopeKind::family, true}}) {
    const auto at = transport->after(start, c.peer, c.kind);
    ASSERT_TRUE(at) << c.peer << " " << envelope_kind_token(c.kind);
    if (c.waits)
      EXPECT_GE(*at, 380ms) << "opened before the route round timed out";
    else
      EXPECT_LT(*at, 200ms) << c.peer << " " << envelope_kind_token(c.kind);
  }
}

TEST(ReplicationScheduler, APeerWithoutRouteHoldsEveryPlaneUntilItsProbe) {
  Fixture f;
  auto none = std::make_shared<NoRouteTransport>();
  base::log::Capture quiet;
  // Windows of 1 s, each retry at the window's end.
  auto backoff = NoRouteBackoff::create([](std::chrono::milliseconds w) { return w; });
  backoff->set_backoff_cap(1s);
  std::atomic<int> failed{0};
  Scheduler scheduler({16, 20ms, 50ms}, backoff, [&](const RoundResult& r) {
    if (r.result == RoundResult::Kind::Failed) failed.fetch_add(1);
  });
  for (EnvelopeKind k : {EnvelopeKind::family, EnvelopeKind::community, EnvelopeKind::key})
    scheduler.add_initiator(f.initiator(none, "gone", k));
  // One backoff window (a second is the least a cap gives, and the backoff reads the steady
  // clock): the span in which three planes at the cadence would try some 150 times.
  std::this_thread::sleep_for(1000ms);
  scheduler.stop();
  // Three planes at a 20 ms cadence would try about 150 times; the backoff keeps it to the
  // first rounds that raced into the gate plus one probe per window.
  EXPECT_GE(none->sends.load(), 1u);
  EXPECT_LE(none->sends.load(), 5u);
  const auto rows = backoff->backoff_snapshot();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].peer_key_id, "gone");
  EXPECT_LE(rows[0].current_delay_secs, 1.0);
  EXPECT_FALSE(rows[0].probing);
  EXPECT_EQ(failed.load(), static_cast<int>(none->sends.load()));
}

TEST(ReplicationScheduler, NoRouteBackoffWindowsProbesAndExits) {
  auto backoff = NoRouteBackoff::create(zero_jitter);
  std::vector<std::pair<std::string, std::uint8_t>> resumed;
  backoff->set_resume([&](const std::string& p, std::uint8_t k) { resumed.emplace_back(p, k); });
  base::log::Capture quiet;

  // Nobody backed off: every plane runs, no probe.
  auto first = backoff->admit_round("p", 1);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->is_probe());
  backoff->resolve_round(std::move(*first), "no route");
  auto rows = backoff->backoff_snapshot();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].current_delay_secs, 30.0);

  // Retry time has come (zero jitter): exactly one plane probes, the others are held.
  auto probe = backoff->admit_round("p", 1);
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->is_probe());
  EXPECT_FALSE(backoff->admit_round("p", 2));
  // A probe permit dropped unresolved releases the claim and changes nothing else.
  probe.reset();
  auto second_probe = backoff->admit_round("p", 2);
  ASSERT_TRUE(second_probe && second_probe->is_probe());
  EXPECT_EQ(backoff->backoff_snapshot()[0].failed_probes, 0u);
  // Still no route: the window doubles.
  backoff->resolve_round(std::move(*second_probe), "no route");
  EXPECT_EQ(backoff->backoff_snapshot()[0].current_delay_secs, 60.0);
  EXPECT_EQ(backoff->backoff_snapshot()[0].failed_probes, 1u);

  // A frame from the peer clears it with a resume for every kind; a second finds nothing.
  backoff->clear_peer("p", NoRouteExit::inbound_frame, kEveryKind);
  backoff->clear_peer("p", NoRouteExit::inbound_frame, kEveryKind);
  EXPECT_TRUE(backoff->backoff_snapshot().empty());
  EXPECT_EQ(resumed, (std::vector<std::pair<std::string, std::uint8_t>>{{"p", kEveryKind}}));

  // A probe that gets through ends the backoff with a resume naming its kind.
  backoff->set_backoff_cap(10s);
  auto again = backoff->admit_round("q", 3);
  backoff->resolve_round(std::move(*again), "no route");
  EXPECT_EQ(backoff->backoff_snapshot()[0].current_delay_secs, 10.0);
  auto q_probe = backoff->admit_round("q", 3);
  ASSERT_TRUE(q_probe && q_probe->is_probe());
  backoff->resolve_round(std::move(*q_probe), std::nullopt);
  EXPECT_TRUE(backoff->backoff_snapshot().empty());
  EXPECT_EQ(resumed.back(), (std::pair<std::string, std::uint8_t>{"q", 3}));

  backoff->set_backoff_cap(500ms);
  EXPECT_EQ(backoff->cap_ms(), 1000u);
  backoff->set_backoff_cap(std::chrono::microseconds(1'000'400));
  EXPECT_EQ(backoff->cap_ms(), 1000u);
}

TEST(ReplicationScheduler, RegistryRoutesRepliesRequestsAndDropsMalformedFrames) {
  Fixture f;
  auto silent = std::make_shared<SilentTransport>();
  ReplicationRegistry registry(std::string("me"));
  auto initiator = f.initiator(silent, "peer");
  registry.register_coordinator(initiator);
  base::log::Capture capture;

  const ReplicationMessage diff = DiffMessage{EnvelopeKind::family, {}};
  // A reply with no round in flight and no standing id.
  auto out = registry.route_inbound_bytes("peer", encode_frame_v3(diff, kFlagReply, 7));
  EXPECT_EQ(out.kind, RouteOutcome::Kind::ReplyDropped);
  EXPECT_EQ(out.reason, "no_round_in_flight");
  const std::uint64_t round = initiator->begin_round();
  out = registry.route_inbound_bytes("peer", encode_frame_v3(diff, kFlagReply, round + 1));
  EXPECT_EQ(out.reason, "round_mismatch");
  EXPECT_EQ(out.expected, round);
  EXPECT_EQ(registry.route_inbound_bytes("peer", encode_frame_v3(diff, kFlagReply, round)).kind,
            RouteOutcome::Kind::RoutedToInitiator);
  EXPECT_EQ(
      registry.route_inbound_bytes("stranger", encode_frame_v3(diff, kFlagReply, round)).reason,
      "no_initiator");
  // The round inbox holds 8 frames; the ninth is dropped, never waited for.
  for (int i = 1; i < 8; ++i)
    registry.route_inbound_bytes("peer", encode_frame_v3(diff, kFlagReply, round));
  EXPECT_EQ(registry.route_inbound_bytes("peer", encode_frame_v3(diff, kFlagReply, round)).kind,
            RouteOutcome::Kind::InboxFull);

  // Requests without a factory have no coordinator; frames from this node's own key are refused.
  EXPECT_EQ(registry.route_inbound_bytes("peer", encode_frame(diff, 1)).kind,
            RouteOutcome::Kind::NoCoordinator);
  EXPECT_EQ(registry.route_inbound_bytes("me", encode_frame(diff, 1)).kind,
            RouteOutcome::Kind::RefusedOwnKey);
  int built = 0;
  registry.install_responder_factory([&](const std::string& p, EnvelopeKind k) {
    ++built;
    return std::make_shared<RoundCoordinator>(p, k, SessionRole::Responder, silent, f.bridge);
  });
  out = registry.route_inbound_bytes("peer", encode_frame(diff, 1));
  EXPECT_EQ(out.kind, RouteOutcome::Kind::RoutedToResponder);
  EXPECT_TRUE(out.built);
  out = registry.route_inbound_bytes("peer", encode_frame_v3(diff, 0, 5));
  EXPECT_FALSE(out.built);
  EXPECT_EQ(built, 1);

  // A malformed frame is dropped with its log line; the next good one still routes, and a
  // payload without the magic is left to the edge's own dispatch.
  const std::vector<std::uint8_t> bad = {'F', 'R', 'P', 'L', 3, 2, 0, 0, 0, 0, 0, 0, 0, 1, '{'};
  EXPECT_TRUE(registry.route_frame(bad, std::string("peer")));
  EXPECT_EQ(registry.counters().protocol_errors.load(), 1u);
  const auto lines = capture.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("replication route_inbound_bytes failed; dropping frame (FenraEdge#348)") !=
               std::string::npos &&
           l.find(
               "replication protocol error: replication message decode failed: v3 replication "
               "frame sets reserved FLAGS bits (0b00000010)") != std::string::npos;
  }));
  EXPECT_TRUE(registry.route_frame(encode_frame(diff, 1), std::string("peer")));
  EXPECT_EQ(registry.counters().routed_to_responder.load(), 1u);
  const std::string envelope = R"({"v":1})";
  EXPECT_FALSE(registry.route_frame(std::vector<std::uint8_t>(envelope.begin(), envelope.end()),
                                    std::string("peer")));
  registry.close_all();
}

TEST(ReplicationScheduler, AResponderRebindsToEachNewRound) {
  Fixture f;
  auto silent = std::make_shared<SilentTransport>();
  RoundCoordinator responder("peer", EnvelopeKind::family, SessionRole::Responder, silent,
                             f.bridge);
  base::log::set_level(base::log::Level::kDebug);
  base::log::Capture capture;
  const ReplicationMessage summary = SummaryMessage{EnvelopeKind::family, {}};
  const ReplicationMessage diff = DiffMessage{EnvelopeKind::family, {}};
  auto rebinds = [&] {
    const auto lines = capture.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("responder rebinding to a new round") != std::string::npos;
    });
  };
  // The first frame of a round with nothing held rebinds silently.
  auto out = responder.drive_round_step(InboundRequest{summary, 11, false});
  ASSERT_EQ(out.kind, SessionOutcome::Kind::Reply);
  ASSERT_EQ(out.messages.size(), 2u);  // its own summary, then its (empty) wants
  EXPECT_EQ(rebinds(), 0);
  responder.drive_round_step(InboundRequest{diff, 11, false});
  EXPECT_EQ(rebinds(), 0);
  out = responder.drive_round_step(InboundRequest{summary, 12, false});
  EXPECT_EQ(rebinds(), 1);
  EXPECT_EQ(out.messages.size(), 2u);  // answered from a fresh round state
  // Start of a round is refused on a responder, and so is a message of another plane.
  EXPECT_EQ(responder.drive_round_step(std::nullopt).kind, SessionOutcome::Kind::Rejected);
  EXPECT_EQ(
      responder
          .drive_round_step(InboundRequest{DiffMessage{EnvelopeKind::community, {}}, 12, false})
          .kind,
      SessionOutcome::Kind::Rejected);
  base::log::set_level(base::log::Level::kInfo);
}

}  // namespace
}  // namespace fenra::edge::replication

namespace fenra::edge::replication {
namespace {

using namespace std::chrono_literals;
using Sent = SchedulerCommandSender::Sent;

bool is_round_now_for(const std::optional<SchedulerCommand>& command, const std::string& peer) {
  const auto* round_now = command ? std::get_if<RoundNow>(&*command) : nullptr;
  return round_now != nullptr && round_now->peer == peer;
}

TEST(SchedulerCommands, ANewChannelClosesTheOldOneAndDropsWhatItHeld) {
  base::log::Capture quiet;
  Scheduler scheduler({4, 1h, 40ms}, NoRouteBackoff::create(), [](const RoundResult&) {});
  EXPECT_FALSE(scheduler.try_receive_command());  // no channel yet
  const SchedulerHandle first = scheduler_handle(scheduler);
  const SchedulerCommandSender copy = first.commands;
  EXPECT_EQ(first.commands.try_send(RoundNow{"queued-1"}), Sent::Queued);
  EXPECT_EQ(copy.try_send(RoundNow{"queued-2"}), Sent::Queued);

  const SchedulerHandle second = scheduler_handle(scheduler);
  EXPECT_EQ(first.commands.try_send(RoundNow{"late"}), Sent::Closed);
  EXPECT_EQ(copy.try_send(RoundNow{"late"}), Sent::Closed);
  EXPECT_FALSE(scheduler.try_receive_command());  // the two queued before went with the channel
  EXPECT_EQ(second.commands.try_send(RoundNow{"current"}), Sent::Queued);
  EXPECT_TRUE(is_round_now_for(scheduler.try_receive_command(), "current"));
  EXPECT_FALSE(scheduler.try_receive_command());

  // The permits and the plane table are the scheduler's own, through every handle.
  EXPECT_EQ(first.permits.get(), &scheduler.gate());
  EXPECT_EQ(second.permits.get(), &scheduler.gate());
  EXPECT_EQ(first.state, second.state);
  std::size_t taken = 0;
  while (second.permits->try_acquire()) ++taken;
  EXPECT_EQ(taken, 4u);
  EXPECT_FALSE(scheduler.gate().try_acquire());
  second.permits->release();
  EXPECT_TRUE(scheduler.gate().try_acquire());
}

TEST(SchedulerCommands, AtMostThirtyTwoWaitUnreceived) {
  base::log::Capture quiet;
  Scheduler scheduler({1, 1h, 40ms}, NoRouteBackoff::create(), [](const RoundResult&) {});
  const SchedulerHandle handle = scheduler_handle(scheduler);
  const SchedulerCommandSender other = handle.commands;  // senders share the one room
  for (std::size_t i = 0; i < kSchedulerCommandCapacity; ++i) {
    EXPECT_EQ((i % 2 ? other : handle.commands).try_send(RoundNow{std::to_string(i)}), Sent::Queued)
        << i;
  }
  EXPECT_EQ(handle.commands.try_send(RoundNow{"33rd"}), Sent::Full);
  EXPECT_EQ(other.try_send(RoundNow{"33rd"}), Sent::Full);
  EXPECT_TRUE(is_round_now_for(scheduler.try_receive_command(), "0"));  // first in, first out
  EXPECT_EQ(other.try_send(RoundNow{"33rd"}), Sent::Queued);
  EXPECT_EQ(handle.commands.try_send(RoundNow{"34th"}), Sent::Full);
}

TEST(SchedulerCommands, TheRunLoopExecutesCommandsUntilTheStop) {
  Fixture f;
  base::log::Capture quiet;
  Scheduler scheduler({4, 1h, 40ms}, NoRouteBackoff::create(), [](const RoundResult&) {});
  std::thread loop([&] { scheduler.run_commands(); });
  struct Joined {
    Scheduler& scheduler;
    std::thread& loop;
    ~Joined() {
      scheduler.stop();
      if (loop.joinable()) loop.join();
    }
  } joined{scheduler, loop};
  const SchedulerHandle handle = scheduler_handle(scheduler);
  auto silent_a = std::make_shared<SilentTransport>();
  auto silent_b = std::make_shared<SilentTransport>();
  ASSERT_EQ(handle.commands.try_send(AddInitiator{f.initiator(silent_a, "peer-a")}), Sent::Queued);
  ASSERT_EQ(handle.commands.try_send(AddInitiator{f.initiator(silent_a, "peer-a")}), Sent::Queued);
  ASSERT_EQ(handle.commands.try_send(AddInitiator{f.initiator(silent_b, "peer-b")}), Sent::Queued);
  // In order: the repeated plane is ignored, so the third command leaves two.
  ASSERT_TRUE(fenra::test_support::eventually([&] { return scheduler.active_planes() == 2; }, 10s));
  ASSERT_EQ(handle.commands.try_send(RemoveInitiator{"peer-a", EnvelopeKind::family}),
            Sent::Queued);
  ASSERT_TRUE(fenra::test_support::eventually([&] { return scheduler.active_planes() == 1; }, 10s));
  ASSERT_TRUE(silent_b->await_sends(1));  // the plane's first round, at once

  // A channel whose every sender is gone is waited past: a newer one is served. Its RoundNow
  // runs peer-b's plane ahead of the hour-long cadence.
  { const SchedulerHandle dropped = scheduler_handle(scheduler); }
  const SchedulerHandle latest = scheduler_handle(scheduler);
  ASSERT_EQ(latest.commands.try_send(RoundNow{"peer-b"}), Sent::Queued);
  EXPECT_TRUE(silent_b->await_sends(2));

  scheduler.stop();
  loop.join();
  EXPECT_EQ(latest.commands.try_send(RoundNow{}), Sent::Closed);
  EXPECT_EQ(scheduler_handle(scheduler).commands.try_send(RoundNow{}), Sent::Closed);
}

}  // namespace
}  // namespace fenra::edge::replication
