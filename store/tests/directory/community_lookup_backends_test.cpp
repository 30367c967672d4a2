// The two community point reads on every backend: a community stored without an authority
// signature is found as a row but never as a signed community, and on the relational stores an
// empty authority key id counts as none.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fenra/records/community.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

// Seeds a one-member community and compares what the plain and the signed lookup return for the
// same key. The builder sets no authority, so a row becomes a signed community only once
// set_authority has written the authority key id and a signature straight into the table, past the
// directory's interface. That step needs SQL, with one overload for each relational store, so the
// tests are split into two fixtures: one for every backend, one for the relational backends alone.
records::Community community(std::string key_id) {
  records::Community c;
  c.community_key_id = std::move(key_id);
  c.community_name = "the " + c.community_key_id;
  c.founded_at = at("2026-01-01T00:00:00Z");
  c.consensus_protocol = "unanimous";
  c.members = {{"k-a", at("2026-01-01T00:00:00Z"), std::string("founder")}};
  return c;
}

// The update runs as a writer task on the store's own backend. bind_all follows the parameter
// numbers, not their place in the SQL text: ?1 is the community and ?2 the authority.
void set_authority(SqliteStore& store, const std::string& key_id, const std::string& authority) {
  store.backend->run_writer_task([&](sqlite::Connection& writer) {
    sqlite::Statement update = writer.prepare_uncached(
        "UPDATE federation_communities SET authority_key_id = ?2, scrub_signature_classical = "
        "'c2ln' WHERE community_key_id = ?1");
    update.bind_all(key_id, authority);
    update.run();
  });
}
void set_authority(PostgresStore& store, const std::string& key_id, const std::string& authority) {
  store.scratch->connect().exec(
      "UPDATE fenralens.federation_communities SET authority_key_id = $2, "
      "scrub_signature_classical = 'c2ln' WHERE community_key_id = $1",
      {key_id, authority});
}

template <typename Store>
class CommunityLookups : public DirectoryOnBackends<Store> {};
TYPED_TEST_SUITE(CommunityLookups, AllBackends);

TYPED_TEST(CommunityLookups, AnUnsignedCommunityIsARowButNoSignedCommunity) {
  seed(this->store_, community("com-1"));
  const std::optional<records::Community> row = this->dir().lookup_community("com-1");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->community_name, "the com-1");
  EXPECT_THAT(row->members, ::testing::SizeIs(1));
  EXPECT_EQ(this->dir().lookup_signed_community("com-1"), std::nullopt);

  EXPECT_EQ(this->dir().lookup_community("com-unknown"), std::nullopt);
  EXPECT_EQ(this->dir().lookup_signed_community("com-unknown"), std::nullopt);
  // Keys match whole: a prefix finds nothing.
  EXPECT_EQ(this->dir().lookup_community("com-"), std::nullopt);
}

// A typed suite has one type list per fixture class, so the narrower list needs a class of its
// own.
template <typename Store>
class RelationalCommunityLookups : public DirectoryOnBackends<Store> {};
TYPED_TEST_SUITE(RelationalCommunityLookups, RelationalBackends);

TYPED_TEST(RelationalCommunityLookups, AnEmptyAuthorityIsNoSignature) {
  seed(this->store_, community("com-empty"));
  seed(this->store_, community("com-signed"));
  // Both rows receive the same signature text and differ only in the authority key id, so the
  // empty id alone decides that com-empty is not signed.
  set_authority(this->store_, "com-empty", "");
  set_authority(this->store_, "com-signed", "k-auth");
  EXPECT_TRUE(this->dir().lookup_community("com-empty").has_value());
  EXPECT_EQ(this->dir().lookup_signed_community("com-empty"), std::nullopt);

  // The counterpart shows that the lookup does find a signed row, so the absence above is not
  // simply its answer to everything.
  const std::optional<records::SignedCommunity> held =
      this->dir().lookup_signed_community("com-signed");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->authority_key_id, "k-auth");
  EXPECT_EQ(held->community.community_key_id, "com-signed");
  // Nothing stored beside the signature: no proof and empty lists.
  EXPECT_EQ(held->supersede_proof, std::nullopt);
  EXPECT_THAT(held->cosignatures, ::testing::IsEmpty());
  EXPECT_THAT(held->lineage, ::testing::IsEmpty());
}

}  // namespace
}  // namespace fenra::store::test
