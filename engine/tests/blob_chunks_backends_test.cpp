// A plaintext chunk DAG stored and announced over a real SQLite or PostgreSQL blob store: the
// chunks and manifest row land with exactly one holds_bytes claim of this node's signer; a chunk
// write the store refuses leaves neither rows nor a claim; every failure after the chunk write
// (the claim id's randomness, the hold decision under disk pressure, an engine without a hybrid
// signer) leaves the chunks stored and no claim written.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/engine/blob_chunks.hpp"
#include "fenra/federation/audience/self_collective.hpp"
#include "fenra/federation/blob/holds_bytes.hpp"
#include "fenra/federation/blob/manifest.hpp"
#include "store/tests/stream_seal_fixture.hpp"

namespace fenra::engine {
namespace {

using federation::BlobBody;
using federation::BlobBytes;
using federation::BlobError;
using federation::BlobHash;

// The engine over the fixture's stores, signing as the fixture's registered signer; the signer
// and the disk pressure are set per case.
class StoreEngine final : public AdoptEngine {
 public:
  StoreEngine(const federation::BlobStorage& blobs, const federation::FederationDirectory& dir,
              const federation::audience::AudienceResolver& audience, std::string key_id)
      : blobs_(blobs), dir_(dir), audience_(audience), key_id_(std::move(key_id)) {}
  const records::LocalSigner* signer = nullptr;
  std::optional<federation::audience::DiskPressureSnapshot> pressure;

  const federation::BlobStorage& blobs() const override { return blobs_; }
  const federation::FederationDirectory& directory() const override { return dir_; }
  const federation::audience::AudienceResolver& audience() const override { return audience_; }
  void resolve_minter_sentinel() const override {}
  const records::LocalSigner* announcing_signer() const override { return signer; }
  std::string local_derived_key_id() const override { return key_id_; }
  std::optional<federation::audience::DiskPressureSnapshot> disk_pressure() const override {
    return pressure;
  }
  std::function<bool(std::string_view)> own_key_test() const override { return {}; }
  federation::SignedHoldsBytesClaim emit_holds_bytes_claim(const BlobHash&, std::string,
                                                           base::Instant, std::string,
                                                           std::uint64_t,
                                                           const records::LocalSigner&) const override {
    throw std::logic_error("the chunk store signs through the attested write");
  }

 private:
  const federation::BlobStorage& blobs_;
  const federation::FederationDirectory& dir_;
  const federation::audience::AudienceResolver& audience_;
  std::string key_id_;
};

int failing_source(std::uint8_t*, std::size_t) { return 5; }  // EIO

// The OS random source fails for the scope's lifetime.
struct FailingRandomness {
  FailingRandomness() {
    std::array<std::uint8_t, 1> warm{};
    crypto::fill_random(warm);  // the startup health check runs on the real source first
    crypto::testing::set_os_random_source(&failing_source);
  }
  ~FailingRandomness() { crypto::testing::set_os_random_source(nullptr); }
};

template <typename Store>
class BlobChunksSigning : public store::test::StreamSealOnBackends<Store> {
 protected:
  void SetUp() override {
    store::test::StreamSealOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    audience_.emplace(this->dir());
    engine_.emplace(this->blobs(), this->dir(), *audience_, this->writer());
    engine_->signer = this->signer_.get();
    for (std::uint64_t i = 0; i < 3; ++i) {
      const BlobBytes part = store::test::chunk_text(i, 10 + i);
      manifest_.chunks.push_back({crypto::sha256(part), static_cast<std::uint32_t>(part.size()),
                                  {}, {}});
      manifest_.total_size += part.size();
      bodies_.emplace_back(federation::blob_body::Inline{part});
    }
  }

  BlobHash store_dag(const std::vector<BlobBody>& bodies) {
    return put_blob_chunks_signing(*engine_, manifest_, bodies, "author-a");
  }
  // The refusal as "{kind} | {text}"; "stored" when the call answered.
  std::string refusal(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const BlobError& error) {
      return std::string(error.kind_token()) + " | " + error.what();
    }
    return "stored";
  }
  std::vector<records::Attestation> claims() const {
    return this->dir().list_attestations_by(this->writer());
  }
  std::int64_t blob_rows() { return this->rows("federation_blobs"); }
  BlobHash address() const {
    const std::string canonical = federation::blob::manifest_canonical_json(manifest_);
    return crypto::sha256(BlobBytes(canonical.begin(), canonical.end()));
  }

  // The directory's own audience walk: commons content is held from any author.
  std::optional<federation::audience::DirectoryAudience> audience_;
  std::optional<StoreEngine> engine_;
  federation::ChunkManifest manifest_;
  std::vector<BlobBody> bodies_;
};
TYPED_TEST_SUITE(BlobChunksSigning, store::test::BlobBackends);

TYPED_TEST(BlobChunksSigning, StoresTheDagAndAnnouncesItOnce) {
  const BlobHash root = this->store_dag(this->bodies_);
  EXPECT_EQ(root, this->address());
  const std::optional<federation::BlobHead> head = this->blobs().blob_head(root);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->storage_kind, "chunk_dag");
  EXPECT_EQ(this->blob_rows(), 4);
  for (const federation::ManifestChunk& chunk : this->manifest_.chunks) {
    EXPECT_TRUE(this->blobs().has_blob(chunk.sha256));
  }

