#pragma once

// Mesh entry: how a local-tier row crosses into the federation over its unchanged bytes, and
// who vouches for those bytes at the crossing. The node signs what it authored, co-signs what
// another key signed at write, lets the actor's own signer sign when the caller holds it, and
// otherwise leaves the row waiting for its actor: it never re-signs another author's row.
//
// The steps are computed on the calling thread and write nothing; `enter_mesh` and
// `widen_audience` end with the one directory write that carries the custody or the signed
// widening, so a failure anywhere before it leaves the store unchanged. Nothing here takes a lock
// or keeps state between calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/crossing/crossing_bytes.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/mesh_crossing.hpp"

namespace fenra::records {
class LocalSigner;
struct ContextualIntegrity;
struct EmitAttestationInput;
}  // namespace fenra::records
namespace fenra::engine {
using records::EmitAttestationInput;
}

namespace fenra::engine {
struct EngineServices;
}

namespace fenra::engine {

// The custody handed to the directory with a crossing, and the verdict that the row waits for
// its actor (nothing was signed).
using records::ActorSigned;
using records::NodeCoScrub;
using records::TierPromotionCustody;
using AwaitingActorVerdict = records::mesh_crossing_outcome::AwaitingActor;

using CustodyVerdict = std::variant<TierPromotionCustody, AwaitingActorVerdict>;

// The rank of an audience word, narrowest first: self 0 ... federation 6; none for any other.
std::optional<int> cohort_rank(std::string_view word);

using federation::CrossingBytes;
using federation::crossing_canonicalize;

// Succeeds when `requested` ranks strictly above the prior's cohort_scope; otherwise throws
// FederationError (AudienceNotWider).
void check_audience_wider(const records::Attestation& prior, std::string_view requested);

// Whole milliseconds from `asserted_at` to `now`, rounded toward zero.
std::int64_t age_ms(base::Instant asserted_at, base::Instant now);

// The custody of a local-tier row at its crossing (`custody_for`). `actor_signer` may be null.
// Throws FederationError: Backend for key id, canonicalization and signing failures,
// CustodyIsNotTheActor for an actor signer whose key is not the row's author.
CustodyVerdict custody_for(const EngineServices& services, const records::Attestation& row,
                           const records::LocalSigner* actor_signer);

// Who signs the widening of a prior row: only its author. `actor` null means this node (the
// prior is the node's own row); otherwise it is the caller's signer for the prior's author.
struct WideningSigner {
  const records::LocalSigner* actor = nullptr;

  bool operator==(const WideningSigner&) const = default;
};

using WideningSignerVerdict = std::variant<WideningSigner, AwaitingActorVerdict>;

// Picks the widening's signer; there is no delegated widening. Throws FederationError: Backend
// "widen_audience derive key_id: ..." and CustodyIsNotTheActor for an actor signer whose key
// is not the prior's author.
WideningSignerVerdict choose_widening_signer(const EngineServices& services,
                                             const records::Attestation& prior,
                                             const records::LocalSigner* actor_signer,
                                             base::Instant now);

// Stamps the widening request under the prior's author, signs it with the chosen signer and
// assembles the row, so that the new row's attester and scrub key are the prior's author.
// Throws FederationError; writes nothing.
records::Attestation sign_widening(const EngineServices& services,
                                   const records::Attestation& prior, const WideningSigner& signer,
                                   EmitAttestationInput widening, base::Instant now);

// The unsigned body of the widening of `prior` to `audience` (`widening_strip`): a "supersedes"
// of the prior whose envelope is the prior's without the `strip` paths and the managed members,
// naming the new cohort target, the prior's own `asserted_at`, `widened_at` (milliseconds),
// `references_attestation_id` and `differs_in` ("cohort_scope", then each strip path). The row
// fields (attested key, subjects, weight, expiry) are the prior's. A strip path is
// slash-separated from the envelope root, `*` standing for every element or member; a path of
// one protected root member is logged and left alone. Throws FederationError (InvalidArgument)
// when the resulting envelope does not read as an envelope.
EmitAttestationInput widening_strip(const records::Attestation& prior,
                                    const records::Audience& audience,
                                    const std::vector<std::string>& strip,
                                    base::Instant widened_at);

// Everything `enter_mesh` decides before the directory's write, given what `get_attestation`
// answered for `attestation_id`: an answer already (AlreadyInMesh for a row at the federation
// tier, AwaitingActor for a row that must wait for its author), or the custody to hand over.
// Throws FederationError: InvalidArgument "enter_mesh: row {id} does not exist" for no row, and
// the errors of `custody_for`. Signs when the custody needs it; writes nothing.
using MeshEntryStep = std::variant<records::MeshCrossingOutcome, TierPromotionCustody>;
MeshEntryStep prepare_mesh_entry(const EngineServices& services, std::string_view attestation_id,
                                 const std::optional<records::Attestation>& row,
                                 const records::LocalSigner* actor_signer);

// Everything `widen_audience` decides before the directory's write, given what
// `get_attestation` answered for the prior: AwaitingActor, or the signed widening row. Throws
// FederationError: InvalidArgument "widen_audience: prior row {id} does not exist",
// AudienceNotWider, the errors of `choose_widening_signer`, `widening_strip` and
// `sign_widening`. Writes nothing.
using WideningStep = std::variant<records::MeshCrossingOutcome, records::SignedAttestation>;
WideningStep prepare_widening(const EngineServices& services, std::string_view prior_attestation_id,
                              const std::optional<records::Attestation>& prior,
                              const records::ContextualIntegrity& contextual_integrity,
                              const std::vector<std::string>& strip,
                              const records::LocalSigner* actor_signer);

// Crosses the local-tier row `attestation_id` into the mesh over its unchanged bytes, under the
// custody `custody_for` decides, through the directory's `enter_mesh`. `actor_signer` (may be
// null) is the row author's own signer when the caller holds it. Returns AlreadyInMesh for a row
// already at the federation tier and AwaitingActor for a row that must wait for its author;
// otherwise the directory's outcome. Throws the errors of `prepare_mesh_entry` and the
// directory's own, unchanged.
records::MeshCrossingOutcome enter_mesh(const EngineServices& services,
                                        std::string_view attestation_id,
                                        const records::ContextualIntegrity& contextual_integrity,
                                        const records::LocalSigner* actor_signer);

// Widens the mesh row `prior_attestation_id` to the audience `contextual_integrity.recipient_see`
// by a new "supersedes" row signed by the prior's author, leaving the prior untouched; `strip`
// names the envelope paths the new row leaves out. Returns AwaitingActor when the prior's author
// is another key and no signer of theirs is in hand; otherwise the directory's outcome (Crossed
// or AlreadyWidened). Throws the errors of `prepare_widening` and the directory's own,
// unchanged.
records::MeshCrossingOutcome widen_audience(
    const EngineServices& services, std::string_view prior_attestation_id,
    const records::ContextualIntegrity& contextual_integrity, const std::vector<std::string>& strip,
    const records::LocalSigner* actor_signer);

}  // namespace fenra::engine
