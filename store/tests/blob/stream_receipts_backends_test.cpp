// Stream tree heads and delivery receipts on every relational store: the published-root gate of
// a receipt, the one-row-per-key rules with their equivocation refusals, the listing order and
// bounds, and that a refused put leaves nothing behind.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/federation/blob/stream_receipts.hpp"
#include "fenra/store/postgres/blob/postgres_stream_receipts.hpp"
#include "fenra/store/sqlite/blob/sqlite_stream_receipts.hpp"
#include "store/tests/blob_storage_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::BlobError;
using federation::BlobHash;
using federation::DeliveryReceiptRow;
using federation::StreamReceiptStore;
using federation::StreamTreeHeadRow;

// The smallest unsigned value with no signed 64-bit form: 9223372036854775807 + 1 =
// 9223372036854775808. The addition is done after the cast to unsigned, since in int64_t it would
// overflow.
constexpr std::uint64_t kTooWide =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;

BlobHash root(std::uint8_t fill) {
  BlobHash out{};
  out.fill(fill);
  return out;
}

// Instants are built from seconds plus nanoseconds, so at(s, 250) carries 250'000'000. Keep millis
// below 1000: the product is 32-bit unsigned and would wrap from 4295 up.
base::Instant at(std::int64_t seconds, std::uint32_t millis = 0) {
  return base::Instant{seconds, millis * 1'000'000};
}

