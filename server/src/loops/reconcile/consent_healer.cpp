/*
 * Groups the live consent grants by the contacts they name, then has coverage widened onto each
 * contact's nodes under that contact's prefixes. The grants are first reduced to one entry per
 * contact and sorted, and only then are nodes resolved and covered, one contact at a time.
 * Failures are contained at the level where they occur: a failed grant read ends the tick, a
 * failed node lookup skips one contact, and a failed widening skips the rest of that contact's
 * nodes.
 */
#include "loops/reconcile/consent_healer.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "node/consent/consent_author.hpp"
#include "node/consent/consent_grants.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/consent_policy.hpp"

namespace fenra::server::loops::reconcile {

namespace {
constexpr std::string_view kTarget = "fenra_server::replication_reconcile";
}

void heal_consent(const engine::EngineServices& services, const std::string& node_key_id) {
  ConsentHealerSteps steps;
  // The captures are references, which holds because the steps are used only within this call.
  steps.live_grants = [&] { return services.directory->list_live_consent_grants_for(node_key_id); };
  steps.bound_nodes = [&](const std::string& subject) {
    return node::consent::owner_node_keys(services, subject);
  };
  steps.cover = [&](const std::string& node, const std::vector<std::string>& prefixes) {
    steps.cover(node, prefixes);
  };
  heal_consent(steps);
}

void heal_consent(const ConsentHealerSteps& steps) {
  std::vector<records::Attestation> grants;
  try {
    grants = steps.live_grants();
  } catch (const std::exception& error) {
    base::log::warn(kTarget,
                    "FenraServer#472 consent healer: could not read the live grant set this tick",
                    {{"error", error.what()}});
    return;
  }
  // One entry per subject; the first grant naming a subject decides its prefix set.
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;
  for (const records::Attestation& grant : grants) {
    // Stays empty when the policy does not parse. The subject is still entered below, so if a
    // first grant for A has no readable policy and a second lists prefixes, A keeps the empty set
    // and is passed over.
    std::vector<std::string> prefixes;
    const auto parsed = records::parse_consent_transfer_policy(grant.attestation_envelope);
    if (const auto* policy = std::get_if<records::ConsentTransferPolicy>(&parsed)) {
      prefixes = node::consent::normalize_string_set(policy->attestation_prefixes);
    }
    for (const std::string& subject : grant.subject_key_ids) {
      const bool known = std::any_of(entries.begin(), entries.end(),
                                     [&](const auto& e) { return e.first == subject; });
      if (!known) entries.emplace_back(subject, prefixes);
    }
  }
  // Sorting makes the order of work independent of the order in which the directory lists grants;
  // subjects are unique by now, so there are no ties.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [subject, prefixes] : entries) {
    if (prefixes.empty()) continue;
    std::vector<std::string> bound;
    try {
      bound = steps.bound_nodes(subject);
    } catch (const std::exception& error) {
      base::log::warn(kTarget,
                      "FenraServer#472 consent healer: bound-node resolution failed this tick",
                      {{"subject", subject}, {"error", error.what()}});
      continue;
    }
    for (const std::string& node : bound) {
      try {
        steps.cover(node, prefixes);
      } catch (const std::exception& error) {
        base::log::warn(
            kTarget,
            "FenraServer#472 consent healer: could not widen coverage onto                 "
            "                 the contact's bound node this tick \u2014 retrying next "
            "tick",
            {{"subject", subject}, {"error", error.what()}});
        // Leaves only this contact. With nodes n1, n2 and n3 and a failure at n2, n1 has been
        // covered, n3 waits for the next tick, and the next contact is still handled now.
        break;
      }
    }
  }
}

}  // namespace fenra::server::loops::reconcile
