// Scope-blob symbols on every store that has a blob storage: the caller's bytes come back
// verbatim, the first write of a (record id, symbol index) wins, an epoch beyond the signed
// column is refused before any write, a read moves only its own symbol's access stamp, a stored
// row out of shape fails for its pair alone, and concurrent writers of one symbol all succeed
// with exactly one write kept. The PostgreSQL row decoder is also driven directly, on rows the
// table's constraints would not let the store hold.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/postgres/blob/scope_blobs.hpp"
#include "store/tests/blob_storage_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::BlobBytes;
using federation::BlobError;
using federation::GroupDekRef;
using federation::ScopeBlobNonce;
using federation::ScopeBlobSymbol;
using federation::ScopeBlobTag;
using federation::ScopeRecordId;
using ::testing::HasSubstr;

constexpr std::uint64_t kLargestEpoch =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::string_view kLongAgo = "2000-01-01T00:00:00+00:00";

ScopeRecordId record(std::uint8_t fill) {
  ScopeRecordId out{};
  out.fill(fill);
  return out;
}

ScopeBlobSymbol symbol(std::uint16_t index, std::uint8_t fill, BlobBytes ciphertext,
                       std::uint64_t epoch) {
  ScopeBlobSymbol out;
  out.symbol_index = index;
  out.nonce.fill(fill);
  out.nonce[23] = 0x01;
  out.ciphertext = std::move(ciphertext);
  out.tag.fill(static_cast<std::uint8_t>(fill ^ 0xff));
  out.group_dek_epoch = epoch;
  return out;
}

