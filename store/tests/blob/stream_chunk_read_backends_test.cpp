// One stream chunk read by its position as a viewer, on every store that holds blobs: the
// position is looked up first (an unknown one is the caller's mistake), the viewer is authorized
// by the tier of the chunk's blob row, a plaintext chunk is served as stored but takes no
// associated data, and a sealed chunk opens only under the associated data of its own position,
// so the same bytes indexed at another seq or in another stream do not open there.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/sealed_read/stream_chunk_read.hpp"
#include "fenra/federation/generated/forwarding_blob_storage.hpp"
#include "store/tests/stream_seal_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::BlobBytes;
using federation::BlobError;
using federation::BlobHash;
namespace sr = federation::sealed_read;

constexpr std::uint64_t kI64Max = 9223372036854775807ULL;

std::string hex(const BlobHash& sha) { return base::hex_encode(sha); }

BlobBytes bytes_of(std::string_view text) { return BlobBytes(text.begin(), text.end()); }

template <typename F>
BlobError refusal_of(F&& call) {
  try {
    call();
  } catch (const BlobError& error) {
    return error;
  }
  ADD_FAILURE() << "no BlobError thrown";
  return BlobError::backend("<none>");
}

// Answers each call with the real store's answer, then runs `after` once: another writer
// slipping in between two steps of the read.
class DisturbedAfter final : public federation::ForwardingBlobStorage {
 public:
  enum class Step { Position, Head };
  DisturbedAfter(const federation::BlobStorage& inner, Step step, std::function<void()> after)
      : ForwardingBlobStorage(inner), step_(step), after_(std::move(after)) {}
  std::optional<federation::StreamChunk> stream_chunk_at(std::string_view stream_id,
                                                         std::uint64_t seq) const override {
    auto row = inner().stream_chunk_at(stream_id, seq);
    if (step_ == Step::Position) after_();
    return row;
  }
  std::optional<federation::BlobHead> blob_head(const BlobHash& sha256) const override {
    auto head = inner().blob_head(sha256);
    if (step_ == Step::Head) after_();
    return head;
  }

 private:
  Step step_;
  std::function<void()> after_;
};

// The cases of a sealed chunk: who reads, at which position, under which associated data.
struct SealedCase {
  const char* label;
  std::string stream;
  std::uint64_t seq;
  std::string viewer;
  std::optional<BlobBytes> aad;
  std::optional<std::uint64_t> opens_to;  // the chunk_text seq, or a refusal of `token`
  std::string token;
};

