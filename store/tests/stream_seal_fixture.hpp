/*
 * Sets up a typed fixture in which a node appends chunks to a stream, seals them into a DAG and
 * reads the plaintext back as a chosen viewer. SetUp registers the signer's key first, then builds
 * the viewer cascade and the sealed store over the same blobs, directory and audience. Chunk
 * plaintext depends on the sequence number alone, so a test can append by number, seal, read, and
 * compare with joined() over the same numbers. The row counters look at the tables directly,
 * beside what the calls return.
 */
#pragma once

// A stream-seal case on every relational backend: the community "c1" of the community-member
// fixture, this node's signer registered in the directory, the scoped append and the seal as a
// producer calls them, and the whole read of a sealed DAG as a viewer through the sealed reads.

#include <optional>
#include <string>
#include <vector>

#include "federation/tests/blob/test_signer.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/federation/at_rest/tier_read.hpp"
#include "fenra/federation/blob/scoped_append.hpp"
#include "fenra/federation/blob/stream_seal.hpp"
#include "fenra/federation/sealed_read/chunk_dag_read.hpp"
#include "store/tests/community_member_fixture.hpp"
#include "store/tests/stream_seal_chunks.hpp"

namespace fenra::store::test {

// Each key stands for itself alone.
class SelfOnlyCollectives final : public federation::audience::AudienceResolver {
 public:
  std::vector<std::string> resolve_self_collective(std::string_view key_id) const override {
    return {std::string(key_id)};
  }
  // With no walk ever succeeding, this resolver admits nobody through a group; a test that sees a
  // viewer admitted knows the reason lies elsewhere.
  bool audience_walk(std::string_view, std::string_view, const std::optional<std::string>&,
                     std::string_view, bool) const override {
    return false;
  }
};

// Registers `signer` as an admissible node key of `dir`.
inline void register_node_key(const federation::FederationDirectory& dir,
                              const records::LocalSigner& signer) {
  // The record starts with the fixture's stock key, which is then replaced by the signer's real
  // public key, so that what the signer signs can be verified against the directory.
  records::KeyRecord node = admissible(federation::blob_test::key_id_of(signer), "substrate_persist");
  node.pubkey_ed25519_base64 = base::base64_encode(signer.public_key());
  put(dir, node);
}

template <typename Store>
class StreamSealOnBackends : public CommunityMemberOnBackends<Store> {
 protected:
  void SetUp() override {
    CommunityMemberOnBackends<Store>::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before blobs() and dir() are used.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    register_node_key(this->dir(), *signer_);
    cascade_.emplace(this->blobs(), this->dir(), audience_);
    // Built after cascade_, which it dereferences; the other order would read an empty optional.
    sealed_.emplace(federation::sealed_read::SealedStore{this->blobs(), this->dir(), audience_,
                                                         *cascade_});
  }

  federation::blob::ScopedChunkOutcome append(
      std::string scope, std::string stream, std::uint64_t seq, std::optional<std::string> key_id,
      const std::optional<federation::BlobBytes>& aad = std::nullopt,
      const records::LocalSigner* signer = nullptr) const {
    federation::blob::ScopedChunk c;
    c.cohort_scope = std::move(scope);
    c.stream_id = std::move(stream);
    c.seq = seq;
    c.plaintext = chunk_text(seq);
    c.epoch = 5;
    c.community_key_id = std::move(key_id);
    c.aad = aad;
    // A null `signer` means the fixture's own; a test passes another to append as a different
    // writer.
    return federation::blob::put_blob_chunk_scoped(this->blobs(), this->dir(),
                                                   signer ? *signer : *signer_, c);
  }
  federation::blob::ScopedSealOutcome seal(
      std::string scope, std::string stream, std::optional<std::string> key_id,
      const std::optional<federation::BlobBytes>& aad = std::nullopt) const {
    federation::blob::StreamSealRequest request;
    request.cohort_scope = std::move(scope);
    request.stream_id = std::move(stream);
    request.community_key_id = std::move(key_id);
    request.media_type = "application/octet-stream";
    request.aad = aad;
    return federation::blob::seal_stream_scoped(this->blobs(), this->dir(), *signer_, request);
  }
  // The whole plaintext of a sealed DAG as `viewer` reads it.
  federation::BlobBytes read(const federation::BlobHash& dag, std::uint64_t total_size,
                             std::string_view viewer,
                             const std::optional<federation::BlobBytes>& aad = std::nullopt) const {
    std::optional<federation::at_rest::ByteView> bound;
    if (aad) bound = federation::at_rest::ByteView(*aad);
    // The last offset is inclusive, hence the minus one: 48 bytes are read as 0 to 47.
    // `total_size` must be at least 1, as 0 would wrap round to the largest unsigned value.
    return federation::sealed_read::read_blob_range_as(*sealed_, dag, viewer, 0, total_size - 1,
                                                       bound);
  }
  // Both ends are included: joined(0, 2) is three chunks of 24 bytes, 72 in all, starting with '0'
  // and 23 times 'a'. It is empty when `first` exceeds `last`.
  static federation::BlobBytes joined(std::uint64_t first, std::uint64_t last) {
    federation::BlobBytes out;
    for (std::uint64_t seq = first; seq <= last; ++seq) {
      const federation::BlobBytes part = chunk_text(seq);
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  }
  std::string writer() const { return federation::blob_test::key_id_of(*signer_); }
  // Counts the DAG rows of the whole store, not of one stream, so a test compares it with
  // everything it has sealed so far.
  std::int64_t dag_rows() {
    return this->store_.count("SELECT COUNT(*) FROM " + this->t("federation_blobs") +
                              " WHERE storage_kind = 'chunk_dag'");
  }
  std::int64_t stamped(std::string_view stream) {
    return this->store_.count("SELECT COUNT(*) FROM " + this->t("federation_stream_chunks") +
                              " WHERE stream_id = '" + std::string(stream) +
                              "' AND sealed_at IS NOT NULL");
  }

  std::shared_ptr<const records::LocalSigner> signer_ =
      federation::blob_test::make_signer("sealer", 6);
  SelfOnlyCollectives audience_;
  // Optional because they need the store that SetUp opens. Members are destroyed in reverse order,
  // so sealed_ goes before cascade_, and cascade_ before audience_.
  std::optional<federation::at_rest::StoreViewerCascade> cascade_;
  std::optional<federation::sealed_read::SealedStore> sealed_;
};

}  // namespace fenra::store::test