BlobBytes counting_bytes(std::size_t size) {
  BlobBytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

template <typename F>
std::optional<BlobError> refusal_of(F&& fn) {
  try {
    fn();
  } catch (const BlobError& error) {
    return error;
  }
  return std::nullopt;
}

template <typename Store>
class ScopeBlobCases : public BlobStorageOnBackends<Store> {
 protected:
  using Base = BlobStorageOnBackends<Store>;
  using Base::blobs;
  using Base::store_;
  using Base::t;

  void put(const ScopeRecordId& id, const ScopeBlobSymbol& s,
           std::string community_key_id = "community-a") const {
    blobs().put_scope_blob(id, s.symbol_index, s.nonce, s.ciphertext, s.tag,
                           GroupDekRef{std::move(community_key_id), s.group_dek_epoch});
  }
  std::int64_t scope_rows() { return this->rows("federation_scope_blobs"); }
  // The rows of (id, index) that meet `condition` (an SQL condition over the row's columns).
  std::int64_t rows_where(const ScopeRecordId& id, std::uint16_t index,
                          const std::string& condition) {
    return store_.count("SELECT COUNT(*) FROM " + t("federation_scope_blobs") +
                        " WHERE record_id = " + Store::bytes_literal(base::hex_encode(id)) +
                        " AND symbol_index = " + std::to_string(index) + " AND " + condition);
  }
  // Sets both stamps of every row back to the same instant long ago.
  void age_all_rows() {
    store_.exec("UPDATE " + t("federation_scope_blobs") + " SET admitted_at = '" +
                std::string(kLongAgo) + "', last_accessed_at = '" + std::string(kLongAgo) + "'");
  }
  // A row stored behind the store's back, with nonce and tag of the given lengths.
  void insert_raw(const ScopeRecordId& id, std::uint16_t index, std::size_t nonce_length,
                  std::size_t tag_length) {
    const auto hex_of_length = [](std::size_t n) {
      return Store::bytes_literal(base::hex_encode(BlobBytes(n, 0xab)));
    };
    store_.exec("INSERT INTO " + t("federation_scope_blobs") +
                " (record_id, symbol_index, nonce, ciphertext, tag, group_dek_epoch, admitted_at, "
                "last_accessed_at) VALUES (" +
                Store::bytes_literal(base::hex_encode(id)) + ", " + std::to_string(index) + ", " +
                hex_of_length(nonce_length) + ", " + hex_of_length(3) + ", " +
                hex_of_length(tag_length) + ", 4, '" + std::string(kLongAgo) + "', '" +
                std::string(kLongAgo) + "')");
  }
  // "the stamp lies within a second of the window [before, after]", as an SQL condition.
  static std::string within(std::string_view stamp, base::Instant before, base::Instant after) {
    before.seconds -= 1;
    after.seconds += 1;
    return std::string(stamp) + " >= '" + stored_instant_text(before) + "' AND " +
           std::string(stamp) + " <= '" + stored_instant_text(after) + "'";
  }
};

TYPED_TEST_SUITE(ScopeBlobCases, BlobBackends);

TYPED_TEST(ScopeBlobCases, SymbolsReadBackVerbatimAndTheFirstWriteWins) {
  const ScopeRecordId a = record(0xa1);
  const ScopeRecordId b = record(0xb2);
  struct Case {
    const char* name;
    ScopeRecordId id;
    ScopeBlobSymbol first;
  } cases[] = {
      {"lowest index, empty ciphertext, epoch 0", a, symbol(0, 0x10, {}, 0)},
      {"highest index, largest storable epoch", a,
       symbol(65535, 0x20, counting_bytes(1500), kLargestEpoch)},
      {"an index between", a, symbol(7, 0x30, counting_bytes(5), 3)},
      {"the same index under another record", b, symbol(7, 0x40, counting_bytes(9), 12)},
  };
  for (const Case& c : cases) this->put(c.id, c.first);
  for (const Case& c : cases) {
    // Other bytes, another epoch and another key id under the same pair: accepted, not stored.
    ScopeBlobSymbol second = symbol(c.first.symbol_index, 0x77, counting_bytes(40), 99);
    EXPECT_EQ(refusal_of([&] { this->put(c.id, second, "community-z"); }), std::nullopt) << c.name;
  }
  for (const Case& c : cases) {
    EXPECT_EQ(this->blobs().get_scope_blob(c.id, c.first.symbol_index), c.first) << c.name;
  }
  EXPECT_EQ(this->scope_rows(), 4);

  EXPECT_EQ(this->blobs().get_scope_blob(a, 8), std::nullopt);
  EXPECT_EQ(this->blobs().get_scope_blob(b, 0), std::nullopt);
  EXPECT_EQ(this->blobs().get_scope_blob(record(0xc3), 7), std::nullopt);
  EXPECT_EQ(this->scope_rows(), 4);
}

TYPED_TEST(ScopeBlobCases, AnEpochBeyondTheSignedColumnIsRefusedBeforeAnyWrite) {
  const std::string column_type = TypeParam::kNeedsServer ? "BIGINT" : "INTEGER";
  for (const std::uint64_t epoch : {kLargestEpoch + 1, std::numeric_limits<std::uint64_t>::max()}) {
    const std::optional<BlobError> refused =
        refusal_of([&] { this->put(record(0xa1), symbol(1, 0x10, counting_bytes(4), epoch)); });
    ASSERT_TRUE(refused.has_value()) << epoch;
    EXPECT_EQ(refused->kind(), BlobError::Kind::InvalidArgument);
    EXPECT_EQ(refused->class_token(), "blob_invalid_argument");
    EXPECT_EQ(std::string(refused->what()),
              "invalid argument: group_dek_epoch exceeds i64 \u2014 "
              "federation_scope_blobs.group_dek_epoch is " +
                  column_type);
  }
  EXPECT_EQ(this->scope_rows(), 0);
  EXPECT_EQ(this->blobs().get_scope_blob(record(0xa1), 1), std::nullopt);
}

TYPED_TEST(ScopeBlobCases, AReadMovesOnlyItsOwnSymbolsLastAccess) {
  const ScopeRecordId a = record(0xa1);
  const base::Instant before_put = base::Instant::now();
  this->put(a, symbol(0, 0x10, counting_bytes(4), 1));
  this->put(a, symbol(1, 0x11, counting_bytes(4), 1));
  const base::Instant after_put = base::Instant::now();
  for (const std::uint16_t index : {0, 1}) {
    EXPECT_EQ(this->rows_where(a, index,
                               "admitted_at = last_accessed_at AND " +
                                   this->within("admitted_at", before_put, after_put)),
              1)
        << index;
  }
  if constexpr (!TypeParam::kNeedsServer) {
    // SQLite keeps the stamps as text: UTC with a numeric zero offset.
    EXPECT_EQ(this->rows_where(a, 0, "admitted_at LIKE '____-__-__T__:__:__%+00:00'"), 1);
  }

  this->age_all_rows();
  const std::string untouched = "admitted_at = '" + std::string(kLongAgo) +
                                "' AND last_accessed_at = '" + std::string(kLongAgo) + "'";
  // Reads of absent pairs and a repeated put write nothing.
  EXPECT_EQ(this->blobs().get_scope_blob(a, 2), std::nullopt);
  EXPECT_EQ(this->blobs().get_scope_blob(record(0xb2), 0), std::nullopt);
  this->put(a, symbol(1, 0x55, counting_bytes(8), 2));
  EXPECT_EQ(this->rows_where(a, 0, untouched), 1);
  EXPECT_EQ(this->rows_where(a, 1, untouched), 1);

  for (int round = 0; round < 2; ++round) {
    const base::Instant before_get = base::Instant::now();
    ASSERT_TRUE(this->blobs().get_scope_blob(a, 0).has_value());
    const base::Instant after_get = base::Instant::now();
    EXPECT_EQ(this->rows_where(a, 0,
                               "admitted_at = '" + std::string(kLongAgo) + "' AND " +
                                   this->within("last_accessed_at", before_get, after_get)),
              1)
        << round;
    EXPECT_EQ(this->rows_where(a, 1, untouched), 1) << round;
    this->age_all_rows();  // the next read must move it again
  }
}

TYPED_TEST(ScopeBlobCases, ARowOutOfShapeFailsForItsPairAlone) {
  const ScopeRecordId good = record(0x01);
  this->put(good, symbol(3, 0x10, counting_bytes(6), 5));
  struct Case {
    const char* name;
    std::uint8_t record_fill;
    std::size_t nonce_length;
    std::size_t tag_length;
    std::string message;
  } cases[] = {
      {"short tag", 0x02, 24, 15, "backend: federation_scope_blobs.tag is 15 bytes, expected 16"},
      {"long nonce", 0x03, 25, 16,
       "backend: federation_scope_blobs.nonce is 25 bytes, expected 24"},
      {"nonce named before tag", 0x04, 0, 0,
       "backend: federation_scope_blobs.nonce is 0 bytes, expected 24"},
  };
  for (const Case& c : cases)
    this->insert_raw(record(c.record_fill), 3, c.nonce_length, c.tag_length);
  for (const Case& c : cases) {
    const std::optional<BlobError> refused =
        refusal_of([&] { this->blobs().get_scope_blob(record(c.record_fill), 3); });
    ASSERT_TRUE(refused.has_value()) << c.name;
    EXPECT_EQ(refused->kind(), BlobError::Kind::Backend) << c.name;
    EXPECT_EQ(std::string(refused->what()), c.message) << c.name;
    // The touch that ran before the decoding stays.
    EXPECT_EQ(this->rows_where(record(c.record_fill), 3,
                               "last_accessed_at > '" + std::string(kLongAgo) + "'"),
              1)
        << c.name;
  }
  EXPECT_EQ(this->blobs().get_scope_blob(good, 3), symbol(3, 0x10, counting_bytes(6), 5));
}

TYPED_TEST(ScopeBlobCases, ConcurrentWritersOfOneSymbolAllSucceedAndOneWriteIsKept) {
  const ScopeRecordId id = record(0xd4);
  constexpr int kWriters = 8;
  std::vector<std::optional<BlobError>> refusals(kWriters);
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        const auto fill = static_cast<std::uint8_t>(0x20 + w);
        refusals[w] =
            refusal_of([&] { this->put(id, symbol(42, fill, BlobBytes(16 + w, fill), 100 + w)); });
      });
    }
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(refusals[w], std::nullopt) << w;
  EXPECT_EQ(this->scope_rows(), 1);
  const std::optional<ScopeBlobSymbol> kept = this->blobs().get_scope_blob(id, 42);
  ASSERT_TRUE(kept.has_value());
  // One writer's components, never a mix of two.
  const int w = kept->nonce[0] - 0x20;
  ASSERT_GE(w, 0);
  ASSERT_LT(w, kWriters);
  const auto fill = static_cast<std::uint8_t>(0x20 + w);
  EXPECT_EQ(*kept, symbol(42, fill, BlobBytes(16 + w, fill), 100 + w));
}

