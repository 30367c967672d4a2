// Frames too large for a link's channel cross as one bravindle resource: two mesh transports on
// 127.0.0.1 carry a megabyte envelope whole (two segments, joined on the far side); a send to a
// peer that went away fails by its stall stage within the stall timeout, and sends that each
// dialled their own link give every dial permit back when their peer goes; a second resource on
// a busy link is declined by the node, while the transport's own sends of several large frames
// at once all arrive (beside the running transfer, or on a link of their own); a stalled
// transfer is cancelled and frees its link. The stage tracker's rules are checked on their own.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <latch>
#include <mutex>
#include <thread>

#include "edge/src/transport/resource_send.hpp"
#include "edge/tests/mesh_listener_support.hpp"
#include "edge/tests/mesh_paths_support.hpp"
#include "edge/tests/mesh_test_interfaces.hpp"
#include "edge/tests/verified_routes_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/metrics.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"

namespace fenra::edge::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
namespace log = fenra::base::log;

using Node = testing::ListeningMesh;

// A transport on 127.0.0.1 under `key`, with a short link wait.
MeshTransportConfig loopback(std::string key, bravindle::interfaces::InterfaceConfig section) {
  MeshTransportConfig config;
  config.interfaces = {std::move(section)};
  config.federation_key_id = std::move(key);
  config.rooting_directory = testing::every_route_verified();
  config.announce_app_data = {0x01, 0x02, 0x03};
  config.link_timeout = 5s;
  return config;
}

// A transport whose resource sends stall out after `stall` instead of the hosts' 30 s.
MeshTransportConfig stalling_after(MeshTransportConfig config, std::chrono::seconds stall) {
  config.waits.resource_stall = stall;
  return config;
}

// A on a TCP server, B dialling it, each rooted at the other; A's first small send dials the
// link both sides then share, and `link` is its id.
struct Pair {
  std::unique_ptr<Node> a, b;
  std::array<std::uint8_t, 16> link{};
  explicit Pair(MeshTransportConfig::Waits b_waits = {}) {
    a = std::make_unique<Node>(loopback("key-a", testing::tcp_server()));
    auto b_config =
        loopback("key-b", testing::tcp_client(a->transport->tcp_server_port(0).value_or(0)));
    b_config.waits = b_waits;
    b = std::make_unique<Node>(std::move(b_config));
    a->transport->bind_peer("key-b", {b->transport->destination(), BindingTier::Rooted});
    b->transport->bind_peer("key-a", {a->transport->destination(), BindingTier::Rooted});
    EXPECT_TRUE(testing::announce_until_paths(*a->transport, *b->transport)) << "no path";
    const Bytes hello{'h', 'i'};
    EXPECT_EQ(a->transport->send("key-b", hello).kind, SendOutcome::Kind::Delivered);
    const auto got = b->await_frame(0);
    EXPECT_TRUE(got && got->source_address);
    if (got && got->source_address) link = got->source_address->second;
  }
};

// Above the node's segment limit (1,048,575 bytes): the resource goes in two segments.
Bytes megabyte_frame(std::uint8_t salt) {
  Bytes f((1u << 20) + 3'377);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i * 29 + salt);
  return f;
}

// Eight segments: long enough on loopback for something to happen while parts still flow.
Bytes eight_megabyte_frame(std::uint8_t salt) {
  Bytes f(8'000'000);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i * 31 + salt);
  return f;
}

std::optional<log::Event> find_event(const log::Capture& capture, std::string_view prefix) {
  for (const auto& e : capture.events())
    if (e.message.starts_with(prefix)) return e;
  return std::nullopt;
}

