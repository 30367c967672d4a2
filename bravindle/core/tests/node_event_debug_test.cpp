/*
 * Checks the text that debug_string produces for node events, in its one-line and its pretty form,
 * and the variant names that debug_name gives for the enumerations inside them. The tests build
 * events from two fixed ids, print them and compare whole strings, so a renamed, reordered or
 * differently formatted field shows up as a mismatch. Special attention goes to values with more
 * than one plausible spelling: optional fields, byte arrays, escaped text and floats.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bravindle/core/node.hpp"

namespace bravindle {
namespace {

namespace ev = node_event;

DestinationHash dest(std::uint8_t fill) {
  DestinationHash d;
  d.bytes.fill(fill);
  return d;
}
LinkId link(std::uint8_t fill) {
  LinkId id;
  id.bytes.fill(fill);
  return id;
}

// The text of dest(1) and link(2): 16 bytes in hex without separators. Events compared with these
// constants must be built with exactly those fill values.
const std::string kDest = "DestinationHash(01010101010101010101010101010101)";
const std::string kLink = "LinkId(02020202020202020202020202020202)";

// Events with many fields are filled in by name first, the short ones directly in the table.
// Fields left untouched print their defaults, such as all-zero hashes, empty data and None, and so
// are checked too.
TEST(NodeEventDebug, EventsPrintTheirFieldsInDocumentedOrder) {
  ev::RelayDecided relay;
  relay.destination_hash = dest(1);
  relay.packet_hash_prefix = {1, 2, 3, 4, 5, 6, 7, 255};
  relay.outcome = RelayOutcome::Duplicate;
  relay.hops = 4;
  // Differs from the first event only in its outgoing interface, so the pair shows None against
  // Some(2).
  ev::RelayDecided relay_out = relay;
  relay_out.interface_out = 2;

  ev::ResourceCompleted completed;
  completed.link_id = link(2);
  completed.data = {9};
  completed.segment_index = 2;
  completed.total_segments = 3;
  completed.is_sender = true;

  ev::RequestReceived request;
  request.link_id = link(2);
  request.destination_hash = dest(1);
  // The quotes and the line break have to come out escaped, as they would be written in a string
  // literal.
  request.path = "/page/\"index\"\n";
  // A quarter is exact in binary, so the expected text contains no rounding.
  request.requested_at = 1700000000.25;

  ev::ResourceFailed failed;
  failed.link_id = link(2);
  failed.error = ResourceError::source_failed(ResourceSourceError::Kind::LengthChanged);

  const std::string zeros16 = "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]";
  const std::string zeros32 = "[" + std::string([] {
                                std::string s = "0";
                                // Starts from one "0" and appends ", 0" 31 times, which makes the
                                // 32 bytes of a resource hash.
                                for (int i = 1; i < 32; ++i) s += ", 0";
                                return s;
                              }()) +
                              "]";

  struct Case {
    NodeEvent event;
    std::string want;
  };
  // The printed order is not the order of the members: FramesDropped{5, 7, ...} prints iface_id 7
  // before count 5, and LinkClosed prints its destination last. Whoever changes a struct has to
  // keep the printed order apart from the initialiser order.
  const std::vector<Case> cases = {
      {relay, "RelayDecided { destination_hash: " + kDest +
                  ", packet_hash_prefix: [1, 2, 3, 4, 5, 6, 7, 255], outcome: Duplicate, hops: 4, "
                  "interface_out: None }"},
      {relay_out,
       "RelayDecided { destination_hash: " + kDest +
           ", packet_hash_prefix: [1, 2, 3, 4, 5, 6, 7, 255], outcome: Duplicate, hops: 4, "
           "interface_out: Some(2) }"},
      {ev::InterfaceDown{3}, "InterfaceDown(3)"},
      {ev::FramesDropped{5, 7, ev::FrameDropReason::RetryQueuePurged},
       "FramesDropped { iface_id: 7, count: 5, reason: RetryQueuePurged }"},
      {ev::AnnounceLearnedNotRelayed{dest(1), RelayClosedBy::RateBlocked, DiscoveryState::Expired},
       "AnnounceLearnedNotRelayed { destination_hash: " + kDest +
           ", closed: RateBlocked, discovery: Expired }"},
      {ev::LinkEstablished{link(2), dest(1), true},
       "LinkEstablished { link_id: " + kLink + ", is_initiator: true, destination_hash: " + kDest +
           " }"},
      {ev::LinkClosed{link(2), dest(1), LinkCloseReason::Blackholed, false},
       "LinkClosed { link_id: " + kLink + ", reason: Blackholed, is_initiator: false, " +
           "destination_hash: " + kDest + " }"},
      {ev::MessageReceived{link(2), {}, 7, 65535},
       "MessageReceived { link_id: " + kLink + ", msgtype: 7, sequence: 65535, data: [] }"},
      {ev::DeliveryFailed{{}, DeliveryError::InvalidProof},
       "DeliveryFailed { packet_hash: " + zeros16 + ", error: InvalidProof }"},
      {completed,
       "ResourceCompleted { link_id: " + kLink + ", resource_hash: " + zeros32 +
           ", data: [9], metadata: None, is_sender: true, segment_index: 2, total_segments: 3 }"},
      {request, "RequestReceived { link_id: " + kLink + ", destination_hash: " + kDest +
                    ", request_id: " + zeros16 + ", path: \"/page/\\\"index\\\"\\n\", path_hash: " +
                    zeros16 + ", data: [], requested_at: 1700000000.25 }"},
      {ev::ResponseReceived{link(2), {}, {1}, std::vector<std::uint8_t>{}},
       "ResponseReceived { link_id: " + kLink + ", request_id: " + zeros16 +
           ", response_data: [1], metadata: Some([]) }"},
      {failed, "ResourceFailed { link_id: " + kLink + ", resource_hash: " + zeros32 +
                   ", error: SourceFailed(LengthChanged), is_sender: false }"},
      {ev::PeerCongested{4, true, 12},
       "PeerCongested { interface_id: 4, congested: true, shed_packets: 12 }"},
      {ev::ControlPlaneOverflow{9}, "ControlPlaneOverflow { dropped_count: 9 }"},
      {ev::AnnounceTransmitted{std::nullopt, dest(1), AnnounceOccasion::PathResponse, 0},
       "AnnounceTransmitted { destination_hash: " + kDest +
           ", occasion: PathResponse, hops: 0, interface_out: None }"},
  };
  // Compares the one-line form, which is what debug_string gives without its second argument.
  for (const Case& c : cases) EXPECT_EQ(debug_string(c.event), c.want);
}

TEST(NodeEventDebug, ProgressAndTimesPrintAsShortestFloats) {
  const auto progress = [](float p) {
    ev::ResourceProgress e;
    e.progress = p;
    const std::string s = debug_string(e);
    // "progress: " is 10 characters long, so `at` is the first character of the number. The number
    // ends at the next comma, which requires that another field is printed after it.
    const auto at = s.find("progress: ") + 10;
    return s.substr(at, s.find(',', at) - at);
  };
  // Whole values keep one decimal, so 0 and 1 remain recognisable as floats.
  EXPECT_EQ(progress(0.0f), "0.0");
  EXPECT_EQ(progress(1.0f), "1.0");
  EXPECT_EQ(progress(0.1f), "0.1");
  // The shortest digits that read back as the same float: 0.1f prints as 0.1, not as its longer
  // exact value, and this one needs eight digits.
  EXPECT_EQ(progress(0.33333334f), "0.33333334");
  // Small values switch to an exponent, written without padding: "1e-7", not "1e-07".
  EXPECT_EQ(progress(1e-7f), "1e-7");
}

// Each nesting level indents by four spaces, and every field or element ends with a comma, the
// last one included.
TEST(NodeEventDebug, ThePrettyFormPutsEachFieldOnItsOwnLine) {
  EXPECT_EQ(debug_string(ev::InterfaceDown{3}, true), "InterfaceDown(\n    3,\n)");
  ev::PacketProofRequested e;
  e.destination_hash = dest(1);
  e.interface_index = 1;
  e.peer = Hash16{};
  const std::string pretty = debug_string(e, true);
  // The text before packet_hash is only the name, the brace and one indent, so packet_hash has to
  // be the first field.
  EXPECT_EQ(pretty.substr(0, pretty.find("packet_hash")), "PacketProofRequested {\n    ");
  // The nested values show the deeper levels: the destination's hex digits sit at 8 spaces and the
  // bytes of the peer hash at 12.
  EXPECT_NE(pretty.find("\n    destination_hash: DestinationHash(\n        0101010101010101"
                        "0101010101010101,\n    ),\n    interface_index: 1,\n"
                        "    peer: Some(\n        [\n            0,\n"),
            std::string::npos)
      << pretty;
  // The closing brackets step back from 8 spaces to 4 to 0, which also shows that peer is the last
  // field.
  EXPECT_TRUE(pretty.ends_with("            0,\n        ],\n    ),\n}")) << pretty;
  EXPECT_EQ(
      debug_string(ev::FramesDropped{1, 2, ev::FrameDropReason::DispatchDisconnected}, true),
      "FramesDropped {\n    iface_id: 2,\n    count: 1,\n    reason: DispatchDisconnected,\n}");
}

// Each enumeration an event field carries prints its variant names, in declaration order.
TEST(NodeEventDebug, FieldEnumerationsPrintTheirVariantNamesInOrder) {
  // The first argument only supplies the type; its value is not used. Values 0 to count - 1 are
  // cast to the enumeration, so the variants have to be numbered from 0 without gaps. A new
  // variant needs a higher count and its name in the list.
  const auto names = [](auto enum_value, std::size_t count) {
    using E = decltype(enum_value);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.emplace_back(debug_name(static_cast<E>(i)));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(DeliveryError{}, 3), (V{"Timeout", "LinkFailed", "InvalidProof"}));
  // Reordering the variants changes which name belongs to which number, so the list fails even
  // when all names are still present.
  EXPECT_EQ(names(LinkCloseReason{}, 7), (V{"Normal", "Timeout", "InvalidProof", "PeerClosed",
                                            "Stale", "ChannelExhausted", "Blackholed"}));
  EXPECT_EQ(names(RelayClosedBy{}, 3), (V{"PathResponse", "RateBlocked", "RateLimited"}));
  EXPECT_EQ(names(DiscoveryState{}, 3), (V{"None", "Open", "Expired"}));
  EXPECT_EQ(names(RelayOutcome{}, 4), (V{"Forwarded", "NoPath", "Duplicate", "MaxHops"}));
  EXPECT_EQ(names(AnnounceOccasion{}, 4), (V{"Transit", "Local", "Uncapped", "PathResponse"}));
  EXPECT_EQ(names(ev::FrameDropReason{}, 2), (V{"DispatchDisconnected", "RetryQueuePurged"}));
  // The trace words of the two relay-closure enumerations stay the log's lower-case ones.
  EXPECT_STREQ(to_string(RelayClosedBy::RateLimited), "rate_limited");
  // The same value therefore has two spellings: debug_name gives "Expired" for events, to_string
  // gives "expired" for the log.
  EXPECT_STREQ(to_string(DiscoveryState::Expired), "expired");
}

}  // namespace
}  // namespace bravindle