// Heads of different sizes differ in time and signature as well as in size, so a whole-row
// comparison shows which put a stored row came from.
StreamTreeHeadRow head(std::string stream, std::uint64_t size, std::uint8_t fill) {
  StreamTreeHeadRow out;
  out.stream_id = std::move(stream);
  out.tree_size = size;
  out.root_hash = root(fill);
  // For kTooWide the cast gives the lowest int64_t value, and adding a positive number to it
  // cannot overflow, so the row can still be built and handed to the store.
  out.signed_at = at(1'800'000'000 + static_cast<std::int64_t>(size), 250);
  out.producer_key_id = "producer-aaaa";
  out.signature_blob = {0x7b, static_cast<std::uint8_t>(size), 0x7d};
  out.witness_signatures = "[]";
  return out;
}

// The stream is fixed at "s1"; a test that needs another one overwrites stream_id afterwards.
DeliveryReceiptRow receipt(std::string subscriber, std::uint64_t k, std::uint8_t fill,
                           std::uint64_t epoch = 0) {
  DeliveryReceiptRow out;
  out.stream_id = "s1";
  out.subscriber_key_id = std::move(subscriber);
  out.epoch = epoch;
  out.k = k;
  out.chunk_root = root(fill);
  // The low bytes of k and epoch go into the signature: k 5 gives {1, 5, 7} at epoch 7 and {1, 5,
  // 8} at epoch 8, so a replaced row would show.
  out.signature_blob = {0x01, static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(epoch)};
  return out;
}

// The refusal text of a put, empty when it succeeded.
template <typename F>
std::string refusal_of(F&& put) {
  // Only a BlobError is turned into text. Another exception type passes through and fails the
  // test, so it cannot be mistaken for a refusal.
  try {
    put();
    return {};
  } catch (const BlobError& error) {
    return error.what();
  }
}

// Puts a receipt store over the backend that the base fixture opens, so one set of test bodies
// runs against both implementations through their common interface.
template <typename Store>
class StreamReceiptCases : public BlobStorageOnBackends<Store> {
 protected:
  void SetUp() override {
    BlobStorageOnBackends<Store>::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone. Without this
    // check the receipt store would be built over a backend that may never have been opened.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // The choice has to be made at compile time: each store class takes its own backend type, and
    // the branch not taken is never instantiated.
    if constexpr (Store::kNeedsServer) {
      receipts_ = std::make_unique<postgres::PostgresStreamReceipts>(this->store_.backend);
    } else {
      receipts_ = std::make_unique<sqlite::SqliteStreamReceipts>(this->store_.backend);
    }
  }
  std::int64_t receipt_rows() { return this->rows("federation_stream_delivery_receipts"); }
  // As a member of the derived fixture it is destroyed before the base's store_, whose backend it
  // was built from.
  std::unique_ptr<StreamReceiptStore> receipts_;
};

TYPED_TEST_SUITE(StreamReceiptCases, BlobBackends);

TYPED_TEST(StreamReceiptCases, TreeHeadsAreAddedOnceAndTheLargestIsLatest) {
  const StreamReceiptStore& store = *this->receipts_;
  // A stream without heads answers with an empty optional and does not throw.
  EXPECT_EQ(store.latest_stream_sth("s1"), std::nullopt);
  StreamTreeHeadRow five = head("s1", 5, 0xa5);
  // A witness list other than the helper's "[]" makes the comparison at the end prove that this
  // column is stored and read back too.
  five.witness_signatures = R"([{"witness_key_id":"w-1"}])";
  store.put_stream_sth(five);

  StreamTreeHeadRow resent = five;  // the same root, another signature: the first row stays
  resent.signature_blob = {0xff};
  resent.signed_at = at(1'900'000'000);
  StreamTreeHeadRow forked = head("s1", 5, 0xb5);
  // The cases run in order against one store: the first two depend on the head of size 5 put
  // above, and the later ones add to what is already held.
  struct Case {
    const char* name;
    StreamTreeHeadRow put;
    std::string refusal;
  } cases[] = {
      {"identical root again", resent, ""},
      {"another root at a held size", forked,
       "invalid argument: put_stream_sth: equivocation \u2014 an STH at stream=s1 tree_size=5 "
       "already exists with a different root"},
      {"a smaller size not yet held", head("s1", 3, 0xa3), ""},
      {"a size beyond i64", head("s1", kTooWide, 0xa9),
       std::string("invalid argument: put_stream_sth: tree_size exceeds i64 \u2014 "
                   "federation_stream_sth.tree_size is ") +
           (TypeParam::kNeedsServer ? "BIGINT" : "INTEGER")},
      {"another stream's head", head("s2", 9, 0xc9), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal_of([&] { store.put_stream_sth(c.put); }), c.refusal) << c.name;
  }
  // Equality with the whole first row shows three things: the resent signature and time were
  // dropped, the fork was not stored, and size 3, though put later, did not become the latest.
  EXPECT_EQ(store.latest_stream_sth("s1"), five);
  EXPECT_EQ(store.latest_stream_sth("s2"), head("s2", 9, 0xc9));
  // The rows are s1 at 5, s1 at 3 and s2 at 9; the repeat and the two refusals added none.
  EXPECT_EQ(this->rows("federation_stream_sth"), 3);
}

TYPED_TEST(StreamReceiptCases, ReceiptsNeedAPublishedRootAndKeepTheirFirstRow) {
  const StreamReceiptStore& store = *this->receipts_;
  // These heads decide the gate. A receipt passes if some head of its own stream has its root at a
  // tree size of at least k: root 0xa5 at size 5 admits k 5 but not k 6.
  store.put_stream_sth(head("s1", 5, 0xa5));
  store.put_stream_sth(head("s1", 4, 0xa4));
  store.put_stream_sth(head("s2", 9, 0xc9));

  const std::string unpublished = " matches the acknowledged chunk_root at tree_size >= ";
  // Order matters here. Root 0xa5 at k 4 passes the gate through the head of size 5 and is refused
  // because an earlier case stored k 4 with 0xa4. With both numbers too wide, the text names k, so
  // k is checked before epoch.
  struct Case {
    const char* name;
    DeliveryReceiptRow put;
    std::string refusal;  // empty: stored (or already held with the same root)
  } cases[] = {
      {"root at a tree size equal to k", receipt("sub-a", 5, 0xa5, 7), ""},
      {"root published only below k", receipt("sub-a", 6, 0xa5),
       "invalid argument: put_delivery_receipt: no published STH for stream=s1" + unpublished +
           "6 (a subscriber cannot acknowledge an unpublished root)"},
      {"older smaller head still acknowledged", receipt("sub-a", 4, 0xa4), ""},
      {"root of another stream only", receipt("sub-a", 0, 0xc9),
       "invalid argument: put_delivery_receipt: no published STH for stream=s1" + unpublished +
           "0 (a subscriber cannot acknowledge an unpublished root)"},
      {"k 0 against any head of the stream", receipt("sub-a", 0, 0xa5), ""},
      {"identical root again, other epoch", receipt("sub-a", 5, 0xa5, 8), ""},
      {"another root at a held key", receipt("sub-a", 4, 0xa5),
       "invalid argument: put_delivery_receipt: subscriber equivocation \u2014 a receipt for "
       "stream=s1 subscriber=sub-a k=4 already exists with a different chunk_root"},
      {"a second subscriber of the same chunk", receipt("sub-B", 5, 0xa5), ""},
      {"k and epoch beyond i64", receipt("sub-a", kTooWide, 0xa5, kTooWide),
       "invalid argument: put_delivery_receipt: k exceeds i64 \u2014 "
       "federation_stream_delivery_receipts.k is " +
           std::string(TypeParam::kNeedsServer ? "BIGINT" : "INTEGER")},
      {"epoch beyond i64", receipt("sub-a", 1, 0xa5, kTooWide),
       "invalid argument: put_delivery_receipt: epoch exceeds i64"},
  };
  // The clock advances for refused puts as well, so the case at index i is received at
  // 1'800'000'100 + i and the listing below can name the case that wrote each row.
  std::int64_t second = 1'800'000'100;
  for (const Case& c : cases) {
    EXPECT_EQ(refusal_of([&] { store.put_delivery_receipt(c.put, at(second++, 125)); }), c.refusal)
        << c.name;
  }
  // Ten puts: five are refused, one repeats a held key with the same root, and four leave a row.
  EXPECT_EQ(this->receipt_rows(), 4);

  // k ascending, then subscriber key id in byte order ("sub-B" before "sub-a"); the held k 5
  // row keeps its first epoch, signature and received_at.
  const auto all = store.list_stored_delivery_receipts_for("s1", -1);
  struct Listed {
    std::string subscriber;
    std::uint64_t k;
    std::uint64_t epoch;
    std::int64_t received_second;
  };
  // Index 0 stored k 5 at second 100, index 2 stored k 4 at 102, index 4 stored k 0 at 104 and
  // index 7 stored sub-B at 107. The repeat at 105 left no trace.
  const std::vector<Listed> expected = {{"sub-a", 0, 0, 1'800'000'104},
                                        {"sub-a", 4, 0, 1'800'000'102},
                                        {"sub-B", 5, 0, 1'800'000'107},
                                        {"sub-a", 5, 7, 1'800'000'100}};
  // Has to be fatal, because the loop indexes expected by the size of all.
  ASSERT_EQ(all.size(), expected.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].receipt.stream_id, "s1") << i;
    EXPECT_EQ(all[i].receipt.subscriber_key_id, expected[i].subscriber) << i;
    EXPECT_EQ(all[i].receipt.k, expected[i].k) << i;
    EXPECT_EQ(all[i].receipt.epoch, expected[i].epoch) << i;
    EXPECT_EQ(all[i].received_at, at(expected[i].received_second, 125)) << i;
  }
  // Compares the remaining columns too, the signature {1, 5, 7} among them, which the repeat at
  // epoch 8 would have changed.
  EXPECT_EQ(all[3].receipt, receipt("sub-a", 5, 0xa5, 7));

  // Zero means no rows, while the -1 used above sets no bound; a limit beyond the row count gives
  // all four.
  struct Bound {
    std::int64_t limit;
    std::size_t count;
  } bounds[] = {{2, 2}, {0, 0}, {4096, 4}};
  for (const Bound& b : bounds) {
    const auto page = store.list_stored_delivery_receipts_for("s1", b.limit);
    ASSERT_EQ(page.size(), b.count) << b.limit;
    // A page must be a prefix of the full listing, which fails if the limit is applied before the
    // ordering.
    for (std::size_t i = 0; i < page.size(); ++i) EXPECT_EQ(page[i], all[i]) << b.limit;
  }
  // This stream has a head but no receipts: the answer is an empty list, not a refusal.
  EXPECT_TRUE(store.list_stored_delivery_receipts_for("s2", -1).empty());
}

// Rows no put would write, made by SQL past the tables' root-length checks (dropped on
// PostgreSQL, ignored on SQLite): each read refuses its row with the column's text instead of
// answering it.
TYPED_TEST(StreamReceiptCases, AStoredRowNoPutWouldWriteFailsItsRead) {
  const StreamReceiptStore& store = *this->receipts_;
  constexpr bool kPg = TypeParam::kNeedsServer;
  // One stream per kind of damage, so each read meets a single fault. The head of s-chunk stays
  // intact.
  for (const char* stream : {"s-root", "s-time", "s-chunk"}) {
    store.put_stream_sth(head(stream, 5, 0xa5));
  }
  DeliveryReceiptRow held = receipt("sub-a", 1, 0xa5);
  held.stream_id = "s-chunk";
  // Must come before the damage below, since the put needs a published head with a matching root.
  store.put_delivery_receipt(held, at(1'800'000'000));
  // Two hex digits make a byte, so 62 digits are 31 bytes, one short of a root.
  const std::string short_root = TypeParam::bytes_literal(std::string(62, '0'));
  if (kPg) {
    this->store_.exec(
        "ALTER TABLE fenralens.federation_stream_sth DROP CONSTRAINT "
        "federation_stream_sth_root_length; ALTER TABLE "
        "fenralens.federation_stream_delivery_receipts DROP CONSTRAINT "
        "federation_stream_delivery_receipts_chunk_root_check");
  } else {
    this->store_.exec("PRAGMA ignore_check_constraints = ON");
  }
  const std::string sth = this->t("federation_stream_sth");
  this->store_.exec("UPDATE " + sth + " SET root_hash = " + short_root +
                    " WHERE stream_id = 's-root'");
  // PostgreSQL reads 'yesterday' as a real time, so a value without an instant has to be
  // 'infinity' there. SQLite keeps the word as plain text.
  this->store_.exec("UPDATE " + sth + " SET signed_at = " +
                    (kPg ? "'infinity'" : "'yesterday'") + " WHERE stream_id = 's-time'");
  // No WHERE is needed, as the table holds just the one receipt put above.
  this->store_.exec("UPDATE " + this->t("federation_stream_delivery_receipts") +
                    " SET chunk_root = " + short_root);

  // Both a short tree head root and a short receipt chunk root are expected to fail with this
  // text.
  const std::string short_root_text =
      "backend: stream-sth root_hash column expected 32 bytes, got 31";
  struct Case {
    const char* name;
    std::function<void()> read;
    std::string text;
  };
  const Case cases[] = {
      {"tree head root of 31 bytes", [&] { (void)store.latest_stream_sth("s-root"); },
       short_root_text},
      {"tree head signed_at with no instant", [&] { (void)store.latest_stream_sth("s-time"); },
       std::string("backend: latest_stream_sth signed_at parse: ") +
           (kPg ? "an infinite timestamp has no instant" : "input contains invalid characters")},
      {"receipt chunk root of 31 bytes",
       [&] { (void)store.list_stored_delivery_receipts_for("s-chunk", -1); }, short_root_text},
  };
  // An empty result would mean that the read answered the damaged row.
  for (const Case& c : cases) EXPECT_EQ(refusal_of(c.read), c.text) << c.name;
}

// Only SQLite's column types let a row no put would write be stored at all.
using SqliteStreamReceiptRows = StreamReceiptCases<SqliteBlobs>;

// One sound row comes before the broken one in listing order, so the test shows that the listing
// throws and does not return the rows it could decode.
TEST_F(SqliteStreamReceiptRows, AnUndecodableStoredRowFailsTheWholeListing) {
  const StreamReceiptStore& store = *receipts_;
  store.put_stream_sth(head("s1", 5, 0xa5));
  store.put_delivery_receipt(receipt("sub-a", 1, 0xa5), at(1'800'000'000));
  // The root has its full 32 bytes (64 digits), which leaves received_at as the fault. The double
  // quote inside the value checks that the refusal text escapes what it quotes.
  store_.exec(
      "INSERT INTO federation_stream_delivery_receipts (stream_id, subscriber_key_id, epoch, k, "
      "chunk_root, signature_blob, received_at) VALUES ('s1', 'sub-b', 0, 2, X'" +
      std::string(64, '0') + "', X'00', 'yesterday\"')");
  EXPECT_EQ(refusal_of([&] { store.list_stored_delivery_receipts_for("s1", -1); }),
            "backend: list_stored_delivery_receipts_for: received_at \"yesterday\\\"\": input "
            "contains invalid characters");
}

}  // namespace
}  // namespace fenra::store::test
