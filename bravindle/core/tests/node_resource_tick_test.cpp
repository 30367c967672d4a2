// The tick's resource sweep on a link whose resource traffic is lost while its keepalives still
// pass: re-advertisements, the WARN of a re-send that a link in handshake cannot carry, and the
// sender's failure, with the cancel sent only on an Active link.

#include <gtest/gtest.h>

#include "bravindle/core/tests/linked_pair.hpp"
#include "fenra/base/log.hpp"

namespace bravindle::test {
namespace {

namespace log = fenra::base::log;

// Sends a resource from A and from then on loses every frame with a data context (resource
// traffic among them), counting A's by context; keepalives and their echoes pass.
struct SilentPeer : LinkedPair {
  std::map<std::uint8_t, std::size_t> sent_by_a;
  Hash32 hash{};

  SilentPeer() {
    a.events.clear();
    mesh.drop = [this](const InFlight& f) {
      if (f.bytes.size() <= 18 || (f.bytes[0] & 0x40) != 0 || f.bytes[18] >= 0x10) return false;
      if (f.from == &a) ++sent_by_a[f.bytes[18]];
      return true;
    };
    auto sent = send_resource(a.core, id, std::vector<std::uint8_t>(2000, 0x61), std::nullopt,
                              false);
    EXPECT_TRUE(sent.ok());
    hash = sent.value();
    mesh.absorb(a, on_packet_received(a.core));
    mesh.pump();
    sent_by_a.clear();
  }
  std::vector<node_event::ResourceFailed> run_until_failed(std::uint64_t max_ms = 600'000) {
    for (std::uint64_t t = 0; t < max_ms && a.all<node_event::ResourceFailed>().empty();
         t += 500) {
      mesh.advance(500, 500);
    }
    return a.all<node_event::ResourceFailed>();
  }
};

constexpr std::uint8_t kAdv = 0x02;
constexpr std::uint8_t kIcl = 0x06;

TEST(ResourceTick, OutgoingTransferFailsWithCancelOnlyOnAnActiveLink) {
  struct Case {
    const char* name;
    LinkState state;
    bool readvertised;  // re-sends go out in this state
    bool cancel_sent;
  };
  const Case cases[] = {
      {"active", LinkState::Active, true, true},
      {"handshake", LinkState::Handshake, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentPeer p;
    p.a.core.links.at(p.id).state = c.state;
    log::Level previous = log::level();
    log::set_level(log::Level::kWarn);
    log::Capture capture;
    const auto failed = p.run_until_failed();
    log::set_level(previous);

    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].link_id, p.id);
    EXPECT_EQ(failed[0].resource_hash, p.hash);
    EXPECT_TRUE(failed[0].is_sender);
    EXPECT_EQ(failed[0].error.kind, ResourceError::Kind::Timeout);
    EXPECT_FALSE(p.a.core.link_resources[p.id].outgoing.has_value());
    EXPECT_EQ(p.sent_by_a[kAdv] > 0, c.readvertised);
    EXPECT_EQ(p.sent_by_a[kIcl], c.cancel_sent ? 1u : 0u);

    std::size_t warnings = 0;
    for (const auto& e : capture.events()) {
      if (e.target != "bravindle_core::node::link_management") continue;
      ++warnings;
      EXPECT_EQ(e.message, "link_mgr: resource ADV retransmit on link <" + to_hex(p.id.bytes) +
                               "> built nothing (InvalidState, state Handshake); the retry is "
                               "spent unsent");
    }
    EXPECT_EQ(warnings > 0, !c.readvertised);
  }
}

TEST(ResourceTick, IncomingTransferReRequestsThenFailsWithoutAWordToTheSender) {
  LinkedPair p;
  std::map<std::uint8_t, std::size_t> sent_by_b;
  // The advertisement reaches B; no part ever does, B's requests are lost and so is the
  // sender's cancel when it gives up first.
  p.mesh.drop = [&](const InFlight& f) {
    if (f.bytes.size() <= 18 || (f.bytes[0] & 0x40) != 0) return false;
    const std::uint8_t context = f.bytes[18];
    if (f.from == &p.b && context < 0x10) ++sent_by_b[context];
    return context == 0x01 || context == 0x06 || (f.from == &p.b && context < 0x10);
  };
  p.b.events.clear();
  auto sent = send_resource(p.a.core, p.id, std::vector<std::uint8_t>(2000, 0x62), std::nullopt,
                            false);
  ASSERT_TRUE(sent.ok());
  p.mesh.absorb(p.a, on_packet_received(p.a.core));
  p.mesh.pump();
  ASSERT_TRUE(p.b.core.link_resources[p.id].incoming.has_value());
  for (int i = 0; i < 1200 && p.b.all<node_event::ResourceFailed>().empty(); ++i) {
    p.mesh.advance(500, 500);
  }
  const auto failed = p.b.all<node_event::ResourceFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].link_id, p.id);
  EXPECT_EQ(failed[0].resource_hash, sent.value());
  EXPECT_FALSE(failed[0].is_sender);
  EXPECT_EQ(failed[0].error.kind, ResourceError::Kind::Timeout);
  EXPECT_FALSE(p.b.core.link_resources[p.id].incoming.has_value());
  EXPECT_GE(sent_by_b[0x03], 2u) << "the first part request and at least one re-request";
  EXPECT_EQ(sent_by_b[0x06] + sent_by_b[0x07], 0u) << "no cancel from the receiver";
}

}  // namespace
}  // namespace bravindle::test
