// Known wire hashes whose stored instant does not read back, on SQLite (the one store that keeps
// the instant as text): every page that holds such a row fails whole, naming the row and the
// stored text, and a page past it reads as before.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fenra/records/federation_error.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using records::FederationError;

std::string hash_of(char c) { return std::string(1, c) + std::string(63, '0'); }

TEST(KnownWireHashRowsOnSqlite, AnUnreadableInstantFailsEveryPageThatHoldsIt) {
  SqliteStore store;
  const auto dir = store.open();
  for (char c : {'1', '2', '3'}) {
    dir->insert_known_wire_hash("Key", hash_of(c), "peer-" + std::string(1, c),
                                at("2026-03-01T10:00:00Z"));
  }
  store.backend->run_writer_task([&](sqlite::Connection& writer) {
    sqlite::Statement update = writer.prepare_uncached(
        "UPDATE known_wire_hashes SET last_advertised_at = 'soon \"ish\"' WHERE content_hash = "
        "?1");
    update.bind(1, hash_of('2'));
    update.run();
  });

  const std::string text = "backend: list_known_wire_hashes_since: known_wire_hashes(Key, " +
                           hash_of('2') +
                           ") has an unparseable last_advertised_at \"soon \\\"ish\\\"\": ";
  for (const std::optional<std::string> cursor :
       {std::optional<std::string>(), std::optional<std::string>(hash_of('1'))}) {
    SCOPED_TRACE(cursor.value_or("from the start"));
    const FederationError error = refusal_of([&] {
      (void)dir->list_known_wire_hashes_since(
          "Key", cursor ? std::optional<std::string_view>(*cursor) : std::nullopt, 10);
    });
    EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
    EXPECT_THAT(error.what(), ::testing::StartsWith(text));
  }
  // A page that ends before the row, and one that starts past it, read as before.
  EXPECT_EQ(dir->list_known_wire_hashes_since("Key", std::nullopt, 1).size(), 1u);
  const auto after = dir->list_known_wire_hashes_since("Key", hash_of('2'), 10);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].content_hash, hash_of('3'));
  // The test for one hash does not read the instant.
  EXPECT_TRUE(dir->known_wire_hash_contains("Key", hash_of('2')));
}

}  // namespace
}  // namespace fenra::store::test
