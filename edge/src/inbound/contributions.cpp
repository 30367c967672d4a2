// Contributions on their way through dispatch: takedown notices and key grants are recognised
// and marked (a takedown on one of the fast-path legal bases raises a resource event at once),
// then a server node with the edge prefetch feature starts its prefetch task for a contribution
// held outside. Nothing here acts on the notice or answers its sender.

#include <array>
#include <thread>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/network_events.hpp"
#include "fenra/engine/runtime.hpp"
#include "inbound/stages.hpp"

namespace fenra::edge {

// Reads six named top-level strings out of the body through a table that pairs each key with the
// field of peek it fills. The result is all or nothing: any exception or repeated known key gives
// an empty peek, so a body that cannot be read matches no subject kind further on and passes
// unmarked.
ContributionPeek read_contribution_peek(std::string_view body) noexcept {
  ContributionPeek peek;
  try {
    base::json::Reader reader(body);
    reader.begin_object();
    const std::array<std::pair<std::string_view, std::optional<std::string>*>, 6> members = {{
        {"subject_kind", &peek.subject_kind},
        {"legal_basis", &peek.legal_basis},
        {"recipient_key_id", &peek.recipient_key_id},
        {"content_sha256_hex", &peek.content_sha256_hex},
        {"blob_body_kind", &peek.blob_body_kind},
        {"external_uri", &peek.external_uri},
    }};
    // Runs parallel to members and is indexed by the same position, so a key added to the table
    // needs this size raised too.
    std::array<bool, 6> seen{};
    while (const auto key = reader.next_key()) {
      std::size_t index = 0;
      while (index < members.size() && members[index].first != *key) ++index;
      // The search stopped at the end of the table, so the key is not one of the six. Its value
      // still has to be consumed before next_key can go on, and repeats of such keys are not
      // noticed.
      if (index == members.size()) {
        reader.skip_value();
        continue;
      }
      // A body with two "legal_basis" members returns an empty peek here, so neither value is
      // picked over the other.
      if (seen[index]) return {};
      seen[index] = true;
      // A null leaves the field unset, just as if it were absent, but the key already counts as
      // seen: null followed by a string for the same key is still a repeat.
      if (!reader.take_null()) *members[index].second = reader.read_string();
    }
    // Stays inside the try so that an exception raised at the end of the body also discards the
    // fields already filled.
    reader.finish();
  } catch (...) {
    return {};
  }
  return peek;
}

std::optional<std::string_view> takedown_fast_path_basis(const ContributionPeek& peek) noexcept {
  static constexpr std::array<std::string_view, 3> kFastPathBases = {"tvec", "gifct_cip", "ncmec"};
  if (peek.subject_kind != "takedown_notice" || !peek.legal_basis) return std::nullopt;
  for (const std::string_view basis : kFastPathBases) {
    // The comparison is exact, so "TVEC" does not match "tvec". The view returned is the one from
    // the static table, not from peek, and so stays valid after peek is gone.
    if (*peek.legal_basis == basis) return basis;
  }
  return std::nullopt;
}

}  // namespace fenra::edge

