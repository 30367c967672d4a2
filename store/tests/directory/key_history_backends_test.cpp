// The registration history of a key on every backend: the claims its rebinds replaced, oldest
// first, each as the key row held it. The history rows are laid as the rebind appends them (a
// copy of the key row's claim beside the replacement instant and hash), then read back through
// the directory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fenra/records/key_registration_history.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using ::testing::IsEmpty;

// Each replace_claim overload lays one history row, and the type of the fixture's store picks the
// memory, SQLite or PostgreSQL form. It copies the claim from the current key row and adds the
// replacement instant and hash it is given. The key row itself is not touched, so one later lookup
// gives the values that the key's history rows must all match. The key has to be put before its
// claim is replaced, since the copy is read from its row.
void replace_claim(MemoryStore& store, const std::string& key_id, base::Instant at,
                   const std::string& by) {
  store.backend->with_state([&](memory::MemoryState& state) {
    const records::KeyRecord& key = state.key_records.at(key_id);
    // The subscript makes an empty list at a key's first replacement, and push_back keeps the
    // order of arrival. The braces fill the row by position: several neighbours are strings, so a
    // swapped pair could still compile and land in the wrong members.
    state.key_registration_history[key_id].push_back(records::KeyRegistrationHistoryRow{
        key_id, key.registration_envelope, key.original_content_hash,
        key.scrub_signature_classical, key.scrub_signature_pqc, key.scrub_key_id,
        key.scrub_timestamp, at, by});
  });
}
void replace_claim(SqliteStore& store, const std::string& key_id, base::Instant at,
                   const std::string& by) {
  store.backend->run_writer_task([&](sqlite::Connection& writer) {
    sqlite::Statement insert = writer.prepare_uncached(
        "INSERT INTO federation_key_registration_history (key_id, registration_envelope, "
        "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
        "scrub_timestamp, replaced_at, replaced_by_hash) SELECT key_id, registration_envelope, "
        "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
        "scrub_timestamp, ?2, ?3 FROM federation_keys WHERE key_id = ?1");
    // Binding goes by number, not by place in the SQL text: key_id is ?1 in the WHERE clause, the
    // instant ?2 and the hash ?3 in the select list.
    insert.bind_all(key_id, stored_instant_text(at), by);
    insert.run();
  });
}
void replace_claim(PostgresStore& store, const std::string& key_id, base::Instant at,
                   const std::string& by) {
  // A bare parameter in a select list takes no type from the target column, so the casts name the
  // types of the instant and the hash.
  store.scratch->connect().exec(
      "INSERT INTO fenralens.federation_key_registration_history (key_id, registration_envelope, "
      "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
      "scrub_timestamp, replaced_at, replaced_by_hash) SELECT key_id, registration_envelope, "
      "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
      "scrub_timestamp, $2::timestamptz, $3::text FROM fenralens.federation_keys WHERE key_id = $1",
      {key_id, at, by});
}

template <typename Store>
class KeyHistory : public DirectoryOnBackends<Store> {};
TYPED_TEST_SUITE(KeyHistory, AllBackends);

TYPED_TEST(KeyHistory, ListsTheReplacedClaimsOldestFirst) {
  const auto& dir = this->dir();
  put(dir, admissible("k-1"));
  put(dir, admissible("k-2"));
  EXPECT_THAT(dir.list_key_registration_history("k-1"), IsEmpty());
  replace_claim(this->store_, "k-1", at("2026-02-01T00:00:00.25Z"), "hash-1");
  // The second replacement carries an earlier instant than the first, January after February, so a
  // listing sorted by replaced_at would put hash-2 first and fail below.
  replace_claim(this->store_, "k-1", at("2026-01-01T00:00:00Z"), "hash-2");
  replace_claim(this->store_, "k-2", at("2026-03-01T00:00:00Z"), "hash-3");

  const records::KeyRecord held = *dir.lookup_public_key("k-1");
  const std::vector<records::KeyRegistrationHistoryRow> history =
      dir.list_key_registration_history("k-1");
  // Stops the test here on a wrong count, because the next lines index rows 0 and 1.
  ASSERT_EQ(history.size(), 2u);
  // Appended order, not the instants' order.
  EXPECT_EQ(history[0].replaced_by_hash, "hash-1");
  EXPECT_EQ(history[0].replaced_at, at("2026-02-01T00:00:00.25Z"));
  EXPECT_EQ(history[1].replaced_by_hash, "hash-2");
  for (const records::KeyRegistrationHistoryRow& row : history) {
    EXPECT_EQ(row.key_id, "k-1");
    EXPECT_EQ(row.registration_envelope, held.registration_envelope);
    // A literal, not held's value: two reads that changed the text in the same way would still
    // agree with each other.
    EXPECT_EQ(row.original_content_hash, "00ff10ab");
    EXPECT_EQ(row.scrub_signature_classical, held.scrub_signature_classical);
    EXPECT_EQ(row.scrub_signature_pqc, held.scrub_signature_pqc);
    EXPECT_EQ(row.scrub_key_id, held.scrub_key_id);
    EXPECT_EQ(row.scrub_timestamp, held.scrub_timestamp);
  }
  EXPECT_EQ(dir.list_key_registration_history("k-2").size(), 1u);
  EXPECT_THAT(dir.list_key_registration_history("unknown"), IsEmpty());
}

}  // namespace
}  // namespace fenra::store::test
