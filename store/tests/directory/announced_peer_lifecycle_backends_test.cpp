// A discovery bookmark across the life of a peer with the same key id, on every backend: hidden
// while the key is registered, untouched by the registration, and listed again, as it was, once
// a hard removal takes the key row away; a soft removal keeps the key row and so keeps it hidden.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/records/peer.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using records::AnnouncedPeer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

template <typename Store>
class AnnouncedPeerLifecycle : public DirectoryOnBackends<Store> {};
TYPED_TEST_SUITE(AnnouncedPeerLifecycle, AllBackends);

TYPED_TEST(AnnouncedPeerLifecycle, ABookmarkIsHiddenOnlyWhileItsKeyIsRegistered) {
  const auto& dir = this->dir();
  const base::Instant first = at("2026-04-01T00:00:00Z");
  const base::Instant second = at("2026-04-02T00:00:00Z");
  dir.record_announced_peer("peer-h", "ed-h", "pq-h", "agent", first);
  dir.record_announced_peer("peer-s", "ed-s", std::nullopt, std::nullopt, first);
  dir.record_announced_peer("peer-h", "ed-h", std::nullopt, std::nullopt, second);
  const AnnouncedPeer hard{"peer-h", "ed-h", "pq-h", "agent", first, second, 2};
  const AnnouncedPeer soft{"peer-s", "ed-s", std::nullopt, std::nullopt, first, first, 1};
  EXPECT_THAT(dir.list_announced_peers(), ElementsAre(hard, soft));

  dir.add_peer_record("peer-h", pubkey_of("peer-h"), "agent", std::nullopt);
  dir.add_peer_record("peer-s", pubkey_of("peer-s"), "agent", std::nullopt);
  EXPECT_THAT(dir.list_announced_peers(), IsEmpty());

  dir.remove_peer_record("peer-s", false, "paused", std::nullopt);
  EXPECT_THAT(dir.list_announced_peers(), IsEmpty());
  dir.remove_peer_record("peer-h", true, "gone", std::nullopt);
  EXPECT_EQ(dir.lookup_public_key("peer-h"), std::nullopt);
  EXPECT_THAT(dir.list_announced_peers(), ElementsAre(hard));
}

}  // namespace
}  // namespace fenra::store::test