// The PostgreSQL row decoder on rows built by a SELECT: values the table's constraints keep out
// of the store, and the column order in which the checks stop.
class PostgresScopeBlobRows : public BlobStorageOnBackends<PostgresBlobs> {
 protected:
  // A row of the decoder's columns, each given as an SQL expression.
  postgres::PgResult row(std::string_view symbol_index, std::string_view nonce,
                         std::string_view tag, std::string_view epoch) {
    return store_.scratch->connect().exec(
        "SELECT " + std::string(symbol_index) + " AS symbol_index, " + std::string(nonce) +
        " AS nonce, '\\x0102'::bytea AS ciphertext, " + std::string(tag) + " AS tag, " +
        std::string(epoch) + " AS group_dek_epoch");
  }
};

TEST_F(PostgresScopeBlobRows, ChecksStopAtTheFirstColumnOutOfShape) {
  const std::string nonce24 = "'\\x" + std::string(48, 'a') + "'::bytea";
  const std::string nonce23 = "'\\x" + std::string(46, 'a') + "'::bytea";
  const std::string tag16 = "'\\x" + std::string(32, 'b') + "'::bytea";
  const std::string tag15 = "'\\x" + std::string(30, 'b') + "'::bytea";
  struct Case {
    const char* name;
    std::string symbol_index, nonce, tag, epoch;
    std::string message;  // a prefix of what(); empty: decodes
  } cases[] = {
      {"in shape", "65535", nonce24, tag16, "9::bigint", ""},
      {"negative index", "(-1)", nonce24, tag16, "9::bigint",
       "backend: federation_scope_blobs.symbol_index out of u16 range: -1"},
      {"index past u16, before a bad nonce", "65536", nonce23, tag15, "9::bigint",
       "backend: federation_scope_blobs.symbol_index out of u16 range: 65536"},
      {"nonce before tag", "1", nonce23, tag15, "9::bigint",
       "backend: federation_scope_blobs.nonce is 23 bytes, expected 24"},
      {"tag", "1", nonce24, tag15, "9::bigint",
       "backend: federation_scope_blobs.tag is 15 bytes, expected 16"},
      {"index not a 32-bit integer", "1::bigint", nonce24, tag16, "9::bigint",
       "backend: decode column symbol_index: "},
      {"nonce NULL", "1", "NULL::bytea", tag16, "9::bigint", "backend: decode column nonce: "},
  };
  for (const Case& c : cases) {
    const postgres::PgResult result = row(c.symbol_index, c.nonce, c.tag, c.epoch);
    const std::optional<BlobError> refused =
        refusal_of([&] { postgres::blob::decode_scope_blob_row(result); });
    if (c.message.empty()) {
      EXPECT_EQ(refused, std::nullopt) << c.name;
      continue;
    }
    ASSERT_TRUE(refused.has_value()) << c.name;
    EXPECT_EQ(refused->kind(), BlobError::Kind::Backend) << c.name;
    EXPECT_THAT(refused->what(), ::testing::StartsWith(c.message)) << c.name;
  }

  const ScopeBlobSymbol decoded =
      postgres::blob::decode_scope_blob_row(row("65535", nonce24, tag16, "(-4)::bigint"));
  EXPECT_EQ(decoded.symbol_index, 65535);
  EXPECT_EQ(decoded.ciphertext, (BlobBytes{0x01, 0x02}));
  EXPECT_EQ(decoded.nonce[0], 0xaa);
  EXPECT_EQ(decoded.tag[15], 0xbb);
  EXPECT_EQ(decoded.group_dek_epoch, 0u);  // a negative stored epoch reads as 0
}

}  // namespace
}  // namespace fenra::store::test
