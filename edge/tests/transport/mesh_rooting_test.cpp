// Two fresh edges on 127.0.0.1 that meet only through their announces, each over its own SQLite
// directory. Each node's key record is registered by a steward the genesis seed in force
// trusts; each node publishes its hybrid-signed route into its own directory and hands it to
// the other's admission, as replication would. Nothing is bound by hand: an announce binds the
// peer Advisory at once (before any directory read), the rooting lookup then makes it Rooted
// through the directory's provenance chain, and the peer's frames arrive attributed to its key.
// A node whose chain ends at a steward no trusted root vouches for stays Advisory.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "edge/tests/mesh_rooting_support.hpp"
#include "edge/tests/mesh_test_interfaces.hpp"
#include "federation/tests/genesis/seed_documents.hpp"
#include "federation/tests/rooting/rooting_test_support.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/edge/transport/peer_bindings.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/records/provenance.hpp"

namespace fenra::edge::transport {
namespace {

using namespace std::chrono_literals;
using federation::membership::test::HybridMember;
using federation::rooting::testing::registered;
using testing::Identity;
using testing::RootingNode;
namespace log = base::log;

bool any_binding(const PeerBinding&) { return true; }
bool rooted(const PeerBinding& b) { return b.tier == BindingTier::Rooted; }

std::optional<std::string> field(const log::Event& event, std::string_view name) {
  for (const auto& f : event.fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

// Whether a line with this level and message was logged naming `key_id` (and, when given,
// with `name` = `value`).
bool logged(const log::Capture& capture, log::Level level, std::string_view message,
            const std::string& key_id, std::string_view name = {}, std::string_view value = {}) {
  for (const log::Event& e : capture.events()) {
    if (e.level != level || e.message != message || field(e, "key_id") != key_id) continue;
    if (name.empty() || field(e, name) == std::string(value)) return true;
  }
  return false;
}

constexpr std::string_view kStage1Bound =
    "announce Stage 1: first-seen peer bound (Advisory) before any directory read \u2014 "
    "attributable now; Stage 2 (rooting) queued (FenraEdge#627)";
constexpr std::string_view kAdmitted =
    "peer_admitted \u2014 transport identity taken from the announce's own public_key "
    "(FenraEdge#333)";
constexpr std::string_view kAdvisoryAdmitted =
    "peer admitted ADVISORY \u2014 not conferred at this node. owns_key=true means it is still "
    "ATTRIBUTABLE (FenraEdge#659: attribution is not trust); whether it is SERVED is decided by "
    "a valid root in common (RUZ \u00a75.3). owns_key=false means its frames are dropped";

class MeshRooting : public ::testing::Test {
 protected:
  const federation::genesis::test::SeedDocuments& docs() const {
    static const federation::genesis::test::SeedDocuments d;
    return d;
  }
  // The genesis in force names A1 among its holders: a chain ending at A1's steward record
  // roots, on every node of this process.
  federation::accord::ScopedAccordSeed seed_{docs().accord_holder_seed_json(),
                                             docs().canonical_seed_json()};
  records::KeyRecord steward_ = registered(docs().a1, docs().a1, "steward");
};

TEST_F(MeshRooting, FreshEdgesBindEachOtherAdvisoryThenRootThroughTheirDirectories) {
  log::Capture capture;
  const Identity ida(41, docs().a1), idb(43, docs().a1);
  const std::vector<records::KeyRecord> keys{steward_, ida.record, idb.record};
  RootingNode a(ida, keys, testing::tcp_server());
  RootingNode b(idb, keys, testing::tcp_client(a.mesh.transport->tcp_server_port(0).value_or(0)));
  // Each route reaches the other's directory through its authenticated admission.
  ASSERT_TRUE(b.rooting->admit_signed_route(a.route_bytes()));
  ASSERT_TRUE(a.rooting->admit_signed_route(b.route_bytes()));
  ASSERT_TRUE(
      a.rooting->has_verified_transport_binding(idb.key_id, b.mesh.transport->destination()));

  // Stage 1: bound Advisory from the announce alone while each directory lookup is held shut.
  for (auto [node, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    SCOPED_TRACE(node->identity.key_id);
    const std::string& key = peer->identity.key_id;
    ASSERT_TRUE(node->rooting->await_asked(key, 20s)) << "Stage 2 asked the directory";
    const auto stage1 = node->await_binding(key, any_binding);
    ASSERT_TRUE(stage1.has_value());
    EXPECT_EQ(stage1->tier, BindingTier::Advisory);
    EXPECT_TRUE(stage1->owns_key) << "the key id is the announced key's own";
    EXPECT_EQ(stage1->rooted_chain, nullptr);
    EXPECT_EQ(stage1->destination, peer->mesh.transport->destination());
    EXPECT_EQ(stage1->epoch, RootingNode::kEpoch);
    EXPECT_TRUE(logged(capture, log::Level::kInfo, kStage1Bound, key));
  }

  // Stage 2: the lookup finds the key under a chain to the steward the genesis trusts.
  a.rooting->open();
  b.rooting->open();
  for (auto [node, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    SCOPED_TRACE(node->identity.key_id);
    const std::string& key = peer->identity.key_id;
    const auto binding = node->await_binding(key, rooted);
    ASSERT_TRUE(binding.has_value());
    ASSERT_EQ(binding->tier, BindingTier::Rooted);
    EXPECT_TRUE(binding->owns_key);
    EXPECT_EQ(binding->destination, peer->mesh.transport->destination());
    EXPECT_EQ(binding->transport_public_key, peer->mesh.transport->transport_public_keys());
    ASSERT_NE(binding->rooted_chain, nullptr);
    const auto& chain = binding->rooted_chain->chain;
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain.front().key_id, key);
    EXPECT_EQ(chain.back().key_id, "A1");
    EXPECT_TRUE(binding->rooted_chain->terminates_at_steward_bootstrap);
    EXPECT_TRUE(logged(capture, log::Level::kInfo, kAdmitted, key, "provenance", "rooted"));
  }
  // Frames now travel both ways, each attributed to the rooted sender.
  const std::vector<std::uint8_t> from_b{'{', 'b', '}'}, from_a{'{', 'a', '}'};
  ASSERT_EQ(b.mesh.transport->send(ida.key_id, from_b).kind, SendOutcome::Kind::Delivered);
  const auto at_a = a.mesh.await_frame();
  ASSERT_TRUE(at_a.has_value());
  EXPECT_EQ(at_a->envelope_bytes, from_b);
  EXPECT_EQ(at_a->source_key_id, std::optional<std::string>(idb.key_id));
  ASSERT_EQ(a.mesh.transport->send(idb.key_id, from_a).kind, SendOutcome::Kind::Delivered);
  const auto at_b = b.mesh.await_frame();
  ASSERT_TRUE(at_b.has_value());
  EXPECT_EQ(at_b->envelope_bytes, from_a);
  EXPECT_EQ(at_b->source_key_id, std::optional<std::string>(ida.key_id));
}

// The directory knows the announcer's key, but its chain ends at a self-registered steward that
// no genesis holder is: the lookup refuses it, and the peer stays Advisory (owning its key, so
// still attributable) with nothing rooted recorded.
TEST_F(MeshRooting, AKeyWhoseChainReachesNoTrustedRootStaysAdvisory) {
  log::Capture capture;
  const HybridMember rogue("rogue-steward", 97);
  const records::KeyRecord rogue_record = registered(rogue, rogue, "steward");
  const Identity ida(41, docs().a1), idc(45, rogue);
  const std::vector<records::KeyRecord> keys{steward_, rogue_record, ida.record, idc.record};
  RootingNode a(ida, keys, testing::tcp_server());
  RootingNode c(idc, keys, testing::tcp_client(a.mesh.transport->tcp_server_port(0).value_or(0)));
  a.rooting->open();
  c.rooting->open();

  const std::string& key = idc.key_id;
  fenra::test_support::eventually(
      [&] { return logged(capture, log::Level::kWarn, kAdvisoryAdmitted, key); }, 20s);
  EXPECT_TRUE(logged(capture, log::Level::kWarn, kAdvisoryAdmitted, key, "rooting_rejection",
                     "rooting_terminus_not_in_anchor"));
  EXPECT_TRUE(logged(capture, log::Level::kWarn, kAdvisoryAdmitted, key, "owns_key", "true"));
  const auto binding = a.mesh.transport->peer_binding(key);
  ASSERT_TRUE(binding.has_value());
  EXPECT_EQ(binding->tier, BindingTier::Advisory);
  EXPECT_TRUE(binding->owns_key);
  EXPECT_EQ(binding->rooted_chain, nullptr);
  EXPECT_FALSE(logged(capture, log::Level::kInfo, kAdmitted, key, "provenance", "rooted"));
  const auto held = a.rooting->stored_transport_binding(key);
  EXPECT_TRUE(!held || held->provenance == BindingTier::Advisory);
  // The rooted side still roots: C's directory trusts A's chain.
  EXPECT_TRUE(c.await_binding(ida.key_id, rooted).has_value());
}

}  // namespace
}  // namespace fenra::edge::transport
