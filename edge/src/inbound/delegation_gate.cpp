// The delegation authority gate: an application request or event passes only when one of the
// canonical nodes this edge recognizes reaches its signer through "message_io" delegations.
// It fails closed on its own data (no roots, a directory that cannot be read) and open only on
// configuration (switched off, or switched on with no directory wired).

#include <algorithm>

#include "edge_shared.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/refusal.hpp"
#include "fenra/federation/admission/delegation_reads.hpp"
#include "inbound/stages.hpp"

namespace fenra::edge::inbound {

namespace log = base::log;
using records::DelegationSubReason;
using records::MessageType;
using records::Reachability;

namespace {

constexpr std::string_view kRequiredScope = "message_io";

// The reason a walk that reached no root gives, strongest first.
struct WalkRecord {
  // The flags gather what the separate roots answered. Several can be set at once, and reason()
  // then picks one by its own order of tests, not by the order in which the roots were walked.
  bool missing_scope = false;
  bool retracted = false;
  bool substrate_fault = false;
  bool depth_cap = false;

  DelegationSubReason reason() const {
    if (missing_scope) return DelegationSubReason::MissingScope;
    if (retracted) return DelegationSubReason::RetractedAtRoot;
    if (depth_cap) return DelegationSubReason::BeyondDepthCap;
    if (substrate_fault) return DelegationSubReason::SubstrateUnavailable;
    // Reached when no flag is set, meaning that each root walked simply did not lead to the
    // signer.
    return DelegationSubReason::SignerUnreached;
  }
};

// Copies the set while holding the shared lock and releases it on return, so the directory reads
// in walk_roots run without the lock and a change to the set meanwhile does not disturb the loop.
std::vector<std::string> trust_roots(const Edge& edge) {
  const EdgeShared& shared = edge.shared();
  std::shared_lock lock(shared.canonical_mutex);
  return {shared.canonical_bootstrap_peers.begin(), shared.canonical_bootstrap_peers.end()};
}

// Returns nullopt when the signer is reached, otherwise the reason for refusal. One reaching root
// is enough, whatever the roots before it answered.
std::optional<DelegationSubReason> walk_roots(RunContext& run, const VerifiedEnvelope& verified,
                                              const federation::FederationDirectory& directory) {
  const std::vector<std::string> roots = trust_roots(run.edge);
  // Without this return an empty list would skip the loop and be reported as SignerUnreached,
  // hiding that there was no root to start from.
  if (roots.empty()) return DelegationSubReason::NoTrustRoots;
  const std::uint64_t max_depth = run.settings.delegation_graph_max_depth;
  WalkRecord walk;
  for (const std::string& root : roots) {
    switch (federation::admission::reachable_under_scope_with_reasons(
        directory, root, verified.envelope.signing_key_id, kRequiredScope, max_depth)) {
      case Reachability::Reachable:
        return std::nullopt;
      case Reachability::RetractedAtRoot:
        walk.retracted = true;
        break;
      case Reachability::MissingScope:
        walk.missing_scope = true;
        break;
      // Neither verdict sets a flag, so they show in the result only through the SignerUnreached
      // fallback.
      case Reachability::SignerUnreached:
      case Reachability::NoTrustRoots:
        break;
      case Reachability::SubstrateUnavailable:
        log::warn(kTarget, "reachable_under_scope_with_reasons returned SubstrateUnavailable verdict",
                  {{"event", "edge.delegation_gate.substrate_fault"}, {"root", root}});
        // A fault on one root does not end the walk, because a later root may still reach the
        // signer.
        walk.substrate_fault = true;
        break;
      case Reachability::BeyondDepthCap:
        log::debug(kTarget,
                   "delegation chain continues past the effective depth cap — no transitive trust "
                   "past it (VR 4.1.1)",
                   {{"event", "edge.delegation_gate.beyond_depth_cap"},
                    {"root", root},
                    {"max_depth", max_depth}});
        walk.depth_cap = true;
        break;
    }
  }
  // For example, three roots answering SubstrateUnavailable, BeyondDepthCap and RetractedAtRoot
  // set three flags, and the result is RetractedAtRoot, because reason() tests retracted before
  // the other two.
  return walk.reason();
}

}  // namespace

// True lets the envelope go on, false refuses it. The exemptions are tested from the cheapest up,
// so other message types never touch the settings or the directory.
bool delegation_gate(RunContext& run, const VerifiedEnvelope& verified) {
  const MessageType type = verified.envelope.message_type;
  if (type != MessageType::OpaqueRequest && type != MessageType::OpaqueEvent) return true;
  if (!run.settings.delegation_authority_gate_enabled) return true;
  const auto& directory = run.edge.directory();
  if (!directory) {
    log::warn(kTarget,
              "delegation_authority_gate_enabled but no federation_directory wired; bypassing "
              "gate (FenraEdge#108 part 2)",
              {{"event", "edge.delegation_gate.bypassed_no_directory"}});
    return true;
  }
  const auto sub_reason = walk_roots(run, verified, *directory);
  // An empty optional is the good outcome here: it means there is no reason to refuse.
  if (!sub_reason) return true;
  log::warn(kTarget, "envelope REFUSED at delegation authority gate (FenraEdge#108 part 2)",
            {{"event", "edge.delegation_gate.refused"},
             {"sender_key_id", verified.envelope.signing_key_id},
             {"message_type", message_type_wire_name(type)},
             {"required_scope", kRequiredScope},
             {"sub_reason", records::debug_name(*sub_reason)}});
  // The refusal is already decided at this point. A failure to emit the attestation is logged and
  // swallowed, so it neither escapes from the gate nor turns the refusal into a pass.
  try {
    emit_delivery_refusal_attestation(
        run.edge,
        records::RefusalReason::delegation_not_authorized(std::string(kRequiredScope), *sub_reason),
        verified.envelope, run.delivery.transport_id, verified.body_sha256);
  } catch (const std::exception& e) {
    log::warn(kTarget, "DeliveryRefusalAttestation emission failed (FenraEdge#108 part 2)",
              {{"error", e.what()}});
  }
  return false;
}

}  // namespace fenra::edge::inbound
