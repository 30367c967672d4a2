/*
 * Settles whose signature goes with a stored attestation when it leaves the local tier or reaches
 * a wider audience, and makes that signature when one is needed. custody_for canonicalizes the
 * row's envelope, then branches on two facts: whether this node is the attester and whether the
 * row already carries a classical signature. A widening takes two calls: choose_widening_signer
 * picks the node or the caller's signer, and sign_widening stamps, signs and assembles the new row
 * with that pick. check_audience_wider stands apart; neither path calls it here.
 */
#include "fenra/persist/engine/mesh_entry.hpp"

#include <array>
#include <span>
#include <string>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/persist/engine/attestation_assembly.hpp"
#include "fenra/persist/engine/hybrid_signing.hpp"
#include "fenra/persist/engine/key_id.hpp"
#include "fenra/persist/engine_services.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hybrid_signature.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::persist::engine {
namespace {

using records::FederationError;

// The array index is the rank, so reordering or inserting a word changes which widenings
// check_audience_wider accepts.
constexpr std::array<std::string_view, 7> kCohortOrder = {
    "self", "family", "community", "affiliations", "species", "biosphere", "federation"};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The stored JSON column must hash to the content hash: its canonical bytes must read back
// into a value with the same canonical bytes, or a verifier re-canonicalizing the stored column
// would hash something other than what was signed.
void ensure_storage_stable_envelope(const std::string& bytes) {
  std::string again;
  try {
    again = base::json::jcs_canonical_bytes(base::json::parse(bytes));
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string("envelope does not re-read: ") + error.what());
  }
  // The comparison is byte for byte, so even a difference that leaves the JSON meaning the same is
  // refused.
  if (again != bytes) {
    throw FederationError::backend(
        "envelope re-reads to other canonical bytes; the stored column would not hash to the "
        "content hash");
  }
}

}  // namespace

std::optional<int> cohort_rank(std::string_view word) {
  for (std::size_t i = 0; i < kCohortOrder.size(); ++i) {
    // The match is exact and case-sensitive: "species" gives 4, while "Species" falls through to
    // none.
    if (kCohortOrder[i] == word) return static_cast<int>(i);
  }
  return std::nullopt;
}

CrossingBytes crossing_canonicalize(const base::json::Value& envelope) {
  CrossingBytes out;
  try {
    out.canonical = base::json::jcs_canonical_bytes(envelope);
  } catch (const base::json::JcsError& error) {
    throw FederationError::backend(std::string("crossing canonicalize: ") + error.what());
  }
  // The inner failure is wrapped again so that its text carries the "at rest" prefix and can be
  // told from a failure of the first canonicalization.
  try {
    ensure_storage_stable_envelope(out.canonical);
  } catch (const FederationError& error) {
    throw FederationError::backend(std::string("crossing canonicalize at rest: ") + error.what());
  }
  // The hash covers the same bytes that custody_for signs, so digest and signature share one
  // preimage.
  out.sha256_hex = base::hex_encode(crypto::sha256(bytes_of(out.canonical)));
  return out;
}

void check_audience_wider(const records::Attestation& prior, std::string_view requested) {
  const std::optional<int> prior_rank = cohort_rank(prior.cohort_scope);
  const std::optional<int> requested_rank = cohort_rank(requested);
  // An unknown word on either side has no rank and is refused, as is an equal rank. From "family"
  // (1) to "community" (2) passes; "family" to "family" fails because 1 is not above 1.
  if (prior_rank && requested_rank && *requested_rank > *prior_rank) return;
  throw FederationError(records::federation_error::AudienceNotWider{
      prior.attestation_id, prior.cohort_scope, std::string(requested)});
}

std::int64_t age_ms(base::Instant asserted_at, base::Instant now) {
  // Dividing before the cast narrows the smaller number. A difference of 1,999,999 ns gives 1, and
  // -1,999,999 ns gives -1.
  return static_cast<std::int64_t>((now.unix_nanos() - asserted_at.unix_nanos()) / 1'000'000);
}

