#pragma once

// The stages of one inbound run, in the order the pipeline calls them. Private to the edge.

#include <optional>
#include <string>
#include <vector>

#include "fenra/edge/edge.hpp"
#include "fenra/edge/inbound.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::edge::inbound {

inline constexpr std::string_view kTarget = "fenra_edge::edge";
inline constexpr std::string_view kFirstContactTarget = "fenra_edge::first_contact";

// What one run keeps from its start to its end.
struct RunContext {
  const Edge& edge;
  const InboundDelivery& delivery;
  const DispatchSettings& settings;
  std::shared_ptr<EdgeTransport> answer_transport;
  std::string peer_label;
  std::uint64_t arrival_secs = 0;
  // Left by the introductions check for the answer's waiting request.
  std::optional<IntroductionsReport> introductions;
  std::vector<records::SignedAttestation> introduced_attestations;
};

// true: go on; false: the run ends here (a refused first contact).
bool first_contact_gate(RunContext& run);
void introductions_check(RunContext& run);
// Admits the attestations the introductions check left (the first 16; the rest over the cap).
void admit_introduced_attestations(RunContext& run);

// true: the envelope goes on; false: the gate refused it and the run ends.
bool cohort_scope_gate(RunContext& run, const VerifiedEnvelope& verified);
bool trust_short_circuit(RunContext& run, const VerifiedEnvelope& verified);

// The content and chunk answers: size and integrity checks, then the waiting fetch. false: the
// envelope was refused and the run ends.
bool content_gate(RunContext& run, const VerifiedEnvelope& verified);
// Answers a chunk fetch from the node's chunk source.
void respond_blob_chunk_fetch(RunContext& run, const VerifiedEnvelope& verified);
// The multi-signature gate of accord-carrier announcements. false: refused (and answered with a
// refusal attestation); the run ends.
bool accord_carrier_gate(RunContext& run, const VerifiedEnvelope& verified);

void route(RunContext& run, VerifiedEnvelope verified);

}  // namespace fenra::edge::inbound
