/*
 * Spreads one consent over several keys and peers, and reads back which grants stand for a key.
 * The two ensure_peer procedures first cover the process's other own keys that have a steward,
 * then see to the consenting key's own grant; ensure_consent_to_owner_nodes repeats the widening
 * one for each node of an owner. The reads gather the live grants of a key's stewards and of the
 * key itself, then merge the prefixes of those that name the owner or its nodes. Nothing is kept
 * here between calls.
 */
#include "node/consent/consent_coverage.hpp"

#include <algorithm>

#include "node/consent/consent_stance.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/admission/steward_readers.hpp"
#include "fenra/federation/audience/replication_grants.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/consent_policy.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::node::consent {

namespace {

std::vector<std::string> stewards_of(const engine::EngineServices& services,
                                     const std::string& key_id) {
  return federation::admission::steward_bindings_of(*services.directory, key_id);
}

// Rethrows a directory failure as a NodeError that names the author, since one read may query
// several authors in turn.
std::vector<records::Attestation> live_grants_by(const engine::EngineServices& services,
                                                 const std::string& author) {
  try {
    return services.directory->list_live_consent_grants_by(author);
  } catch (const std::exception& error) {
    throw NodeError("list_live_consent_grants_by(" + author + "): " + failure_text(error));
  }
}

}  // namespace

void cover_own_keys(const engine::EngineServices& services, const std::string& consenting_key_id,
                    const std::string& peer, const std::vector<std::string>& prefixes) {
  std::string federation_key;
  try {
    federation_key = engine::federation_key_id_of(services);
  } catch (const std::exception&) {
    return;
  }
  // A caller that consents as the federation key itself gets no fan-out; the other own keys are
  // covered only when a different key is consenting.
  if (federation_key == consenting_key_id) return;
  for (const std::string& own : self_key_ids(federation_key)) {
    // The ensure_peer procedures handle the consenting key themselves right after this call, so it
    // is left out here.
    if (own == consenting_key_id) continue;
    std::vector<std::string> stewards;
    try {
      stewards = stewards_of(services, own);
    } catch (const std::exception&) {
      // A failed steward lookup skips this one key and the loop goes on to the next.
      continue;
    }
    if (stewards.empty()) continue;
    // The try sits inside the loop so that one key's failure does not stop the others. The plain
    // ensure_consent_coverage is called because it does not fan out; the ensure_peer form would
    // come back into this function.
    try {
      (void)ensure_consent_coverage(services, own, peer, prefixes);
    } catch (const std::exception& error) {
      base::log::warn(kPeerTarget,
                      "consent coverage for this own key FAILED (non-fatal) \u2014 rows it "
                      "authors toward this peer stay unpromoted until it is covered",
                      {{"own_key", own}, {"peer", peer}, {"error", failure_text(error)}});
    }
  }
}

GrantOutcome ensure_peer_replication_consent(const engine::EngineServices& services,
                                             const std::string& consenting_key_id,
                                             const std::string& peer,
                                             const std::vector<std::string>& prefixes) {
  cover_own_keys(services, consenting_key_id, peer, prefixes);
  // A live grant toward the peer satisfies this call even when its prefixes are narrower than
  // those asked for; ensure_peer_consent_coverage is the one that widens.
  return ensure_replication_consent(services, consenting_key_id, peer, prefixes, {});
}

CoverageOutcome ensure_peer_consent_coverage(const engine::EngineServices& services,
                                             const std::string& consenting_key_id,
                                             const std::string& peer,
                                             const std::vector<std::string>& prefixes) {
  cover_own_keys(services, consenting_key_id, peer, prefixes);
  return ensure_consent_coverage(services, consenting_key_id, peer, prefixes);
}

OwnerCoverageReport ensure_consent_to_owner_nodes(const engine::EngineServices& services,
                                                  const std::string& consenting_key_id,
                                                  const std::string& owner_key_id,
                                                  const std::vector<std::string>& prefixes) {
  std::vector<std::string> targets = owner_node_keys(services, owner_key_id);
  // With this fallback the list has at least one entry, so report.first is always filled from a
  // real outcome.
  if (targets.empty()) targets.push_back(owner_key_id);
  OwnerCoverageReport report;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    CoverageOutcome outcome =
        ensure_peer_consent_coverage(services, consenting_key_id, targets[i], prefixes);
    // Read before the move on the next line empties the outcome. With two nodes of which only the
    // second is widened, report.widened is true while report.first.widened is false.
    report.widened = report.widened || outcome.widened;
    if (i == 0) report.first = std::move(outcome);
  }
  // Moved only after the loop, which still reads the targets by index.
  report.peers = std::move(targets);
  return report;
}

std::vector<records::Attestation> consent_grants_covering(const engine::EngineServices& services,
                                                          const std::string& key_id) {
  std::vector<std::string> stewards;
  try {
    stewards = stewards_of(services, key_id);
  } catch (const std::exception& error) {
    throw NodeError("steward_bindings_of(" + key_id + "): " + failure_text(error));
  }
  std::vector<records::Attestation> grants;
  for (const std::string& steward : stewards) {
    for (records::Attestation& grant : live_grants_by(services, steward)) {
      // A steward may also sign for itself or for other keys, so only the grants whose envelope
      // names this key are kept. The key's own grants below are taken without this test.
      if (federation::audience::grant_for_key_id(grant.attestation_envelope) == key_id) {
        grants.push_back(std::move(grant));
      }
    }
  }
  for (records::Attestation& grant : live_grants_by(services, key_id)) {
    grants.push_back(std::move(grant));
  }
  return grants;
}

std::optional<std::vector<std::string>> consented_prefixes_toward(
    const engine::EngineServices& services, const std::string& consenting_key_id,
    const std::string& owner_key_id) {
  // The owner's own key is added after its nodes, so a grant addressed to the person directly
  // counts as well.
  std::vector<std::string> targets = owner_node_keys(services, owner_key_id);
  targets.push_back(owner_key_id);
  const std::vector<records::Attestation> grants =
      consent_grants_covering(services, consenting_key_id);
  bool found = false;
  std::vector<std::string> prefixes;
  for (const std::string& target : targets) {
    // Takes the first grant that names the target. Since steward-authored grants come first in the
    // list, one of those wins over the key's own grant for the same target.
    const auto grant = std::find_if(grants.begin(), grants.end(), [&](const auto& row) {
      return std::find(row.subject_key_ids.begin(), row.subject_key_ids.end(), target) !=
             row.subject_key_ids.end();
    });
    if (grant == grants.end()) continue;
    // Set before the policy is parsed, so a grant whose policy is refused still counts as found.
    // The result is then an empty list, which differs from none.
    found = true;
    const auto parsed = records::parse_consent_transfer_policy(grant->attestation_envelope);
    if (const auto* policy = std::get_if<records::ConsentTransferPolicy>(&parsed)) {
      const auto normalized = normalize_string_set(policy->attestation_prefixes);
      prefixes.insert(prefixes.end(), normalized.begin(), normalized.end());
    }
  }
  if (!found) return std::nullopt;
  // Normalizing again removes prefixes shared between targets: "a", "b" from one node and "b" from
  // the owner give "a", "b".
  return normalize_string_set(prefixes);
}

}  // namespace fenra::server::node::consent
