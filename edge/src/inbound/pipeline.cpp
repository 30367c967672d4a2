/*
 * Takes one inbound envelope from arrival to routing and reports how the run ended.
 * dispatch_inbound runs the steps in a fixed order: first-contact gate, introductions check,
 * verification, verified feed, cohort gate, trust gate, probe observer, route. Both early and late
 * gates can end the run, as can a failed verification. The steps share a RunContext, and a
 * DispatchSpan gathers facts along the way and logs them when it is destroyed. Settings are
 * resolved before dispatch starts, from the configuration with runtime overrides laid on top.
 */
#include <chrono>

#include "edge_shared.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/error.hpp"
#include "inbound/stages.hpp"

namespace fenra::edge {

// The values are matched to InboundDelivery by position, so their order here must follow its
// members. The arrival time comes from the caller, not from the frame.
InboundDelivery InboundDelivery::from_frame(InboundFrame frame, base::Instant received_at) {
  return {std::move(frame.envelope_bytes),
          std::move(frame.transport_id),
          std::move(frame.source_key_id),
          std::move(frame.source_address),
          received_at,
          std::move(frame.scope)};
}

// Takes no account of runtime overrides. The scorer comes from the edge itself, the other values
// from its configuration.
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

// A threshold override also switches the gate on: disabled at 0.2 with an override of 0.5 becomes
// enabled at 0.5. A scorer override alone leaves the switch as configured. An override of 0.0 sets
// the switch, yet trust_short_circuit still passes everyone.
DispatchSettings effective_dispatch_settings(const Edge& edge) {
  DispatchSettings settings = configured_dispatch_settings(edge);
  if (auto scoring = edge.trust_scoring_override()) settings.trust_scoring = std::move(scoring);
  if (const auto threshold = edge.trust_threshold_override()) {
    settings.trust_short_circuit_enabled = true;
    settings.trust_threshold = *threshold;
  }
  return settings;
}

// A source address wins over the transport: the pair "lan" and bytes 10 22 (hex) gives "lan:1022".
// Without an address, transport "tcp" gives "transport:tcp", so all its senders without an address
// share that label.
std::string peer_label(const InboundDelivery& delivery) {
  if (delivery.source_address) {
    return delivery.source_address->first + ":" + base::hex_encode(delivery.source_address->second);
  }
  return "transport:" + delivery.transport_id;
}

namespace inbound {

namespace {

// The switch has no default, which lets a compiler warn about an unhandled enumerator; the last
// return serves only values outside the enumerators.
std::string_view enforcement_name(CohortScopeEnforcement enforcement) {
  switch (enforcement) {
    case CohortScopeEnforcement::Strict:
      return "Strict";
    case CohortScopeEnforcement::WarnOnly:
      return "WarnOnly";
    case CohortScopeEnforcement::Off:
      return "Off";
  }
  return "Strict";
}

std::string_view agent_mode_name(AgentMode mode) {
  switch (mode) {
    case AgentMode::Client:
      return "Client";
    case AgentMode::Proxy:
      return "Proxy";
    case AgentMode::Server:
      return "Server";
  }
  return "Client";
}

// The lock covers just the size read, so the number is a snapshot that may be outdated by the time
// it is logged.
std::uint64_t pending_chunk_fetches(const Edge& edge) {
  EdgeShared& shared = edge.shared();
  std::lock_guard lock(shared.chunk_mutex);
  return shared.chunk_waiters.size();
}

}  // namespace

// Sizes and the pending fetch count are taken on entry, so the log line describes the state when
// dispatch began, not when it ended.
DispatchSpan::DispatchSpan(const Edge& edge, const InboundDelivery& delivery,
                           const DispatchSettings& settings)
    : max_content_body_bytes_(settings.max_content_body_bytes),
      blob_chunk_fetch_pending_(pending_chunk_fetches(edge)),
      cohort_enforcement_(enforcement_name(settings.cohort_enforcement)),
      trust_threshold_(plain_float(settings.trust_threshold)),
      trust_short_circuit_enabled_(settings.trust_short_circuit_enabled),
      agent_mode_(agent_mode_name(settings.agent_mode)),
      l1_cdn_edge_enabled_(settings.l1_cdn_edge_enabled),
      l1_cdn_edge_external_uri_base_(settings.l1_cdn_edge_external_uri_base),
      delegation_authority_gate_enabled_(settings.delegation_authority_gate_enabled),
      delegation_graph_max_depth_(settings.delegation_graph_max_depth),
      transport_id_(delivery.transport_id),
      envelope_bytes_(delivery.envelope_bytes.size()) {}

// Called only after verification succeeds; on earlier exits the key, type and hash fields stay
// empty. The prefix is the first 8 digest bytes, which makes 16 hex digits.
void DispatchSpan::record_verified(const VerifiedEnvelope& verified) {
  signing_key_id_ = verified.envelope.signing_key_id;
  message_type_ = std::string(message_type_wire_name(verified.envelope.message_type));
  body_sha256_prefix_ =
      base::hex_encode(std::span<const std::uint8_t>(verified.body_sha256.data(), 8));
  verify_outcome_ = std::string(records::wire_word(verified.verify_outcome.kind));
}

// Logging from the destructor covers each return of dispatch_inbound and also an exception that
// leaves it. The level is checked first so that a disabled log costs no field building.
DispatchSpan::~DispatchSpan() {
  if (!base::log::enabled(base::log::Level::kInfo, kTarget)) return;
  // An absent value still yields a field with its name, so each line carries the same set of
  // names.
  const auto optional_field = [](std::string_view name, const std::optional<std::string>& value) {
    return value ? base::log::Field(name, *value) : base::log::Field(name);
  };
  const base::log::Field fields[] = {
      {"max_content_body_bytes", max_content_body_bytes_},
      {"blob_chunk_fetch_pending", blob_chunk_fetch_pending_},
      {"cohort_enforcement", cohort_enforcement_},
      {"trust_threshold", trust_threshold_},
      {"trust_short_circuit_enabled", trust_short_circuit_enabled_},
      {"agent_mode", agent_mode_},
      {"l1_cdn_edge_enabled", l1_cdn_edge_enabled_},
      optional_field("l1_cdn_edge_external_uri_base", l1_cdn_edge_external_uri_base_),
      {"delegation_authority_gate_enabled", delegation_authority_gate_enabled_},
      {"delegation_graph_max_depth", delegation_graph_max_depth_},
      {"transport_id", transport_id_},
      {"envelope_bytes", envelope_bytes_},
      optional_field("signing_key_id", signing_key_id_),
      optional_field("message_type", message_type_),
      optional_field("body_sha256_prefix", body_sha256_prefix_),
      optional_field("verify_outcome", verify_outcome_),
  };
  base::log::emit(base::log::Level::kInfo, kTarget, "edge.dispatch_inbound", fields);
}

}  // namespace inbound

// Completed means the run ended without a verification failure or trust drop; refusals by the
// first-contact and cohort gates return it too. Only VerifyError is caught here, so other
// exceptions reach the caller.
DispatchResult dispatch_inbound(const Edge& edge, InboundDelivery delivery,
                                const DispatchSettings& settings) {
  // Declared before run, so it is destroyed after it and logs once the run's context is gone.
  inbound::DispatchSpan span(edge, delivery, settings);
  const auto& transports = edge.transports();
  inbound::RunContext run{
      edge,    delivery, settings, span,         inbound::inbound_bridge_handle(edge),
      nullptr, {},       0,        std::nullopt, {}};
  for (const auto& transport : transports) {
    if (transport->transport_id() == delivery.transport_id) {
      run.answer_transport = transport;
      break;
    }
  }
  // If no transport has the delivery's id, the first one is used for answers; with no transports
  // at all the pointer stays null.
  if (!run.answer_transport && !transports.empty()) run.answer_transport = transports.front();

  EdgeMetrics& metrics = edge.metrics();
  // Counted ahead of the gates, so bytes of refused and unverifiable envelopes are included.
  metrics.transport_bytes_in_total.add(delivery.transport_id, delivery.envelope_bytes.size());
  run.peer_label = peer_label(delivery);
  // Times before the epoch become 0; a plain cast would turn -1 into 18446744073709551615.
  run.arrival_secs = delivery.received_at.seconds > 0
                         ? static_cast<std::uint64_t>(delivery.received_at.seconds)
                         : 0;

  if (!inbound::first_contact_gate(run)) return DispatchResult::Completed;
  inbound::introductions_check(run);

  // Started for each delivery because the message type is known only after verification, though
  // the time is recorded for chunk bodies alone.
  const auto started = std::chrono::steady_clock::now();
  std::optional<VerifiedEnvelope> verified;
  try {
    verified = verify_delivery(edge, delivery);
  } catch (const VerifyError& e) {
    span.record_verify_outcome(e.class_word());
    return DispatchResult::VerifyFailed;  // counted and logged by the verification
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
  // Must precede the gates: it stores the verification's outcome, and a gate that drops the
  // envelope records its own word afterwards.
  span.record_verified(*verified);
  metrics.envelopes_received_total.add(type_name);
  // Published before the cohort and trust gates, so the feed also carries envelopes that those
  // gates then drop.
  edge.verified_feed()->publish(
      {verified->envelope, verified->transport_id, verified->body_sha256, delivery.received_at});
  // Cohort comes first: an envelope that would fail both gates under Strict ends as Completed and
  // never reaches the trust drop counter.
  if (!inbound::cohort_scope_gate(run, *verified)) return DispatchResult::Completed;
  if (!inbound::trust_short_circuit(run, *verified)) return DispatchResult::TrustShortCircuited;
  // The observer sees only envelopes that passed both gates, and must run before route because the
  // envelope is moved away there.
  if (const auto& observer = edge.probe_pattern_observer()) {
    observer->observe(verified->envelope.signing_key_id, delivery.transport_id,
                      verified->envelope.message_type);
  }
  inbound::route(run, std::move(*verified));
  return DispatchResult::Completed;
}

// "received" does not mean the envelope was accepted: a Strict cohort refusal returns Completed
// and so reads "received" as well.
std::string_view outcome_word(DispatchResult result) noexcept {
  switch (result) {
    case DispatchResult::TrustShortCircuited:
      return "trust_short_circuited";
    case DispatchResult::VerifyFailed:
      return "verify_failed";
    case DispatchResult::Completed:
      return "received";
  }
  return "received";
}

// Settings are resolved anew for each call, so a changed override applies from the next frame on.
std::string_view dispatch_frame_with_outcome(const Edge& edge, InboundDelivery delivery) {
  const DispatchSettings settings = effective_dispatch_settings(edge);
  edge.mark_serving_started();
  return outcome_word(dispatch_inbound(edge, std::move(delivery), settings));
}

std::string_view dispatch_frame_with_outcome(const Edge& edge, InboundFrame frame) {
  return dispatch_frame_with_outcome(
      edge, InboundDelivery::from_frame(std::move(frame), base::Instant::now()));
}

// Uses the settings handed in, so overrides count only if the caller resolved them. Unlike
// dispatch_frame_with_outcome, it does not mark serving as started, and it discards the result.
void run_frame_dispatch_task(const Edge& edge, InboundFrame frame,
                             const DispatchSettings& settings) {
  (void)dispatch_inbound(edge, InboundDelivery::from_frame(std::move(frame), base::Instant::now()),
                         settings);
}

}  // namespace fenra::edge
