// The chunk source over the engine's blob store, on each relational backend: what it serves,
// what it holds back, and the audience it reads.

#include <gtest/gtest.h>

#include "fenra/crypto/hash.hpp"
#include "fenra/edge/content.hpp"
#include "fenra/federation/blob/manifest.hpp"
#include "store/tests/blob_storage_backends_fixture.hpp"

namespace fenra::edge {
namespace {

using records::Digest32;

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
Digest32 sha_of(const std::string& text) { return crypto::sha256(bytes(text)); }

// The fixture is a template over the store type, so inherited members are reached through this->.
template <typename Store>
class StoreChunkSource : public store::test::BlobStorageOnBackends<Store> {
 protected:
  // A shared, non-owning handle on the fixture's storage.
  std::shared_ptr<const federation::BlobStorage> storage() {
    // The empty deleter leaves ownership with the fixture. A source built on this handle must not
    // be used after the fixture is gone.
    return {&this->blobs(), [](const federation::BlobStorage*) {}};
  }
};

TYPED_TEST_SUITE(StoreChunkSource, store::test::BlobBackends,
                 store::test::BlobBackendNames);

// Separates three answers: bytes for a chunk the named root lists, a refusal for a chunk it does
// not list, and not held for an unknown root.
TYPED_TEST(StoreChunkSource, ServesTheNamedChunksOfAHeldDag) {
  federation::ChunkManifest manifest;
  std::vector<federation::BlobBody> bodies;
  for (const std::string part : {"one", "two"}) {
    manifest.chunks.push_back({sha_of(part), static_cast<std::uint32_t>(part.size()), {}, {}});
    manifest.total_size += part.size();
    // Bodies are added in the same order as the manifest's chunks, so the two lists line up by
    // index. The total grows to 6 bytes here.
    bodies.emplace_back(federation::blob_body::Inline{bytes(part)});
  }
  this->blobs().put_blob_chunks(manifest, bodies);
  const Digest32 root = sha_of(federation::blob::manifest_canonical_json(manifest));
  const auto source = blob_storage_chunk_source(this->storage());

  const ChunkRead two = source->read_chunk(root, sha_of("two"), "peer");
  EXPECT_EQ(two.kind, ChunkRead::Kind::Bytes);
  EXPECT_EQ(two.bytes, bytes("two"));
  const ChunkRead stranger = source->read_chunk(root, sha_of("three"), "peer");
  EXPECT_EQ(stranger.kind, ChunkRead::Kind::Refused);
  EXPECT_EQ(stranger.refusal, BlobChunkRefusal::ChunkNotInNamedDag);
  EXPECT_EQ(source->read_chunk(sha_of("no such blob"), sha_of("one"), "peer").kind,
            ChunkRead::Kind::NotHeld);
  // A chunk of another blob is not served through this one's name.
  this->blobs().store_blob_local(sha_of("loose"), federation::blob_body::Inline{bytes("loose")},
                                 std::nullopt, "federation", federation::CryptoTier::Plaintext,
                                 std::nullopt);
  EXPECT_EQ(source->read_chunk(root, sha_of("loose"), "peer").kind, ChunkRead::Kind::Refused);
  // A blob stored whole acts as its own root and its own only chunk, so naming it twice serves it.
  EXPECT_EQ(source->read_chunk(sha_of("loose"), sha_of("loose"), "peer").bytes, bytes("loose"));
  EXPECT_EQ(source->chunk_scope(sha_of("loose")), records::CohortScope::public_scope());
  // An unknown blob has no scope at all, which differs from having a public one.
  EXPECT_EQ(source->chunk_scope(sha_of("no such blob")), std::nullopt);
  EXPECT_TRUE(source->answers_scope());
}

// Asks for the root as if it were a chunk of itself. A reader that knows only the root can fetch
// the manifest this way, check it against the root's hash, and learn the chunk names from it.
TYPED_TEST(StoreChunkSource, TheRootIsTheManifestsCanonicalText) {
  federation::ChunkManifest manifest;
  manifest.chunks.push_back({sha_of("only"), 4, {}, {}});
  manifest.total_size = 4;
  this->blobs().put_blob_chunks(manifest, {federation::blob_body::Inline{bytes("only")}});
  const std::string canonical = federation::blob::manifest_canonical_json(manifest);
  const Digest32 root = sha_of(canonical);
  const ChunkRead read = blob_storage_chunk_source(this->storage())->read_chunk(root, root, "peer");
  // Stops here on any other kind, since the bytes mean something only for a successful read.
  ASSERT_EQ(read.kind, ChunkRead::Kind::Bytes);
  EXPECT_EQ(read.bytes, bytes(canonical));
}

}  // namespace
}  // namespace fenra::edge
