#pragma once

// The stages of one inbound run, in the order the pipeline calls them. Private to the edge.

#include <optional>
#include <string>
#include <vector>

#include "fenra/edge/edge.hpp"
#include "fenra/edge/first_contact.hpp"
#include "fenra/edge/inbound.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::edge::inbound {

inline constexpr std::string_view kTarget = "fenra_edge::edge";
inline constexpr std::string_view kFirstContactTarget = "fenra_edge::first_contact";

// The shortest decimal that reads back as `value`, never with an exponent.
std::string plain_float(double value);

// The "edge.dispatch_inbound" span of one run. It opens with the run's settings and frame; the
// stages record the envelope's signer, type, digest prefix and verification outcome on it; it
// is written as one INFO event, its sixteen fields in order (unrecorded ones without a value),
// when the run ends.
class DispatchSpan {
 public:
  DispatchSpan(const Edge& edge, const InboundDelivery& delivery, const DispatchSettings& settings);
  ~DispatchSpan();
  DispatchSpan(const DispatchSpan&) = delete;
  DispatchSpan& operator=(const DispatchSpan&) = delete;

  void record_verified(const VerifiedEnvelope& verified);
  void record_verify_outcome(std::string_view word) { verify_outcome_ = std::string(word); }

 private:
  std::uint64_t max_content_body_bytes_;
  std::uint64_t blob_chunk_fetch_pending_;
  std::string_view cohort_enforcement_;
  std::string trust_threshold_;
  bool trust_short_circuit_enabled_;
  std::string_view agent_mode_;
  bool l1_cdn_edge_enabled_;
  std::optional<std::string> l1_cdn_edge_external_uri_base_;
  bool delegation_authority_gate_enabled_;
  std::uint64_t delegation_graph_max_depth_;
  std::string transport_id_;
  std::uint64_t envelope_bytes_;
  std::optional<std::string> signing_key_id_;
  std::optional<std::string> message_type_;
  std::optional<std::string> body_sha256_prefix_;
  std::optional<std::string> verify_outcome_;
};

// The bridge part of a run's context: the directory and, only when one is wired, the
// introduction bridge installed when the run began (read once, under the cell's read lock).
FirstContactContext inbound_bridge_handle(const Edge& edge);

// What one run keeps from its start to its end.
struct RunContext {
  const Edge& edge;
  const InboundDelivery& delivery;
  const DispatchSettings& settings;
  DispatchSpan& span;
  FirstContactContext bridge;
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

// true: the envelope goes on; false: its signer holds no "message_io" authority from a root the
// edge recognizes, a refusal was queued and the run ends.
bool delegation_gate(RunContext& run, const VerifiedEnvelope& verified);

// The content and chunk answers: size and integrity checks, then the waiting fetch. false: the
// envelope was refused and the run ends.
bool content_gate(RunContext& run, const VerifiedEnvelope& verified);
// Answers a chunk fetch from the node's chunk source.
void respond_blob_chunk_fetch(RunContext& run, const VerifiedEnvelope& verified);
// The multi-signature gate of accord-carrier announcements. false: refused (and answered with a
// refusal attestation); the run ends.
bool accord_carrier_gate(RunContext& run, const VerifiedEnvelope& verified);

// A contribution's takedown notice or key grant, then the edge prefetch hook for every
// contribution. Neither answers the sender nor ends the run.
void contribution_stage(RunContext& run, const VerifiedEnvelope& verified);
// Notes a content fetch's advisory chunking hint; the fetch goes on to its handler.
void note_content_fetch_hint(const VerifiedEnvelope& verified);

// Records a holding claim the swarm runtime admits (sender, then claimed holder) in the edge's
// claim table and the runtime's holder map. Never answers nor ends the run.
void holding_claim_stage(RunContext& run, const VerifiedEnvelope& verified);

void route(RunContext& run, VerifiedEnvelope verified);

}  // namespace fenra::edge::inbound
