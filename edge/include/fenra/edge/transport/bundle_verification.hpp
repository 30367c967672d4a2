#pragma once

// Verifying a peer's build-attestation bundle against this node's federation directory, and the
// gate that lets a durable save of a peer's transport binding say rooted only for a peer whose
// bundle verifies.
//
// The bundle (a signed MRG object of kind "build_attestation_bundle", signed by its presenter)
// carries in body.manifest_contribution the pipeline's signed statement of the build:
//
//   {"schema": ..., "kind": "build_manifest_contribution", "key_id": <pipeline>, "created_at": ...,
//    "body": {"signed_envelope": {"row": {"attestation_id", "attesting_key_id",
//                                         "attested_key_id", "dimension", "delegation_scope",
//                                         "cohort_scope"},
//                                 "build": {"target", "build_id", "binary_hash",
//                                           "binary_version"}},
//             "ed25519_signature_base64": ..., "mldsa65_signature_base64": ...}}
//
// The presenter's hybrid pair (`signatures`) covers the RFC 8785 bytes of the bundle's body; the
// pipeline's pair covers those of its signed envelope. Keys come from the directory only, never
// from the bundle. The pipeline counts while it holds "infra:attest" as seen from this node: by
// a trust-root conferral (delegation or family quorum, judged from this node's own key) or as
// an accord-conferred role.
//
// Everything here reads the directory and writes nothing to it; the gate writes only the peer
// bundle store's cache. Threads: the caller's; no lock is held across a directory call.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "fenra/edge/transport/peer_bundle_store.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::edge::transport {

class RootingDirectory;

inline constexpr std::string_view kInfraAttestDuty = "infra:attest";

// Whether `pipeline_key_id` holds "infra:attest" on either standing plane, the trust-root
// conferral first (its failure ends the search unchanged), then the role stored on its record
// (federation/trust_root/pipeline_standing.hpp).
// `context` is the key id whose trust roots judge the conferral (this node's). Directory
// failures are thrown unchanged.
std::optional<PipelineStanding> pipeline_standing(const federation::FederationDirectory& directory,
                                                  std::string_view context,
                                                  std::string_view pipeline_key_id);

// The bundle checked in order: size, form, the pipeline key named at body.manifest_contribution
// .body.signed_envelope.row.attesting_key_id, the presenter's record, the pipeline's record,
// the pipeline's standing, then the signatures and statements themselves. Every refusal is
// returned; nothing is logged or cached.
std::variant<BundleVerification, BundleVerificationError> verify_peer_bundle(
    const federation::FederationDirectory& directory, std::span<const std::uint8_t> bundle,
    std::string_view presenter_key_id, std::string_view context);

// The edge's setting for rooted durable saves.
enum class BundleSaveGate : std::uint8_t { Off, RequireBundleForRootedSave };
// "off", "require_bundle_for_rooted_save".
std::string_view bundle_save_gate_name(BundleSaveGate gate) noexcept;
std::optional<BundleSaveGate> bundle_save_gate_of(std::string_view word) noexcept;

// Whether the durable save of `peer_key_id`'s binding may say rooted. An advisory request, or
// the gate off, is answered as asked without reading anything. Otherwise rooted only for a
// registered bundle whose cached verification's standing re-checks equal, or that verifies
// afresh (then cached); every downgrade is logged under fenra_edge::bundle_gate. A re-check
// that finds no standing drops the cached verification; one that fails keeps it. `store` null:
// no bundle can be registered, so a rooted request is downgraded.
bool gate_rooted_save(PeerBundleStore* store, const RootingDirectory& directory,
                      std::string_view viewing_key_id, std::string_view peer_key_id,
                      BundleSaveGate gate, bool rooted);

}  // namespace fenra::edge::transport
