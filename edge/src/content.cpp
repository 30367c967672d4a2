#include "fenra/edge/content.hpp"

#include <algorithm>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/blob_swarm/revocation.hpp"
#include "fenra/federation/blob/manifest.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::edge {

records::MissReason miss_reason_for(BlobChunkRefusal refusal) noexcept {
  switch (refusal) {
    case BlobChunkRefusal::Withdrawn:
      return records::MissReason::Withdrawn;
    case BlobChunkRefusal::Revoked:
      return records::MissReason::Revoked;
    case BlobChunkRefusal::DiskPressure:
      return records::MissReason::DiskPressure;
    case BlobChunkRefusal::PolicyDenied:
    case BlobChunkRefusal::ChunkNotInNamedDag:
      break;
  }
  return records::MissReason::PolicyDenied;
}

std::string_view scope_kind_word(const records::CohortScope& scope) noexcept {
  switch (scope.kind) {
    case records::CohortScope::Kind::Public:
      return "public";
    case records::CohortScope::Kind::SelfOnly:
      return "self";
    case records::CohortScope::Kind::Family:
      return "family";
    case records::CohortScope::Kind::Cohort:
      break;
  }
  return "cohort";
}

std::string_view arrival_scope_word(const std::optional<AddressBinding>& binding) noexcept {
  return binding ? scope_kind_word(binding->scope) : std::string_view("federation");
}

std::string hex32(const records::Digest32& digest) { return base::hex_encode(digest); }

std::optional<records::Digest32> decode_hex32(std::string_view text) noexcept {
  if (text.size() != 64) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  records::Digest32 out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return out;
}

namespace {

class BlobStorageChunkSource final : public BlobChunkSource {
 public:
  BlobStorageChunkSource(std::shared_ptr<const federation::BlobStorage> storage,
                         std::shared_ptr<const blob_swarm::RevocationRegister> revocations)
      : storage_(std::move(storage)), revocations_(std::move(revocations)) {}

  ChunkRead read_chunk(const records::Digest32& blob, const records::Digest32& chunk,
                       std::string_view peer) const override {
    if (revocations_ &&
        revocations_->revocation_status(blob) == blob_swarm::RevocationStatus::Revoked) {
      base::log::info("fenra_edge::blob_swarm::persist_source",
                      "PersistBlobChunkSource: every reference to this blob was withdrawn — "
                      "refusing Withdrawn (VR 2.3 at the bytes plane, FenraEdge#606)",
                      {{"blob", hex32(blob)}, {"chunk", hex32(chunk)}, {"peer", peer}});
      return {ChunkRead::Kind::Refused, {}, BlobChunkRefusal::Withdrawn};
    }
    try {
      const std::optional<federation::BlobBody> body = storage_->get_blob(blob);
      if (!body) return {};
      if (const auto* dag = std::get_if<federation::blob_body::ChunkDag>(&*body)) {
        // The root is the manifest itself, served as its canonical text: a puller fetches it
        // at the pointer's address before any chunk.
        if (chunk == blob) {
          const std::string text = federation::blob::manifest_canonical_json(dag->manifest);
          std::vector<std::uint8_t> bytes(text.begin(), text.end());
          if (crypto::sha256(bytes) != blob) {
            return {ChunkRead::Kind::Refused, {}, BlobChunkRefusal::PolicyDenied};
          }
          return {ChunkRead::Kind::Bytes, std::move(bytes), BlobChunkRefusal::Withdrawn};
        }
        const auto& chunks = dag->manifest.chunks;
        const bool named = std::any_of(chunks.begin(), chunks.end(),
                                       [&](const auto& entry) { return entry.sha256 == chunk; });
        if (!named) return {ChunkRead::Kind::Refused, {}, BlobChunkRefusal::ChunkNotInNamedDag};
        return held_bytes(chunk);
      }
      if (std::holds_alternative<federation::blob_body::Inline>(*body)) {
        // An inline blob is its own single chunk.
        if (chunk != blob) {
          return {ChunkRead::Kind::Refused, {}, BlobChunkRefusal::ChunkNotInNamedDag};
        }
        return held_bytes(chunk);
      }
      return {};  // the bytes live elsewhere: nothing to serve from here
    } catch (const std::exception&) {
      return {};
    }
  }

  std::optional<records::CohortScope> chunk_scope(const records::Digest32& blob) const override {
    std::optional<federation::BlobProvenance> provenance;
    try {
      provenance = storage_->blob_provenance(blob);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (!provenance) return std::nullopt;
    const std::string& word = provenance->cohort_scope;
    if (word == "self") return records::CohortScope::self_only();
    if (word == "family") return records::CohortScope::family();
    if (word == "community") {
      if (!provenance->community_key_id) return std::nullopt;
      return records::CohortScope::cohort(*provenance->community_key_id);
    }
    if (word == "affiliations" || word == "species" || word == "biosphere" ||
        word == "federation") {
      return records::CohortScope::public_scope();
    }
    return std::nullopt;
  }

  bool answers_scope() const override { return true; }

 private:
  // The stored bytes of `chunk`, served only when they hash to it.
  ChunkRead held_bytes(const records::Digest32& chunk) const {
    const std::optional<federation::BlobBody> body = storage_->get_blob(chunk);
    if (!body) return {};
    const auto* bytes = std::get_if<federation::blob_body::Inline>(&*body);
    if (!bytes || crypto::sha256(bytes->bytes) != chunk) return {};
    return {ChunkRead::Kind::Bytes,
            std::vector<std::uint8_t>(bytes->bytes.begin(), bytes->bytes.end()),
            BlobChunkRefusal::Withdrawn};
  }

  std::shared_ptr<const federation::BlobStorage> storage_;
  std::shared_ptr<const blob_swarm::RevocationRegister> revocations_;
};

}  // namespace

std::shared_ptr<BlobChunkSource> blob_storage_chunk_source(
    std::shared_ptr<const federation::BlobStorage> storage,
    std::shared_ptr<const blob_swarm::RevocationRegister> revocations) {
  return std::make_shared<BlobStorageChunkSource>(std::move(storage), std::move(revocations));
}

}  // namespace fenra::edge
