#pragma once

// The trust-label rule and the row tests the trust-root readers share.
//
// A `delegates_to` row reads on the trust plane by its envelope `dimension`: "trust:charter:v1"
// (a root charter), "trust:accepts:v1" (an acceptance edge) or "trust:confers:v1" (a duty
// conferral). A row that carries none of the three keeps its older, directional reading only
// when the store held it before the label rule arrived (the held-direction set, filled once by
// a migration) or when it is a row of the genesis bundle built into the node; every other
// unlabelled `delegates_to` gives no acceptance and is no charter.
//
// Written once over FederationDirectory. The only directory read here is the one batched
// held-direction question of unheld_unlabelled_delegations; its error propagates unchanged.
// Threads: the caller's; nothing is cached.

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation::trust_root {

inline constexpr std::string_view kCharterLabel = "trust:charter:v1";
inline constexpr std::string_view kAcceptsLabel = "trust:accepts:v1";
inline constexpr std::string_view kConfersLabel = "trust:confers:v1";

// False only when the envelope's `dimension` is one of the three labels and not `label`.
bool trust_dimension_matches(const base::json::Value& envelope, std::string_view label);

// The envelope's `scope`, one string or a list of strings, names `word` exactly. A missing
// member, another type, or a list holding a non-string answers false.
bool scope_set_contains(const base::json::Value& envelope, std::string_view word);

// A `delegates_to` whose envelope carries none of the three labels and that is no genesis row.
bool is_unlabelled_delegation(const records::Attestation& row);

// The ids of the unlabelled `delegates_to` rows among `rows` that the store did not hold before
// the label rule. No unlabelled row: the empty set without a store read; otherwise one
// `trust_direction_held_among` over the sorted ids without repeats.
std::set<std::string> unheld_unlabelled_delegations(const FederationDirectory& directory,
                                                    std::span<const records::Attestation> rows);
std::set<std::string> unheld_unlabelled_delegations(
    const FederationDirectory& directory, std::span<const records::Attestation* const> rows);

// The rows a user made that may be acceptance edges to `root_key_id` at `now`, in list order:
// `supersedes` or `delegates_to` naming the root, not withdrawn, unexpired, federation tier,
// and labelled "trust:accepts:v1" or unlabelled.
std::vector<const records::Attestation*> acceptance_edge_candidates(
    std::span<const records::Attestation> user_rows, std::string_view root_key_id,
    const std::set<std::string>& withdrawn, const base::Instant& now);

// The key ids a key's own standing trust edges name, each once, in the order of the rows (a key
// keeps the place of the first edge naming it). `rows` are the key's own statements. Pure.
std::vector<std::string> standing_trust_edges(std::span<const records::Attestation> rows,
                                              std::string_view key_id, const base::Instant& now);

}  // namespace fenra::federation::trust_root
