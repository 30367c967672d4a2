// The commons seal on both relational stores: a live plaintext stream of the federation cohort
// stored as a chunk DAG whose flat manifest lists the chunks in seq order, repeatable, and
// refused whole (nothing written) for another cohort, a sealed chunk row, a chunk too large for
// the manifest, and a manifest over the inline cap.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/blob/manifest.hpp"
#include "fenra/store/postgres/blob/commons_seal.hpp"
#include "fenra/store/sqlite/blob/commons_seal.hpp"
#include "store/tests/at_rest_blob_fixture.hpp"
#include "store/tests/stream_seal_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::BlobError;
using federation::BlobHash;
using federation::ChunkManifest;
using federation::ManifestChunk;

// One overload per backend, so the typed tests below can write a single call and let the storage
// type pick the backend's own seal_stream.
BlobHash seal_on(const sqlite::SqliteBlobStorage& store, std::string_view stream) {
  return sqlite::seal_stream(store, stream);
}
BlobHash seal_on(const postgres::PostgresBlobStorage& store, std::string_view stream) {
  return postgres::seal_stream(store, stream);
}

// Fixture for the seal tests, run once per relational store. Storage is read off the smart pointer
// the store holds, so the same helpers work for either backend's storage class without naming it.
template <typename Store>
class CommonsSeal : public StreamSealOnBackends<Store> {
 protected:
  using Storage = typename decltype(Store::storage)::element_type;

  // A null store means the fixture's own storage. The cap test passes another one, opened over the
  // same backend, to seal the same chunks under a different limit.
  BlobHash seal(std::string_view stream, const Storage* store = nullptr) {
    return seal_on(store ? *store : *this->store_.storage, stream);
  }
  // The store's blob storage over the same backend under another inline cap.
  Storage capped(std::uint64_t cap) {
    // Options other than the cap keep their defaults. Because the backend is shared, chunks
    // appended through the fixture's storage are visible here, and rows written here show up in
    // the fixture's counts.
    typename Storage::Options options;
    options.inline_cap = cap;
    return Storage(this->store_.backend, options);
  }
  // Three chunks of "pub"; their manifest as the seal writes it.
  ChunkManifest pub() {
    // Builds the expected manifest by hand while appending, so the tests compare the seal with an
    // independent result. The entries go in by rising seq, and three chunks of 24 bytes bring
    // total_size to 72. A different size or order would change the JSON and with it the address.
    ChunkManifest manifest;
    for (std::uint64_t seq = 0; seq < 3; ++seq) {
      const BlobHash sha = this->append("federation", "pub", seq, std::nullopt).chunk_sha256;
      manifest.chunks.push_back(ManifestChunk{sha, 24, std::nullopt, std::nullopt});
      manifest.total_size += 24;
    }
    return manifest;
  }
  // Changes only the size recorded in the chunk index, leaving the stored bytes alone. That lets a
  // test claim a chunk of 4 GiB without storing one. The size is spliced into the SQL as text.
  void set_size(std::string_view stream, std::uint64_t seq, std::string size) {
    this->store_.exec("UPDATE " + this->t("federation_stream_chunks") + " SET size_bytes = " +
                      size + " WHERE stream_id = '" + std::string(stream) +
                      "' AND seq = " + std::to_string(seq));
  }
  // Counts the manifests stored as blobs, apart from the chunk blobs that share the table.
  std::int64_t dag_rows() { return rows_where("federation_blobs", "storage_kind = 'chunk_dag'"); }
  std::int64_t rows_where(std::string_view table, std::string_view where) {
    return this->store_.count("SELECT COUNT(*) FROM " + this->t(table) + " WHERE " +
                              std::string(where));
  }
};

TYPED_TEST_SUITE(CommonsSeal, BlobBackends, BlobBackendNames);

TYPED_TEST(CommonsSeal, APlaintextStreamIsStoredAsItsChunkDagAgainAndAgain) {
  const ChunkManifest manifest = this->pub();
  const std::string text = federation::blob::manifest_canonical_json(manifest);
  // The manifest carries no seq field, so a chunk's position in the list is the only record of its
  // order.
  ASSERT_EQ(text.find("\"seq\""), std::string::npos);
  // The expected address is the hash of the canonical JSON, worked out before anything is sealed.
  const BlobHash address = crypto::sha256(bytes_of(text));

  EXPECT_EQ(this->seal("pub"), address);
  EXPECT_EQ(this->stamped("pub"), 3);
  const std::optional<federation::BlobBody> body = this->blobs().get_blob(address);
  ASSERT_TRUE(body);
  ASSERT_TRUE(std::holds_alternative<federation::blob_body::ChunkDag>(*body));
  EXPECT_EQ(std::get<federation::blob_body::ChunkDag>(*body).manifest, manifest);

  // Sealing again must find the same content address and leave one manifest row, not add a second.
  EXPECT_EQ(this->seal("pub"), address);
  EXPECT_EQ(this->dag_rows(), 1);

  // A stream without a row of its own is sealed like any federation stream.
  this->append("federation", "rowless", 0, std::nullopt);
  // Drops the stream's own row but keeps its chunk, so the seal has no recorded stream cohort to
  // go by.
  this->store_.exec("DELETE FROM " + this->t("federation_streams") +
                    " WHERE stream_id = 'rowless'");
  EXPECT_NO_THROW(this->seal("rowless"));
}

