/*
 * Carries an attestation to a wider audience by one of two routes. Entry takes a stored row and
 * works out the custody, meaning whose signatures accompany it into the federation tier; widening
 * builds and signs a new row that supersedes the prior one. On both routes a prepare step returns
 * either a finished outcome or the signed material, and only the latter is handed to the directory
 * to be applied. A signature in the author's name comes only from a key that derives to the
 * author's id. When no such key is at hand, the outcome says that the row awaits its actor.
 */
#include "fenra/engine/mesh_entry.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/engine/hybrid_signing.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/federation/admission/attestation_rules.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/rules/widening_check.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/contextual_integrity.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hybrid_signature.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/transform_algebra.hpp"

namespace fenra::engine {
namespace {

using records::FederationError;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// This node as it crosses rows: its federation key id and the composed signer, or, on an engine
// whose composed classical key is no Ed25519 key (one opened on its platform key store), its
// hybrid identity, the LocalSigner from which the directory knows the node.
struct NodeIdentity {
  std::string key_id;
  const records::LocalSigner* signer = nullptr;  // null: the composed signer
};

NodeIdentity node_identity(const EngineServices& services, std::string_view step) {
  try {
    // Failure to derive the federation key id is what triggers the fallback to the LocalSigner.
    // Only when there is none does the error reach the caller, prefixed with `step` to show which
    // operation asked.
    return {federation_key_id_of(services), nullptr};
  } catch (const base::Error& error) {
    if (services.local_signer) {
      // The signer pointer is borrowed from the services, so a NodeIdentity must not outlive them.
      return {derive_key_id(*services.local_signer), services.local_signer.get()};
    }
    throw FederationError::backend(std::string(step) + error.what());
  }
}

records::HybridSignature node_sign_hybrid(const EngineServices& services,
                                          const NodeIdentity& node,
                                          std::span<const std::uint8_t> bytes) {
  // The signer must be the one that goes with node.key_id, or the signature would not belong to
  // the id recorded beside it. The null case still needs a LocalSigner, because sign_hybrid throws
  // without one.
  return node.signer != nullptr ? node.signer->sign_hybrid(bytes) : sign_hybrid(services, bytes);
}

}  // namespace

std::optional<int> cohort_rank(std::string_view word) {
  return federation::admission::cohort_scope_rank(word);
}

// The requested scope must rank strictly higher. If ranks ran 1, 2, 3, a row at 2 could go to 3
// but not to 2 or 1. A scope word without a rank, on either side, is refused as well, since the
// two cannot be compared.
void check_audience_wider(const records::Attestation& prior, std::string_view requested) {
  const std::optional<int> prior_rank = cohort_rank(prior.cohort_scope);
  const std::optional<int> requested_rank = cohort_rank(requested);
  if (prior_rank && requested_rank && *requested_rank > *prior_rank) return;
  throw FederationError(records::federation_error::AudienceNotWider{
      prior.attestation_id, prior.cohort_scope, std::string(requested)});
}

// Whole milliseconds, with the remainder dropped: 1,999,999 ns gives 1.
std::int64_t age_ms(base::Instant asserted_at, base::Instant now) {
  return static_cast<std::int64_t>((now.unix_nanos() - asserted_at.unix_nanos()) / 1'000'000);
}

// Two facts decide the custody: whether this node is the author, and whether the row was signed
// when written. The node's own signed row keeps its signature, and its unsigned row is signed now.
// Another author's signed row gets this node's co-signature, and an unsigned one needs the
// author's signer. `actor_signer` is consulted in that last case only and ignored in the others.
CustodyVerdict custody_for(const EngineServices& services, const records::Attestation& row,
                           const records::LocalSigner* actor_signer) {
  const base::Instant now = services.clock();
  const NodeIdentity node = node_identity(services, "custody_for derive key_id: ");
  const std::string& node_key_id = node.key_id;
  const base::json::Value envelope = row.attestation_envelope;
  // Canonicalized once, so that the recorded hash and any new signature cover the same bytes.
  const CrossingBytes bytes = crossing_canonicalize(envelope);
  const bool signed_at_write = !row.scrub_signature_classical.empty();
  const bool node_is_author = row.attesting_key_id == node_key_id;

  // Builds custody for a signature made during this call. `key_id` must name the key that made the
  // signature. The timestamp is this call's instant cut to milliseconds, not the time the row was
  // asserted.
  auto actor_signed_now = [&](const records::HybridSignature& signature, std::string key_id) {
    return ActorSigned{bytes.sha256_hex,  base::base64_encode(signature.classical.signature),
                       std::move(key_id), base::base64_encode(signature.pqc.signature),
                       envelope,          truncate_to_millis(now)};
  };
  auto node_sign = [&](std::string_view step) {
    try {
      return node_sign_hybrid(services, node, bytes_of(bytes.canonical));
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
  // Reached only for an unsigned row, as the signed case has already returned.
  if (node_is_author) {
    return TierPromotionCustody{
        actor_signed_now(node_sign("custody_for sign_hybrid: "), node_key_id)};
  }
  // The author's signature stays as it is, and the node adds its own over the same canonical
  // envelope under its own key id. This is why no signer from the author is needed here.
  if (signed_at_write) {
    const records::HybridSignature signature = node_sign("custody_for co-scrub sign_hybrid: ");
    return TierPromotionCustody{
        NodeCoScrub{node_key_id, base::base64_encode(signature.classical.signature),
                    base::base64_encode(signature.pqc.signature), format_rfc3339_millis(now)}};
  }
  if (actor_signer != nullptr) {
    std::string offered = derive_key_id(*actor_signer);
    // Checked before signing, so a key that is not the author's never signs the row. The error
    // carries both ids, the expected one and the one offered.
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
  // Not an error: the row can be presented again with its author's signer. The verdict reports how
  // long ago the row was asserted.
  return AwaitingActorVerdict{row.attestation_id, age_ms(row.asserted_at, now)};
}

// Unlike custody_for, this ignores any signature the prior row carries. Widening creates a new row
// with different bytes, so the author has to sign afresh even if the prior was signed when
// written.
WideningSignerVerdict choose_widening_signer(const EngineServices& services,
                                             const records::Attestation& prior,
                                             const records::LocalSigner* actor_signer,
                                             base::Instant now) {
  const NodeIdentity node = node_identity(services, "widen_audience derive key_id: ");
  // The pointer may be null here, which sign_widening reads as the engine's composed signer and
  // not as a missing one.
  if (prior.attesting_key_id == node.key_id) return WideningSigner{node.signer};
  if (actor_signer == nullptr) {
    return AwaitingActorVerdict{prior.attestation_id, age_ms(prior.asserted_at, now)};
  }
  std::string offered = derive_key_id(*actor_signer);
  if (offered != prior.attesting_key_id) {
    throw FederationError(records::federation_error::CustodyIsNotTheActor{
        prior.attestation_id, prior.attesting_key_id, std::move(offered)});
  }
  return WideningSigner{actor_signer};
}

// The new row is attributed to the prior row's author, whichever signer is passed. The signer must
// therefore come from choose_widening_signer for the same prior, which has matched the key to that
// author.
records::Attestation sign_widening(const EngineServices& services,
                                   const records::Attestation& prior, const WideningSigner& signer,
                                   EmitAttestationInput widening, base::Instant now) {
  // Stamping comes before signing, because the signature has to cover the final bytes. The same
  // bytes then go to assemble, and a change to the body in between would leave the signature over
  // something else.
  const std::string bytes = stamp_and_canonicalize(widening, prior.attesting_key_id, now);
  records::HybridSignature signature;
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

// Builds the unsigned body of the superseding row: the prior envelope minus the stripped fields
// and the managed members, plus the members that describe this widening. Nothing is signed or
// stored here.
EmitAttestationInput widening_strip(const records::Attestation& prior,
                                    const records::Audience& audience,
                                    const std::vector<std::string>& strip,
                                    base::Instant widened_at) {
  namespace json = base::json;
  std::vector<records::TransformOp> strips;
  strips.reserve(strip.size());
  for (const std::string& path : strip) strips.emplace_back(records::transform_op::StripField{path});
  json::Value stripped;
  try {
    stripped = records::apply_transforms(strips, prior.attestation_envelope);
  } catch (const records::TransformError& error) {
    throw FederationError::backend(std::string("widening strip: ") + error.what());
  }

  // If the stripped value is no object, the envelope starts out empty and holds only the members
  // set below.
  json::Object envelope;
  if (stripped.is_object()) {
    std::vector<const json::Object::Member*> members;
    for (const auto& member : stripped.as_object()) members.push_back(&member);
    // Sorting gives the copied members a fixed order whatever order they were stored in. The sort
    // is stable, so repeated names keep their relative order.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* member : members) {
      const std::string& name = member->first;
      // Managed members are not inherited from the prior, so an old audience or reference cannot
      // leak into the new claim. `asserted_at` is skipped for another reason: it is put back below
      // from the unstripped envelope.
      if (federation::rules::is_widening_managed_member(name) || name == "asserted_at") continue;
      // A dimension that is not text is dropped, not kept as an unnamed member.
      if (name == "dimension" && !member->second.is_string()) continue;
      envelope.set(name, member->second);
    }
  }
  std::visit(
      [&](const auto& target) {
        using T = std::decay_t<decltype(target)>;
        // The key member follows the kind of audience. A family sets family_key_id, community and
        // affiliations share community_key_id, and other kinds add no key.
        if constexpr (std::is_same_v<T, records::audience::Family>) {
          envelope.set("family_key_id", json::Value(target.family_key_id));
        } else if constexpr (std::is_same_v<T, records::audience::Community> ||
                             std::is_same_v<T, records::audience::Affiliations>) {
          envelope.set("community_key_id", json::Value(target.community_key_id));
        }
      },
      audience);
  // The claim keeps its own instant, read from the stored envelope: stripping it changes nothing.
  if (const json::Value* asserted = prior.attestation_envelope.is_object()
                                        ? prior.attestation_envelope.as_object().find("asserted_at")
                                        : nullptr;
      asserted != nullptr && asserted->is_string()) {
    envelope.set("asserted_at", *asserted);
  }
  envelope.set("widened_at", json::Value(format_rfc3339_millis(widened_at)));
  envelope.set("references_attestation_id", json::Value(prior.attestation_id));
  // The scope always differs, so it leads the list, followed by the stripped paths in the caller's
  // order. Stripping "a" and "b" gives "cohort_scope", "a", "b"; stripping nothing leaves
  // "cohort_scope" alone.
  json::Array differs_in{json::Value("cohort_scope")};
  for (const std::string& path : strip) differs_in.emplace_back(path);
  envelope.set("differs_in", json::Value(std::move(differs_in)));

  EmitAttestationInput body;
  body.attestation_type = "supersedes";
  // Subject, expiry, weight and subject keys are carried over unchanged, so widening alters who
  // may see the claim without altering these terms. Only the scope is taken from the new audience.
  body.attested_key_id = prior.attested_key_id;
  body.attestation_envelope = parse_envelope_core(json::Value(std::move(envelope)));
  body.expires_at = prior.expires_at;
  body.weight = prior.weight;
  body.cohort_scope = std::string(records::cohort_scope_word(audience));
  body.subject_key_ids = prior.subject_key_ids;
  return body;
}

// Works on a row the caller has already fetched and writes nothing. A missing row is an error,
// while a row already at federation tier is a normal answer, so repeating a completed entry is
// harmless and signs nothing. Otherwise the result is either the custody or the verdict that the
// actor is awaited.
MeshEntryStep prepare_mesh_entry(const EngineServices& services, std::string_view attestation_id,
                                 const std::optional<records::Attestation>& row,
                                 const records::LocalSigner* actor_signer) {
  if (!row) {
    throw FederationError::invalid_argument("enter_mesh: row " + std::string(attestation_id) +
                                            " does not exist");
  }
  if (row->tier == "federation") {
    return records::MeshCrossingOutcome{
        records::mesh_crossing_outcome::AlreadyInMesh{row->attestation_id}};
  }
  CustodyVerdict verdict = custody_for(services, *row, actor_signer);
  if (auto* waiting = std::get_if<AwaitingActorVerdict>(&verdict)) {
    return records::MeshCrossingOutcome{std::move(*waiting)};
  }
  return std::get<TierPromotionCustody>(std::move(verdict));
}

WideningStep prepare_widening(const EngineServices& services, std::string_view prior_attestation_id,
                              const std::optional<records::Attestation>& prior,
                              const records::ContextualIntegrity& contextual_integrity,
                              const std::vector<std::string>& strip,
                              const records::LocalSigner* actor_signer) {
  if (!prior) {
    throw FederationError::invalid_argument("widen_audience: prior row " +
                                            std::string(prior_attestation_id) + " does not exist");
  }
  // The audience is checked before a signer is sought, so a request that is not wider fails at
  // once and is not answered as one that merely awaits its actor.
  check_audience_wider(*prior, records::cohort_scope_word(contextual_integrity.recipient_see));
  const base::Instant now = services.clock();
  WideningSignerVerdict choice = choose_widening_signer(services, *prior, actor_signer, now);
  if (auto* waiting = std::get_if<AwaitingActorVerdict>(&choice)) {
    return records::MeshCrossingOutcome{std::move(*waiting)};
  }
  // One instant for the body and the stamp, so `widened_at` and the row's scrub time agree.
  const base::Instant widened_at = truncate_to_millis(now);
  return records::SignedAttestation{sign_widening(
      services, *prior, std::get<WideningSigner>(choice),
      widening_strip(*prior, contextual_integrity.recipient_see, strip, widened_at), widened_at)};
}

// Fetches the row, prepares it, and asks the directory to apply the result. The contextual
// integrity is not examined on this route, only passed on.
records::MeshCrossingOutcome enter_mesh(const EngineServices& services,
                                        std::string_view attestation_id,
                                        const records::ContextualIntegrity& contextual_integrity,
                                        const records::LocalSigner* actor_signer) {
  MeshEntryStep step = prepare_mesh_entry(
      services, attestation_id, services.directory->get_attestation(attestation_id), actor_signer);
  // An outcome settled during preparation is returned without asking the directory to change
  // anything.
  if (auto* answered = std::get_if<records::MeshCrossingOutcome>(&step)) {
    return std::move(*answered);
  }
  return services.directory->enter_mesh(attestation_id, contextual_integrity,
                                        std::get<TierPromotionCustody>(step));
}

// The contextual integrity is used twice, first to build and sign the new row and then in the
// directory call. Both uses must see the same value, or the signed scope would differ from the
// requested one.
records::MeshCrossingOutcome widen_audience(
    const EngineServices& services, std::string_view prior_attestation_id,
    const records::ContextualIntegrity& contextual_integrity, const std::vector<std::string>& strip,
    const records::LocalSigner* actor_signer) {
  WideningStep step = prepare_widening(services, prior_attestation_id,
                                       services.directory->get_attestation(prior_attestation_id),
                                       contextual_integrity, strip, actor_signer);
  if (auto* answered = std::get_if<records::MeshCrossingOutcome>(&step)) {
    return std::move(*answered);
  }
  return services.directory->widen_audience(prior_attestation_id, contextual_integrity,
                                            std::get<records::SignedAttestation>(step));
}

}  // namespace fenra::engine
