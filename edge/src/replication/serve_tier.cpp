// The serve tier of this node and its once-a-minute refresh.

#include "fenra/edge/replication/serve_tier.hpp"

#include <exception>
#include <set>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/accord/conferred_roles.hpp"
#include "fenra/federation/admission/principal.hpp"
#include "fenra/federation/admission/withdrawn_rows.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/trust_root/conferral.hpp"
#include "fenra/federation/trust_root/trust_labels.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/key_role_rules.hpp"

namespace fenra::edge::replication {

namespace {

constexpr std::string_view kTarget = "fenra_edge::replication::serve_tier";
constexpr std::string_view kServe = "infra:serve";

}  // namespace

std::string_view serve_tier_name(ServeTier tier) noexcept {
  switch (tier) {
    case ServeTier::mesh_server:
      return "mesh_server";
    case ServeTier::canonical:
      return "canonical";
    case ServeTier::none:
      break;
  }
  return "none";
}

ServeTier serve_tier_from_byte(std::uint8_t byte) noexcept {
  return byte == 1 ? ServeTier::mesh_server : byte == 2 ? ServeTier::canonical : ServeTier::none;
}

bool bodies_pulled_at(ServeTier tier, EnvelopeKind kind) noexcept {
  if (tier != ServeTier::mesh_server) return true;
  return kind != EnvelopeKind::key && kind != EnvelopeKind::identity_occurrence &&
         kind != EnvelopeKind::transport_destination;
}

ServeTierResolver::ServeTierResolver(std::string node_key_id,
                                     std::shared_ptr<const federation::FederationDirectory> directory,
                                     std::function<base::Instant()> wall)
    : node_key_id_(std::move(node_key_id)), directory_(std::move(directory)), wall_(std::move(wall)) {}

ServeTier ServeTierResolver::resolve_serve_tier(const std::string& subject_key_id) const {
  try {
    return resolve_or_throw(subject_key_id);
  } catch (const std::exception& e) {
    base::log::warn(kTarget,
                    "serve-tier resolution FAILED \u2014 resolving conservatively to tier none; "
                    "this is a transient read error, not a statement about the subject's "
                    "conferral",
                    {{"subject", subject_key_id}, {"error", e.what()}});
    return ServeTier::none;
  }
}

ServeTier ServeTierResolver::resolve_or_throw(const std::string& subject) const {
  const federation::FederationDirectory& directory = *directory_;
  const std::vector<std::string> anchors = federation::accord::accord_holder_bootstrap_anchor();
  const std::optional<records::KeyRecord> record = directory.lookup_public_key(subject);
  if (!record) return ServeTier::none;
  if (!records::identity_type_set_has(record->identity_type, "node")) return ServeTier::none;
  if (record->valid_until && !(wall_() < *record->valid_until)) return ServeTier::none;
  const std::optional<std::string> owner = federation::admission::owner_of(directory, subject);
  // Canonical: the accord confers the serve duty and the conferral roots in this node's trust.
  if (federation::accord::has_accord_conferred_role(directory, subject, kServe, anchors) &&
      federation::trust_root::resolve_infra_conferral(directory, node_key_id_, subject, kServe)) {
    return ServeTier::canonical;
  }
  if (!records::key_claims_role(*record, kServe) || !owner) return ServeTier::none;
  // Mesh server: the key's single owner delegates the serve duty to it at federation scope.
  const std::vector<records::Attestation> rows = directory.list_attestations_for(subject);
  const std::set<std::string> withdrawn = federation::admission::withdrawn_attestation_ids(rows);
  const base::Instant now = wall_();
  for (const records::Attestation& row : rows) {
    if (row.attestation_type != "delegates_to" || row.attested_key_id != subject) continue;
    if (row.attesting_key_id != *owner || row.attesting_key_id == subject) continue;
    if (withdrawn.contains(row.attestation_id)) continue;
    if (row.expires_at && !(now < *row.expires_at)) continue;
    if (federation::admission::envelope_valid_until_passed(row.attestation_envelope, now)) continue;
    if (row.cohort_scope != "federation") continue;
    if (!federation::trust_root::trust_dimension_matches(row.attestation_envelope,
                                                         "trust:confers:v1"))
      continue;
    if (!federation::trust_root::scope_set_contains(row.attestation_envelope, kServe)) continue;
    return ServeTier::mesh_server;
  }
  return ServeTier::none;
}

ServeTierState::ServeTierState(MonotonicClock clock) : clock_(std::move(clock)), base_(clock_()) {}

std::uint64_t ServeTierState::millis_since_base() const {
  const auto now = clock_();
  if (now < base_) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - base_).count());
}

bool ServeTierState::fresh() const {
  const std::uint64_t last = last_resolved_.load();
  if (last == 0) return false;
  const auto now = clock_();
  if (now < base_) return true;
  const std::uint64_t elapsed = millis_since_base();
  return (elapsed > last ? elapsed - last : 0) < kRefreshMillis;
}

void ServeTierState::refresh(const std::function<ServeTier()>& resolve) {
  if (fresh()) return;
  std::lock_guard lock(refresh_mutex_);
  if (fresh()) return;  // resolved by the refresh this call queued behind
  const ServeTier next = resolve();
  const ServeTier previous = tier();
  if (next != previous) {
    base::log::info(kTarget, "serve tier changed (ROLE_MATRIX axis 3)",
                    {{"from", serve_tier_name(previous)}, {"to", serve_tier_name(next)}});
  }
  tier_.store(static_cast<std::uint8_t>(next));
  const std::uint64_t at = millis_since_base();
  last_resolved_.store(at < 2 ? 1 : at);
}

}  // namespace fenra::edge::replication
