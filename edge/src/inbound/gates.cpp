// The two gates between verification and routing: the cohort-scope gate (a claimed audience
// other than public must be one the directory places the sender in) and the trust
// short-circuit (a sender scored below the threshold is dropped). Neither answers the sender.

#include <charconv>
#include <cmath>

#include "edge_shared.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/scope.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/sends.hpp"
#include "fenra/federation/admission_gate.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "inbound/stages.hpp"

namespace fenra::edge::inbound {

namespace log = base::log;
using records::CohortScope;

// Writes the shortest digits that read back as the same double, without an exponent: 0.25 gives
// "0.25", 1e21 gives "1000000000000000000000". The longest fixed texts come from the tiniest
// doubles, at a little under 330 characters, so 400 bytes hold any value and result.ec needs no
// check. DispatchSpan uses it for the threshold too.
std::string plain_float(double value) {
  char buffer[400];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

namespace {

// The scope the directory records for the sender: "cohort_scope" of its peer policy blob.
std::optional<CohortScope> directory_scope_of(const Edge& edge, const std::string& sender) {
  const auto& directory = edge.directory();
  if (!directory) return std::nullopt;
  std::optional<records::PeerMetadataRow> row;
  try {
    row = directory->peer_metadata_for(sender);
  } catch (const std::exception& e) {
    // A lookup that throws ends like a sender without a recorded scope, so while the directory
    // fails, a claim that needs a recorded scope finds no match.
    log::warn(kTarget, "consumer-side peer_metadata_for failed; treating sender as Public",
              {{"event", "edge.cohort_scope.persist_lookup_failed"},
               {"sender_key_id", sender},
               {"error", e.what()}});
    return std::nullopt;
  }
  // No row, no policy blob and a blob that is not an object all give the same empty answer; the
  // caller cannot tell them apart.
  if (!row || !row->policy_blob || !row->policy_blob->is_object()) return std::nullopt;
  const base::json::Value* member = row->policy_blob->as_object().find("cohort_scope");
  if (!member) return std::nullopt;
  try {
    return codecs::read_cohort_scope(*member);
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable declaration counts as none, silently
  }
}

// A gate's refusal on the network-event bus: a resource measurement with a warning.
NetworkEvent gate_event(NetworkEventKind kind, std::string message, std::string resource_kind,
                        double measurement, std::string unit) {
  // peer_key_id is not filled here; a gate that wants the sender on the event sets it afterwards,
  // as trust_short_circuit does.
  NetworkEvent event;
  event.at = base::Instant::now();
  event.kind = kind;
  event.severity = NetworkEventSeverity::Warning;
  event.message = std::move(message);
  event.resource_kind = std::move(resource_kind);
  event.measurement = measurement;
  event.unit = std::move(unit);
  return event;
}

}  // namespace

// True lets dispatch go on, false ends it. A missing claim or a Public one passes before the
// directory is asked, so only narrower claims cost a lookup.
bool cohort_scope_gate(RunContext& run, const VerifiedEnvelope& verified) {
  const auto& claimed = verified.envelope.cohort_scope;
  if (!claimed || claimed->kind == CohortScope::Kind::Public) return true;
  const std::string& sender = verified.envelope.signing_key_id;
  // Looked up for SelfOnly claims as well, where it has no part in the decision and only supplies
  // the directory_scope text of the log.
  const std::optional<CohortScope> recorded = directory_scope_of(run.edge, sender);
  bool admitted = false;
  if (claimed->kind == CohortScope::Kind::SelfOnly) {
    // SelfOnly is relative to this node, so membership is worked out from the local key and the
    // sender's key. The directory pointer handed over is null when the edge has no directory.
    admitted =
        is_self_cohort_member(run.edge.local_key_id(), sender, run.edge.directory().get());
  } else {
    // The whole scopes are compared, not just their kinds. Without a recorded scope this is false,
    // whatever the reason for its absence.
    admitted = recorded && *recorded == *claimed;
  }
  if (admitted) return true;
  const std::string claimed_text = cohort_scope_debug(*claimed);
  const std::string recorded_text =
      recorded ? "Some(" + cohort_scope_debug(*recorded) + ")" : std::string("None");
  // The mode matters only once a mismatch is established: Strict drops, WarnOnly logs and passes,
  // and the remaining mode passes without a log line.
  switch (run.settings.cohort_enforcement) {
    case CohortScopeEnforcement::Strict:
      log::warn(kTarget, "consumer-side cohort_scope violation REJECTED (FenraEdge#48-A)",
                {{"event", "edge.cohort_scope.violation"},
                 {"verify_outcome", "cohort_scope_violation"},
                 {"sender_key_id", sender},
                 {"claimed_scope", claimed_text},
                 {"directory_scope", recorded_text}});
      run.edge.event_bus()->publish_resource_event(
          gate_event(NetworkEventKind::ResourcePressure, "cohort_scope violation (FenraEdge#48-A)",
                     "cohort_scope_violation", 1.0, "count"));
      run.span.record_verify_outcome("cohort_scope_violation");
      return false;
    case CohortScopeEnforcement::WarnOnly:
      log::warn(kTarget,
                "consumer-side cohort_scope violation bypassed (WarnOnly mode); FenraEdge#48-A",
                {{"event", "edge.cohort_scope.violation.warn_only"},
                 {"enforcement", "warn_only"},
                 {"sender_key_id", sender},
                 {"claimed_scope", claimed_text},
                 {"directory_scope", recorded_text}});
      return true;
    default:
      return true;
  }
}

// Runs on verified envelopes because the score is looked up by the signing key. False makes
// dispatch_inbound return TrustShortCircuited, unlike a cohort refusal, which it reports as
// Completed.
bool trust_short_circuit(RunContext& run, const VerifiedEnvelope& verified) {
  const DispatchSettings& settings = run.settings;
  // A threshold of 0.0, below it or not a number leaves the gate off.
  if (!settings.trust_short_circuit_enabled || !(settings.trust_threshold > 0.0) ||
      !settings.trust_scoring) {
    return true;
  }
  const std::string& sender = verified.envelope.signing_key_id;
  // This starting value is also the score of a sender whose lookup gives an error. The threshold
  // is above 0.0 by now, so such a sender is dropped: with a threshold of 0.3, 0.0 < 0.3 holds.
  double score = 0.0;
  const auto answer = settings.trust_scoring->score(sender);
  if (const double* value = std::get_if<double>(&answer)) {
    score = *value;
  } else {
    const auto& error = std::get<federation::TrustScoringError>(answer);
    // Other error kinds also leave the score at 0.0 but get no line of their own; the drop below
    // still logs the sender.
    if (error.kind == federation::TrustScoringError::Kind::Backend) {
      log::warn(kTarget, "trust_score resolver failed; treating as 0.0 (drop if threshold > 0)",
                {{"event", "edge.trust_short_circuit.scoring_error"},
                 {"sender_key_id", sender},
                 {"error", error.display()}});
    }
  }
  // A score that is not a number passes: the comparison is false.
  if (!(score < settings.trust_threshold)) return true;
  // Reached only by a score strictly below the threshold: 0.5 against 0.5 has already passed.
  log::warn(kTarget, "inbound envelope dropped — sender trust below threshold (FenraEdge#48-B)",
            {{"event", "edge.trust_short_circuit"},
             {"verify_outcome", "trust_short_circuit"},
             {"sender_key_id", sender},
             {"score", plain_float(score)},
             {"threshold", plain_float(settings.trust_threshold)}});
  run.edge.metrics().trust_short_circuit_drops.fetch_add(1);
  run.span.record_verify_outcome("trust_short_circuit");
  NetworkEvent event =
      gate_event(NetworkEventKind::TrustShortCircuited,
                 "trust short-circuit: sender scored " + plain_float(score) + " below threshold " +
                     plain_float(settings.trust_threshold) + " (FenraEdge#48-B)",
                 "trust_short_circuit", score, "ratio");
  // Set before the event is moved into the bus, since gate_event takes no sender.
  event.peer_key_id = sender;
  run.edge.event_bus()->publish_resource_event(std::move(event));
  return false;
}

}  // namespace fenra::edge::inbound
