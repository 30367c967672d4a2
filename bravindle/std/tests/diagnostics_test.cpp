#include "bravindle/std/diagnostics.hpp"

#include <gtest/gtest.h>

#include <array>

#include "bravindle/core/link.hpp"

namespace bravindle::interfaces {
namespace {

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
  EXPECT_EQ(ResourceError(ResourceError::Kind::Timeout).debug().rfind("Timeout", 0), 0u);
}

TEST(LinkPhaseText, PendingPhasesCarryTheirInstant) {
  LinkPhase p;
  p.kind = LinkPhase::Kind::PendingOutgoing;
  p.created_at_ms = 1700;
  EXPECT_EQ(link_phase_text(p), "PendingOutgoing { created_at_ms: 1700 }");
  p.kind = LinkPhase::Kind::PendingIncoming;
  p.proof_sent_at_ms = 42;
  EXPECT_EQ(link_phase_text(p), "PendingIncoming { proof_sent_at_ms: 42 }");
  p.kind = LinkPhase::Kind::Established;
  EXPECT_EQ(link_phase_text(p), "Established");
}

TEST(EventValues, KeepKeyValueLinesParseable) {
  EXPECT_EQ(event_text("LoRa 1=a"), "LoRa_1_a");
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
  const std::map<Key, int> a = {{key(3), 0}, {key(1), 0}, {key(2), 0}, {key(9), 0}};
  const std::map<Key, std::string> b = {{key(2), ""}, {key(3), ""}, {key(9), ""}};
  const std::map<Key, bool> c = {{key(9), true}, {key(3), true}, {key(4), true}};
  EXPECT_EQ(intersect_hash_keys(a, b, c), (std::vector<Key>{key(3), key(9)}));
}

}  // namespace
}  // namespace bravindle::interfaces
