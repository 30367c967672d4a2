// The diagnosis a backend gives when its guarded key-state update changed nothing: a destroy
// that did not happen is never passed off as done, even when no reason is visible any more.

#include <gtest/gtest.h>

#include "fenra/federation/community_dek/key_states.hpp"
#include "store/sqlite/tests/community_dek/community_dek_fixture.hpp"

namespace fenra::store::sqlite::community_dek_test {
namespace {

using federation::CommunityDekKeyState;
using federation::community_dek::refuse_unchanged_key_state_move;

TEST(UnchangedKeyStateMove, ADestroyIsRefusedEvenWithNothingLeftInTheWay) {
  Node node;
  node.exec(
      "INSERT INTO federation_community_dek (community_key_id, minter_key_id, epoch, "
      "wrap_algorithm, wrapped_dek) VALUES ('c1', 'me', 0, 'aes256_gcm_content_master', 'w');"
      "INSERT INTO federation_community_dek_epoch (community_key_id, minter_key_id, epoch) "
      "VALUES ('c1', 'me', 1)");
  const federation::BlobError refused = blob_refusal([&] {
    refuse_unchanged_key_state_move(node.blobs(), "c1", "me", 0, CommunityDekKeyState::Destroyed);
  });
  EXPECT_EQ(refused.detail(),
            "refusing to destroy community \"c1\" epoch 0: 0 object(s) on this node are still "
            "sealed under it. Destroying the DEK would ORPHAN them, not erase them \u2014 re-seal "
            "or evict first (BLOB_ENCRYPTION_AT_REST.md \u00a711.4)");
  // An enable or disable with no reason left simply returns.
  refuse_unchanged_key_state_move(node.blobs(), "c1", "me", 0, CommunityDekKeyState::Disabled);
}

}  // namespace
}  // namespace fenra::store::sqlite::community_dek_test
