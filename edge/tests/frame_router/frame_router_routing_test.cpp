/*
 * Drives frame ingest against real routes and metrics and checks where an inbound frame ends:
 * passed on to dispatch, queued in an inbox, or consumed and dropped with a log line. A request
 * goes to the responder for its peer and kind, which the factory builds on first need; a reply
 * goes to the initiator's round or standing inbox. A frame without a source key is dropped unless
 * the bootstrap carve-out names its peer or the owner-binding carve-out takes it. The tests read
 * the result from inbox sizes, the build count, the metrics and the captured log events.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/edge/channels.hpp"
#include "fenra/edge/frame_router/router.hpp"
#include "fenra/edge/metrics.hpp"
#include "fenra/edge/replication/bridge_codecs.hpp"

namespace fenra::edge::frame_router {
namespace {

namespace log = base::log;
using replication::EnvelopeKind;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The least body these tests need: the two tags and nothing else. Nothing is escaped, so pass
// plain words only.
std::string body(std::string_view type, std::string_view kind) {
  return R"({"type":")" + std::string(type) + R"(","kind":")" + std::string(kind) + R"("})";
}

// Leaving source empty makes a frame un-attributed. The third argument is the key the transport
// knows the peer by and the fourth the transport's own id; both are strings, so a value in the
// wrong place still compiles.
InboundFrame frame(std::vector<std::uint8_t> data, std::optional<std::string> source,
                   std::optional<std::string> identity = std::nullopt,
                   std::string transport = "mesh:1") {
  InboundFrame f;
  f.envelope_bytes = std::move(data);
  f.transport_id = std::move(transport);
  f.source_key_id = std::move(source);
  f.transport_identity_key_id = std::move(identity);
  return f;
}

std::optional<std::string> field(const log::Event& event, std::string_view name) {
  for (const auto& f : event.fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

// Gives the first match as a copy, so it may be called on a temporary list of events.
std::optional<log::Event> find_event(const std::vector<log::Event>& events,
                                     std::string_view starts) {
  for (const auto& event : events) {
    if (event.message.starts_with(starts)) return event;
  }
  return std::nullopt;
}

// Routes with a factory that builds responders with real bounded inboxes and counts its builds.
struct Fixture {
  Fixture() {
    // The factory keeps a pointer to this fixture, so the fixture must stay where it was built. It
    // only returns the responder: the routes keep it, which is why responder() finds it later.
    routes.set_responder_factory([this](const std::string& peer, EnvelopeKind kind) {
      ++builds;
      auto responder = std::make_shared<ResponderHandler>();
      responder->inbox = std::make_shared<BoundedInbox<ResponderItem>>();
      built_for.emplace_back(peer, kind);
      return responder;
    });
  }
  FrameRoutes routes;
  EdgeMetrics metrics;
  std::atomic<int> builds{0};
  std::vector<std::pair<std::string, EnvelopeKind>> built_for;
};

TEST(ReplicationRole, DebugNamesAreTheVariantNamesBesideTheLogLabels) {
  EXPECT_EQ(debug_name(ReplicationRole::Initiator), "Initiator");
  EXPECT_EQ(debug_name(ReplicationRole::Responder), "Responder");
  EXPECT_EQ(replication_role_label(ReplicationRole::Initiator), "initiator");
  EXPECT_EQ(replication_role_label(ReplicationRole::Responder), "responder");
}

TEST(FrameIngest, WhatIsConsumedAndWhatGoesOnToDispatch) {
  const std::string pull_td = body("pull", "transport_destination");
  // The magic decides whether a frame is consumed: with it, even a frame that cannot be decoded
  // stops here and does not reach dispatch. The magic alone is a decode failure when the sender is
  // known and a missing source when it is not. An un-attributed body gets a responder only if its
  // kind may bootstrap and the transport knows the peer, who is then named by that identity,
  // tid-1.
  const struct {
    const char* name;
    InboundFrame frame;
    bool consumed;
    const char* warn;  // the WARN that must be logged, or null for none
    std::optional<std::pair<std::string, EnvelopeKind>> built;
  } cases[] = {
      {"3 bytes, un-attributed", frame(bytes("FRP"), std::nullopt), false, nullptr, {}},
      {"envelope, attributed", frame(bytes(R"({"body":1})"), "peer-a"), false, nullptr, {}},
      {"envelope, un-attributed", frame(bytes(R"({"body":1})"), std::nullopt), false, nullptr, {}},
      {"magic alone, attributed",
       frame(bytes("FRPL"), "peer-a"),
       true,
       "replication route_inbound_bytes failed; dropping frame (FenraEdge#348)",
       {}},
      {"magic alone, un-attributed",
       frame(bytes("FRPL"), std::nullopt, "tid-1"),
       true,
       "inbound FRPL replication frame with source_key_id=None",
       {}},
      {"bootstrap kind on a known transport identity",
       frame(encode_frame(1, pull_td), std::nullopt, "tid-1"), true, nullptr,
       std::pair<std::string, EnvelopeKind>{"tid-1", EnvelopeKind::transport_destination}},
      {"bootstrap kind, no transport identity",
       frame(encode_frame(1, pull_td), std::nullopt),
       true,
       "inbound FRPL replication frame with source_key_id=None",
       {}},
      {"attestation body on a known transport identity",
       frame(encode_frame(1, body("pull", "attestation")), std::nullopt, "tid-1"),
       true,
       "inbound FRPL replication frame with source_key_id=None",
       {}},
      {"attributed request", frame(encode_frame(2, body("summary", "family")), "peer-b"), true,
       nullptr, std::pair<std::string, EnvelopeKind>{"peer-b", EnvelopeKind::family}},
      {"attributed to this node",
       frame(encode_frame(1, body("summary", "key")), "self-key"),
       true,
       "FRPL frame REFUSED — attributed to THIS node's own key",
       {}},
  };
  for (const auto& c : cases) {
    Fixture fixture;
    fixture.routes.set_local_key_id("self-key");
    log::Capture capture;
    EXPECT_EQ(ingest_replication_frame(c.frame, &fixture.routes, &fixture.metrics), c.consumed)
        << c.name;
    const auto events = capture.events();
    std::vector<std::string> warns;
    for (const auto& event : events) {
      if (event.level == log::Level::kWarn) warns.push_back(event.message);
    }
    if (c.warn) {
      ASSERT_EQ(warns.size(), 1u) << c.name;
      EXPECT_TRUE(warns[0].starts_with(c.warn)) << c.name << ": " << warns[0];
    } else {
      EXPECT_TRUE(warns.empty()) << c.name << ": " << ::testing::PrintToString(warns);
    }
    if (c.built) {
      ASSERT_EQ(fixture.built_for.size(), 1u) << c.name;
      EXPECT_EQ(fixture.built_for[0], *c.built) << c.name;
      EXPECT_EQ(fixture.metrics.replication_routed_to_responder_total.load(), 1u) << c.name;
      // Building is not enough: the frame that caused it must also be waiting in the new inbox.
      EXPECT_EQ(fixture.routes.responder(c.built->first, c.built->second)->inbox->size(), 1u);
    } else {
      EXPECT_TRUE(fixture.built_for.empty()) << c.name;
      EXPECT_EQ(fixture.metrics.replication_routed_to_responder_total.load(), 0u) << c.name;
    }
  }
}

TEST(FrameIngest, TheBootstrapCarveOutNamesTheLinkOnlyForSelfAuthenticatingKinds) {
  // Calls the decision directly, without routes. The answer is the transport identity, not the
  // transport id, which is mesh:1 here. The plain JSON envelope names a kind that would qualify
  // but lacks the magic.
  const struct {
    const char* name;
    InboundFrame frame;
    std::optional<std::string> peer;
  } cases[] = {
      {"key", frame(encode_frame(1, body("pull", "key")), std::nullopt, "tid-1"), "tid-1"},
      {"identity occurrence",
       frame(encode_frame(1, body("summary", "identity_occurrence")), std::nullopt, "tid-1"),
       "tid-1"},
      {"transport destination",
       frame(encode_frame(1, body("pull", "transport_destination")), std::nullopt, "tid-1"),
       "tid-1"},
      {"attestation", frame(encode_frame(1, body("pull", "attestation")), std::nullopt, "tid-1"),
       std::nullopt},
      {"family", frame(encode_frame(1, body("summary", "family")), std::nullopt, "tid-1"),
       std::nullopt},
      {"key without a transport identity",
       frame(encode_frame(1, body("pull", "key")), std::nullopt), std::nullopt},
      {"shorter than the magic", frame(bytes("FRP"), std::nullopt, "tid-1"), std::nullopt},
      {"the magic alone", frame(bytes("FRPL"), std::nullopt, "tid-1"), std::nullopt},
      {"an envelope", frame(bytes(R"({"kind":"key"})"), std::nullopt, "tid-1"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bootstrap_carve_out_peer(c.frame), c.peer) << c.name;
}

TEST(FrameIngest, DropTextsCarryTheirFields) {
  Fixture fixture;
  log::Capture capture;
  // A decode failure of an attributed frame names the decoder's text.
  ingest_replication_frame(frame(encode_frame_v3(2, 4, body("summary", "key")), "peer-a"),
                           &fixture.routes, &fixture.metrics);
  // An un-attributed frame shows its first eight bytes.
  ingest_replication_frame(frame(encode_frame(1, body("pull", "attestation")), std::nullopt,
                                 std::nullopt, "mesh:drop-fields"),
                           &fixture.routes, &fixture.metrics);
  const auto events = capture.events();
  const std::optional<log::Event> failed =
      find_event(events, "replication route_inbound_bytes failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->target, "fenra_edge::edge");
  EXPECT_EQ(field(*failed, "error"),
            "replication message decode failed: v3 replication frame sets reserved FLAGS bits "
            "(0b00000010) — refused");
  const std::optional<log::Event> dropped = find_event(events, "inbound FRPL replication frame");
  ASSERT_TRUE(dropped);
  // Four bytes of magic, 4652504c, the version 01, and then 7b2274, the start of the body up to
  // the t of type.
  EXPECT_EQ(field(*dropped, "first_bytes_hex"), "4652504c017b2274");
  EXPECT_EQ(field(*dropped, "route"), "SkippedNoSourceKeyId");
  EXPECT_EQ(field(*dropped, "transport_id"), "mesh:drop-fields");
  // Nothing without routes: the frame goes on to dispatch.
  EXPECT_FALSE(ingest_replication_frame(frame(encode_frame(1, body("pull", "key")), "peer-a"),
                                        nullptr, &fixture.metrics));
}

TEST(FrameIngest, OwnKeyIsRefusedEvenWithAResponderAndOnlyOnceTheKeyIsSet) {
  Fixture fixture;
  auto existing = std::make_shared<ResponderHandler>();
  existing->inbox = std::make_shared<BoundedInbox<ResponderItem>>();
  fixture.routes.register_responder("self-key", EnvelopeKind::key, existing);
  const InboundFrame own = frame(encode_frame(1, body("summary", "key")), "self-key");
  // Before the local key id is set the frame routes like any other.
  EXPECT_TRUE(ingest_replication_frame(own, &fixture.routes, &fixture.metrics));
  EXPECT_EQ(existing->inbox->size(), 1u);
  fixture.routes.set_local_key_id("self-key");
  {
    log::Capture capture;
    // A second, different id is ignored and logged once. The braces end this capture before the
    // next one starts.
    fixture.routes.set_local_key_id("other-key");  // the first stays
    EXPECT_EQ(capture.events().size(), 1u);
  }
  log::Capture capture;
  EXPECT_TRUE(ingest_replication_frame(own, &fixture.routes, &fixture.metrics));
  // Still the one frame from before the id was set: the refused frame is consumed but not queued.
  EXPECT_EQ(existing->inbox->size(), 1u);
  const std::optional<log::Event> refused = find_event(capture.events(), "FRPL frame REFUSED");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->target, "fenra_edge::replication::registry");
  EXPECT_EQ(field(*refused, "peer"), "self-key");
}

TEST(FrameIngest, NoResponderAndNoFactoryIsNotWired) {
  // Plain routes instead of the fixture, which would bring a factory. The frame is still consumed,
  // so it does not go on to dispatch.
  FrameRoutes routes;
  EdgeMetrics metrics;
  log::Capture capture;
  EXPECT_TRUE(ingest_replication_frame(frame(encode_frame(1, body("diff", "key")), "peer-a"),
                                       &routes, &metrics));
  const std::optional<log::Event> dropped =
      find_event(capture.events(), "FRPL frame DROPPED — no coordinator");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(field(*dropped, "kind"), "key");
}

TEST(FrameIngest, RepliesFindTheirRoundOrAreCountedAsDropped) {
  Fixture fixture;
  // The standing inbox is set once for the initiator, while the round inbox is handed over when a
  // round begins. Using two lets the test see which one a reply reached.
  auto initiator = std::make_shared<InitiatorHandler>();
  initiator->standing_inbox = std::make_shared<BoundedInbox<ReplyItem>>();
  auto round_inbox = std::make_shared<BoundedInbox<ReplyItem>>();
  fixture.routes.register_initiator("peer-a", EnvelopeKind::key, initiator);
  const auto reply = [](std::uint64_t round, std::string_view kind = "key") {
    return frame(encode_frame_v3(1, round, body("deliver", kind)), "peer-a");
  };
  // Zero in in_flight or standby means there is none, which works because a round id is not zero.
  struct Step {
    const char* name;
    std::uint64_t in_flight;
    std::uint64_t standby;
    InboundFrame frame;
    const char* reason;  // null: routed
    const char* detail;
  };
  // A mismatch names the round in flight as expected, 9, and the standby round, 4, when nothing is
  // in flight. In the last step reply 5 does not match the 9 in flight but is taken by the
  // standby.
  const Step steps[] = {
      {"no initiator for the kind", 0, 0, reply(5, "family"), "no_initiator", "NoInitiator"},
      {"no round in flight", 0, 0, reply(5), "no_round_in_flight", "NoRoundInFlight"},
      {"in flight, other round", 9, 0, reply(5), "round_mismatch",
       "RoundMismatch { expected: 9, got: 5 }"},
      {"only a standby, other round", 0, 4, reply(5), "round_mismatch",
       "RoundMismatch { expected: 4, got: 5 }"},
      {"the round in flight", 9, 0, reply(9), nullptr, nullptr},
      {"the standby round beside another in flight", 9, 5, reply(5), nullptr, nullptr},
  };
  std::uint64_t dropped = 0;
  std::uint64_t routed = 0;
  for (const Step& step : steps) {
    if (step.in_flight) {
      initiator->begin_round(step.in_flight, round_inbox);
    } else {
      // Needed after a step that began a round: without it the fourth step would still find 9 in
      // flight and report that instead of 4.
      initiator->end_round();
    }
    initiator->standby_round = step.standby;
    log::Capture capture;
    EXPECT_TRUE(ingest_replication_frame(step.frame, &fixture.routes, &fixture.metrics));
    if (step.reason) {
      ++dropped;
      const std::optional<log::Event> event = find_event(capture.events(), "FRPL reply DROPPED");
      ASSERT_TRUE(event) << step.name;
      EXPECT_EQ(field(*event, "reason"), step.reason) << step.name;
      EXPECT_EQ(field(*event, "detail"), step.detail) << step.name;
      EXPECT_EQ(field(*event, "round"), "5") << step.name;
    } else {
      ++routed;
    }
    EXPECT_EQ(fixture.metrics.replication_reply_dropped_total.load(), dropped) << step.name;
    EXPECT_EQ(fixture.metrics.replication_routed_to_initiator_total.load(), routed) << step.name;
  }
  // Round 9 went to the inbox of the round in flight and round 5 to the standing one.
  EXPECT_EQ(round_inbox->size(), 1u);
  EXPECT_EQ(initiator->standing_inbox->size(), 1u);
  const auto item = initiator->standing_inbox->receive(std::chrono::seconds(0));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->round, 5u);
  EXPECT_EQ(item->message.type, MessageType::deliver);
  // Replies never build a responder.
  EXPECT_EQ(fixture.builds.load(), 0);
}

TEST(FrameIngest, TheNinthFrameIntoAnUndrainedInboxIsDroppedAndCounted) {
  Fixture fixture;
  const InboundFrame request = frame(encode_frame(1, body("summary", "community")), "peer-full");
  log::Capture capture;
  // The inbox holds 8, so the ninth frame finds it full. Ingest still returns true for it, as a
  // dropped frame must not go on to dispatch.
  for (int i = 0; i < 9; ++i) {
    EXPECT_TRUE(ingest_replication_frame(request, &fixture.routes, &fixture.metrics));
    // The responder exists only once the first frame has built it. Its driver is then put in the
    // phase shown as stepping with a start 1500 milliseconds in the past, so the logged duration
    // can be checked without sleeping.
    if (i == 0) {
      fixture.routes.responder("peer-full", EnvelopeKind::community)
          ->driver.enter(1, std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                    .count() -
                                1500);
    }
  }
  EXPECT_EQ(fixture.metrics.replication_routed_to_responder_total.load(), 8u);
  EXPECT_EQ(fixture.metrics.replication_inbound_backpressure_drops.load(), 1u);
  EXPECT_EQ(fixture.metrics.replication_inbound_backpressure_drops_by_role.get("responder"), 1u);
  EXPECT_EQ(fixture.metrics.replication_inbound_backpressure_drops_by_role.get("initiator"), 0u);
  const std::optional<log::Event> full =
      find_event(capture.events(), "replication inbound frame DROPPED");
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->message.starts_with(
      "replication inbound frame DROPPED — Responder inbox full while its driver was `stepping` "
      "for "))
      << full->message;
  EXPECT_EQ(field(*full, "role"), "responder");
  EXPECT_EQ(field(*full, "inbox_capacity"), "8");
  EXPECT_EQ(field(*full, "driver_phase"), "stepping");
  // A lower bound, because the clock runs on between the setup and the drop.
  EXPECT_GE(std::stoll(*field(*full, "driver_phase_for_ms")), 1500);
  EXPECT_EQ(field(*full, "error"), "no available capacity");
  EXPECT_EQ(fixture.builds.load(), 1);
}

TEST(FrameIngest, TwoFirstFramesRacingBuildOneResponder) {
  for (int trial = 0; trial < 50; ++trial) {
    Fixture fixture;
    const InboundFrame request = frame(encode_frame(1, body("summary", "key")), "peer-race");
    // Both threads spin on this flag so that they reach the router as nearly together as possible.
    std::atomic<bool> go{false};
    auto run = [&] {
      while (!go.load()) {
      }
      ingest_replication_frame(request, &fixture.routes, &fixture.metrics);
    };
    std::thread a(run);
    std::thread b(run);
    go = true;
    a.join();
    b.join();
    // Read only after both joins. The thread that loses the race must use the winner's responder,
    // so both frames end up in one inbox.
    EXPECT_EQ(fixture.builds.load(), 1);
    EXPECT_EQ(fixture.routes.responder("peer-race", EnvelopeKind::key)->inbox->size(), 2u);
  }
}

TEST(FrameIngest, AHeardPeerLeavesTheNoRouteBackoff) {
  // Records peer and reason as one text. The count is set by hand, because the router reports a
  // heard peer only when the count says someone is held.
  struct Backoff final : NoRouteBackoff {
    std::size_t backed_off_count() const override { return held; }
    void note_heard_from(std::string_view peer, std::string_view reason) override {
      heard.emplace_back(std::string(peer) + "/" + std::string(reason));
    }
    std::size_t held = 0;
    std::vector<std::string> heard;
  };
  Fixture fixture;
  auto backoff = std::make_shared<Backoff>();
  fixture.routes.install_no_route_backoff(backoff);
  const InboundFrame request = frame(encode_frame(1, body("summary", "key")), "peer-back");
  ingest_replication_frame(request, &fixture.routes, &fixture.metrics);
  EXPECT_TRUE(backoff->heard.empty());  // nobody is backed off: nothing to note
  backoff->held = 1;
  ingest_replication_frame(request, &fixture.routes, &fixture.metrics);
  EXPECT_EQ(backoff->heard, std::vector<std::string>{"peer-back/inbound_frame"});
}

TEST(FrameIngest, TheOwnerBindingCarveOutSeesOnlyUnattributedNonBootstrapFrames) {
  // Counts the frames offered to it and answers with take, so one object plays both the rung that
  // accepts a frame and the one that declines.
  struct Rung final : OwnerBindingRung {
    bool handle(const InboundFrame&) override {
      ++seen;
      return take;
    }
    int seen = 0;
    bool take = true;
  };
  Fixture fixture;
  auto rung = std::make_shared<Rung>();
  fixture.routes.install_owner_binding_carve_out(rung);
  log::Capture capture;
  const std::string deliver = body("deliver", "attestation");
  EXPECT_TRUE(ingest_replication_frame(frame(encode_frame(1, deliver), std::nullopt),
                                       &fixture.routes, &fixture.metrics));
  EXPECT_EQ(rung->seen, 1);
  // The capture runs through the whole test, so the absence has to be checked before the declined
  // frame logs its line.
  EXPECT_FALSE(find_event(capture.events(), "inbound FRPL replication frame"));
  // Not taken: dropped as un-attributed.
  rung->take = false;
  EXPECT_TRUE(ingest_replication_frame(frame(encode_frame(1, deliver), std::nullopt),
                                       &fixture.routes, &fixture.metrics));
  EXPECT_EQ(rung->seen, 2);
  EXPECT_TRUE(find_event(capture.events(), "inbound FRPL replication frame"));
  // Attributed frames and bootstrap rows never reach it.
  ingest_replication_frame(frame(encode_frame(1, deliver), "peer-a"), &fixture.routes,
                           &fixture.metrics);
  // With a transport identity a key frame is attributed by the bootstrap carve-out, which
  // therefore comes before the rung.
  ingest_replication_frame(frame(encode_frame(1, body("deliver", "key")), std::nullopt, "tid"),
                           &fixture.routes, &fixture.metrics);
  EXPECT_EQ(rung->seen, 2);
}

TEST(FrameIngest, TheIngestLineIsThrottledPerTransport) {
  // Debug output is let through so that the ingest line can be counted. The level reaches beyond
  // this test, so it is set to info again once the frames are in.
  log::set_level(log::Level::kDebug);
  Fixture fixture;
  log::Capture capture;
  // Nine frames give eight lines. They have no magic, so the line is logged for frames that go on
  // to dispatch too.
  for (int i = 0; i < 9; ++i) {
    ingest_replication_frame(frame(bytes("{}"), "peer-a", std::nullopt, "mesh:throttled"),
                             &fixture.routes, &fixture.metrics);
  }
  // Same peer, other transport: the line still appears, so the allowance is counted by transport
  // and not by peer.
  ingest_replication_frame(frame(bytes("{}"), "peer-a", std::nullopt, "mesh:other"),
                           &fixture.routes, &fixture.metrics);
  log::set_level(log::Level::kInfo);
  int throttled = 0;
  int other = 0;
  for (const auto& event : capture.events()) {
    if (!event.message.starts_with("inbound frame reached replication ingest")) continue;
    (field(event, "transport_id") == "mesh:throttled" ? throttled : other) += 1;
  }
  EXPECT_EQ(throttled, 8);
  EXPECT_EQ(other, 1);
}

}  // namespace
}  // namespace fenra::edge::frame_router
