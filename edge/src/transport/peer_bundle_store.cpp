/*
 * Holds one build attestation bundle per peer key, together with the latest verification of it,
 * and builds the errors that registration and verification report. Registering checks size, form
 * and kind, then stores the raw bytes without any verdict. A verifier later records its result,
 * which is served again as long as the bundle digest and context match. One mutex guards the map,
 * and bundles and standings are handed out as copies, so nothing returned depends on the lock.
 */
#include "fenra/edge/transport/peer_bundle_store.hpp"

#include <utility>

#include "bundle_object.hpp"
#include "fenra/crypto/hash.hpp"

namespace fenra::edge::transport {

// The detail decides first: without it the standing is an accord role, and with it the family
// quorum flag picks between the other two names.
std::string_view standing_name(const PipelineStanding& standing) noexcept {
  if (!standing.detail) return "accord_role";
  return standing.detail->via_family_quorum ? "family_quorum" : "delegation";
}

BundleRegistrationError::BundleRegistrationError(Kind kind, std::string text)
    : base::Error(std::move(text)), kind_(kind) {}

// For a length of 300 and a limit of 256 the text reads "bundle too large: 300 > 256 bytes".
BundleRegistrationError BundleRegistrationError::too_large(std::size_t length, std::size_t limit) {
  return {Kind::TooLarge,
          "bundle too large: " + std::to_string(length) + " > " + std::to_string(limit) + " bytes"};
}
BundleRegistrationError BundleRegistrationError::not_json(std::string reader_message) {
  return {Kind::NotJson, "bundle is not a JSON SignedMrgObject: " + reader_message};
}
BundleRegistrationError BundleRegistrationError::wrong_kind(std::string kind) {
  return {Kind::WrongKind, "not a build_attestation_bundle (kind = " + kind + ")"};
}
BundleRegistrationError BundleRegistrationError::store_full(std::size_t capacity) {
  return {Kind::StoreFull, "bundle store full (" + std::to_string(capacity) +
                               " peers) \u2014 new peer refused, not evicted"};
}
BundleRegistrationError BundleRegistrationError::no_transport() {
  return {Kind::NoTransport,
          "no reticulum transport on this Edge \u2014 nowhere to store the bundle"};
}

BundleVerificationError::BundleVerificationError(Kind kind, std::string text)
    : base::Error(std::move(text)), kind_(kind) {}

BundleVerificationError BundleVerificationError::no_rooting_directory() {
  return {Kind::NoRootingDirectory, "no rooting directory wired"};
}
BundleVerificationError BundleVerificationError::bundle_too_large(std::size_t length,
                                                                  std::size_t limit) {
  return {Kind::BundleTooLarge,
          "bundle too large: " + std::to_string(length) + " > " + std::to_string(limit) + " bytes"};
}
BundleVerificationError BundleVerificationError::malformed(std::string_view reason) {
  return {Kind::Malformed, "malformed bundle: " + std::string(reason)};
}
BundleVerificationError BundleVerificationError::unknown_presenter(std::string_view key_id) {
  return {Kind::UnknownPresenter,
          "presenter " + std::string(key_id) + " not in federation directory"};
}
BundleVerificationError BundleVerificationError::unknown_pipeline_key(std::string_view key_id) {
  return {Kind::UnknownPipelineKey,
          "pipeline key " + std::string(key_id) + " not in federation directory"};
}
// Unlike unknown_pipeline_key, this is about a key that lacks the needed standing, not one that is
// absent from the directory.
BundleVerificationError BundleVerificationError::no_standing(std::string_view key_id) {
  return {Kind::NoStanding,
          "pipeline key " + std::string(key_id) + " holds infra:attest on neither standing plane"};
}
// The cause follows a fixed prefix, so callers pass the bare exception text.
BundleVerificationError BundleVerificationError::directory_unavailable(std::string_view error) {
  return {Kind::DirectoryUnavailable, "directory unavailable: " + std::string(error)};
}
BundleVerificationError BundleVerificationError::rejected(std::string_view refusal) {
  return {Kind::Rejected, "bundle rejected: " + std::string(refusal)};
}

// An empty result means the bundle was stored. Its signatures are not checked here; that is left
// to verification.
std::optional<BundleRegistrationError> PeerBundleStore::register_bundle(
    std::string_view key_id, std::span<const std::uint8_t> bundle) {
  // Size is tested before parsing so an oversized input costs no parse. A bundle of exactly the
  // limit is accepted.
  if (bundle.size() > MAX_BUNDLE_BYTES)
    return BundleRegistrationError::too_large(bundle.size(), MAX_BUNDLE_BYTES);
  auto object = read_bundle_object(bundle);
  if (auto* message = std::get_if<std::string>(&object))
    return BundleRegistrationError::not_json(std::move(*message));
  // Taken by mutable reference so the refusal can move the offending kind into its text.
  auto& kind = std::get<verify::SignedMrgObject>(object).kind;
  if (kind != kBuildAttestationBundleKind)
    return BundleRegistrationError::wrong_kind(std::move(kind));

  // The bytes are copied before the lock is taken, which keeps the critical section short.
  Entry fresh{std::vector<std::uint8_t>(bundle.begin(), bundle.end()), std::nullopt};
  std::lock_guard lock(mutex_);
  // A known peer is replaced before the capacity test, so it can renew its bundle even when the
  // store is full. The whole entry is replaced, so a verdict on the old bytes goes with them.
  if (const auto it = entries_.find(key_id); it != entries_.end()) {
    it->second = std::move(fresh);
    return std::nullopt;
  }
  // With MAX_BUNDLE_PEERS entries present, one more key is refused; no entry is pushed out for it.
  if (entries_.size() >= MAX_BUNDLE_PEERS)
    return BundleRegistrationError::store_full(MAX_BUNDLE_PEERS);
  entries_.emplace(std::string(key_id), std::move(fresh));
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> PeerBundleStore::registered_bundle(
    std::string_view key_id) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.bundle_bytes;
}

std::optional<PipelineStanding> PeerBundleStore::cached_verification(
    std::string_view key_id, const BundleDigest& digest, std::string_view context) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key_id);
  if (it == entries_.end() || !it->second.verified) return std::nullopt;
  const Cached& cached = *it->second.verified;
  // A standing holds for one bundle in one context, so a difference in either is a miss and the
  // caller has to verify again.
  if (cached.bundle_digest != digest || cached.context != context) return std::nullopt;
  return cached.standing;
}

void PeerBundleStore::record_verification(std::string_view key_id, const BundleDigest& digest,
                                          std::string_view context,
                                          const BundleVerification& verification) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key_id);
  if (it == entries_.end()) return;
  // Verification runs outside this lock, so the peer may have registered another bundle meanwhile.
  // Hashing the stored bytes again keeps a verdict on the old bundle from being attached to the
  // new one; a late verdict is dropped silently.
  if (crypto::sha256(it->second.bundle_bytes) != digest) return;
  // One verdict is kept per peer: recording for a second context overwrites the first.
  it->second.verified = Cached{std::string(context), verification.standing, digest};
}

// Drops the verdict but keeps the bundle, so the next cached lookup misses while the bytes can
// still be verified again.
void PeerBundleStore::forget_verification(std::string_view key_id) {
  std::lock_guard lock(mutex_);
  if (const auto it = entries_.find(key_id); it != entries_.end()) it->second.verified.reset();
}

}  // namespace fenra::edge::transport
