// A file read by range block after block through one range reader, as a download reads it: the
// keys are found once for the whole download, while every block still checks its chunks.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "fenra/base/encoding.hpp"
#include "fenra/edge/files/content_store.hpp"
#include "fenra/federation/sealed_read/chunk_dag_read.hpp"
#include "store/tests/stream_seal_fixture.hpp"

namespace fenra::edge::files {
namespace {

namespace sealed_read = federation::sealed_read;
using Kind = GroupContentError::Kind;

// The threads of this process that open chunks for a range reader, as the kernel lists them.
std::size_t opening_threads() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "fenra-open") ++count;
  }
  return count;
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
  return out;
}

// The store's cascade, counting every opening that unwraps a key grant: the envelopes it opens
// itself and the community epoch keys it hands out.
class CountingCascade final : public sealed_read::ViewerCascade {
 public:
  explicit CountingCascade(const sealed_read::ViewerCascade& inner) : inner_(inner) {}

  void require_blob_dek_binding(const federation::BlobHash& sha256,
                                const federation::BlobHead& head,
                                std::string_view viewer) const override {
    inner_.require_blob_dek_binding(sha256, head, viewer);
  }
  federation::BlobError absent_blob_verdict(const federation::BlobHash& sha256,
                                            std::string_view viewer) const override {
    return inner_.absent_blob_verdict(sha256, viewer);
  }
  federation::BlobBytes open_at_rest_envelope(
      const federation::BlobHash& sha256, std::string_view viewer,
      const federation::at_rest::AtRestEnvelope& envelope,
      const std::optional<sealed_read::ByteView>& aad) const override {
    ++unwraps;
    return inner_.open_at_rest_envelope(sha256, viewer, envelope, aad);
  }
  std::span<std::uint8_t> open_at_rest_envelope_in_place(
      const federation::BlobHash& sha256, std::string_view viewer,
      const federation::at_rest::AtRestEnvelopeView& envelope, std::span<std::uint8_t> in_place,
      const std::optional<sealed_read::ByteView>& aad,
      const std::optional<federation::WrappedDek>& self_row,
      const std::optional<federation::WrappedDek>& viewer_grant) const override {
    ++unwraps;
    return inner_.open_at_rest_envelope_in_place(sha256, viewer, envelope, in_place, aad, self_row,
                                                 viewer_grant);
  }
  federation::BlobBytes open_community_dek_envelope(
      const federation::BlobHash& sha256, std::string_view viewer,
      const federation::at_rest::AtRestEnvelope& envelope,
      const std::optional<sealed_read::ByteView>& aad) const override {
    ++unwraps;
    return inner_.open_community_dek_envelope(sha256, viewer, envelope, aad);
  }
  std::span<std::uint8_t> open_community_dek_envelope_in_place(
      const federation::BlobHash& sha256, std::string_view viewer,
      const federation::at_rest::AtRestEnvelopeView& envelope, std::span<std::uint8_t> in_place,
      const std::optional<sealed_read::ByteView>& aad) const override {
    ++unwraps;
    return inner_.open_community_dek_envelope_in_place(sha256, viewer, envelope, in_place, aad);
  }
  sealed_read::CommunityEpochKey open_community_dek_for_member(
      std::string_view community, std::string_view minter, std::uint64_t epoch,
      std::string_view member) const override {
    ++unwraps;
    return inner_.open_community_dek_for_member(community, minter, epoch, member);
  }

  mutable std::atomic<int> unwraps{0};

 private:
  const sealed_read::ViewerCascade& inner_;
};

template <typename Store>
class RangeReaderOnBackends : public store::test::StreamSealOnBackends<Store> {
 protected:
  void SetUp() override {
    store::test::StreamSealOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    ContentStoreParts parts;
    parts.storage = {&this->blobs(), [](const federation::BlobStorage*) {}};
    parts.directory = {&this->dir(), [](const federation::FederationDirectory*) {}};
    parts.signer = this->signer_;
    content_store_.emplace(std::move(parts));
    request_.cohort_scope = "community";
    request_.community_key_id = "c1";
    request_.author_key_id = "amy";
    request_.asserted_at = base::parse_rfc3339("2026-03-01T12:00:00.123456Z");
    request_.description = SealedDescription{"big.bin", "application/octet-stream", std::nullopt};
    request_.descriptor_key_ids = {"amy-phone", "amy-phone"};
  }

