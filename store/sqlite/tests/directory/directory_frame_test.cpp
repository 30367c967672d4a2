// The SQLite directory's construction and the accessors it answers from memory.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hardware_attestation_policy.hpp"
#include "fenra/records/peer_quota_observation.hpp"
#include "fenra/records/standing_cache.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::store::sqlite {
namespace {

// The capture lives only as long as this call, so it covers the log output of opening the store
// and nothing that a test does later.
std::shared_ptr<SqliteBackend> memory_backend() {
  base::log::Capture quiet;
  return open("sqlite::memory:", true);
}

TEST(SqliteDirectoryFrame, AccessorsAnswerFromTheBackendAndTheOptions) {
  auto backend = memory_backend();
  auto roots = std::make_shared<records::AttestationRoots>();
  roots->accepted_custody_tiers = {"hardware"};
  // The depth of 9 differs from the default of 5, so the accessor below cannot pass by returning
  // the default.
  auto directory = SqliteDirectory::create(backend, {roots, 9});
  const federation::FederationDirectory& seen = *directory;

  EXPECT_EQ(&seen.as_directory(), &seen);  // the same object, no copy
  EXPECT_EQ(seen.attestation_roots(), roots);
  EXPECT_EQ(seen.withdraws_walk_depth(), 9u);
  // A fresh backend's quota has charged nothing yet.
  EXPECT_EQ(seen.peer_quota_observation(), records::PeerQuotaObservation{});
  EXPECT_EQ(directory->backend(), backend);

  // The node key id is the backend's, copied out on every call.
  EXPECT_EQ(seen.node_key_id(), std::nullopt);
  backend->set_node_key_id("node-1");
  // Taken between the two changes of the key. It must still read node-1 afterwards, which a view
  // into the backend's own string would not guarantee.
  std::optional<std::string> copy = seen.node_key_id();
  backend->set_node_key_id("node-2");
  EXPECT_EQ(copy, "node-1");
  EXPECT_EQ(seen.node_key_id(), "node-2");

  // One standing cache per directory, kept across calls, starting empty.
  records::StandingCache* cache = seen.standing_cache();
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(seen.standing_cache(), cache);
  EXPECT_EQ(cache->standing_count(), 0u);
  // A second directory over the same backend gets its own cache. The first directory is still
  // alive here, so the two addresses cannot coincide through reuse of memory.
  EXPECT_NE(SqliteDirectory::create(backend)->standing_cache(), cache);
}

TEST(SqliteDirectoryFrame, DefaultsAndTheWalkDepthRange) {
  auto backend = memory_backend();
  auto plain = SqliteDirectory::create(backend);
  EXPECT_EQ(plain->withdraws_walk_depth(), 5u);
  EXPECT_EQ(plain->attestation_roots(), nullptr);
  // Both ends of the range are accepted: 1 and 16.
  for (std::uint32_t depth : {1u, 16u}) {
    EXPECT_EQ(SqliteDirectory::create(backend, {nullptr, depth})->withdraws_walk_depth(), depth);
  }
  // The nearest values outside the range. The error comes from create itself, so no directory with
  // such a depth exists, and its text quotes the refused number.
  for (std::uint32_t depth : {0u, 17u}) {
    try {
      SqliteDirectory::create(backend, {nullptr, depth});
      ADD_FAILURE() << depth;
    } catch (const records::FederationError& e) {
      EXPECT_EQ(e.kind(), records::FederationError::Kind::InvalidArgument);
      EXPECT_STREQ(e.what(), ("invalid argument: withdraws walk depth must be between 1 and 16, "
                              "got " +
                              std::to_string(depth))
                                 .c_str());
    }
  }
}

// Thread 0 alternates the key while the other three read it. A read that raced with a write could
// yield text that is neither of the two keys.
TEST(SqliteDirectoryFrame, AccessorsAreSafeFromManyThreadsWhileTheKeyChanges) {
  auto backend = memory_backend();
  auto directory = SqliteDirectory::create(backend);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it; the rest is captured by
    // reference, which holds because the threads are joined before the locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t == 0) {
          backend->set_node_key_id(i % 2 ? "key-odd" : "key-even");
        } else if (auto id = directory->node_key_id()) {
          EXPECT_TRUE(*id == "key-odd" || *id == "key-even") << *id;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace fenra::store::sqlite
