#pragma once

// The serve tier of a node key: how far the federation has entrusted the key with serving
// content ("infra:serve") to the cohorts it belongs to, read from the directory alone.
//
//   MeshServer  its record claims "infra:serve" and its single owner delegates that duty to it
//               by a live `delegates_to` (read on the conferral plane);
//   Canonical   the accord confers "infra:serve" on it and a conferral of the duty resolves to
//               a trust root of the trusting key.
//
// Both need a key record that lists "node" in its identity type and has not expired. The owner
// is resolved before any conferral, so an ambiguous owner fails even a key that would stand at
// Canonical. Every directory error ends the resolution unchanged: a failure is never read as a
// tier and None is never an error; what a caller does with either is its own.
//
// Written once over FederationDirectory; reads one at a time, writes nothing, keeps nothing.
// Threads: the caller's.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/trust_root/trust_root_verdict.hpp"

namespace fenra::federation::trust_root {

enum class ServeTier : std::uint8_t { None = 0, MeshServer = 1, Canonical = 2 };

// "none", "mesh_server" or "canonical".
std::string_view serve_tier_name(ServeTier tier) noexcept;

// Whether `owner_key_id` confers `role` on the subject by a standing delegation of its own.
bool owner_confers_role(const FederationDirectory& directory, std::string_view subject_key_id,
                        std::string_view owner_key_id, std::string_view role,
                        const Clock& clock = &base::Instant::now);

// The tier of `subject_key_id`, conferrals judged against the trust roots of `node_key_id`.
ServeTier resolve_serve_tier(const FederationDirectory& directory, std::string_view subject_key_id,
                             std::string_view node_key_id, std::span<const std::string> anchors,
                             const Clock& clock = &base::Instant::now);

// The same against the accord-holder anchors built into the node.
ServeTier serve_tier_of(const FederationDirectory& directory, std::string_view subject_key_id,
                        std::string_view node_key_id, const Clock& clock = &base::Instant::now);

}  // namespace fenra::federation::trust_root
