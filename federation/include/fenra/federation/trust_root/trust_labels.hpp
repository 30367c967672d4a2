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
#include "fenra/records/genesis_bundle.hpp"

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

// A live acceptance edge at `now`: a `supersedes` or `delegates_to` row, not in `withdrawn`,
// unexpired (strictly before its expires_at), of the federation tier, and labelled
// "trust:accepts:v1" or unlabelled. asserted_at is not consulted.
bool is_live_acceptance_edge(const records::Attestation& row,
                             const std::set<std::string>& withdrawn, const base::Instant& now);

// The live acceptance edges among `rows` whose attested key is `key_id`, in list order.
std::vector<const records::Attestation*> acceptance_edges_into(
    std::span<const records::Attestation> rows, std::string_view key_id,
    const std::set<std::string>& withdrawn, const base::Instant& now);

// The live acceptance edges among `rows` whose attested key is not `key_id`, in list order.
std::vector<const records::Attestation*> acceptance_edges_to_others(
    std::span<const records::Attestation> rows, std::string_view key_id,
    const std::set<std::string>& withdrawn, const base::Instant& now);

// The attested keys of acceptance_edges_to_others, each once, at the place of its first edge.
std::vector<std::string> acceptance_targets(std::span<const records::Attestation> rows,
                                            std::string_view key_id,
                                            const std::set<std::string>& withdrawn,
                                            const base::Instant& now);

// The ids of the unlabelled `delegates_to` rows that are no genesis rows, in list order, repeats
// kept (the selection a root's charter reading narrows to the held set).
std::vector<std::string> unlabelled_delegation_ids(std::span<const records::Attestation> rows);

// The key ids a key's own standing trust edges name: acceptance_targets over `rows` (the key's
// own statements) with the withdrawn set of the same rows. Pure.
std::vector<std::string> standing_trust_edges(std::span<const records::Attestation> rows,
                                              std::string_view key_id, const base::Instant& now);

// The signers of the owner bindings among `rows` that stand at `at`, in list order, repeats
// kept. A binding is a `delegates_to` with an owner-binding envelope asserted at or before `at`;
// it ends at its expires_at or at the earliest `withdraws` row of `withdrawals` that applies to
// it: one whose string references_attestation_id names the binding, or, when the withdrawal
// names no row (no such string member), one by the binding's own signer. It stands while `at` is
// strictly before its end.
std::vector<std::string> owner_binding_delegators_at(
    std::span<const records::Attestation> rows, std::span<const records::Attestation> withdrawals,
    const base::Instant& at);

// The accord family's charter digest: the storage-stable row hash of the bundle's first
// `delegates_to` to "duduzavo-dizivo" whose envelope reads as a charter ("trust:charter:v1" or
// unlabelled). Empty when there is no such row or its hash cannot be made; no later row is tried.
std::string accord_charter_digest(const records::GenesisBundle& bundle);

}  // namespace fenra::federation::trust_root