// Each refused stream is built first, then sealed in turn, with the blob count and the stamped
// chunks checked against what stood before.
TYPED_TEST(CommonsSeal, RefusalsWriteNothing) {
  this->pub();
  this->append("community", "talk", 0, "c1");
  // Bytes of their own (chunk bytes are shared by address across streams).
  for (std::uint64_t seq = 3; seq < 5; ++seq) this->append("federation", "mixed", seq, std::nullopt);
  // Stream mixed holds seq 3 as plaintext and seq 4 as the sealed one, so the refusal has to come
  // even though an earlier chunk was acceptable.
  const BlobHash sealed_chunk = this->blobs().stream_chunk_at("mixed", 4).value().chunk_sha;
  this->store_.exec("UPDATE " + this->t("federation_blobs") +
                    " SET crypto_tier = 'invisible_encrypted', cohort_scope = 'self' WHERE "
                    "sha256 = " +
                    TypeParam::bytes_literal(base::hex_encode(sealed_chunk)));
  for (std::uint64_t seq = 0; seq < 2; ++seq) this->append("federation", "big", seq, std::nullopt);
  // 4294967296 is 2^32, one more than an unsigned 32-bit size can hold. It sits on the second
  // chunk, after one of ordinary size.
  this->set_size("big", 1, "4294967296");

  struct Case {
    const char* stream;
    BlobError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"never", BlobError::Kind::InvalidArgument, "invalid argument: stream never has no chunks"},
      {"talk", BlobError::Kind::InvalidArgument,
       "invalid argument: seal_stream: stream talk belongs to cohort community; the commons seal "
       "writes a federation manifest \u2014 seal it through seal_stream_scoped "
       "(BLOB_ENCRYPTION_AT_REST.md \u00a712.9, I41)"},
      {"mixed", BlobError::Kind::InvalidArgument,
       "invalid argument: seal_stream: stream mixed chunk " + base::hex_encode(sealed_chunk) +
           " is recorded at tier invisible_encrypted; the commons seal writes a plaintext "
           "manifest and refuses to write one over a sealed chunk row \u2014 seal an encrypted "
           "stream through seal_stream_scoped (BLOB_ENCRYPTION_AT_REST.md \u00a712.3, I32)"},
      {"big", BlobError::Kind::InvalidArgument,
       "invalid argument: seal_stream: chunk size 4294967296 does not fit u32 (one-chunk cap)"},
  };
  // Taken after all the seeding, so any difference at the end comes from the refused seals.
  const std::int64_t blobs_before = this->rows("federation_blobs");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    const BlobError error = blob_refusal([&] { this->seal(c.stream); });
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(std::string(error.what()), c.text);
    // A refused seal must not leave some chunks stamped, which would make the stream look partly
    // sealed.
    EXPECT_EQ(this->stamped(c.stream), 0);
  }
  EXPECT_EQ(this->rows("federation_blobs"), blobs_before);

  // The largest chunk the manifest holds is 2^32 - 1 bytes.
  this->set_size("big", 1, "4294967295");
  // The same stream now seals, with only the recorded size lowered by one. The size written to the
  // manifest is therefore the recorded one, since the stored chunk is far smaller.
  EXPECT_NO_THROW(this->seal("big"));
  EXPECT_EQ(this->stamped("big"), 2);
}

// The cap is measured against the manifest's JSON text, not against the 72 bytes of chunks it
// describes.
TYPED_TEST(CommonsSeal, AManifestExactlyAtTheInlineCapIsStoredAndOneByteMoreIsNot) {
  const std::string text = federation::blob::manifest_canonical_json(this->pub());
  // One byte short of the manifest's length, the smallest shortfall that must be refused.
  const auto under = this->capped(text.size() - 1);
  const BlobError error = blob_refusal([&] { this->seal("pub", &under); });
  EXPECT_EQ(error.kind(), BlobError::Kind::InlineSizeExceeded);
  EXPECT_EQ(std::string(error.what()), "inline blob size " + std::to_string(text.size()) +
                                           " exceeds deployment cap " +
                                           std::to_string(text.size() - 1) +
                                           " bytes; use BlobBody::External for larger payloads");
  // The size refusal has to come before both the manifest row and the stamps on the chunks.
  EXPECT_EQ(this->dag_rows(), 0);
  EXPECT_EQ(this->stamped("pub"), 0);

  // A cap equal to the length is accepted, and the refused attempt before it has left the stream
  // still sealable to the same address.
  const auto at = this->capped(text.size());
  EXPECT_EQ(this->seal("pub", &at), crypto::sha256(bytes_of(text)));
}

}  // namespace
}  // namespace fenra::store::test