  // The file sealed as a chunk DAG of five chunks, the last one short.
  BlobPointer sealed_file() {
    content_ = pattern(4 * kSealChunkBytes + 1000);
    BlobPointer pointer = content_store_->seal_chunked(request_, content_).pointer;
    EXPECT_TRUE(pointer.stream_id);
    return pointer;
  }
  // Replaces the stored body of the file's chunk `seq` with bytes that are not its own.
  void corrupt_chunk(const BlobPointer& pointer, int seq) {
    this->store_.exec("UPDATE " + this->t("federation_blobs") +
                      " SET bytes_inline = " + Store::bytes_literal(std::string(128, 'a')) +
                      " WHERE sha256 = (SELECT chunk_sha FROM " +
                      this->t("federation_stream_chunks") + " WHERE stream_id = '" +
                      *pointer.stream_id + "' AND seq = " + std::to_string(seq) + ")");
  }
  // How often the store has counted a read of the file's chunk `seq`.
  std::int64_t chunk_reads(const BlobPointer& pointer, int seq) {
    return this->store_.count("SELECT access_count FROM " + Store::access_stamps() +
                              " WHERE sha256 = (SELECT chunk_sha FROM " +
                              this->t("federation_stream_chunks") + " WHERE stream_id = '" +
                              *pointer.stream_id + "' AND seq = " + std::to_string(seq) + ")");
  }
  std::vector<std::uint8_t> slice(std::uint64_t start, std::uint64_t end) const {
    return {content_.begin() + static_cast<std::ptrdiff_t>(start),
            content_.begin() +
                static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(end + 1, content_.size()))};
  }
  std::string text(std::uint64_t start, std::uint64_t end) const {
    const std::vector<std::uint8_t> bytes = slice(start, end);
    return std::string(bytes.begin(), bytes.end());
  }

  std::optional<PersistGroupContentStore> content_store_;
  SealRequest request_;
  std::vector<std::uint8_t> content_;
};

TYPED_TEST_SUITE(RangeReaderOnBackends, store::test::BlobBackends,
                 store::test::BlobBackendNames);

// Blocks that start mid-chunk and cross chunk boundaries, the last one clamped to the file.
constexpr std::uint64_t kBlock = 300'000;

TYPED_TEST(RangeReaderOnBackends, ADownloadOfManyBlocksUnwrapsItsKeysOnce) {
  const BlobPointer pointer = this->sealed_file();
  ASSERT_EQ(pointer.tier, "community_dek");
  const federation::BlobHash dag = [&] {
    federation::BlobHash sha{};
    const std::vector<std::uint8_t> bytes = base::hex_decode(pointer.content_sha256);
    std::copy(bytes.begin(), bytes.end(), sha.begin());
    return sha;
  }();
  const federation::BlobBytes aad = blob_aad("amy", this->request_.asserted_at, ContentField::Body);
  CountingCascade counting(*this->cascade_);
  const sealed_read::SealedStore sealed{this->blobs(), this->dir(), this->audience_, counting};

  // One block read alone opens the manifest's grant and the chunks' epoch key.
  (void)sealed_read::read_blob_range_as(sealed, dag, "amy-phone", 0, kBlock - 1,
                                        sealed_read::ByteView(aad));
  const int one_block = counting.unwraps.load();
  EXPECT_GE(one_block, 2);

  counting.unwraps = 0;
  sealed_read::BlobRangeReader reader(sealed, dag, "amy-phone", aad);
  int blocks = 0;
  for (std::uint64_t at = 0; at < this->content_.size(); at += kBlock, ++blocks) {
    EXPECT_EQ(reader.read(at, at + kBlock - 1), this->slice(at, at + kBlock - 1)) << at;
  }
  EXPECT_EQ(blocks, 4);
  // A read of every chunk (opened on several threads) and a short one after it fill the
  // buffers the earlier reads left, of other sizes, and answer only their own bytes.
  EXPECT_EQ(reader.read(0, this->content_.size() + 5), this->content_);
  EXPECT_EQ(reader.read(this->content_.size() - 3, this->content_.size() - 1),
            this->slice(this->content_.size() - 3, this->content_.size() - 1));
  EXPECT_EQ(counting.unwraps.load(), one_block);

  // The range refusals are a single read's.
  EXPECT_THROW(reader.read(10, 9), federation::BlobError);
  EXPECT_THROW(reader.read(this->content_.size(), this->content_.size()), federation::BlobError);
}

