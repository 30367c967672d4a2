#pragma once

// Two read-only views of the trust graph the federation's attestations spell out, for
// dashboards and operators: the trust topology (the "scores" relations around one granter or
// grantee, typed and weighted, with their endpoints resolved to key records) and the delegation
// graph (the "delegates_to" chains below one key, breadth-first to a bounded depth, each edge
// annotated with any withdrawal of it rather than filtered out).
//
// Both read the directory one call after another (the reads are separate, not one snapshot) and
// write nothing. They fail only on a bad argument (invalid-argument FederationError) or on the
// first directory read that fails, whose FederationError passes unchanged; never with a partial
// answer. Threads: the caller's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/records/delegation_graph.hpp"
#include "fenra/records/trust_topology.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::audience {

inline constexpr std::uint64_t MAX_DELEGATION_DEPTH = 16;
inline constexpr std::uint64_t kDefaultDelegationDepth = 5;

records::TrustTopology query_trust_topology(const FederationDirectory& directory,
                                            const records::FederationDirectoryFilter& filter);

// `max_depth` none walks the default depth; a larger one is capped at MAX_DELEGATION_DEPTH.
records::DelegationGraph delegates_to_graph(const FederationDirectory& directory,
                                            std::string_view from_key,
                                            std::optional<std::uint64_t> max_depth);

// Whether the key has authored at least one "delegates_to" attestation.
bool has_outgoing_delegation(const FederationDirectory& directory, std::string_view key_id);

// The envelope's member `name` as text: a string unchanged, an array as its string elements
// joined with "," (other elements skipped; an array without strings gives none). None when the
// envelope is not an object or the member is missing or of another type.
std::optional<std::string> envelope_text_member(const base::json::Value& envelope,
                                                std::string_view name);

}  // namespace fenra::federation::audience
