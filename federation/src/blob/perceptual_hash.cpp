/*
 * Runs a blob body past the store's optional perceptual hash matcher and turns the verdict into
 * one of three results: return silently, return after a warning in the log, or throw a BlobError.
 * Two matcher settings steer this: fails_open decides when the matcher is unreachable, and mode
 * decides when it reports a hit. A caller that wants the check to stop a write has to call it
 * before storing anything, since it signals a refusal only by throwing.
 */
#include "fenra/federation/blob/perceptual_hash.hpp"

#include <memory>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/blob/floor.hpp"

namespace fenra::federation::blob {

namespace {

// The first 8 bytes of the declared hash, as 16 hex digits: enough to find the write in the
// log without printing the whole address of flagged content.
std::string sha256_prefix(const BlobHash& sha256) {
  return base::hex_encode(std::span<const std::uint8_t>(sha256.data(), 8));
}

}  // namespace

void check_perceptual_hash(const BlobStorage& store, const BlobHash& declared_sha256,
                           std::span<const std::uint8_t> body) {
  const std::shared_ptr<const PerceptualHashMatcher> matcher = store.perceptual_hash_matcher();
  if (!matcher) return;
  const PerceptualHashVerdict verdict = matcher->check(declared_sha256, body);
  if (std::holds_alternative<perceptual_hash_verdict::Clean>(verdict)) return;
  // A rejection throws whatever the matcher's mode or fails_open say; neither is consulted here.
  if (const auto* rejected = std::get_if<perceptual_hash_verdict::Rejected>(&verdict)) {
    throw BlobError::invalid_argument("perceptual_hash matcher rejected body: " + rejected->reason);
  }
  if (const auto* unreachable = std::get_if<perceptual_hash_verdict::Unreachable>(&verdict)) {
    if (!matcher->fails_open()) {
      throw BlobError::backend("perceptual_hash matcher unreachable (fail-closed): " +
                               unreachable->detail);
    }
    const std::string prefix = sha256_prefix(declared_sha256);
    base::log::warn(kBlobsLogTarget,
                    "fenra-persist v3.6.0 perceptual_hash matcher unreachable (fail-open)",
                    {{"detail", unreachable->detail}, {"sha256_prefix", prefix}});
    return;
  }
  const PerceptualHashHit& hit = std::get<perceptual_hash_verdict::Hit>(verdict).hit;
  // Only AlertOnly lets a hit through; every other mode, including one added later, refuses the
  // body.
  if (matcher->mode() != PerceptualHashMode::AlertOnly) {
    throw BlobError::hash_matched_known_bad(hit.database, hit.score, hit.threshold);
  }
  const std::string prefix = sha256_prefix(declared_sha256);
  const std::string score = score_text(hit.score);
  const std::string threshold = score_text(hit.threshold);
  base::log::warn(kBlobsLogTarget, "fenra-persist v3.6.0 perceptual_hash matcher hit (alert-only)",
                  {{"database", hit.database.id},
                   {"score", score},
                   {"threshold", threshold},
                   {"sha256_prefix", prefix}});
}

}  // namespace fenra::federation::blob