namespace fenra::edge::inbound {

namespace log = base::log;

namespace {

void mark_key_grant(const VerifiedEnvelope& verified, const ContributionPeek& peek) {
  log::info(kTarget, "key_grant addressed-delivery (point-to-point; not gossiped)",
            {{"event", "edge.dispatch.key_grant"},
             {"sender_key_id", verified.envelope.signing_key_id},
             {"recipient_key_id", peek.recipient_key_id.value_or("")},
             {"destination_key_id", verified.envelope.destination_key_id}});
}

void mark_takedown(RunContext& run, const VerifiedEnvelope& verified,
                   const ContributionPeek& peek) {
  // Having a basis is what separates the two routes: without one the notice is only logged at
  // debug level, with one it is logged at info level and published as an event.
  const std::optional<std::string_view> basis = takedown_fast_path_basis(peek);
  if (!basis) {
    log::debug(kTarget, "takedown_notice standard-dispatch (non-fast-path legal_basis)",
               {{"event", "edge.dispatch.takedown_standard"},
                {"sender_key_id", verified.envelope.signing_key_id},
                {"legal_basis", peek.legal_basis.value_or("")}});
    return;
  }
  log::info(kTarget, "takedown_notice fast-path triggered (FenraEdge#52)",
            {{"event", "edge.dispatch.takedown_fast_path"},
             {"sender_key_id", verified.envelope.signing_key_id},
             {"legal_basis", *basis},
             {"content_sha256_hex", peek.content_sha256_hex.value_or("")}});
  NetworkEvent event;
  event.at = base::Instant::now();
  event.kind = NetworkEventKind::ResourcePressure;
  event.severity = NetworkEventSeverity::Warning;
  event.message = std::string(*basis);
  event.resource_kind = "takedown_fast_path";
  // Each event stands for one notice, so a consumer can add the measurements up to get a count.
  event.measurement = 1.0;
  event.unit = "count";
  run.edge.event_bus()->publish_resource_event(std::move(event));
}

// The prefetch task: it records the prefetch it was asked for and fetches nothing.
void l1_cdn_edge_prefetch_stub(const std::string& external_uri,
                               const std::string& external_sha256_hex,
                               const std::string& operator_base) {
  log::info("fenra_edge::multimedia",
            "L1-as-CDN-edge prefetch stub fired (full impl deferred post-v1.0); FenraEdge#52",
            {{"event", "edge.l1_cdn_edge.prefetch_stub"},
             {"external_uri", external_uri},
             {"external_sha256_hex", external_sha256_hex},
             {"operator_base", operator_base}});
}

void l1_cdn_edge_prefetch_hook(const DispatchSettings& settings, const ContributionPeek& peek) {
  // An unset blob_body_kind compares unequal to "external", so an empty peek leaves here silently.
  // The subject kind is not tested: takedown notices and key grants reach the prefetch as well.
  if (settings.agent_mode != AgentMode::Server || !settings.l1_cdn_edge_enabled ||
      peek.blob_body_kind != "external") {
    return;
  }
  const auto& base = settings.l1_cdn_edge_external_uri_base;
  // All three optionals are dereferenced below, so this test must come before the log call and the
  // task.
  if (!peek.external_uri || !peek.content_sha256_hex || !base) {
    log::debug(kTarget,
               "L1-CDN-edge enabled but external_uri/sha/base missing on this Contribution",
               {{"event", "edge.l1_cdn_edge.prefetch_skipped_missing_fields"}});
    return;
  }
  log::info(kTarget, "L1-as-CDN-edge prefetch hook fired (stub at v0.20.1)",
            {{"event", "edge.l1_cdn_edge.prefetch_hook_fired"},
             {"external_uri", *peek.external_uri},
             {"external_sha256_hex", *peek.content_sha256_hex},
             {"operator_base", *base}});
  // Detached: on the runtime that runs this dispatch, or on a thread of its own when the host
  // dispatches from outside any runtime.
  auto task = [uri = *peek.external_uri, sha = *peek.content_sha256_hex, operator_base = *base] {
    // Works on copies captured by value, because the task may run after contribution_stage has
    // returned and its peek has been destroyed.
    l1_cdn_edge_prefetch_stub(uri, sha, operator_base);
  };
  if (engine::Runtime* runtime = engine::Runtime::current()) {
    runtime->spawn_blocking(std::move(task));
  } else {
    std::thread(std::move(task)).detach();
  }
}

}  // namespace

void contribution_stage(RunContext& run, const VerifiedEnvelope& verified) {
  // One peek serves both the marking and the prefetch, so the body is parsed once. At most one of
  // the two marks applies, since both compare the same subject_kind.
  const ContributionPeek peek = read_contribution_peek(verified.envelope.body);
  if (peek.subject_kind == "key_grant") {
    mark_key_grant(verified, peek);
  } else if (peek.subject_kind == "takedown_notice") {
    mark_takedown(run, verified, peek);
  }
  l1_cdn_edge_prefetch_hook(run.settings, peek);
}

}  // namespace fenra::edge::inbound
