// Trusted publishers and their content ratings on every backend: the publishers listed by
// identity type in key_id order, a publisher without a conferral rooted at this node counting for
// nothing whatever it signed, a malformed hash answering nothing, and a directory without a node
// identity refusing every well-formed hash. The conferral paths themselves run in the federation
// tests over real hybrid keys.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

template <typename Store>
class PublisherChainOnBackends : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped()) return;
    for (const char* id : {"pub-c", "pub-a", "pub-b"}) {
      put(this->dir(), admissible(id, "trusted_publisher"));
    }
    put(this->dir(), admissible("agent-1"));
    put(this->dir(), admissible("both-1", "trusted_publisher,agent"));
  }
  void set_node_key(const std::string& key) { this->store_.backend->set_node_key_id(key); }
};

TYPED_TEST_SUITE(PublisherChainOnBackends, AllBackends);

TYPED_TEST(PublisherChainOnBackends, PublishersAreTheKeysOfThatIdentityTypeInKeyOrder) {
  EXPECT_THAT(key_ids(this->dir().list_keys_by_identity_type("trusted_publisher")),
              ElementsAre("pub-a", "pub-b", "pub-c"));
  EXPECT_THAT(key_ids(this->dir().list_keys_by_identity_type("agent")), ElementsAre("agent-1"));
  EXPECT_THAT(this->dir().list_keys_by_identity_type("trusted"), IsEmpty());
}

TYPED_TEST(PublisherChainOnBackends, NoRootedConferralNoRatings) {
  const std::string hash(64, 'e');
  const records::FederationError unset = refusal_of([&] {
    (void)this->dir().lookup_trusted_publisher_chain(hash);
  });
  EXPECT_EQ(unset.kind_token(), "federation_node_identity_unset");
  EXPECT_THAT(unset.what(), HasSubstr("lookup_trusted_publisher_chain must re-derive authority"));
  EXPECT_THAT(this->dir().lookup_trusted_publisher_chain(std::string(63, 'e')), IsEmpty());

  this->set_node_key("node-key");
  EXPECT_THAT(this->dir().lookup_trusted_publisher_chain(hash), IsEmpty());
  EXPECT_THAT(this->dir().lookup_trusted_publisher_chain(std::string(64, 'g')), IsEmpty());
}

}  // namespace
}  // namespace fenra::store::test
