// Rooting a key over every backend: a chain of records registered by real hybrid keys made here
// (a node key, an intermediate, and a steward bootstrap holding the key of the first holder of
// the test's genesis seed) stored through the key write, then rooted through the directory.

#include <gtest/gtest.h>

#include "federation/tests/genesis/seed_documents.hpp"
#include "federation/tests/rooting/rooting_test_support.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/rooting/root_binding.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::rooting::Confirmed;
using federation::rooting::Rejected;
using federation::rooting::root_binding;
using federation::rooting::testing::HybridMember;
using federation::rooting::testing::registered;

template <typename Store>
class RootingOnBackends : public DirectoryOnBackends<Store> {
 protected:
  const federation::genesis::test::SeedDocuments& docs() const {
    static const federation::genesis::test::SeedDocuments d;
    return d;
  }
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    seed_.emplace(docs().accord_holder_seed_json(), docs().canonical_seed_json());
    put(this->dir(), registered(docs().a1, docs().a1, "steward"));
    put(this->dir(), registered(mid_, docs().a1, "agent"));
    put(this->dir(), leaf_record_);
  }

  std::optional<federation::accord::ScopedAccordSeed> seed_;
  HybridMember mid_{"mid", 62}, leaf_{"leaf", 63};
  records::KeyRecord leaf_record_ = registered(leaf_, mid_, "agent");
};

TYPED_TEST_SUITE(RootingOnBackends, AllBackends);

TYPED_TEST(RootingOnBackends, AChainToAGenesisKeyIsConfirmed) {
  base::log::Capture quiet;
  const auto verdict = root_binding(this->dir(), "leaf", this->leaf_record_.pubkey_ed25519_base64);
  ASSERT_TRUE(std::holds_alternative<Confirmed>(verdict))
      << federation::rooting::verdict_json(verdict);
  const records::ProvenanceChain& chain = std::get<Confirmed>(verdict).chain;
  ASSERT_EQ(chain.chain.size(), 3u);
  EXPECT_EQ(chain.chain[1].key_id, "mid");
  EXPECT_EQ(chain.chain[2].key_id, "A1");
  EXPECT_TRUE(chain.terminates_at_steward_bootstrap);

  // Without the genesis in force the same chain roots nowhere.
  this->seed_.reset();
  const federation::accord::ScopedAccordSeed no_documents(std::vector<std::string>{"A1"});
  const auto refused = root_binding(this->dir(), "leaf", this->leaf_record_.pubkey_ed25519_base64);
  ASSERT_TRUE(std::holds_alternative<Rejected>(refused));
  EXPECT_EQ(std::get<Rejected>(refused).rejection.kind(), "rooting_terminus_not_in_anchor");
}

}  // namespace
}  // namespace fenra::store::test
