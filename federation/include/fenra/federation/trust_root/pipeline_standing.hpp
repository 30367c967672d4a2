#pragma once

// Whether a build pipeline's key holds the build-signing duty "infra:attest" as seen from this
// node, and on which plane. The trust-root plane comes first: a conferral of the duty that
// resolves to a trust root `node_key_id` validly trusts (delegation, family quorum, then the
// accord co-scrub). Only without a grant is the stored accord plane asked: the key's directory
// record lists "infra:attest" in its `roles` (a role admission stores only when the accord
// conferred it; the identity-type set is not read) and no role-withdrawal tombstone blocks it
// (a tombstone blocks unless it was superseded by the key itself).
//
// Every directory error ends the resolution unchanged; a trust-root plane error is returned
// without asking the stored plane. Written once over FederationDirectory; reads one at a time,
// writes nothing, keeps nothing. Threads: the caller's.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation::trust_root {

inline constexpr std::string_view kInfraAttest = "infra:attest";

struct PipelineStanding {
  // The trust root a conferral resolved to and the conferring statement.
  struct Rooted {
    std::string root_key_id;
    std::string grant_attestation_id;
    bool family_quorum = false;  // false: a delegation
    bool operator==(const Rooted&) const = default;
  };
  std::string pipeline_key_id;
  std::optional<Rooted> rooted;  // none: an accord role

  // "delegation", "family_quorum" or "accord_role".
  std::string_view standing() const noexcept;
  bool operator==(const PipelineStanding&) const = default;
};

// The stored accord plane alone.
bool holds_infra_attest_role(const FederationDirectory& directory, std::string_view key_id);

std::optional<PipelineStanding> resolve_pipeline_standing(const FederationDirectory& directory,
                                                          std::string_view node_key_id,
                                                          std::string_view pipeline_key_id);

}  // namespace fenra::federation::trust_root
