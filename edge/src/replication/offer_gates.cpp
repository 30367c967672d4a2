// The gates an attestation row passes before it is offered or served to a peer beyond its
// audience: trace rows go only to a peer whose accord-conferred `infra:serve` roots in a root
// this node trusts; a producer's consent grants may require the recipient to hold a
// capability; and the rows of a quarantined author stay stored here but are offered to no one.
// Each fails closed: a read that fails withholds, and a withhold is always recorded.
//
// Threads: any. The gates keep nothing between calls but what the caller's per-sweep caches
// hold; the shared warning limiter and the diagnostics have locks of their own, and no lock is
// held across a directory read.

#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/replication/bridge.hpp"
#include "fenra/federation/accord/conferred_roles.hpp"
#include "fenra/federation/crossing/families.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/quarantine/quarantine_fold.hpp"
#include "fenra/federation/trust_root/conferral.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/consent_policy.hpp"
#include "replication/warn_throttle.hpp"

namespace fenra::edge::replication {

namespace {

constexpr std::string_view kTarget = "fenra_edge::replication::bridge";
constexpr std::string_view kServeRole = "infra:serve";

std::optional<std::string> dimension_of(const records::Attestation& row) {
  const base::json::Value* d =
      row.attestation_envelope.is_object() ? row.attestation_envelope.find("dimension") : nullptr;
  if (d == nullptr || !d->is_string()) return std::nullopt;
  return d->as_string();
}

// The restrictions of one author's live grants; a grant outside the grammar restricts nothing.
std::vector<ProducerRestriction> producer_restrictions(
    const std::vector<records::Attestation>& grants) {
  std::vector<ProducerRestriction> out;
  for (const auto& grant : grants) {
    auto parsed = records::parse_consent_transfer_policy(grant.attestation_envelope);
    const auto* policy = std::get_if<records::ConsentTransferPolicy>(&parsed);
    if (policy == nullptr) continue;
    ProducerRestriction r{policy->attestation_prefixes, {}};
    for (const auto& op : policy->restrictions)
      if (const auto* needs = std::get_if<records::RecipientCapability>(&op))
        r.capabilities.push_back(needs->capability);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

LogThrottle& bridge_warn_throttle() {
  static LogThrottle throttle(std::chrono::seconds(300), 3, 256);
  return throttle;
}

void ReplicationBridge::trace_withhold_report(const std::string& peer, WithholdReason reason,
                                              std::string_view code,
                                              const std::string& message) const {
  // The recent error carries the short code; the warning carries the explanation.
  withhold(reason, peer, std::string(code));
  const auto answer = bridge_warn_throttle().allow(peer + ":" + std::string(code));
  if (!answer.suppress)
    base::log::warn(kTarget, message,
                    {{"peer_key_id", peer}, {"suppressed_prev", answer.suppressed_prev}});
}

bool ReplicationBridge::trace_serve_gate(const std::string& peer) const {
  const auto& dir = *config_.directory;
  // Leg A: the peer's own key record carries the role, conferred by the accord.
  bool holds_role = false;
  try {
    holds_role = federation::accord::has_accord_conferred_role(dir, peer, kServeRole);
  } catch (const std::exception& e) {
    trace_withhold_report(
        peer, WithholdReason::serve_capability_read_error, "legA-read-error",
        std::string("trace attestation WITHHELD (leg A) — the `infra:serve` DIRECTORY READ FAILED "
                    "(fail-closed). This is a transient read error, NOT a statement that the peer "
                    "lacks the role: ") +
            e.what());
    return false;
  }
  if (!holds_role) {
    trace_withhold_report(peer, WithholdReason::serve_capability_missing, "legA-no-role",
                          "trace attestation WITHHELD (leg A) — recipient has no "
                          "accord-conferred, still-verifying `infra:serve`. The fleet must "
                          "re-genesis with an infra:serve-blessed canonical (FenraPersist#480).");
    return false;
  }
  // Leg B: that role roots in a root this node trusts, judged from this node's own key.
  if (!config_.local_key_id) {
    trace_withhold_report(peer, WithholdReason::local_identity_missing, "legB-no-local-key",
                          "trace attestation WITHHELD (leg B) — replication runtime has no "
                          "`local_key_id`, so the FenraEdge#386 trust-root gate cannot be "
                          "evaluated. This darks the trace plane; wire "
                          "ReplicationRuntimeConfig::local_key_id (FenraServer#300).");
    return false;
  }
  const std::string& local = *config_.local_key_id;
  std::optional<records::TrustedGrant> grant;
  try {
    grant = federation::trust_root::capability_roots_to_trusted_root(dir, local, peer, kServeRole);
  } catch (const std::exception& e) {
    trace_withhold_report(
        peer, WithholdReason::trust_root_walk_error, "legB-walk-error",
        std::string("trace attestation WITHHELD (leg B) — the trust-root walk FAILED "
                    "(fail-closed). Transient read/verify error, not a trust verdict: ") +
            e.what());
    return false;
  }
  if (!grant) {
    trace_withhold_report(
        peer, WithholdReason::serve_capability_not_rooted, "legB-no-trusted-root",
        "trace attestation WITHHELD (leg B) — recipient's `infra:serve` roots to no root this "
        "node (local_key_id=" +
            local + ") trusts. One of THREE inputs is missing: (1) a scoped `delegates_to(root → " +
            peer + ")` grant, (2) this node's own `delegates_to(" + local +
            " → root)` trust edge, or (3) a live root charter with a pre-rotation commitment "
            "(FenraEdge#386).");
    return false;
  }
  base::log::debug(kTarget,
                   "trace attestation permitted — recipient's `infra:serve` roots to a trusted "
                   "root",
                   {{"peer_key_id", peer},
                    {"root_key_id", grant->root_key_id},
                    {"grant_attestation_id", grant->grant_attestation_id}});
  return true;
}

bool ReplicationBridge::recipient_capability_gate(const records::Attestation& row,
                                                  const std::string& peer,
                                                  OfferGateCaches& caches) const {
  const std::optional<std::string> dimension = dimension_of(row);
  const std::string& author = row.attesting_key_id;
  if (!dimension || author.empty()) return false;
  auto it = caches.capabilities.find(author);
  if (it == caches.capabilities.end()) {
    std::optional<std::vector<ProducerRestriction>> restrictions;
    try {
      restrictions = producer_restrictions(config_.directory->list_live_consent_grants_by(author));
    } catch (const std::exception&) {
      restrictions.reset();  // unreadable: every row of the author is withheld this sweep
    }
    it = caches.capabilities.emplace(author, std::move(restrictions)).first;
  }
  const auto withheld = [&](const std::string& capability) {
    withhold(WithholdReason::recipient_capability_restriction, peer, *dimension);
    base::log::debug(
        kTarget,
        "trace attestation withheld — recipient lacks a producer-required "
        "`recipient_capability` (FenraEdge#396 item 6)",
        {{"peer_key_id", peer}, {"capability", capability}, {"dimension", *dimension}});
    return true;
  };
  if (!it->second) return withheld("");
  for (const ProducerRestriction& r : *it->second) {
    if (!federation::crossing::dimension_matches_families(r.attestation_prefixes, *dimension))
      continue;
    for (const std::string& capability : r.capabilities) {
      bool held = false;
      try {
        held = federation::accord::has_accord_conferred_role(*config_.directory, peer, capability);
      } catch (const std::exception&) {
        held = false;
      }
      if (!held) return withheld(capability);
    }
  }
  return false;
}

bool ReplicationBridge::quarantine_consult(const records::Attestation& row, const std::string& peer,
                                           OfferGateCaches& caches) const {
  const std::optional<std::string> dimension = dimension_of(row);
  // The markers themselves always travel: a release must reach whoever holds the withhold.
  if (dimension == federation::quarantine::kWithheldDimension ||
      dimension == federation::quarantine::kReleasedDimension)
    return false;
  const std::string& author = row.attesting_key_id;
  if (author.empty()) return false;
  std::uint8_t verdict = 0;
  if (auto it = caches.quarantine.find(author); it != caches.quarantine.end()) {
    verdict = it->second;
  } else {
    try {
      verdict = federation::quarantine::resolve_quarantine(*config_.directory, author,
                                                           base::Instant::now())
                        .withholds()
                    ? 1
                    : 0;
    } catch (const std::exception& e) {
      verdict = 2;
      const auto answer = bridge_warn_throttle().allow("quarantine-read:" + author);
      if (!answer.suppress)
        base::log::warn(
            kTarget,
            "quarantine consult FAILED for a row's author — withholding the author's "
            "rows from the offer (fail-closed; a transient read error, NOT a "
            "quarantine verdict; FenraEdge#440)",
            {{"author", author}, {"suppressed_prev", answer.suppressed_prev}, {"error", e.what()}});
    }
    caches.quarantine[author] = verdict;
  }
  if (verdict == 0) return false;
  if (verdict == 1) {
    withhold(WithholdReason::quarantined_author, peer, author);
    base::log::debug(kTarget,
                     "row withheld from the offer — its author is under a live "
                     "quarantine:withheld marker; the row is retained locally and the withhold "
                     "lifts on a release marker (FenraEdge#440 ask 3)",
                     {{"author", author}, {"peer", peer}});
    return true;
  }
  withhold(WithholdReason::quarantine_read_error, peer, author);
  return true;
}

}  // namespace fenra::edge::replication
