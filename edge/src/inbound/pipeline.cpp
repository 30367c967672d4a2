#include <chrono>

#include "edge_shared.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/error.hpp"
#include "inbound/stages.hpp"

namespace fenra::edge {

InboundDelivery InboundDelivery::from_frame(InboundFrame frame, base::Instant received_at) {
  return {std::move(frame.envelope_bytes),
          std::move(frame.transport_id),
          std::move(frame.source_key_id),
          std::move(frame.source_address),
          received_at,
          std::move(frame.scope)};
}

DispatchSettings configured_dispatch_settings(const Edge& edge) {
  const EdgeConfig& config = edge.config();
  DispatchSettings settings;
  settings.max_content_body_bytes = config.max_content_body_bytes;
  settings.cohort_enforcement = config.cohort_scope_enforcement;
  settings.trust_threshold = config.trust_threshold;
  settings.trust_short_circuit_enabled = config.trust_short_circuit_enabled;
  settings.trust_scoring = edge.trust_scoring();
  settings.agent_mode = config.agent_mode;
  settings.l1_cdn_edge_enabled = config.l1_cdn_edge_enabled;
  settings.l1_cdn_edge_external_uri_base = config.l1_cdn_edge_external_uri_base;
  settings.delegation_authority_gate_enabled = config.delegation_authority_gate_enabled;
  settings.delegation_graph_max_depth = config.delegation_graph_max_depth;
  return settings;
}

DispatchSettings effective_dispatch_settings(const Edge& edge) {
  DispatchSettings settings = configured_dispatch_settings(edge);
  if (auto scoring = edge.trust_scoring_override()) settings.trust_scoring = std::move(scoring);
  if (const auto threshold = edge.trust_threshold_override()) {
    settings.trust_short_circuit_enabled = true;
    settings.trust_threshold = *threshold;
  }
  return settings;
}

std::string peer_label(const InboundDelivery& delivery) {
  if (delivery.source_address) {
    return delivery.source_address->first + ":" + base::hex_encode(delivery.source_address->second);
  }
  return "transport:" + delivery.transport_id;
}

void dispatch_inbound(const Edge& edge, InboundDelivery delivery,
                      const DispatchSettings& settings) {
  const auto& transports = edge.transports();
  inbound::RunContext run{edge, delivery, settings, nullptr, {}, 0, std::nullopt, {}};
  for (const auto& transport : transports) {
    if (transport->transport_id() == delivery.transport_id) {
      run.answer_transport = transport;
      break;
    }
  }
  if (!run.answer_transport && !transports.empty()) run.answer_transport = transports.front();

  EdgeMetrics& metrics = edge.metrics();
  metrics.transport_bytes_in_total.add(delivery.transport_id, delivery.envelope_bytes.size());
  run.peer_label = peer_label(delivery);
  run.arrival_secs = delivery.received_at.seconds > 0
                         ? static_cast<std::uint64_t>(delivery.received_at.seconds)
                         : 0;

  if (!inbound::first_contact_gate(run)) return;
  inbound::introductions_check(run);

  const auto started = std::chrono::steady_clock::now();
  std::optional<VerifiedEnvelope> verified;
  try {
    verified = verify_delivery(edge, delivery);
  } catch (const VerifyError&) {
    return;  // counted and logged by the verification
  }
  const std::string_view type_name = message_type_wire_name(verified->envelope.message_type);
  if (verified->envelope.message_type == records::MessageType::BlobChunkBody) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    metrics.stage_nanos_total.add(
        "inbound_verify_chunk_body",
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
    metrics.stage_count_total.add("inbound_verify_chunk_body");
  }
  metrics.envelopes_received_total.add(type_name);
  edge.verified_feed()->publish(
      {verified->envelope, verified->transport_id, verified->body_sha256, delivery.received_at});
  if (!inbound::cohort_scope_gate(run, *verified)) return;
  if (!inbound::trust_short_circuit(run, *verified)) return;
  if (const auto& observer = edge.probe_pattern_observer()) {
    observer->observe(verified->envelope.signing_key_id, delivery.transport_id,
                      verified->envelope.message_type);
  }
  inbound::route(run, std::move(*verified));
}

std::string_view dispatch_inbound_classified(const Edge& edge, InboundDelivery delivery) {
  const DispatchSettings settings = effective_dispatch_settings(edge);
  EdgeMetrics& metrics = edge.metrics();
  const std::uint64_t drops_before = metrics.trust_short_circuit_drops.load();
  const std::uint64_t failures_before = metrics.verify_failures_total.sum();
  edge.mark_serving_started();
  dispatch_inbound(edge, std::move(delivery), settings);
  if (metrics.trust_short_circuit_drops.load() > drops_before) return "trust_short_circuited";
  if (metrics.verify_failures_total.sum() > failures_before) return "verify_failed";
  return "received";
}

}  // namespace fenra::edge