std::optional<std::string> field(const log::Event& e, std::string_view name) {
  for (const auto& f : e.fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

bool await_true(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!check()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(TransportMeshResource, MegabyteEnvelopeArrivesWholeAsAResource) {
  log::set_level(log::Level::kDebug);
  log::Capture capture;
  Pair p;
  const Bytes big = megabyte_frame(3);
  ASSERT_EQ(p.a->transport->send("key-b", big).kind, SendOutcome::Kind::Delivered);
  const auto got = p.b->await_frame(1, 60s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->envelope_bytes.size(), big.size());
  EXPECT_TRUE(got->envelope_bytes == big) << "both segments joined in order";
  EXPECT_EQ(got->source_key_id, std::optional<std::string>("key-a"));
  const auto completed = find_event(capture, "inbound envelope resource completed");
  ASSERT_TRUE(completed.has_value()) << "it crossed as a resource, not as link messages";
  EXPECT_EQ(field(*completed, "segments"), std::optional<std::string>("2/2"));
  // The send returns once the node saw the peer's proof; the tracker learns of it when the
  // listener thread takes the same events from the node's stream, a moment later.
  EXPECT_TRUE(
      await_true([&] { return MeshResourceAccess::tracked_resources(*p.a->transport) == 0; }, 30s))
      << "a completed transfer leaves no tracker entry";
  log::set_level(log::Level::kInfo);
}

TEST(TransportMeshResource, APeerKilledMidTransferFailsByItsStallStage) {
  log::set_level(log::Level::kDebug);
  log::Capture capture;
  Pair p;
  const Bytes big = eight_megabyte_frame(5);
  std::optional<std::string> failure;
  Clock::time_point ended;
  std::jthread sender([&] {
    try {
      (void)MeshResourceAccess::send(*p.a->transport, p.link, big, 1s, 20s);
    } catch (const TransportError& e) {
      failure = e.what();
    }
    ended = Clock::now();
  });
  // The transfer is under way (the sender recorded its stage), then B's node goes.
  ASSERT_TRUE(
      await_true([&] { return MeshResourceAccess::tracked_resources(*p.a->transport) > 0; }, 5s));
  p.b.reset();
  const auto killed = Clock::now();
  sender.join();
  ASSERT_TRUE(failure.has_value()) << "a transfer to a peer that is gone was reported sent";
  EXPECT_EQ(*failure, "transport timeout after 1s") << "the stall timeout, not the hard cap";
  EXPECT_LT(ended - killed, 3s) << "fails fast, within the stall timeout and a tick";
  const auto stalled = find_event(capture, "reverse-path resource made no progress; failing fast");
  ASSERT_TRUE(stalled.has_value());
  EXPECT_EQ(stalled->target, "fenra_edge::transport::reticulum");
  const auto stage = field(*stalled, "stalled_at").value_or("");
  EXPECT_TRUE(stage == "transferring (parts flowing / awaiting proof)" ||
              stage == "advertised (awaiting peer accept/part-request)" ||
              stage == "no transfer started (peer never accepted, or advertise lost)")
      << stage;
  EXPECT_EQ(field(*stalled, "resource").value_or("").size(), 16u);
  log::set_level(log::Level::kInfo);
}

// Large sends at once to a peer with no link yet: each dials a link of its own under a permit
// of the destination's dial gate and sends its frame as a resource there. The peer's node goes
// while they transfer; every send fails within the cap (its stall stage, the closed link or the
// node's own failure of the transfer), none is reported sent, and the gate holds all four
// permits again. The frames are of eight segments: four megabyte frames cross loopback in about
// a second, and one may complete before the kill lands.
TEST(TransportMeshResource, APeerKilledMidSendsGivesEveryDialPermitBack) {
  EXPECT_EQ(MeshTransportConfig{}.waits.resource_stall, 30s) << "what hosts run";
  log::set_level(log::Level::kDebug);
  log::Capture capture;
  // A stall timeout shorter than the hosts' 30 s (and the 15 s the dead links take to close):
  // the sends end by it soon after the kill.
  constexpr auto kStall = 3s;
  Node a(stalling_after(loopback("key-a", testing::tcp_server()), kStall));
  auto b = std::make_unique<Node>(
      loopback("key-b", testing::tcp_client(a.transport->tcp_server_port(0).value_or(0))));
  const auto b_dest = b->transport->destination();
  a.transport->bind_peer("key-b", {b_dest, BindingTier::Rooted});
  b->transport->bind_peer("key-a", {a.transport->destination(), BindingTier::Rooted});
  ASSERT_TRUE(testing::announce_until_paths(*a.transport, *b->transport)) << "no path";
  EXPECT_FALSE(MeshResourceAccess::free_dial_permits(*a.transport, b_dest)) << "nothing dialled";

  constexpr std::uint8_t kSends = 4;
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<Clock::time_point> ended;
  std::vector<std::jthread> senders;
  for (std::uint8_t i = 0; i < kSends; ++i)
    senders.emplace_back([&, i] {
      const Bytes frame = eight_megabyte_frame(60 + i);
      std::string failure = "sent";
      try {
        (void)a.transport->send("key-b", frame);
      } catch (const TransportError& e) {
        failure = e.what();
      }
      std::lock_guard lock(mutex);
      failures.push_back(failure);
      ended.push_back(Clock::now());
    });
  // Every send is transferring on a link of its own, then B's node goes.
  ASSERT_TRUE(await_true(
      [&] { return MeshResourceAccess::tracked_resources(*a.transport) >= kSends; }, 20s))
      << MeshResourceAccess::tracked_resources(*a.transport) << " transfers under way";
  b.reset();
  const auto killed = Clock::now();
  senders.clear();  // joins

  ASSERT_EQ(failures.size(), kSends);
  for (std::size_t i = 0; i < kSends; ++i) {
    SCOPED_TRACE(i);
    // The stall timeout, the cap (a closed link) or the node's own failure of the transfer.
    EXPECT_TRUE(failures[i] == "transport timeout after " + std::to_string(kStall.count()) + "s" ||
                failures[i] == "transport timeout after 120s" ||
                failures[i].starts_with(
                    "transport-level i/o error: reticulum resource send: resource transfer "
                    "failed: "))
        << failures[i] << ": a send to a peer that is gone never ends as sent";
    EXPECT_LT(ended[i] - killed, 121s) << "within the cap";
  }
  std::cout << "longest send after the kill: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   *std::max_element(ended.begin(), ended.end()) - killed)
                   .count()
            << " ms; ended by:";
  for (const auto& f : failures) std::cout << " [" << f << "]";
  std::cout << "\n";
  EXPECT_EQ(MeshResourceAccess::free_dial_permits(*a.transport, b_dest),
            std::optional<std::size_t>(4))
      << "every dial gave its permit back";
  EXPECT_TRUE(
      await_true([&] { return MeshResourceAccess::tracked_resources(*a.transport) == 0; }, 5s))
      << "no transfer left in the tracker";
  log::set_level(log::Level::kInfo);
}

// Over the peer's own inbound link a frame of more link packets than the channel-first cap goes
// as a resource first, and the skip is counted; a small one rides the channel uncounted.
TEST(TransportMeshResource, ChannelFirstSkipsOverTheCapAreCounted) {
  Pair p;
  auto metrics = std::make_shared<EdgeMetrics>();
  p.b->transport->attach_metrics(metrics);
  ASSERT_EQ(p.b->transport->send("key-a", Bytes{'s', 'm', 'a', 'l', 'l'}).kind,
            SendOutcome::Kind::Delivered);
  EXPECT_EQ(metrics->channel_first_skipped_over_cap.load(), 0u);
  const Bytes big = megabyte_frame(9);
  ASSERT_EQ(p.b->transport->send("key-a", big).kind, SendOutcome::Kind::Delivered);
  const auto got = p.a->await_frame(1, 30s);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->envelope_bytes == big);
  EXPECT_EQ(metrics->channel_first_skipped_over_cap.load(), 1u);
}

TEST(TransportMeshResource, AStopEndsAResourceWaitAtItsNextTick) {
  Pair p;
  p.b.reset();  // nothing will answer the advertisement
  std::optional<std::string> failure;
  std::jthread sender([&] {
    try {
      (void)MeshResourceAccess::send(*p.a->transport, p.link, megabyte_frame(6), 30s, 120s);
    } catch (const TransportError& e) {
      failure = e.what();
    }
  });
  std::this_thread::sleep_for(300ms);
  const auto stopped = Clock::now();
  p.a->transport->stop();
  sender.join();
  EXPECT_LT(Clock::now() - stopped, 1s) << "not parked until the stall timeout";
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(*failure ==
                  "transport-level i/o error: reticulum resource send: node stopped before the "
                  "awaited outcome" ||
              failure->starts_with("transport-level i/o error: reticulum send_resource: "))
      << *failure;
}

TEST(TransportMeshResource, ASecondResourceOnABusyLinkIsDeclined) {
  log::Capture capture;
  Pair p;
  const Bytes first = eight_megabyte_frame(7);
  std::optional<ResourceSendOutcome> first_outcome;
  std::jthread sender(
      [&] { first_outcome = MeshResourceAccess::send(*p.a->transport, p.link, first, 30s, 120s); });
  ASSERT_TRUE(
      await_true([&] { return MeshResourceAccess::tracked_resources(*p.a->transport) > 0; }, 5s));
  auto resource_lines = [&] {
    const auto events = capture.events();
    return std::count_if(events.begin(), events.end(),
                         [](const log::Event& e) { return e.target == kReticulumLogTarget; });
  };
  const auto logged = resource_lines();
  EXPECT_EQ(MeshResourceAccess::send(*p.a->transport, p.link, megabyte_frame(8), 30s, 120s),
            ResourceSendOutcome::Declined);
  EXPECT_EQ(resource_lines(), logged) << "a declined send logs nothing";
  // Over the link A dialled, the transport's own send fails with the declined text.
  try {
    p.a->transport->send("key-b", megabyte_frame(9));
    ADD_FAILURE() << "a frame on a link busy with a resource was reported delivered";
  } catch (const TransportError& e) {
    EXPECT_EQ(std::string(e.what()),
              "transport-level i/o error: reticulum send_resource: transfer in progress");
  }
  sender.join();
  EXPECT_EQ(first_outcome, std::optional(ResourceSendOutcome::Sent))
      << "the earlier transfer went on undisturbed";
  const auto got = p.b->await_frame(1, 30s);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->envelope_bytes == first);
  EXPECT_FALSE(p.b->await_frame(2, 500ms)) << "nothing of the declined frames arrived";
}

bool logged_with(const log::Capture& capture, std::string_view part) {
  const auto events = capture.events();
  return std::any_of(events.begin(), events.end(), [&](const log::Event& e) {
    return e.message.find(part) != std::string::npos;
  });
}

// Four megabyte frames at once towards one peer: none fails and each arrives whole, once. From
// the side the peer dialled (a reply on the request's link, or a send by key that finds the
// peer's own link) the frames beyond the first ride the channel beside the running resource;
// from the dialling side each resource takes an idle link or dials one of its own.
TEST(TransportMeshResource, LargeFramesSentAtOnceAllArriveWhole) {
  log::set_level(log::Level::kDebug);
  enum class Way { ReplyOnTheRequestsLink, SendOverThePeersOwnLink, SendFromTheDiallingSide };
  struct Case {
    const char* name;
    Way way;
  };
  for (const Case c : {Case{"reply on the request's link", Way::ReplyOnTheRequestsLink},
                       Case{"send by key over the peer's own link", Way::SendOverThePeersOwnLink},
                       Case{"send by key from the dialling side", Way::SendFromTheDiallingSide}}) {
    log::Capture capture;
    Pair p;
    const bool from_b = c.way != Way::SendFromTheDiallingSide;
    Node& sender = from_b ? *p.b : *p.a;
    Node& receiver = from_b ? *p.a : *p.b;
    const std::size_t held = from_b ? 0 : 1;  // B already holds A's first frame
    constexpr std::uint8_t kFrames = 4;
    std::vector<Bytes> sent;
    for (std::uint8_t i = 0; i < kFrames; ++i) sent.push_back(megabyte_frame(40 + i));
    std::mutex mutex;
    std::vector<std::string> failures;
    {
      std::latch go(kFrames);
      std::vector<std::jthread> threads;
      for (std::uint8_t i = 0; i < kFrames; ++i)
        threads.emplace_back([&, i] {
          go.arrive_and_wait();
          try {
            if (c.way == Way::ReplyOnTheRequestsLink)
              sender.transport->send_on_reply_route(
                  "key-a", {std::string(kMeshTransportId), p.link}, sent[i]);
            else
              (void)sender.transport->send(from_b ? "key-a" : "key-b", sent[i]);
          } catch (const std::exception& e) {
            std::lock_guard lock(mutex);
            failures.push_back(e.what());
          }
        });
    }
    EXPECT_TRUE(failures.empty()) << c.name << ": " << (failures.empty() ? "" : failures[0]);
    std::vector<Bytes> got;
    for (std::size_t i = 0; i < kFrames; ++i) {
      const auto frame = receiver.await_frame(held + i, 30s);
      ASSERT_TRUE(frame.has_value()) << c.name << ": frame " << i << " never arrived";
      got.push_back(frame->envelope_bytes);
    }
    EXPECT_FALSE(receiver.await_frame(held + kFrames, 300ms)) << c.name << ": a frame came twice";
    std::sort(got.begin(), got.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_TRUE(got == sent) << c.name;
    if (from_b) {
      EXPECT_TRUE(logged_with(capture, "interleaving the busy resource transfer")) << c.name;
    }
  }
  log::set_level(log::Level::kInfo);
}

// While the link's resource slot is held by a long transfer, answers on it go one after the
// other over the channel and arrive in the order they were sent; the long transfer completes.
TEST(TransportMeshResource, AnswersBesideABusyTransferArriveInTheOrderSent) {
  Pair p;
  const Bytes big = eight_megabyte_frame(11);
  std::optional<ResourceSendOutcome> big_outcome;
  std::jthread holder(
      [&] { big_outcome = MeshResourceAccess::send(*p.b->transport, p.link, big, 30s, 120s); });
  ASSERT_TRUE(
      await_true([&] { return MeshResourceAccess::tracked_resources(*p.b->transport) > 0; }, 5s));
  std::vector<Bytes> answers;
  for (std::uint8_t i = 0; i < 3; ++i) {
    answers.push_back(megabyte_frame(60 + i));
    EXPECT_NO_THROW(p.b->transport->send_on_reply_route(
        "key-a", {std::string(kMeshTransportId), p.link}, answers[i]));
  }
  holder.join();
  EXPECT_EQ(big_outcome, std::optional(ResourceSendOutcome::Sent));
  std::vector<Bytes> got;
  bool big_arrived = false;
  for (std::size_t i = 0; i < answers.size() + 1; ++i) {
    const auto frame = p.a->await_frame(i, 30s);
    ASSERT_TRUE(frame.has_value()) << "frame " << i;
    if (frame->envelope_bytes == big)
      big_arrived = true;
    else
      got.push_back(frame->envelope_bytes);
  }
  EXPECT_TRUE(big_arrived);
  EXPECT_TRUE(got == answers) << "the answers arrived out of the order they were sent";
}

// A peer that leaves the advertisement unanswered: the send gives up at its stall timeout and
// cancels the transfer, so the next resource on the link is not declined; once the peer takes
// resources again a frame goes through on the same link.
TEST(TransportMeshResource, AStalledTransferIsCancelledAndFreesTheLink) {
  Pair p;
  MeshResourceAccess::take_resources(*p.b->transport, p.link, false);
  for (std::uint8_t round = 0; round < 2; ++round) {
    try {
      const auto outcome =
          MeshResourceAccess::send(*p.a->transport, p.link, megabyte_frame(20 + round), 1s, 20s);
      ADD_FAILURE() << "round " << int(round) << ": "
                    << (outcome == ResourceSendOutcome::Declined
                            ? "declined: the stalled transfer still holds the link"
                            : "reported sent");
    } catch (const TransportError& e) {
      EXPECT_EQ(std::string(e.what()), "transport timeout after 1s") << int(round);
    }
  }
  EXPECT_EQ(MeshResourceAccess::tracked_resources(*p.a->transport), 0u);
  MeshResourceAccess::take_resources(*p.b->transport, p.link, true);
  const Bytes after = megabyte_frame(30);
  EXPECT_EQ(MeshResourceAccess::send(*p.a->transport, p.link, after, 5s, 60s),
            ResourceSendOutcome::Sent);
  const auto got = p.b->await_frame(1, 30s);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->envelope_bytes == after);
}

// An answer too large for the channel, on the link of a peer that leaves resources unanswered:
// the reverse path gives the resource up at its 6 s stall, says why, and the answer fails as
// having no reply path instead of hanging; the link carries the next frame.
TEST(TransportMeshResource, AnAnswerToAStalledPeerFailsAfterTheStallAndSaysWhy) {
  EXPECT_EQ(MeshTransportConfig{}.waits.reply_resource_stall, 6s) << "what hosts run";
  log::Capture capture;
  // B answers with a stall timeout shorter than the hosts' 6 s.
  MeshTransportConfig::Waits waits;
  waits.reply_resource_stall = 2s;
  Pair p(waits);
  MeshResourceAccess::take_resources(*p.a->transport, p.link, false);
  const auto started = Clock::now();
  try {
    p.b->transport->send_on_reply_route("key-a", {std::string(kMeshTransportId), p.link},
                                        megabyte_frame(70));
    ADD_FAILURE() << "an answer nobody took was reported delivered";
  } catch (const TransportError& e) {
    EXPECT_EQ(std::string(e.what()),
              "destination unreachable: no live reply path " + base::hex_encode(p.link) +
                  " to key-a \u2014 the link the request arrived on is gone or would not carry "
                  "the reply (FenraEdge#739)");
  }
  const auto took = Clock::now() - started;
  EXPECT_GE(took, waits.reply_resource_stall);
  EXPECT_LT(took, waits.reply_resource_stall + 3s);
  const auto warned =
      find_event(capture, "reverse-path send over the peer's inbound link failed (non-busy)");
  ASSERT_TRUE(warned.has_value());
  EXPECT_EQ(field(*warned, "error"), std::optional<std::string>("transport timeout after 2s"));
  EXPECT_EQ(field(*warned, "destination_key_id"), std::optional<std::string>("key-a"));
  EXPECT_EQ(field(*warned, "attempts"), std::optional<std::string>("1"));
  const Bytes small{'o', 'k'};
  EXPECT_NO_THROW(
      p.b->transport->send_on_reply_route("key-a", {std::string(kMeshTransportId), p.link}, small));
  const auto got = p.a->await_frame(0, 5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->envelope_bytes == small);
}

bravindle::LinkId link_id(std::uint8_t b) {
  bravindle::LinkId id;
  id.bytes.fill(b);
  return id;
}

bravindle::Hash32 hash_of(std::uint32_t n) {
  bravindle::Hash32 h{};
  h[0] = static_cast<std::uint8_t>(n >> 24);
  h[1] = static_cast<std::uint8_t>(n >> 16);
  h[2] = static_cast<std::uint8_t>(n >> 8);
  h[3] = static_cast<std::uint8_t>(n);
  return h;
}

TEST(TransportMeshResource, TrackerRecordsSenderStagesAndPrunesOnlyWhenFull) {
  namespace ev = bravindle::node_event;
  ResourceStages stages;
  const auto t0 = Clock::now();
  const auto link = link_id(1);
  record_resource_event(stages, ev::ResourceAdvertised{link, hash_of(1), 10, 10}, t0);
  ASSERT_EQ(stages.entries.size(), 1u);
  EXPECT_EQ(stages.entries[hash_of(1)].stage, ResourceStage::Advertised);
  EXPECT_FALSE(stages.entries[hash_of(1)].link.has_value());
  record_resource_event(stages, ev::ResourceTransferStarted{link, hash_of(2), false}, t0);
  record_resource_event(stages, ev::ResourceProgress{link, hash_of(2), 0.5f, 1, 1, false}, t0);
  EXPECT_EQ(stages.entries.size(), 1u) << "receiver-side start and progress are not recorded";
  record_resource_event(stages, ev::ResourceTransferStarted{link, hash_of(1), true}, t0 + 1s);
  EXPECT_EQ(stages.entries[hash_of(1)].stage, ResourceStage::Transferring);
  EXPECT_EQ(stages.entries[hash_of(1)].link, std::optional(link));
  EXPECT_EQ(stages.entries[hash_of(1)].at, t0 + 1s);
  record_resource_event(stages, ev::ResourceCompleted{link, hash_of(1), {}, {}, 1, 1, true}, t0);
  EXPECT_TRUE(stages.entries.empty());

  // Below 4096 entries nothing ages out; at 4096 the entries idle 45 s or more go first.
  for (std::uint32_t i = 0; i < 4095; ++i)
    stages.entries[hash_of(100 + i)] = {t0 + (i % 2 ? 0s : 10s), ResourceStage::Advertised, {}};
  record_resource_event(stages, ev::ResourceProgress{link, hash_of(9), 0.1f, 1, 1, true}, t0 + 55s);
  EXPECT_EQ(stages.entries.size(), 4096u);
  record_resource_event(stages, ev::ResourceProgress{link, hash_of(10), 0.1f, 1, 1, true},
                        t0 + 55s);
  // 55 s after t0 the 2048 entries stamped t0 are 55 s old (dropped); those at t0+10s are 45 s
  // old (dropped too); the one recorded at t0+55s stays, and the new one is added.
  EXPECT_EQ(stages.entries.size(), 2u);
  EXPECT_TRUE(stages.entries.contains(hash_of(9)));
  EXPECT_TRUE(stages.entries.contains(hash_of(10)));

  ResourceStageMap aged;
  aged[hash_of(1)] = {t0, ResourceStage::Advertised, {}};
  aged[hash_of(2)] = {t0 + 1ms, ResourceStage::Advertised, {}};
  prune_resource_stages(aged, t0 + 45s);
  EXPECT_EQ(aged.size(), 1u) << "44.999 s old stays, 45 s old goes";
}

// The node's two event lanes are drained control first, so a resource's completion (control)
// can be read before its last progress (payload): a finished resource's late events, on
// either side of its end, bring no entry back, while another resource is still recorded.
TEST(TransportMeshResource, LateEventsOfAFinishedResourceRecordNothing) {
  namespace ev = bravindle::node_event;
  const auto t0 = Clock::now();
  const auto link = link_id(1);
  const std::vector<std::pair<const char*, bravindle::NodeEvent>> ends = {
      {"completed", ev::ResourceCompleted{link, hash_of(1), {}, {}, 2, 2, true}},
      {"failed", ev::ResourceFailed{link, hash_of(1), {}, true}},
  };
  for (const auto& [name, end] : ends) {
    ResourceStages stages;
    record_resource_event(stages, ev::ResourceAdvertised{link, hash_of(1), 10, 10}, t0);
    record_resource_event(stages, end, t0 + 1s);
    record_resource_event(stages, ev::ResourceTransferStarted{link, hash_of(1), true}, t0 + 1s);
    record_resource_event(stages, ev::ResourceProgress{link, hash_of(1), 0.9f, 1, 1, true},
                          t0 + 1s);
    record_resource_event(stages, ev::ResourceAdvertised{link, hash_of(1), 10, 10}, t0 + 1s);
    EXPECT_TRUE(stages.entries.empty()) << name;
    record_resource_event(stages, ev::ResourceProgress{link, hash_of(2), 0.1f, 1, 1, true},
                          t0 + 1s);
    EXPECT_EQ(stages.entries.size(), 1u) << name << ": another resource is still tracked";
  }
}

TEST(TransportMeshResource, IdleTimeAndStageComeFromTheFreshestRecord) {
  const auto start = Clock::now();
  const auto link = link_id(1), other = link_id(2);
  const auto own = hash_of(1);
  struct Case {
    const char* name;
    ResourceStageMap entries;
    std::chrono::milliseconds idle;
    std::optional<ResourceStage> stage;
  };
  const std::vector<Case> cases = {
      {"no record: idle since the start", {}, 3000ms, std::nullopt},
      {"own advertised entry: idle from the advertisement",
       {{own, {start + 1s, ResourceStage::Advertised, {}}}},
       2000ms,
       ResourceStage::Advertised},
      {"a later segment on the same link after the start counts",
       {{own, {start + 500ms, ResourceStage::Transferring, link}},
        {hash_of(2), {start + 2500ms, ResourceStage::Transferring, link}}},
       500ms,
       ResourceStage::Transferring},
      {"an entry on the same link stamped before the start is ignored",
       {{hash_of(2), {start - 1s, ResourceStage::Transferring, link}}},
       3000ms,
       std::nullopt},
      {"an entry on another link is ignored",
       {{hash_of(2), {start + 2s, ResourceStage::Transferring, other}}},
       3000ms,
       std::nullopt},
      {"own entry fresher than the link's others wins",
       {{own, {start + 2s, ResourceStage::Advertised, {}}},
        {hash_of(2), {start + 1s, ResourceStage::Transferring, link}}},
       1000ms,
       ResourceStage::Advertised},
  };
  for (const auto& c : cases) {
    const auto got = resource_progress_idle(c.entries, own, link, start, 3s, start + 3s);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(got.idle), c.idle) << c.name;
    EXPECT_EQ(got.stage, c.stage) << c.name;
  }
  EXPECT_EQ(resource_stage_text(std::nullopt),
            "no transfer started (peer never accepted, or advertise lost)");
  EXPECT_EQ(resource_stage_text(ResourceStage::Advertised),
            "advertised (awaiting peer accept/part-request)");
  EXPECT_EQ(resource_stage_text(ResourceStage::Transferring),
            "transferring (parts flowing / awaiting proof)");
}

}  // namespace
}  // namespace fenra::edge::transport