CustodyVerdict custody_for(const EngineServices& services, const records::Attestation& row,
                           const records::LocalSigner* actor_signer) {
  // The clock is read once, so a signature's timestamp and a waiting row's age refer to the same
  // instant.
  const base::Instant now = services.clock();
  std::string node_key_id;
  try {
    node_key_id = federation_key_id_of(services);
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string("custody_for derive key_id: ") + error.what());
  }
  const base::json::Value envelope = row.attestation_envelope;
  // This runs ahead of every branch, so a row whose envelope cannot be canonicalized throws even
  // if it is already signed or would only have to wait.
  const CrossingBytes bytes = crossing_canonicalize(envelope);
  // The classical half alone decides this; the post-quantum half may be absent and is copied as it
  // stands.
  const bool signed_at_write = !row.scrub_signature_classical.empty();
  const bool node_is_author = row.attesting_key_id == node_key_id;

  // Shared by the node and actor branches, so both pair the fresh signature with the hash computed
  // above, not with a hash stored on the row.
  auto actor_signed_now = [&](const records::HybridSignature& signature, std::string key_id) {
    return ActorSigned{bytes.sha256_hex,  base::base64_encode(signature.classical.signature),
                       std::move(key_id), base::base64_encode(signature.pqc.signature),
                       envelope,          truncate_to_millis(now)};
  };
  auto node_sign = [&](std::string_view step) {
    try {
      return sign_hybrid(services, bytes_of(bytes.canonical));
    } catch (const base::Error& error) {
      throw FederationError::backend(std::string(step) + error.what());
    }
  };

  if (node_is_author && signed_at_write) {
    // Signed at write by this node: the row's own custody, byte for byte; nothing is signed.
    return TierPromotionCustody{
        ActorSigned{row.original_content_hash, row.scrub_signature_classical, row.scrub_key_id,
                    row.scrub_signature_pqc, envelope, row.scrub_timestamp}};
  }
  // The row is unsigned here, since the branch above returned for a signed one; the node therefore
  // signs as author.
  if (node_is_author) {
    return TierPromotionCustody{
        actor_signed_now(node_sign("custody_for sign_hybrid: "), node_key_id)};
  }
  // Another key is the author and has already signed. The node adds its signature over the
  // recomputed canonical bytes, and actor_signer is ignored even when the caller supplies one.
  if (signed_at_write) {
    const records::HybridSignature signature = node_sign("custody_for co-scrub sign_hybrid: ");
    return TierPromotionCustody{
        NodeCoScrub{node_key_id, base::base64_encode(signature.classical.signature),
                    base::base64_encode(signature.pqc.signature), format_rfc3339_millis(now)}};
  }
  // Left over is an unsigned row by another key. The offered key is compared before signing, so a
  // signer for the wrong key never produces a signature over this envelope.
  if (actor_signer != nullptr) {
    std::string offered = derive_key_id(*actor_signer);
    if (offered != row.attesting_key_id) {
      throw FederationError(records::federation_error::CustodyIsNotTheActor{
          row.attestation_id, row.attesting_key_id, std::move(offered)});
    }
    records::HybridSignature signature;
    try {
      signature = actor_signer->sign_hybrid(bytes_of(bytes.canonical));
    } catch (const base::Error& error) {
      throw FederationError::backend(std::string("custody_for: the actor's signer failed: ") +
                                     error.what());
    }
    return TierPromotionCustody{actor_signed_now(signature, std::move(offered))};
  }
  return AwaitingActorVerdict{row.attestation_id, age_ms(row.asserted_at, now)};
}

WideningSignerVerdict choose_widening_signer(const EngineServices& services,
                                             const records::Attestation& prior,
                                             const records::LocalSigner* actor_signer,
                                             base::Instant now) {
  std::string node_key_id;
  try {
    node_key_id = federation_key_id_of(services);
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string("widen_audience derive key_id: ") + error.what());
  }
  // For the node's own row the default null actor selects the node, whatever signer the caller
  // passed.
  if (prior.attesting_key_id == node_key_id) return WideningSigner{};
  if (actor_signer == nullptr) {
    return AwaitingActorVerdict{prior.attestation_id, age_ms(prior.asserted_at, now)};
  }
  std::string offered = derive_key_id(*actor_signer);
  if (offered != prior.attesting_key_id) {
    throw FederationError(records::federation_error::CustodyIsNotTheActor{
        prior.attestation_id, prior.attesting_key_id, std::move(offered)});
  }
  // The pointer is borrowed, so the caller's signer must stay alive until sign_widening has used
  // it.
  return WideningSigner{actor_signer};
}

records::Attestation sign_widening(const EngineServices& services,
                                   const records::Attestation& prior, const WideningSigner& signer,
                                   EmitAttestationInput widening, base::Instant now) {
  // Stamping comes first because the signature must cover the stamped envelope; the same bytes
  // then go to assemble unchanged.
  const std::string bytes = stamp_and_canonicalize(widening, prior.attesting_key_id, now);
  records::HybridSignature signature;
  // No key is compared here. The signer must come from choose_widening_signer for this same prior,
  // because the row below is attributed to the prior's author whichever branch signs.
  if (signer.actor != nullptr) {
    try {
      signature = signer.actor->sign_hybrid(bytes_of(bytes));
    } catch (const base::Error& error) {
      throw FederationError::backend(std::string("widen_audience: the actor's signer failed: ") +
                                     error.what());
    }
  } else {
    try {
      signature = sign_hybrid(services, bytes_of(bytes));
    } catch (const base::Error& error) {
      throw FederationError::backend(std::string("widen_audience sign_hybrid: ") + error.what());
    }
  }
  return assemble(prior.attesting_key_id, bytes, signature, widening).row;
}

}  // namespace fenra::persist::engine
