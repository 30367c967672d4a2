#pragma once

// The two links a new version of a family or community must keep to the row it replaces, as
// every backend judges them: a supersede proof names the live row's hash (else the retryable
// stale-proof conflict), and the version names the live head as its prev_head_digest, or starts
// afresh (empty) under an accord birth or rebirth that names that head. Pure functions; no
// state, no lock.

#include <optional>
#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/records/supersede_proof.hpp"

namespace fenra::persist::federation::rules {

// True when a version naming `new_prev_head` may replace the head `held_hash` under
// `authorization`. A matching accord birth with a non-empty prev_head_digest is refused without
// looking at the rebirth member.
bool links_to_head(std::string_view new_prev_head, std::string_view held_hash,
                   const std::optional<base::json::Value>& authorization);

// Throws FederationError (conflict): the stale-proof refusal when `proof` names another prior
// hash than `held_hash`, then the head-link refusal when links_to_head() is false. `cohort_word`
// and `group_key_id` open both texts.
void check_group_links(std::string_view cohort_word, std::string_view group_key_id,
                       const std::optional<records::GroupSupersedeProof>& proof,
                       std::string_view new_prev_head, std::string_view held_hash,
                       const std::optional<base::json::Value>& authorization);

}  // namespace fenra::persist::federation::rules