template <typename Store>
class StreamChunkRead : public StreamSealOnBackends<Store> {
 protected:
  BlobBytes read(std::string_view stream, std::uint64_t seq, std::string_view viewer,
                 const std::optional<BlobBytes>& aad = std::nullopt) const {
    return read_in(*this->sealed_, stream, seq, viewer, aad);
  }
  static BlobBytes read_in(const sr::SealedStore& store, std::string_view stream, std::uint64_t seq,
                           std::string_view viewer, const std::optional<BlobBytes>& aad) {
    std::optional<federation::at_rest::ByteView> bound;
    if (aad) bound = federation::at_rest::ByteView(*aad);
    return sr::open_stream_chunk_at(store, stream, seq, viewer, bound);
  }
  BlobError refusal(std::string_view stream, std::uint64_t seq, std::string_view viewer,
                    const std::optional<BlobBytes>& aad = std::nullopt) const {
    return refusal_of([&] { read(stream, seq, viewer, aad); });
  }
  BlobHash chunk_sha(const std::string& stream, std::uint64_t seq) const {
    return this->blobs().stream_chunk_at(stream, seq)->chunk_sha;
  }
  static std::string lit(std::span<const std::uint8_t> bytes) {
    return Store::bytes_literal(base::hex_encode(bytes));
  }
  // Indexes the chunk at (from, from_seq) a second time at (to, to_seq): the same stored bytes,
  // the same sizes and epoch.
  void copy_index_row(const std::string& from, std::uint64_t from_seq, const std::string& to,
                      std::uint64_t to_seq) {
    const std::string table = this->t("federation_stream_chunks");
    this->store_.exec("INSERT INTO " + table +
                      " (stream_id, seq, chunk_sha, epoch, size_bytes, plaintext_size_bytes) "
                      "SELECT '" +
                      to + "', " + std::to_string(to_seq) +
                      ", chunk_sha, epoch, size_bytes, plaintext_size_bytes FROM " + table +
                      " WHERE stream_id = '" + from + "' AND seq = " + std::to_string(from_seq));
  }
  void set_plaintext_size(const std::string& stream, std::uint64_t seq, std::uint64_t size) {
    this->store_.exec("UPDATE " + this->t("federation_stream_chunks") +
                      " SET plaintext_size_bytes = " + std::to_string(size) +
                      " WHERE stream_id = '" + stream + "' AND seq = " + std::to_string(seq));
  }
  void restore(const BlobHash& sha, const BlobBytes& bytes) {
    this->store_.exec("UPDATE " + this->t("federation_blobs") +
                      " SET bytes_inline = " + lit(bytes) + " WHERE sha256 = " + lit(sha));
  }
  std::int64_t access_count(const BlobHash& sha) {
    return this->store_.count("SELECT COALESCE((SELECT access_count FROM " +
                              Store::access_stamps() + " WHERE sha256 = " + lit(sha) + "), 0)");
  }
  void check(const std::vector<SealedCase>& cases) const {
    for (const SealedCase& c : cases) {
      SCOPED_TRACE(c.label);
      if (c.opens_to) {
        EXPECT_EQ(read(c.stream, c.seq, c.viewer, c.aad), chunk_text(*c.opens_to));
      } else {
        EXPECT_EQ(refusal(c.stream, c.seq, c.viewer, c.aad).kind_token(), c.token);
      }
    }
  }
  static std::string seq_column_type() { return Store::kNeedsServer ? "BIGINT" : "INTEGER"; }
};

TYPED_TEST_SUITE(StreamChunkRead, BlobBackends);

TYPED_TEST(StreamChunkRead, APlaintextChunkIsReadAsStoredByAnyoneButTakesNoAssociatedData) {
  for (std::uint64_t seq = 0; seq < 2; ++seq) this->append("federation", "pub", seq, std::nullopt);
  const BlobHash second = this->chunk_sha("pub", 1);
  const std::int64_t before = this->access_count(second);

  EXPECT_EQ(this->read("pub", 1, "anyone"), chunk_text(1));
  EXPECT_EQ(this->read("pub", 0, "someone else"), chunk_text(0));
  // The read of the bytes stamps an access on the chunk's own row.
  EXPECT_EQ(this->access_count(second), before + 1);

  // Any associated data is refused, an empty one included, before the bytes are read.
  for (const BlobBytes& aad : {BlobBytes{}, bytes_of("row 7")}) {
    const BlobError refused = this->refusal("pub", 1, "anyone", aad);
    EXPECT_EQ(refused.kind_token(), "blob_invalid_argument");
    EXPECT_EQ(std::string(refused.what()),
              "invalid argument: blob " + hex(second) +
                  " is at the plaintext tier; associated data has nothing to bind to \u2014 a "
                  "plaintext row is not sealed");
  }
  EXPECT_EQ(this->access_count(second), before + 1);
}