  const std::vector<records::Attestation> claims = this->claims();
  ASSERT_EQ(claims.size(), 1u);
  const records::Attestation& claim = claims[0];
  EXPECT_EQ(claim.attestation_type, federation::blob::holds_bytes_tag(root));
  EXPECT_EQ(claim.attesting_key_id, this->writer());
  EXPECT_EQ(claim.tier, "federation");
  ASSERT_NE(claim.attestation_envelope.find("evidence_refs"), nullptr);
  EXPECT_EQ(claim.attestation_envelope.find("evidence_refs")->as_array().at(0).as_string(),
            base::hex_encode(root));
  EXPECT_EQ(claim.attestation_envelope.find("kind")->as_string(), "holds_bytes");
  EXPECT_FALSE(claim.scrub_signature_pqc.value_or("").empty());
  // A version-4 UUID: 8-4-4-4-12 digits, version nibble 4, variant bits 10.
  const std::string& id = claim.attestation_id;
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;

  // The same DAG again: its rows stay one per address, and a second claim (a fresh id) is filed.
  EXPECT_EQ(this->store_dag(this->bodies_), root);
  EXPECT_EQ(this->blob_rows(), 4);
  const std::vector<records::Attestation> again = this->claims();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NE(again[0].attestation_id, again[1].attestation_id);
}

TYPED_TEST(BlobChunksSigning, AChunkWriteRefusedStoresNothingAndClaimsNothing) {
  std::vector<BlobBody> short_of_one(this->bodies_.begin(), this->bodies_.end() - 1);
  std::vector<BlobBody> wrong_bytes = this->bodies_;
  const BlobBytes other = store::test::chunk_text(7, 11);
  wrong_bytes[1] = federation::blob_body::Inline{other};
  struct Case {
    const char* name;
    std::vector<BlobBody> bodies;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"a body missing", short_of_one,
       "blob_invalid_argument | invalid argument: put_blob_chunks: 2 chunk bodies supplied but "
       "manifest names 3 chunks"},
      {"a body of other bytes", wrong_bytes,
       "blob_hash_mismatch | blob hash mismatch: expected sha256=" +
           base::hex_encode(this->manifest_.chunks[1].sha256) +
           ", computed=" + base::hex_encode(crypto::sha256(other))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(this->refusal([&] { this->store_dag(c.bodies); }), c.refusal) << c.name;
  }
  EXPECT_EQ(this->blob_rows(), 0);
  EXPECT_TRUE(this->claims().empty());
}

TYPED_TEST(BlobChunksSigning, FailuresAfterTheChunkWriteLeaveTheChunksUnannounced) {
  const std::string no_signer(BlobError::no_hybrid_announcer().what());
  struct Case {
    const char* name;
    std::function<void(StoreEngine&)> arrange;
    bool randomness_fails;
    std::string refusal_prefix;
  };
  const std::vector<Case> cases = {
      {"no randomness for the claim id", [](StoreEngine&) {}, true,
       "blob_backend | backend: could not retrieve random bytes for uuid: "},
      {"disk pressure refusing proxied content",
       [](StoreEngine& e) {
         e.pressure = federation::audience::disk_pressure_snapshot(
             federation::audience::DiskPressureTier::Stop, 1);
       },
       false, "blob_disk_pressure_proxy_refused | "},
      {"no hybrid signer", [](StoreEngine& e) { e.signer = nullptr; }, false,
       "blob_attestation_emission_failed | " + no_signer},
  };
  for (const Case& c : cases) {
    StoreEngine engine(this->blobs(), this->dir(), *this->audience_, this->writer());
    engine.signer = this->signer_.get();
    c.arrange(engine);
    std::string refused;
    {
      std::optional<FailingRandomness> broken;
      if (c.randomness_fails) broken.emplace();
      refused = this->refusal(
          [&] { put_blob_chunks_signing(engine, this->manifest_, this->bodies_, "author-a"); });
    }
    EXPECT_TRUE(refused.starts_with(c.refusal_prefix)) << c.name << ": " << refused;
    EXPECT_TRUE(this->blobs().blob_head(this->address()).has_value()) << c.name;
    EXPECT_EQ(this->blob_rows(), 4) << c.name;
    EXPECT_TRUE(this->claims().empty()) << c.name;
  }
  // Stored but unannounced: a call that can announce files the claim for the rows already there.
  EXPECT_EQ(this->store_dag(this->bodies_), this->address());
  EXPECT_EQ(this->claims().size(), 1u);
}

}  // namespace
}  // namespace fenra::engine
