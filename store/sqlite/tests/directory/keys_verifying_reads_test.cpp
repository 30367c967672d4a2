/*
 * Checks the reads that judge a key before handing it out: whether it is still valid now, and
 * whether its stored text is base64 of exactly 32 bytes. They take the backend itself and report
 * failures as StoreError, with the operation named in the message when a statement fails. An
 * expired or unknown key is an empty answer, while a valid row with a malformed key is an error.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/store/common/store_error.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"
#include "sql/key_verifying_reads.hpp"

namespace fenra::store::sqlite {
namespace {

using key_test::key_record;
using key_test::seed;
using key_test::shifted;

std::string b64(std::size_t length, std::uint8_t fill) {
  const std::vector<std::uint8_t> bytes(length, fill);
  return base::base64_encode(bytes);
}

// An empty end means that the key does not expire.
records::KeyRecord with_key(std::string id, std::string pubkey,
                            std::optional<base::Instant> valid_until) {
  records::KeyRecord record = key_record(std::move(id));
  record.pubkey_ed25519_base64 = std::move(pubkey);
  record.valid_until = valid_until;
  return record;
}

// Expiry is decided on instants, not texts: one minute ago today is expired even though the
// stored text ("...T...+00:00") sorts after SQLite's own "YYYY-MM-DD HH:MM:SS" on the same day.
TEST(UnexpiredPublicKey, OnlyKeysWithoutOrBeforeTheirEndAreFound) {
  auto store = key_test::memory_store();
  // The offsets count from one reading of the clock, while the lookups are judged slightly later;
  // a minute or more of distance keeps that delay from changing a result.
  const base::Instant now = base::Instant::now();
  // Each row has its own fill byte, so the returned bytes show which row was read.
  seed(*store, with_key("open", b64(32, 1), std::nullopt));
  seed(*store, with_key("ahead", b64(32, 2), shifted(now, 3600)));
  seed(*store, with_key("minute-ago", b64(32, 3), shifted(now, -60)));
  seed(*store, with_key("last-year", b64(32, 4), shifted(now, -366 * 86400)));
  seed(*store, with_key("garbled", b64(32, 5), std::nullopt));
  key_test::exec(*store,
                 "UPDATE federation_keys SET valid_until = 'soon' WHERE key_id = 'garbled'");

  std::array<std::uint8_t, 32> expected;
  expected.fill(1);
  EXPECT_EQ(lookup_unexpired_ed25519_key(*store, "open"), expected);
  expected.fill(2);
  EXPECT_EQ(lookup_unexpired_ed25519_key(*store, "ahead"), expected);
  // An end that cannot be parsed counts as expired: "garbled" gives an empty answer, not an error.
  for (const char* gone : {"minute-ago", "last-year", "garbled", "unknown"}) {
    EXPECT_EQ(lookup_unexpired_ed25519_key(*store, gone), std::nullopt) << gone;
  }
  const PublicKeySample sample = sample_public_keys(*store, 10);
  EXPECT_EQ(sample.count, 2u);
  EXPECT_EQ(sample.key_ids, (std::vector<std::string>{"ahead", "open"}));
}

TEST(UnexpiredPublicKey, StoredKeysThatAreNotThirtyTwoBytesOfBase64AreErrors) {
  auto store = key_test::memory_store();
  std::string unpadded = b64(32, 7);
  // The decoder is strict about padding: 32 bytes encode to 44 characters, and the same text
  // without its last one is refused, not completed.
  unpadded.pop_back();  // 43 characters, its "=" missing
  seed(*store, with_key("unpadded", unpadded, std::nullopt));
  seed(*store, with_key("short", b64(31, 7), std::nullopt));
  seed(*store, with_key("long", b64(65, 7), std::nullopt));
  struct Case {
    const char* key_id;
    std::string expected_prefix;
  };
  // Decoding comes before the length check, so the length messages report decoded bytes and not
  // characters.
  const Case cases[] = {
      {"unpadded", "backend: public_key_base64 decode: "},
      {"short", "backend: public_key_base64 wrong length: got 31, expected 32"},
      {"long", "backend: public_key_base64 wrong length: got 65, expected 32"},
  };
  for (const Case& c : cases) {
    try {
      lookup_unexpired_ed25519_key(*store, c.key_id);
      ADD_FAILURE() << c.key_id;
    } catch (const StoreError& error) {
      EXPECT_EQ(error.kind(), StoreError::Kind::kBackend);
      EXPECT_TRUE(std::string(error.what()).starts_with(c.expected_prefix)) << error.what();
    }
  }
}

TEST(PublicKeySampleRead, CountsEveryUnexpiredKeyAndListsTheSmallestIds) {
  auto store = key_test::memory_store();
  for (const char* id : {"c-3", "a-1", "b-2"}) seed(*store, with_key(id, b64(32, 1), std::nullopt));
  // "aa-0" sorts between "a-1" and "b-2" but is expired. If the limit were applied before the
  // expiry filter, a limit of 2 would lose "b-2".
  seed(*store, with_key("aa-0", b64(32, 1), shifted(base::Instant::now(), -5)));
  struct Case {
    std::uint64_t limit;
    std::vector<std::string> ids;
  };
  // The count stays 3 whatever the limit, even when no ids are asked for. The largest unsigned
  // value exceeds the signed 64-bit integers SQLite works with and must still list all the ids.
  const Case cases[] = {
      {2, {"a-1", "b-2"}},
      {0, {}},
      {std::numeric_limits<std::uint64_t>::max(), {"a-1", "b-2", "c-3"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sample_public_keys(*store, c.limit), (PublicKeySample{3, c.ids})) << c.limit;
  }
}

TEST(PublicKeyReads, AFailedStatementIsWordedByTheOperation) {
  auto store = key_test::memory_store();
  // With enforcement on, SQLite runs an implicit delete before it drops a table, so foreign keys
  // are switched off first.
  key_test::exec(*store, "PRAGMA foreign_keys = OFF; DROP TABLE federation_keys;");
  try {
    lookup_unexpired_ed25519_key(*store, "k");
    ADD_FAILURE();
  } catch (const StoreError& error) {
    EXPECT_STREQ(error.what(), "backend: lookup_public_key: no such table: federation_keys");
  }
  try {
    sample_public_keys(*store, 5);
    ADD_FAILURE();
  } catch (const StoreError& error) {
    EXPECT_STREQ(error.what(), "backend: sample_public_keys: no such table: federation_keys");
  }
}

}  // namespace
}  // namespace fenra::store::sqlite
