// A witness row changed by hand in a relational store, so that a field no longer fits the
// stored witness (a negative epoch, a leaf count beyond 32 bits, a namespace list that is not a
// list of texts...), fails the read of that peer's corpus with the field's own text; it is
// never clamped into range, and the other peers still read.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "fenra/records/federation_error.hpp"
#include "fenra/records/wholeness_witness.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/witness_producer.hpp"

namespace fenra::store::test {
namespace {

using records::FederationError;
using ::testing::HasSubstr;
using namespace witnesses;

template <typename Store>
class WitnessRowsOnRelationalBackends : public DirectoryOnBackends<Store> {
 protected:
  // Runs `assignment` (a SET list) over every stored row of `peer_id`.
  void change(const std::string& peer_id, const std::string& assignment) {
    if constexpr (std::is_same_v<Store, SqliteStore>) {
      this->store_.backend->run_writer_task([&](sqlite::Connection& writer) {
        sqlite::Statement update = writer.prepare_uncached("UPDATE wholeness_witness_corpus SET " +
                                                           assignment + " WHERE peer_id = ?1");
        update.bind(1, std::string_view(peer_id));
        update.run();
      });
    } else {
      this->store_.scratch->connect().exec("UPDATE fenralens.wholeness_witness_corpus SET " +
                                           assignment + " WHERE peer_id = '" + peer_id + "'");
    }
  }

  Producer producer_{0x21};
};
TYPED_TEST_SUITE(WitnessRowsOnRelationalBackends, RelationalBackends);

TYPED_TEST(WitnessRowsOnRelationalBackends, AFieldOutOfItsRangeFailsThePeersRead) {
  const auto& dir = this->dir();
  struct Case {
    const char* assignment;
    const char* text;
    bool fails_last_epoch;
  };
  const bool sqlite = std::is_same_v<TypeParam, SqliteStore>;
  const std::vector<Case> cases = {
      {"epoch_id = -1", "witness epoch_id out of u64 range", true},
      {"leaf_count = -1", "witness leaf_count out of u32 range", false},
      {"leaf_count = 4294967296", "witness leaf_count out of u32 range", false},
      {"observed_at_unix_ms = -1", "witness observed_at out of u64 range", false},
      {"witness_version = 65536", "witness_version out of u16 range", false},
      {sqlite ? "claim_namespaces = '{\"a\":1}'" : "claim_namespaces = '{\"a\":1}'::jsonb",
       "deserialize claim_namespaces: ", false},
      {sqlite ? "claim_namespaces = '[\"a\",2]'" : "claim_namespaces = '[\"a\",2]'::jsonb",
       "deserialize claim_namespaces: ", false},
  };
  put(dir, this->producer_.sign(witness("healthy", 5, 5000)));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assignment);
    const std::string peer = "damaged-" + std::to_string(n++);
    put(dir, this->producer_.sign(witness(peer, 3, 3000)));
    ASSERT_EQ(dir.list_wholeness_witnesses_for_peer(peer).size(), 1u);
    this->change(peer, c.assignment);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const FederationError error =
          refusal_of([&] { (void)dir.list_wholeness_witnesses_for_peer(peer); });
      EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
      EXPECT_THAT(error.what(), HasSubstr(c.text));
    }
    if (c.fails_last_epoch) {
      EXPECT_THAT(refusal_of([&] { (void)dir.last_witness_epoch_for_peer(peer); }).what(),
                  HasSubstr(c.text));
    } else {
      EXPECT_EQ(dir.last_witness_epoch_for_peer(peer), 3u);
    }
    // The peer is still named, and the other peers' corpora still read.
    EXPECT_THAT(dir.list_witness_peer_ids(), ::testing::Contains(peer));
    ASSERT_EQ(dir.list_wholeness_witnesses_for_peer("healthy").size(), 1u);
  }
}

}  // namespace
}  // namespace fenra::store::test
