// Every drop reason, each raised by a crafted frame (or, for the node layer's own reasons and
// the driver's, by the call that raises it), counted exactly once under its reason with its
// trace line.

#include <gtest/gtest.h>

#include <functional>

#include "bravindle/core/announce.hpp"
#include "bravindle/core/destination.hpp"
#include "bravindle/core/node.hpp"
#include "bravindle/core/transport.hpp"
#include "bravindle/core/transport_dispatch.hpp"
#include "fixtures.hpp"
#include "transport_fixtures.hpp"

namespace bravindle {
namespace {

using namespace bravindle::test;

// One fixed time for the announces built here, so two frames with the same seed do not differ by
// their time.
constexpr std::uint64_t kT = 1800000000;

// The identity has to be declared before the destination, since members are initialised in
// declaration order and the destination is created from the identity.
struct Announced {
  Identity identity = identity_of(0x77);
  Destination destination = Destination::create(identity, Direction::In, DestinationType::Single,
                                                "fenra", std::vector<std::string>{"drops"})
                                .value();
  // Calling this twice with the defaults repeats the same random hash, which the replay case
  // relies on. The hop count is the one on the wire, before the intake adds one.
  std::vector<std::uint8_t> frame(std::uint8_t hops = 0, std::uint8_t seed = 1) {
    return announce_frame(destination, kT, seed, hops);
  }
};

IfacConfig ifac() {
  const std::string n = "mesh", p = "pass";
  return IfacConfig::create(fenra::crypto::test::bytes_of(n), fenra::crypto::test::bytes_of(p), 8)
      .value();
}

struct DropCase {
  DropReason reason;
  // Prepares the engine and raises the drop; the last call's result must be success.
  std::function<TransportResult(TransportEngine&)> raise;
  // Each piece is searched for on its own, so the pieces need not stand in the same log line.
  std::vector<std::string> trace;
};

// Each row prepares a fresh engine and raises one drop. Setup steps must not cause a drop of their
// own, because the total has to be exactly 1 in the end.
TEST(TransportDrops, EveryReasonIsCountedOnceWithItsTrace) {
  const std::string link_dest = std::string(32, '6');
  const std::vector<DropCase> cases = {
      {DropReason::OverheardTransportId,
       [](TransportEngine& e) {
         return feed(e, 1, frame("50", "00", kOtherId, kDest, "00", kBody));
       },
       {"transport ID mismatch"}},
      {DropReason::InvalidAnnounce,
       [](TransportEngine& e) { return feed(e, 1, frame("09", "00", "", kDest, "00", kBody)); },
       {"Dropped invalid PLAIN/GROUP announce", "reason=invalid-announce"}},
      {DropReason::PlainGroupMultihop,
       [](TransportEngine& e) { return feed(e, 1, frame("08", "01", "", kDest, "00", kBody)); },
       {"not direct", "reason=plain-group-multihop"}},
      {DropReason::NoPath,
       [](TransportEngine& e) { return feed(e, 1, frame("50", "00", kOwnId, kDest, "00", kBody)); },
       {"no path known, dropping", "reason=no-path"}},
      {DropReason::Ifac,
       [](TransportEngine& e) {
         // The interface now requires a code, and the frame that follows is sent without one.
         e.interface_ifac.emplace(1, ifac());
         return feed(e, 1, frame("00", "00", "", kDest, "00", kBody));
       },
       {"IFAC verification failed on iface iface:1"}},
      {DropReason::Duplicate,
       [](TransportEngine& e) {
         // With transport on and no path, a Header1 frame for an unknown destination counts as
         // overheard. Registering the destination lets the first copy through without a drop, so
         // the second copy's is the only one.
         e.local_destinations.insert(h16(kDest));
         const auto f = frame("00", "00", "", kDest, "00", kBody);
         (void)feed(e, 1, f);
         return feed(e, 1, f);
       },
       {"event=DEDUP_DROP"}},
      {DropReason::AnnounceOverMaxHops,
       [](TransportEngine& e) {
         Announced a;
         // Sent at the limit itself: 127 on the wire becomes 128 at the intake, one more than
         // allowed.
         return feed(e, 1, a.frame(e.settings.max_hops));
       },
       {"Dropped announce, hops exceed max_hops"}},
      {DropReason::AnnounceReplay,
       [](TransportEngine& e) {
         Announced a;
         (void)feed(e, 1, a.frame());
         // The second announce is the same as the first, so with the cache intact it would be
         // dropped as a duplicate before its random hash was looked at.
         e.packet_cache.clear();
         return feed(e, 2, a.frame());
       },
       {"Dropped announce, random hash already seen (replay)"}},
      {DropReason::AnnounceRateLimited,
       [](TransportEngine& e) {
         Announced a;
         // Placing the rate entry by hand makes the first announce for this destination run into
         // the limit, with no need for a series of earlier ones.
         e.announce_rate_table.insert(a.destination.hash, AnnounceRate{0, 99999, 9});
         return feed(e, 1, a.frame());
       },
       {"Announce rebroadcast blocked by per-destination rate limit"}},
      {DropReason::IngressBurstAnnounce,
       [](TransportEngine& e) {
         Announced a;
         // Puts interface 1 into a burst directly, so that new announces on it are held back
         // instead of being handled at once.
         e.burst_states[1] = BurstState{0, true, 0, 15000};
         for (int i = 0; i < 256; ++i) {
           DestinationHash other;
           // Runs from 0 to 255 and so gives 256 distinct destinations. They use up the room for
           // held announces, and the real announce after them cannot be held: that is the drop
           // being counted.
           other.bytes[0] = static_cast<std::uint8_t>(i);
           other.bytes[15] = 0xAB;
           (void)hold_announce(e, 1, other, std::vector<std::uint8_t>{0}, 1);
         }
         return feed(e, 1, a.frame());
       },
       {"event=ANN_HELD", "held=false"}},
      {DropReason::LrproofInvalid,
       [link_dest](TransportEngine& e) {
         LinkEntry l;
         l.next_hop_interface = 1;
         l.receiving_interface = 2;
         l.remaining_hops = 1;
         l.hops = 1;
         insert_link_entry(e, LinkId{h16(link_dest)}, l);
         // 194 hex digits make the 97 bytes named in the trace. The hop byte 00 becomes 1 and
         // matches the remaining count on the next-hop interface, so it is the size that fails.
         return feed(e, 1, frame("0f", "00", "", link_dest, "ff", std::string(2 * 97, 'a')));
       },
       {"Dropped LRPROOF, malformed proof size", "len=97", "reason=lrproof-invalid"}},
      {DropReason::LinkRepeatEcho,
       [link_dest](TransportEngine& e) {
         LinkEntry l;
         // Both sides of the link are on interface 3. The proof arrives with 1 hop after the
         // intake, and the frozen counts are 4 and 2, so it is taken for an echo.
         l.next_hop_interface = 3;
         l.receiving_interface = 3;
         l.remaining_hops = 4;
         l.hops = 2;
         insert_link_entry(e, LinkId{h16(link_dest)}, l);
         return feed(e, 3, frame("0f", "00", "", link_dest, "ff", std::string(192, 'a')));
       },
       {"same-interface link repeat: hops match neither frozen count, dropping echo",
        "reason=link-repeat-echo"}},
      {DropReason::ForwardMaxHops,
       [](TransportEngine& e) {
         PathEntry p;
         p.interface = 2;
         p.hops = 1;
         // The path is needed to reach the hop check; without it this frame would be dropped for
         // NoPath. Hop byte 7f is 127 and becomes 128.
         e.path_table.insert(dest(kDest), p);
         return feed(e, 1, frame("50", "7f", kOwnId, kDest, "00", kBody));
       },
       {"max hops exceeded (hops=128, max=127)", "reason=forward-max-hops"}},
      {DropReason::BlackholedAnnounce,
       [](TransportEngine& e) {
         Announced a;
         // The entry is keyed by the identity's hash and not by the destination's, so it covers
         // the announcing identity whichever destination it announces.
         e.blackholed_identities[a.identity.hash()] = BlackholeEntry{};
         return feed(e, 1, a.frame());
       },
       {"Dropped announce from blackholed identity"}},
      {DropReason::SingleDecryptFail,
       [](TransportEngine& e) {
         const Packet p = unpack_packet(frame("00", "00", "", kDest, "00", kBody)).value();
         // The transport layer does not decrypt, so the drop is recorded directly, as the node
         // layer would do it. This call passes no packet hash, which record_drop accepts, while
         // the next two cases pass one.
         record_drop(e, std::nullopt, p, 1, DropReason::SingleDecryptFail);
         return transport_ok();
       },
       {"event=PKT_DROP ph=local", "reason=single-decrypt-fail"}},
      {DropReason::GroupDecryptFail,
       [](TransportEngine& e) {
         const auto f = frame("04", "00", "", kDest, "00", kBody);
         record_drop(e, full_packet_hash(f), unpack_packet(f).value(), 1,
                     DropReason::GroupDecryptFail);
         return transport_ok();
       },
       {"reason=group-decrypt-fail"}},
      {DropReason::UnknownContext,
       [](TransportEngine& e) {
         const auto f = frame("00", "00", "", kDest, "42", kBody);
         record_drop(e, full_packet_hash(f), unpack_packet(f).value(), 1,
                     DropReason::UnknownContext);
         return transport_ok();
       },
       {"reason=unknown-context"}},
      {DropReason::NoSuchInterface,
       [](TransportEngine& e) {
         // Queuing for an interface nobody has is not refused here. The missing interface comes to
         // light at dispatch.
         send_on_interface(e, 9, frame("00", "00", "", kDest, "00", kBody), std::nullopt,
                           std::nullopt);
         const auto report =
             dispatch_actions({}, std::exchange(e.action_queue, {}), e.interface_ifac);
         // Dispatch works on the actions alone and returns a report. The engine's counters change
         // when that report is handed back to it, so leaving out this call would lose the drop.
         count_dispatch_drops(e, report);
         return transport_ok();
       },
       {"iface_out=9", "reason=no-such-interface"}},
  };
  // Together with the index check in the loop this makes the table complete: as many rows as
  // reasons, each at its own position. A newly added reason fails here until it gets a row.
  ASSERT_EQ(cases.size(), kDropReasonCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ASSERT_EQ(static_cast<std::size_t>(c.reason), i);  // the table follows the reason order
    TransportEngine e(settings(true));
    drive_clock(e, 1000);
    TraceLog log;
    const auto r = c.raise(e);
    ASSERT_TRUE(r.ok()) << to_string(c.reason) << ": " << r.error().display();
    // A total of 1 along with 1 under the expected reason rules out a second drop under another
    // one.
    EXPECT_EQ(e.drops_total, 1u) << to_string(c.reason) << "\n" << log.dump();
    EXPECT_EQ(drops(e, c.reason), 1u) << to_string(c.reason);
    for (const auto& piece : c.trace) {
      // At least one match is enough, because a short piece may turn up in more than one line of
      // the same drop.
      EXPECT_GE(log.count({piece}), 1u) << to_string(c.reason) << ": " << piece << "\n"
                                        << log.dump();
    }
  }
}

// The node layer's reasons, raised by the frames that meet them: a SINGLE packet whose payload
// does not open with the destination's key, a GROUP packet under another key, and a context byte
// that names nothing, each for a destination registered here. Each is counted once, with its
// message and its PKT_DROP line.
TEST(TransportDrops, NodeLayerReasonsFromTheFramesThatRaiseThem) {
  struct Case {
    DropReason reason;
    // A function and not a finished object, so the destination is created when its case runs and
    // can then be moved into the node.
    std::function<Destination()> destination;
    // The flags must fit the destination's type, or the frame would not reach the check it is
    // meant to fail: 00 for single, 04 for group and 08 for plain.
    std::string flags;
    std::string context;
    std::string message;
  };
  const std::vector<Case> cases = {
      {DropReason::SingleDecryptFail,
       [] {
         return Destination::create(identity_of(0x51), Direction::In, DestinationType::Single,
                                    "fenra", std::vector<std::string>{"drops"})
             .value();
       },
       "00", "00", "Dropped packet, decryption failed"},
      {DropReason::GroupDecryptFail,
       [] {
         auto g = Destination::create(std::nullopt, Direction::In, DestinationType::Group,
                                      "fenra", std::vector<std::string>{"drops"})
                      .value();
         // The call returns an error if there is one, so no value means the key was set. EXPECT is
         // needed here, as ASSERT contains a bare return and does not compile in a function that
         // returns a value.
         EXPECT_FALSE(set_group_key(g, std::vector<std::uint8_t>(64, 0x5A)).has_value());
         return g;
       },
       "04", "00", "Dropped packet, group decryption failed"},
      {DropReason::UnknownContext,
       [] {
         return Destination::create(std::nullopt, Direction::In, DestinationType::Plain, "fenra",
                                    std::vector<std::string>{"drops"})
             .value();
       },
       "08", "42", "Dropped locally-addressed packet, unrecognised context byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.reason));
    StdNodeCore core(settings(false));
    Destination d = c.destination();
    // Taken before the destination is moved into the node on the next step, since it must not be
    // read afterwards.
    const std::string dh = to_hex(d.hash.bytes);
    register_destination(core, std::move(d));
    TraceLog log;
    const std::string body(160, 'a');  // 80 bytes that are no token of any key
    // The frame goes through the whole node, intake included, so this shows that the node itself
    // raises the reasons the table above recorded by hand.
    const NodeOutput out = receive_frame(core, 1, frame(c.flags, "00", "", dh, c.context, body));
    // A packet dropped at this stage must not reach the application as an event.
    EXPECT_TRUE(out.events.empty());
    EXPECT_EQ(core.transport.drops_total, 1u) << log.dump();
    EXPECT_EQ(drops(core.transport, c.reason), 1u);
    EXPECT_EQ(log.count({c.message, "dest=" + dh}), 1u) << log.dump();
    // Exactly one line, unlike the looser check in the table above: it has to carry the
    // destination and the reason together.
    EXPECT_EQ(log.count({"event=PKT_DROP", "dst=" + dh, std::string("reason=") + to_string(c.reason)}),
              1u)
        << log.dump();
  }
}

}  // namespace
}  // namespace bravindle
