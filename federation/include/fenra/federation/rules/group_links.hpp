#pragma once

// The two links a new version of a family or community must keep to the row it replaces, as
// every backend judges them: a supersede proof names the live row's hash (else the retryable
// stale-proof conflict), and the version names the live head as its prev_head_digest, or starts
// afresh (empty) under an accord birth or rebirth that names that head. Pure functions; no
// state, no lock.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/signed_family.hpp"
#include "fenra/records/rostered_cohort.hpp"
#include "fenra/records/supersede_proof.hpp"

namespace fenra::federation::rules {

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

// A new version offered to a group supersede, decoded once before any backend work: the family
// or the community it carries and the key its wire index entry is recorded under (read from the
// value as given; empty when it names none).
struct GroupVersionOffer {
  std::string index_key;
  std::optional<records::SignedFamily> family;
  std::optional<records::SignedCommunity> community;
};

// Throws FederationError (invalid argument "supersede family|community snapshot decode: ...")
// when the value is not a signed family (family cohort) or signed community (any other).
GroupVersionOffer read_group_version_offer(records::Cohort cohort, const base::json::Value& row);

}  // namespace fenra::federation::rules