TYPED_TEST(StreamChunkRead, APositionWithoutAChunkIsAnArgumentError) {
  this->append("federation", "pub", 0, std::nullopt);
  this->append("federation", "pub", 1, std::nullopt);
  // An index row whose blob row is gone is no chunk of the stream: the index is read joined to
  // the blob rows.
  this->store_.exec("DELETE FROM " + this->t("federation_blobs") +
                    " WHERE sha256 = " + this->lit(this->chunk_sha("pub", 1)));
  const struct {
    std::string stream;
    std::uint64_t seq;
    std::string text;
  } cases[] = {
      {"pub", 3, "stream pub has no chunk at seq 3"},
      {"never", 0, "stream never has no chunk at seq 0"},
      {"pub", 1, "stream pub has no chunk at seq 1"},
      {"pub", kI64Max, "stream pub has no chunk at seq 9223372036854775807"},
      {"pub", kI64Max + 1,
       "stream_chunk_at: seq exceeds i64 \u2014 federation_stream_chunks.seq is " +
           TestFixture::seq_column_type()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream + " " + std::to_string(c.seq));
    const BlobError refused = this->refusal(c.stream, c.seq, "anyone");
    EXPECT_EQ(refused.kind_token(), "blob_invalid_argument");
    EXPECT_EQ(std::string(refused.what()), "invalid argument: " + c.text);
  }
}

TYPED_TEST(StreamChunkRead, ACommunityChunkOpensOnlyForAMemberUnderItsOwnPositionsData) {
  const BlobBytes aad = bytes_of("row 7");
  for (std::uint64_t seq = 0; seq < 2; ++seq) this->append("community", "talk", seq, "c1", aad);
  this->copy_index_row("talk", 0, "talk", 5);
  this->copy_index_row("talk", 0, "elsewhere", 0);
  this->check({
      {"a member under the data it was written with", "talk", 1, "amy-phone", aad, 1, ""},
      {"another chunk of the same epoch", "talk", 0, "amy-phone", aad, 0, ""},
      {"no data", "talk", 1, "amy-phone", std::nullopt, std::nullopt, "blob_seal_did_not_open"},
      {"empty data", "talk", 1, "amy-phone", BlobBytes{}, std::nullopt, "blob_seal_did_not_open"},
      {"other data", "talk", 1, "amy-phone", bytes_of("row 8"), std::nullopt,
       "blob_seal_did_not_open"},
      {"the same bytes at another seq", "talk", 5, "amy-phone", aad, std::nullopt,
       "blob_seal_did_not_open"},
      {"the same bytes in another stream", "elsewhere", 0, "amy-phone", aad, std::nullopt,
       "blob_seal_did_not_open"},
      // Refused as a stranger whatever it brings: authorization comes first.
      {"a stranger with the right data", "talk", 1, "stranger", aad, std::nullopt,
       "blob_not_granted"},
      {"a stranger with other data", "talk", 1, "stranger", bytes_of("row 8"), std::nullopt,
       "blob_not_granted"},
  });
  // A stranger is refused before any body is read: no access is stamped on its account.
  const BlobHash second = this->chunk_sha("talk", 1);
  const std::int64_t before = this->access_count(second);
  const BlobError stranger = this->refusal("talk", 1, "stranger", aad);
  EXPECT_EQ(std::string(stranger.what()),
            "viewer stranger holds no key_grant for blob " + hex(second));
  EXPECT_EQ(this->access_count(second), before);
  EXPECT_EQ(this->read("talk", 1, "amy-phone", aad), chunk_text(1));
  EXPECT_EQ(this->access_count(second), before + 1);
}

TYPED_TEST(StreamChunkRead, AStreamKeyedChunkOpensForAGranteeUnderItsOwnPositionsData) {
  const BlobBytes aad = bytes_of("row 7");
  for (std::uint64_t seq = 0; seq < 2; ++seq) this->append("self", "diary", seq, "amy", aad);
  this->copy_index_row("diary", 0, "diary", 9);
  const BlobHash first = this->chunk_sha("diary", 0);
  const std::int64_t before = this->access_count(first);
  EXPECT_EQ(this->read("diary", 0, "amy-phone", aad), chunk_text(0));
  EXPECT_EQ(this->access_count(first), before + 1);
  this->check({
      {"the next chunk", "diary", 1, "amy-phone", aad, 1, ""},
      {"no data", "diary", 0, "amy-phone", std::nullopt, std::nullopt, "blob_seal_did_not_open"},
      {"other data", "diary", 0, "amy-phone", bytes_of("row 8"), std::nullopt,
       "blob_seal_did_not_open"},
      {"the same bytes at another seq", "diary", 9, "amy-phone", aad, std::nullopt,
       "blob_seal_did_not_open"},
      {"a viewer holding no grant of the epoch", "diary", 0, "stranger", aad, std::nullopt,
       "blob_not_granted"},
  });
}