TYPED_TEST(RangeReaderOnBackends, AnOpenReaderStillRefusesACorruptedBlock) {
  const BlobPointer pointer = this->sealed_file();
  const std::unique_ptr<PersistGroupContentStore::RangeReader> reader =
      this->content_store_->open_range_reader(pointer, "amy", "amy-phone",
                                              this->request_.asserted_at);
  EXPECT_EQ(reader->read(0, kBlock - 1), this->text(0, kBlock - 1));

  // Chunk 2 holds bytes 524288..786431: the second and third blocks both need it.
  this->corrupt_chunk(pointer, 2);
  EXPECT_THROW(reader->read(kBlock, 2 * kBlock - 1), GroupContentError);
  EXPECT_THROW(reader->read(2 * kBlock, 3 * kBlock - 1), GroupContentError);
  // The blocks it does not cover still read, through the same reader.
  EXPECT_EQ(reader->read(0, kBlock - 1), this->text(0, kBlock - 1));
  EXPECT_EQ(reader->read(3 * kBlock, 4 * kBlock), this->text(3 * kBlock, 4 * kBlock));
}

// The threads a reader opens its chunks on are started by its first read large enough to spread,
// kept through its later reads of the same shape (a refused one included), and joined when the
// reader is dropped. Every block here covers two chunks.
TYPED_TEST(RangeReaderOnBackends, AReaderKeepsItsOpeningThreadsForItsLifeOnly) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: reads never spread";
  if (!std::filesystem::exists("/proc/self/task")) GTEST_SKIP() << "no per-thread listing";
  const BlobPointer pointer = this->sealed_file();
  ASSERT_EQ(opening_threads(), 0u);
  {
    const std::unique_ptr<PersistGroupContentStore::RangeReader> reader =
        this->content_store_->open_range_reader(pointer, "amy", "amy-phone",
                                                this->request_.asserted_at);
    // A read within the short last chunk stays on the caller's thread.
    const std::uint64_t last_chunk = 4 * kSealChunkBytes;
    EXPECT_EQ(reader->read(last_chunk + 10, last_chunk + 500),
              this->text(last_chunk + 10, last_chunk + 500));
    EXPECT_EQ(opening_threads(), 0u);

    EXPECT_EQ(reader->read(0, kBlock - 1), this->text(0, kBlock - 1));
    const std::size_t reading = opening_threads();
    EXPECT_GT(reading, 0u);
    for (std::uint64_t at = kBlock; at < 4 * kBlock; at += kBlock) {
      EXPECT_EQ(reader->read(at, at + kBlock - 1), this->text(at, at + kBlock - 1)) << at;
    }
    EXPECT_EQ(opening_threads(), reading);

    this->corrupt_chunk(pointer, 2);
    EXPECT_THROW(reader->read(kBlock, 2 * kBlock - 1), GroupContentError);
    EXPECT_EQ(reader->read(0, kBlock - 1), this->text(0, kBlock - 1));
    EXPECT_EQ(opening_threads(), reading);
  }
  EXPECT_EQ(opening_threads(), 0u);
}

// The threads of this process that read blocks ahead for a range reader.
std::size_t read_ahead_threads() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "fenra-ahead") ++count;
  }
  return count;
}

