// Peer removal through the foreign surface, over an edge registered as the process's current
// edge with one canonical bootstrap peer and a memory directory: a hard removal of the canonical
// peer is refused before the directory is touched, a soft one goes through, an ordinary peer is
// removed either way, an unknown one is NotFound, and no registered edge is NotInitialized.

#include "fenra/edge/ffi/peers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/edge/edge_slot.hpp"
#include "fenra/edge/ffi/ffi_error.hpp"

namespace fenra::edge::ffi {
namespace {

using Kind = EdgeFfiError::Kind;

class SilentTransport final : public EdgeTransport {
 public:
  std::string transport_id() const override { return "inproc"; }
  void listen(InboundSender, std::stop_token) override {}
  SendOutcome send(std::string_view, std::span<const std::uint8_t>) override { return {}; }
};

std::optional<Kind> removal_refusal(const std::string& key_id, bool hard) {
  try {
    peer_remove({key_id}, hard);
  } catch (const EdgeFfiError& e) {
    return e.kind();
  }
  return std::nullopt;
}

class PeerRemove : public ::testing::Test {
 protected:
  void SetUp() override {
    base::log::Capture quiet;
    store_ = testing::open_store(testing::Backend::Memory);
    node_ = testing::make_node(41, *store_->directory, false);
    std::array<std::uint8_t, 32> key{};
    for (const char* peer : {kCanonical, kOrdinary}) {
      key.fill(static_cast<std::uint8_t>(peer[0]));
      store_->directory->add_peer_record(peer, base::base64_encode(key), "agent", std::nullopt);
    }
    edge_ = std::make_shared<const Edge>(EdgeBuilder()
                                             .transport(std::make_shared<SilentTransport>())
                                             .directory(store_->directory)
                                             .outbound_queue(store_->queue)
                                             .local_signer(node_.signer)
                                             .canonical_bootstrap_peers({kCanonical})
                                             .build());
    install_current_edge(edge_);
  }
  void TearDown() override { install_current_edge({}); }

  // The peer's live row: none once removed, softly or hard.
  std::optional<records::PeerMetadataRow> row(const char* key_id) const {
    return store_->directory->peer_metadata_for(key_id);
  }

  static constexpr const char* kCanonical = "canonical-1";
  static constexpr const char* kOrdinary = "ordinary-2";
  std::unique_ptr<testing::Store> store_;
  testing::Node node_;
  std::shared_ptr<const Edge> edge_;
};

TEST_F(PeerRemove, AHardRemovalOfACanonicalPeerIsRefusedAndASoftOneGoesThrough) {
  EXPECT_TRUE(edge_->is_canonical_bootstrap_peer(kCanonical));
  EXPECT_FALSE(edge_->is_canonical_bootstrap_peer("canonical-1 "));
  EXPECT_FALSE(edge_->is_canonical_bootstrap_peer(kOrdinary));

  base::log::Capture capture;
  EXPECT_EQ(removal_refusal(kCanonical, true), Kind::CannotRemoveCanonicalPeer);
  ASSERT_EQ(capture.events().size(), 1u);
  const std::string line = capture.lines().front();
  EXPECT_NE(line.find("peer_remove(hard=true) rejected on canonical bootstrap peer"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("key_id=canonical-1"), std::string::npos) << line;
  EXPECT_TRUE(row(kCanonical).has_value()) << "nothing was removed";

  EXPECT_EQ(removal_refusal(kCanonical, false), std::nullopt);
  EXPECT_FALSE(row(kCanonical).has_value()) << "the soft removal reached the directory";
}

TEST_F(PeerRemove, OtherPeersReachTheDirectoryAndItsRefusalsBecomeKinds) {
  EXPECT_EQ(removal_refusal(kOrdinary, true), std::nullopt);
  EXPECT_FALSE(row(kOrdinary).has_value());

  base::log::Capture capture;
  EXPECT_EQ(removal_refusal("unknown-3", true), Kind::NotFound);
  EXPECT_EQ(removal_refusal("unknown-3", false), Kind::NotFound);
  for (const std::string& line : capture.lines())
    EXPECT_NE(line.find("federation peer not found"), std::string::npos) << line;
}

TEST_F(PeerRemove, WithoutARegisteredEdgeEveryRemovalIsNotInitialized) {
  const auto refused_both_ways = [&] {
    EXPECT_EQ(removal_refusal(kCanonical, true), Kind::NotInitialized);
    EXPECT_EQ(removal_refusal(kOrdinary, false), Kind::NotInitialized);
  };
  install_current_edge({});
  refused_both_ways();
  // Registered, then released by its last holder: the slot reads as empty again.
  install_current_edge(edge_);
  edge_.reset();
  refused_both_ways();
  EXPECT_TRUE(row(kOrdinary).has_value());
}

}  // namespace
}  // namespace fenra::edge::ffi
