/*
 * Pins the exact output of the diagnostic helpers, since each test compares whole strings, counts
 * or key lists. The ingress test runs the filter against one shared status and a log capture, so
 * its rows depend on their order. The other tests call pure text or key helpers on small inputs
 * and share no state.
 */
#include "bravindle/std/diagnostics.hpp"

#include <gtest/gtest.h>

#include <array>

#include "bravindle/core/link.hpp"
#include "bravindle/std/rnode_status.hpp"
#include "fenra/base/log.hpp"

namespace bravindle::interfaces {
namespace {

// Armed, only frames with a hop count of 0 go, each counted and logged with the running total;
// unarmed, nothing is logged or dropped.
TEST(DirectIngressFilter, DropsOnlyDirectFramesWhenArmed) {
  namespace flog = fenra::base::log;
  // Raised before the filter runs so that debug lines can reach the capture; the end of the test
  // sets the level to info.
  flog::set_level(flog::Level::kDebug);
  flog::Capture capture;
  InterfaceStatus status;
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    bool armed;
    Bytes frame;
    bool dropped;
  };
  // The hop count is the second byte: 08 01 05 passes with a count of 1, while 40 00 01 02 is
  // dropped although its first byte is not zero.
  const std::vector<Case> cases = {
      {true, {0x00}, false},            // too short to carry a hop count
      {true, {0x00, 0x00}, true},       // direct
      {true, {0x08, 0x01, 0x05}, false},  // relayed once
      {false, {0x00, 0x00}, false},
      {true, {0x00, 0x00, 0x05}, true},
      {true, {0x40, 0x00, 0x01, 0x02}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(direct_ingress_drop(c.armed, "radio_1", c.frame, status), c.dropped);
  }
  EXPECT_EQ(status.direct_ingress_drops.load(), 3u);
  direct_ingress_filter_armed(false, "radio_1");
  direct_ingress_filter_armed(true, "radio_2");
  std::vector<std::string> lines;
  for (const auto& e : capture.events()) lines.push_back(e.message);
  // The whole list is compared, so a line from a passed frame or from the unarmed call for radio_1
  // would fail here.
  EXPECT_EQ(lines, (std::vector<std::string>{"DIRECT_INGRESS_DROP iface=radio_1 len=2 total=1",
                                             "DIRECT_INGRESS_DROP iface=radio_1 len=3 total=2",
                                             "DIRECT_INGRESS_DROP iface=radio_1 len=4 total=3",
                                             "DIRECT_INGRESS_FILTER armed iface=radio_2"}));
  flog::set_level(flog::Level::kInfo);
}

TEST(AwaitOutcomeText, EveryVariantWithItsDetail) {
  const std::vector<std::pair<AwaitOutcomeError, std::string>> cases = {
      {AwaitOutcomeError::link_closed(LinkCloseReason::PeerClosed),
       "link closed (PeerClosed) before the awaited outcome"},
      {AwaitOutcomeError::link_closed(LinkCloseReason::Blackholed),
       "link closed (Blackholed) before the awaited outcome"},
      {AwaitOutcomeError::resource_failed(ResourceError(ResourceError::Kind::Timeout)),
       "resource transfer failed: " + ResourceError(ResourceError::Kind::Timeout).debug()},
      {AwaitOutcomeError::request_timed_out(), "request timed out in-protocol"},
      {AwaitOutcomeError::already_delivered(),
       "outcome already delivered on the event stream; payload not mirrored"},
      {AwaitOutcomeError::node_stopped(), "node stopped before the awaited outcome"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
  // The resource row takes its expected text from debug() itself, so the start of that text is
  // checked on its own.
  EXPECT_EQ(ResourceError(ResourceError::Kind::Timeout).debug().rfind("Timeout", 0), 0u);
}

TEST(LinkPhaseText, PendingPhasesCarryTheirInstant) {
  LinkPhase p;
  p.kind = LinkPhase::Kind::PendingOutgoing;
  p.created_at_ms = 1700;
  EXPECT_EQ(link_phase_text(p), "PendingOutgoing { created_at_ms: 1700 }");
  // The same object is reused with created_at_ms still 1700, so this also shows that only the
  // current kind's instant is printed.
  p.kind = LinkPhase::Kind::PendingIncoming;
  p.proof_sent_at_ms = 42;
  EXPECT_EQ(link_phase_text(p), "PendingIncoming { proof_sent_at_ms: 42 }");
  p.kind = LinkPhase::Kind::Established;
  EXPECT_EQ(link_phase_text(p), "Established");
}

TEST(EventValues, KeepKeyValueLinesParseable) {
  EXPECT_EQ(event_text("LoRa 1=a"), "LoRa_1_a");
  // The two bytes C3 A9 give one underscore and the tab gives the other.
  EXPECT_EQ(event_text("caf\xC3\xA9\t!~"), "caf__!~");  // one mark per character
  EXPECT_EQ(event_hex(std::array<std::uint8_t, 2>{0x00, 0x0A}), "000a");
  EXPECT_EQ(event_iface(7), "iface:7");
}

TEST(IntersectHashKeys, AscendingKeysPresentInAllThree) {
  using Key = std::array<std::uint8_t, 16>;
  auto key = [](std::uint8_t first) {
    Key k{};
    k[0] = first;
    return k;
  };
  // Key 1 is only in a, 2 is missing from c and 4 is only in c, which leaves 3 and 9.
  const std::map<Key, int> a = {{key(3), 0}, {key(1), 0}, {key(2), 0}, {key(9), 0}};
  const std::map<Key, std::string> b = {{key(2), ""}, {key(3), ""}, {key(9), ""}};
  const std::map<Key, bool> c = {{key(9), true}, {key(3), true}, {key(4), true}};
  EXPECT_EQ(intersect_hash_keys(a, b, c), (std::vector<Key>{key(3), key(9)}));
}

}  // namespace
}  // namespace bravindle::interfaces