// A reader read block after block reads the next block ahead: the read ahead reads its chunks
// out of the store before that block is asked for, keeps a refusal of one of them for the moment
// it is asked, and after a refusal the reader reads nothing it was not asked for. Here each block
// is one chunk.
TYPED_TEST(RangeReaderOnBackends, AReadAheadIsRefusedOnlyWhenItsBlockIsAsked) {
  if (!std::filesystem::exists("/proc/self/task")) GTEST_SKIP() << "no per-thread listing";
  const BlobPointer pointer = this->sealed_file();
  constexpr std::uint64_t kChunk = kSealChunkBytes;
  {
    const std::unique_ptr<PersistGroupContentStore::RangeReader> reader =
        this->content_store_->open_range_reader(pointer, "amy", "amy-phone",
                                                this->request_.asserted_at);
    EXPECT_EQ(reader->read(0, kChunk - 1), this->text(0, kChunk - 1));
    // One read alone is not a sequence: nothing is read ahead of it.
    EXPECT_EQ(read_ahead_threads(), 0u);
    const std::int64_t chunk2_before = this->chunk_reads(pointer, 2);
    this->corrupt_chunk(pointer, 2);

    // The second block in a row reads the third (the corrupted chunk) ahead, and still answers.
    EXPECT_EQ(reader->read(kChunk, 2 * kChunk - 1), this->text(kChunk, 2 * kChunk - 1));
    EXPECT_EQ(read_ahead_threads(), 1u);
    // The third block's refusal comes when it is asked for, from the read made ahead: the
    // chunk was read once, not again.
    EXPECT_THROW(reader->read(2 * kChunk, 3 * kChunk - 1), GroupContentError);
    EXPECT_EQ(this->chunk_reads(pointer, 2), chunk2_before + 1);

    // After the refusal, the blocks asked for read, and none after them is read ahead.
    const std::int64_t chunk4_before = this->chunk_reads(pointer, 4);
    EXPECT_EQ(reader->read(3 * kChunk, 4 * kChunk - 1), this->text(3 * kChunk, 4 * kChunk - 1));
    EXPECT_EQ(this->chunk_reads(pointer, 4), chunk4_before);
    EXPECT_EQ(reader->read(4 * kChunk, 5 * kChunk - 1), this->text(4 * kChunk, 5 * kChunk - 1));
    EXPECT_EQ(this->chunk_reads(pointer, 4), chunk4_before + 1);
  }
  // A dropped reader leaves no thread behind, of either kind.
  EXPECT_EQ(read_ahead_threads(), 0u);
  EXPECT_EQ(opening_threads(), 0u);

  // A read ahead of a block that is then not asked for is dropped, and the blocks asked for
  // answer their own bytes.
  const std::unique_ptr<PersistGroupContentStore::RangeReader> reader =
      this->content_store_->open_range_reader(pointer, "amy", "amy-phone",
                                              this->request_.asserted_at);
  EXPECT_EQ(reader->read(0, kChunk - 1), this->text(0, kChunk - 1));
  EXPECT_EQ(reader->read(kChunk, 2 * kChunk - 1), this->text(kChunk, 2 * kChunk - 1));
  EXPECT_EQ(reader->read(10, 99), this->text(10, 99));
  EXPECT_EQ(reader->read(3 * kChunk, 4 * kChunk + 999), this->text(3 * kChunk, 4 * kChunk + 999));
}

TYPED_TEST(RangeReaderOnBackends, OpeningRefusesAsTheRangedReadDoes) {
  const BlobPointer pointer = this->sealed_file();
  // A stranger is refused when the reader opens, before any block.
  try {
    (void)this->content_store_->open_range_reader(pointer, "amy", "stranger",
                                                  this->request_.asserted_at);
    ADD_FAILURE() << "a stranger opened the file";
  } catch (const GroupContentError& error) {
    try {
      (void)this->content_store_->read_range(pointer, "amy", "stranger", this->request_.asserted_at,
                                             0, 0);
      ADD_FAILURE() << "a stranger read the file";
    } catch (const GroupContentError& single) {
      EXPECT_EQ(error.kind(), single.kind());
      EXPECT_STREQ(error.what(), single.what());
    }
  }
  // Another row's associated data opens nothing.
  EXPECT_THROW(this->content_store_->open_range_reader(pointer, "bob", "amy-phone",
                                                       this->request_.asserted_at),
               GroupContentError);
}

}  // namespace
}  // namespace fenra::edge::files
