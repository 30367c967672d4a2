/*
 * Decides whether a signed statement really ties a signer's key to a Reticulum destination.
 * verify_transport_binding runs its checks in a fixed order and returns the verdict of the first
 * one that fails. It compares the signed envelope with the typed fields, decodes the keys, finds
 * the signer, enforces key separation, verifies the hybrid signature and lastly recomputes the
 * destination hash. Signing and verifying both work on the canonical JSON bytes, so the two must
 * keep using the same canonicalisation.
 */
#include "fenra/verify/transport_binding.hpp"

#include <algorithm>

#include "bravindle/core/destination.hpp"
#include "bravindle/core/identity.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/verify/canonical_json.hpp"
#include "fenra/verify/self_at_login.hpp"

namespace fenra::verify {

namespace json = base::json;

namespace {

constexpr std::string_view kTarget = "fenra_verify_core::transport_binding";

// Bad base64 and a wrong length both come back as nullopt. Callers rely on the exact length when
// they build fixed-size spans or compare a set number of bytes.
std::optional<std::vector<std::uint8_t>> decode_exact(std::string_view text, std::size_t length) {
  try {
    std::vector<std::uint8_t> bytes = base::base64_decode(text);
    if (bytes.size() == length) return bytes;
  } catch (const base::EncodingError&) {
  }
  return std::nullopt;
}

// Derives the verified flag from the verdict so the two cannot disagree. The default hash outcome
// marks refusals made before the hash was recomputed.
TransportBindingCheck verdict(TransportBindingVerdict v,
                              DestinationHashOutcome hash = DestinationHashOutcome::NotComputed) {
  TransportBindingCheck check;
  check.verdict = v;
  check.verified = v == TransportBindingVerdict::Verified;
  check.destination_hash = hash;
  return check;
}

// A view without ownership: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string_view verdict_name(TransportBindingVerdict v) noexcept {
  switch (v) {
    case TransportBindingVerdict::Verified:
      return "Verified";
    case TransportBindingVerdict::SubjectMismatch:
      return "SubjectMismatch";
    case TransportBindingVerdict::UnknownSigner:
      return "UnknownSigner";
    case TransportBindingVerdict::SignatureInvalid:
      return "SignatureInvalid";
    case TransportBindingVerdict::KeySeparationViolation:
      return "KeySeparationViolation";
    case TransportBindingVerdict::DestinationHashMismatch:
      return "DestinationHashMismatch";
    case TransportBindingVerdict::Malformed:
      return "Malformed";
  }
  return "Malformed";
}

// Rebuilds from the typed fields the JSON that the signed envelope is checked against. Its member
// names and nesting are thus part of the signed format, and changing one breaks the match with
// existing envelopes.
json::Value transport_binding_projection(const TransportBinding& binding) {
  const ReticulumTransportDestination& d = binding.transport_destination;
  json::Array aspects;
  for (const std::string& aspect : d.aspects) aspects.emplace_back(aspect);
  json::Object destination{{"reticulum_x25519_pubkey", d.reticulum_x25519_pubkey},
                           {"reticulum_ed25519_pubkey", d.reticulum_ed25519_pubkey},
                           {"destination_hash", d.destination_hash},
                           {"app_name", d.app_name},
                           {"aspects", std::move(aspects)}};
  // Without encryption keys the member stays present as an explicit null instead of being dropped.
  json::Value encryption = nullptr;
  if (binding.encryption_pubkeys) {
    encryption = json::Object{{"x25519_base64", binding.encryption_pubkeys->x25519_base64},
                              {"ml_kem_768_base64", binding.encryption_pubkeys->ml_kem_768_base64}};
  }
  return json::Object{{"attesting_key_id", binding.attesting_key_id},
                      {"transport_destination", std::move(destination)},
                      {"encryption_pubkeys", std::move(encryption)}};
}

// The result is the first 16 bytes of SHA-256 over the name digest followed by the identity hash.
// Swapping either these two or the two keys would give another address.
std::optional<std::array<std::uint8_t, 16>> reticulum_destination_hash(
    std::string_view app_name, std::span<const std::string> aspects,
    std::span<const std::uint8_t, 32> x25519, std::span<const std::uint8_t, 32> ed25519) {
  // Reticulum joins the app name and aspects with dots, so the single aspect "a.b" would read the
  // same as the two aspects "a" and "b". Refusing dots keeps the name unambiguous.
  if (std::any_of(aspects.begin(), aspects.end(), [](const std::string& aspect) {
        return aspect.find('.') != std::string::npos;
      })) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 64> identity_key{};
  std::copy(x25519.begin(), x25519.end(), identity_key.begin());
  // The identity key is the X25519 half in bytes 0-31 and the Ed25519 half in bytes 32-63.
  std::copy(ed25519.begin(), ed25519.end(), identity_key.begin() + 32);
  const auto name_hash = bravindle::destination_name_digest(app_name, aspects);
  const auto identity_hash = bravindle::identity_hash_of(identity_key);
  crypto::Sha256 hasher;
  hasher.update(name_hash);
  hasher.update(identity_hash);
  const auto digest = hasher.finish();
  std::array<std::uint8_t, 16> out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

// A field that fails to decode, or a dotted aspect, counts as Mismatched rather than NotComputed,
// so a caller gets a definite answer.
DestinationHashOutcome destination_hash_recomputes(const ReticulumTransportDestination& d) {
  const auto x25519 = decode_exact(d.reticulum_x25519_pubkey, 32);
  const auto ed25519 = decode_exact(d.reticulum_ed25519_pubkey, 32);
  const auto hash = decode_exact(d.destination_hash, 16);
  if (!x25519 || !ed25519 || !hash) return DestinationHashOutcome::Mismatched;
  const auto recomputed =
      reticulum_destination_hash(d.app_name, d.aspects, std::span<const std::uint8_t, 32>(*x25519),
                                 std::span<const std::uint8_t, 32>(*ed25519));
  // std::equal reads 16 bytes from hash without a bound of its own; decode_exact has already fixed
  // that length.
  if (!recomputed || !std::equal(recomputed->begin(), recomputed->end(), hash->begin())) {
    return DestinationHashOutcome::Mismatched;
  }
  return DestinationHashOutcome::Matched;
}

TransportBindingCheck verify_transport_binding(
    const TransportBinding& binding, std::span<const records::ThresholdMember> candidates) {
  // 1. The signed envelope must say what the typed fields say.
  const json::Value projection = transport_binding_projection(binding);
  std::vector<records::ProjectedMember> members;
  for (const auto& [name, value] : projection.as_object()) members.emplace_back(name, value);
  try {
    // Reports a difference by throwing; the error is copied into the result so the caller can see
    // the cause. Later steps use the typed fields, so they depend on this check having passed.
    records::check_subject_binding(binding.signed_envelope, members, "transport binding");
  } catch (const records::SubjectBindingError& error) {
    base::log::warn(kTarget, "transport binding refused on subject binding",
                    {{"error", std::string_view(error.what())}});
    TransportBindingCheck check = verdict(TransportBindingVerdict::SubjectMismatch);
    check.subject_error = error;
    return check;
  }

  // 2. Key and hash lengths.
  const ReticulumTransportDestination& d = binding.transport_destination;
  const auto reticulum_ed25519 = decode_exact(d.reticulum_ed25519_pubkey, 32);
  const auto reticulum_x25519 = decode_exact(d.reticulum_x25519_pubkey, 32);
  const auto destination_hash = decode_exact(d.destination_hash, 16);
  // Malformed concerns the binding's own fields. A candidate whose stored key does not decode is
  // treated as UnknownSigner below.
  if (!reticulum_ed25519 || !reticulum_x25519 || !destination_hash) {
    return verdict(TransportBindingVerdict::Malformed);
  }

  // 3. The signer, by its key id, byte for byte.
  const auto signer = std::find_if(candidates.begin(), candidates.end(), [&](const auto& member) {
    // The first candidate with this id is taken, so a later duplicate is not tried if the
    // signature fails.
    return member.member_id == binding.attesting_key_id;
  });
  if (signer == candidates.end()) return verdict(TransportBindingVerdict::UnknownSigner);
  const auto federation_ed25519 = decode_exact(signer->ed25519_public_key_base64, 32);
  if (!federation_ed25519) return verdict(TransportBindingVerdict::UnknownSigner);

  // 4, 5. Key separation.
  if (*reticulum_ed25519 == *federation_ed25519) {
    return verdict(TransportBindingVerdict::KeySeparationViolation);
  }
  if (binding.encryption_pubkeys) {
    const auto encryption_x25519 = decode_exact(binding.encryption_pubkeys->x25519_base64, 32);
    if (!encryption_x25519) return verdict(TransportBindingVerdict::Malformed);
    if (*encryption_x25519 == *reticulum_x25519) {
      return verdict(TransportBindingVerdict::KeySeparationViolation);
    }
  }

  // 6, 7. Both halves over the canonical envelope, by the found signer alone.
  const std::string canonical = jcs_canonicalize(binding.signed_envelope);
  // A missing post-quantum signature or key is passed on as nullopt, leaving the strict policy to
  // decide on it. The views borrow from binding and signer.
  const std::optional<std::string_view> pqc_signature =
      binding.signature.mldsa65_signature_base64
          ? std::optional<std::string_view>(*binding.signature.mldsa65_signature_base64)
          : std::nullopt;
  const std::optional<std::string_view> pqc_key =
      signer->mldsa65_public_key_base64
          ? std::optional<std::string_view>(*signer->mldsa65_public_key_base64)
          : std::nullopt;
  try {
    records::verify_hybrid_signature(
        bytes_of(canonical), binding.signature.ed25519_signature_base64, pqc_signature,
        signer->ed25519_public_key_base64, pqc_key, records::HybridPolicy::strict(), std::nullopt);
  } catch (const base::Error&) {
    return verdict(TransportBindingVerdict::SignatureInvalid);
  }

  // 8. The hash derives from the keys.
  const DestinationHashOutcome hash = destination_hash_recomputes(d);
  return verdict(hash == DestinationHashOutcome::Matched
                     ? TransportBindingVerdict::Verified
                     : TransportBindingVerdict::DestinationHashMismatch,
                 hash);
}

// Signs the same canonical form that verify_transport_binding rebuilds, so member order or spacing
// in the source JSON does not affect the signature.
HybridSignaturePair sign_canonical(const json::Value& value, const FederationSigner& signer) {
  const std::string canonical = jcs_canonicalize(value);
  return signer.sign_hybrid(bytes_of(canonical));
}

}  // namespace fenra::verify
