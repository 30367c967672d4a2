#pragma once

// The consent records this node authors toward a peer: the replication grant (the peer may hold
// this node's rows under the listed prefixes), the supersedes row retiring a narrower grant, and
// the analyze consent. The directory is the only state; every procedure blocks on it and may be
// called from any thread. Who signs is decided by resolve_consent_author.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/consent/consent_author.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/records/consent_policy.hpp"

namespace fenra::records {
struct Attestation;
}

namespace fenra::server::node::consent {

struct ReplicationGrantOptions {
  std::optional<std::string> audience;
  std::optional<std::vector<std::string>> kinds;
  std::optional<std::string> direction;
  std::optional<std::string> principle;
  std::vector<records::RestrictionOp> restrictions;
  std::optional<std::string> purpose;
  std::optional<std::string> for_key_id;
  std::optional<base::Instant> valid_until;
  std::shared_ptr<const records::LocalSigner> signer;
};

struct GrantOutcome {
  std::string attestation_id;
  std::string content_hash;
  bool freshly_created = false;
};

struct CoverageOutcome {
  std::string attestation_id;
  std::string content_hash;
  bool widened = false;
  // True when this call wrote the grant in force.
  bool freshly_created = false;
  std::optional<std::string> superseded;
  std::optional<std::string> supersedes_attestation_id;
};

// Trimmed, blanks dropped, ascending by bytes, each once.
std::vector<std::string> normalize_string_set(const std::vector<std::string>& items);

GrantOutcome emit_grant_row(const engine::EngineServices& services, const ConsentAuthor& author,
                            const std::string& peer, const std::vector<std::string>& prefixes,
                            const ReplicationGrantOptions& options);

std::optional<records::Attestation> find_live_replication_grant(
    const engine::EngineServices& services, const std::string& author_key_id,
    const std::string& peer, const std::optional<std::string>& for_key_filter);

GrantOutcome ensure_replication_consent(const engine::EngineServices& services,
                                        const std::string& consenting_key_id,
                                        const std::string& peer,
                                        const std::vector<std::string>& prefixes,
                                        const ReplicationGrantOptions& options);

CoverageOutcome ensure_consent_coverage(const engine::EngineServices& services,
                                        const std::string& consenting_key_id,
                                        const std::string& peer,
                                        const std::vector<std::string>& required_prefixes);

// The analyze consent toward `attester` (it may score this node); the new row's id, or none when
// the stance already stands through a "scores" row or nothing needed writing.
std::optional<std::string> ensure_analyze_consent(const engine::EngineServices& services,
                                                  const std::string& consenting_key_id,
                                                  const std::string& attester);

}  // namespace fenra::server::node::consent
