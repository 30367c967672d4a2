// The canonical servers' key records on the two relational stores: the keys whose identity type
// has the member "canonical" exactly (a word that merely contains it is not one), by key_id,
// read without this node's own consent role and co-signatures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using ::testing::ElementsAre;

// The admission of ordinary writes keeps "canonical" to conferred keys; these rows take the
// type afterwards, as an installed canonical server's row holds it.
void retype(SqliteStore& store, const std::string& key_id, const std::string& identity_type) {
  store.backend->run_writer_task([&](sqlite::Connection& writer) {
    sqlite::Statement update =
        writer.prepare_uncached("UPDATE federation_keys SET identity_type = ?1 WHERE key_id = ?2");
    update.bind_all(identity_type, key_id);
    update.run();
  });
}
void retype(PostgresStore& store, const std::string& key_id, const std::string& identity_type) {
  store.scratch->connect().exec(
      "UPDATE fenralens.federation_keys SET identity_type = $1 WHERE key_id = $2",
      {identity_type, key_id});
}

template <typename Store>
class CanonicalServers : public DirectoryOnBackends<Store> {};
TYPED_TEST_SUITE(CanonicalServers, RelationalBackends);

TYPED_TEST(CanonicalServers, OnlyExactMembersAreListedByKeyId) {
  const std::pair<const char*, const char*> rows[] = {
      {"k-g", "canonical,registry"},  {"k-a", "canonical"},        {"k-d", "noncanonical"},
      {"k-c", " canonical , verify"}, {"k-e", "canonical_mirror"}, {"k-f", "registry"},
      {"k-B", ",,canonical,"},
  };
  for (const auto& [id, type] : rows) {
    put(this->dir(), admissible(id));
    retype(this->store_, id, type);
  }
  this->dir().set_consent_role("k-a", "peer");

  const std::vector<records::KeyRecord> servers = this->store_.directory->list_canonical_servers();
  EXPECT_THAT(key_ids(servers), ElementsAre("k-B", "k-a", "k-c", "k-g"));
  for (const records::KeyRecord& server : servers) {
    SCOPED_TRACE(server.key_id);
    EXPECT_EQ(server.consent_role, std::nullopt);
    const records::KeyRecord held = *this->dir().lookup_public_key(server.key_id);
    EXPECT_EQ(server.identity_type, held.identity_type);
    EXPECT_EQ(server.registration_envelope, held.registration_envelope);
    EXPECT_EQ(server.persist_row_hash, held.persist_row_hash);
  }
}

}  // namespace
}  // namespace fenra::store::test