TYPED_TEST(StreamChunkRead, BytesThatDisagreeWithTheIndexRowAreNeverServed) {
  this->append("federation", "pub", 0, std::nullopt);
  this->append("community", "talk", 0, "c1");
  const BlobHash plain = this->chunk_sha("pub", 0);
  const BlobHash sealed = this->chunk_sha("talk", 0);

  this->set_plaintext_size("pub", 0, 5);
  this->set_plaintext_size("talk", 0, 23);
  const struct {
    std::string stream;
    std::string text;
  } sizes[] = {
      {"pub",
       "backend: stream chunk " + hex(plain) + " opened to 24 bytes but its index row says 5"},
      {"talk",
       "backend: stream chunk " + hex(sealed) + " opened to 24 bytes but its index row says 23"},
  };
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.stream);
    const BlobError refused = this->refusal(c.stream, 0, "amy-phone");
    EXPECT_EQ(refused.kind_token(), "blob_backend");
    EXPECT_EQ(std::string(refused.what()), c.text);
  }

  // Stored plaintext bytes altered in place: refused by their digest, the expected one first.
  this->set_plaintext_size("pub", 0, 24);
  BlobBytes altered = chunk_text(0);
  altered[1] ^= 0x01;
  this->restore(plain, altered);
  const BlobError mismatch = this->refusal("pub", 0, "anyone");
  EXPECT_EQ(mismatch.kind_token(), "blob_hash_mismatch");
  EXPECT_EQ(std::string(mismatch.what()), "blob hash mismatch: expected sha256=" + hex(plain) +
                                              ", computed=" + hex(crypto::sha256(altered)));
}

// A chunk removed by another writer between the steps of the read: after its position was read,
// the absent-blob verdict; after its head was read, the body is no inline row.
TYPED_TEST(StreamChunkRead, AChunkRemovedBetweenTheStepsIsReportedAsGone) {
  this->append("federation", "pub", 0, std::nullopt);
  const BlobHash sha = this->chunk_sha("pub", 0);
  const auto remove = [&] {
    this->store_.exec("DELETE FROM " + this->t("federation_blobs") +
                      " WHERE sha256 = " + this->lit(sha));
  };

  const DisturbedAfter after_position(this->blobs(), DisturbedAfter::Step::Position, remove);
  const sr::SealedStore racing_position{after_position, this->dir(), this->audience_,
                                        *this->cascade_};
  const BlobError gone =
      refusal_of([&] { TestFixture::read_in(racing_position, "pub", 0, "anyone", std::nullopt); });
  const BlobError verdict = this->cascade_->absent_blob_verdict(sha, "anyone");
  EXPECT_EQ(gone.kind_token(), verdict.kind_token());
  EXPECT_EQ(std::string(gone.what()), std::string(verdict.what()));
  EXPECT_EQ(gone.kind_token(), "blob_not_held");

  this->append("federation", "pub", 1, std::nullopt);
  const BlobHash next = this->chunk_sha("pub", 1);
  const DisturbedAfter after_head(this->blobs(), DisturbedAfter::Step::Head, [&] {
    this->store_.exec("DELETE FROM " + this->t("federation_blobs") +
                      " WHERE sha256 = " + this->lit(next));
  });
  const sr::SealedStore racing_head{after_head, this->dir(), this->audience_, *this->cascade_};
  const BlobError not_inline =
      refusal_of([&] { TestFixture::read_in(racing_head, "pub", 1, "anyone", std::nullopt); });
  EXPECT_EQ(std::string(not_inline.what()),
            "backend: stream chunk " + hex(next) + " is not an inline row");
}

}  // namespace
}  // namespace fenra::store::test
