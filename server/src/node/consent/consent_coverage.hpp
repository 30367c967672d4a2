#pragma once

// Consent spread over the keys a node acts as and over the nodes of a person: the single-grant
// procedures of consent_grants run for each own key that a steward binds and for each node an
// owner holds; and the reads of which live grants speak for a key and which prefixes a key has
// consented to send to a person's nodes. Blocking on the directory; any thread.

#include <optional>
#include <string>
#include <vector>

#include "node/consent/consent_grants.hpp"

namespace fenra::server::node::consent {

struct OwnerCoverageReport {
  CoverageOutcome first;
  bool widened = false;
  std::vector<std::string> peers;
};

// Covers this process's other own keys (each with a steward) toward `peer`; logs and absorbs
// every failure.
void cover_own_keys(const engine::EngineServices& services, const std::string& consenting_key_id,
                    const std::string& peer, const std::vector<std::string>& prefixes);

GrantOutcome ensure_peer_replication_consent(const engine::EngineServices& services,
                                             const std::string& consenting_key_id,
                                             const std::string& peer,
                                             const std::vector<std::string>& prefixes);

CoverageOutcome ensure_peer_consent_coverage(const engine::EngineServices& services,
                                             const std::string& consenting_key_id,
                                             const std::string& peer,
                                             const std::vector<std::string>& prefixes);

// Every node of the owner (the owner itself when it has none) covered in turn; the first
// failure fails the whole (grants already written stay).
OwnerCoverageReport ensure_consent_to_owner_nodes(const engine::EngineServices& services,
                                                  const std::string& consenting_key_id,
                                                  const std::string& owner_key_id,
                                                  const std::vector<std::string>& prefixes);

// Steward-authored live grants for `key_id` first (steward order), then its own.
std::vector<records::Attestation> consent_grants_covering(const engine::EngineServices& services,
                                                          const std::string& key_id);

// None when no grant names any of the owner's nodes (or the owner); else the normalized union.
std::optional<std::vector<std::string>> consented_prefixes_toward(
    const engine::EngineServices& services, const std::string& consenting_key_id,
    const std::string& owner_key_id);

}  // namespace fenra::server::node::consent
