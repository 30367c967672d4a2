// Peer rows and discovery bookmarks written past the relational stores' own writes (by hand, or
// around a check constraint): a trust class outside the four fails every read of that peer's
// row with the value named, and writes nothing; on SQLite, where the columns are text, an
// unreadable insertion or update time fails the peer's read with the column named, and an
// unreadable first or last sighting fails the whole bookmark listing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "fenra/records/federation_error.hpp"
#include "fenra/records/peer.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using records::FederationError;
using records::PeerTrust;
using ::testing::HasSubstr;

// Typed fixture for damaging stored rows behind the directory's back. A test adds peers through
// dir(), alters the row with raw SQL, then reads through dir() again.
template <typename Store>
class StoredPeerRows : public DirectoryOnBackends<Store> {
 protected:
  // Works only for a store with a SQLite writer. As a member of a template it is compiled only
  // where it is called, so the PostgreSQL instantiation never needs the body to fit.
  void sqlite_exec(const std::string& sql) {
    this->store_.backend->run_writer_task(
        [&](sqlite::Connection& writer) { writer.prepare_uncached(sql).run(); });
  }
};
TYPED_TEST_SUITE(StoredPeerRows, RelationalBackends);

TYPED_TEST(StoredPeerRows, ATrustClassOutsideTheFourFailsEveryReadOfThePeer) {
  const auto& dir = this->dir();
  dir.add_peer_record("peer-a", pubkey_of("peer-a"), "agent", std::nullopt);
  dir.add_peer_record("peer-b", pubkey_of("peer-b"), "agent", std::nullopt);
  if constexpr (std::is_same_v<TypeParam, SqliteStore>) {
    this->sqlite_exec("PRAGMA ignore_check_constraints = ON");
    this->sqlite_exec(
        "UPDATE federation_peer_metadata SET trust = 'Trusted' WHERE key_id = 'peer-a'");
    // Checking comes back on before the operations under test, so their own writes run under the
    // usual constraint.
    this->sqlite_exec("PRAGMA ignore_check_constraints = OFF");
  } else {
    auto connection = this->store_.scratch->connect();
    // PostgreSQL checks the constraint on every updated row, so the UPDATE below would be refused
    // while it stands. The test does not put it back.
    connection.exec(
        "ALTER TABLE fenralens.federation_peer_metadata DROP CONSTRAINT "
        "federation_peer_metadata_trust_check");
    connection.exec(
        "UPDATE fenralens.federation_peer_metadata SET trust = 'Trusted' WHERE key_id = "
        "'peer-a'");
  }
  // Three of the four are writes, yet they must fail with the same text as the plain lookup: each
  // has to meet the stored trust value before it changes anything, even the one that would
  // overwrite that value.
  const std::vector<std::pair<const char*, std::function<void()>>> reads = {
      {"lookup", [&] { (void)dir.peer_metadata_for("peer-a"); }},
      {"alias", [&] { dir.update_peer_alias("peer-a", "Alpha"); }},
      {"trust", [&] { dir.update_peer_trust("peer-a", PeerTrust::blocked); }},
      {"soft removal", [&] { dir.remove_peer_record("peer-a", false, "paused", std::nullopt); }},
  };
  for (const auto& [what, read] : reads) {
    SCOPED_TRACE(what);
    const FederationError error = refusal_of(read);
    EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
    EXPECT_THAT(error.what(),
                HasSubstr("federation_peer_metadata.trust has unrecognized value \"Trusted\" "
                          "(CHECK constraint bypass \u2014 direct SQL write?)"));
  }
  // Nothing was written: no removal was recorded, and the other peer reads as before.
  EXPECT_TRUE(dir.list_hard_case_events("admin_action:peer_removal", std::nullopt).empty());
  // The damage stays with one row: peer-b still has the trust and empty alias it was added with.
  const auto other = dir.peer_metadata_for("peer-b");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->trust, PeerTrust::untrusted);
  EXPECT_EQ(other->alias, std::nullopt);
}

// Fixing the type parameter gives TEST_F a plain class name and keeps sqlite_exec.
class SqliteStoredPeerRows : public StoredPeerRows<SqliteStore> {};

TEST_F(SqliteStoredPeerRows, AnUnreadableColumnFailsThePeersReadNamingTheColumn) {
  const auto& dir = this->dir();
  struct Case {
    const char* assignment;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"inserted_at = 'soon'", "inserted_at parse: "},
      {"updated_at = 'soon'", "updated_at parse: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assignment);
    // Each case gets its own peer, peer-0 then peer-1, because the row spoiled by the case before
    // stays in the table.
    const std::string key = "peer-" + std::to_string(n++);
    dir.add_peer_record(key, pubkey_of(key), "agent", std::nullopt);
    this->sqlite_exec(std::string("UPDATE federation_peer_metadata SET ") + c.assignment +
                      " WHERE key_id = '" + key + "'");
    const FederationError error = refusal_of([&] { (void)dir.peer_metadata_for(key); });
    EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
    EXPECT_THAT(error.what(), HasSubstr(c.text));
  }
}

TEST_F(SqliteStoredPeerRows, AnUnreadableSightingFailsTheWholeBookmarkListing) {
  const auto& dir = this->dir();
  for (const char* column : {"first_seen_at", "last_seen_at"}) {
    SCOPED_TRACE(column);
    // The second pass would otherwise inherit the unreadable bm-bad row of the first, and the
    // count of two below could not be read.
    this->sqlite_exec("DELETE FROM announced_peers");
    dir.record_announced_peer("bm-good", "ed-good", std::nullopt, std::nullopt,
                              at("2026-04-01T00:00:00Z"));
    dir.record_announced_peer("bm-bad", "ed-bad", std::nullopt, std::nullopt,
                              at("2026-04-02T00:00:00Z"));
    // Both bookmarks list before the damage, so the refusal that follows comes from the altered
    // column alone.
    ASSERT_EQ(dir.list_announced_peers().size(), 2u);
    this->sqlite_exec(std::string("UPDATE announced_peers SET ") + column +
                      " = 'last tuesday' WHERE key_id = 'bm-bad'");
    // bm-good is still readable, but the listing throws instead of leaving out the bad row.
    const FederationError error = refusal_of([&] { (void)dir.list_announced_peers(); });
    EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
    EXPECT_THAT(error.what(), HasSubstr(std::string("list_announced_peers ") + column + ": "));
  }
}

}  // namespace
}  // namespace fenra::store::test
