#pragma once

// The two links a new version of a family or community must keep to the row it replaces, as
// every backend judges them: a supersede proof names the live row's hash (else the retryable
// stale-proof conflict), and the version names the live head as its prev_head_digest, or starts
// afresh (empty) under an accord birth or rebirth that names that head. And the tally of the
// witnesses whose lineage-head cosigns vouch for one head. Pure functions; no state, no lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/lineage_head_cosign.hpp"
#include "fenra/records/signed_family.hpp"
#include "fenra/records/rostered_cohort.hpp"
#include "fenra/records/supersede_proof.hpp"

namespace fenra::federation::rules {

// The succession check of every supersede: a version naming `named` (its prev_head_digest) may
// replace the held head `held` when it names it, or when it names none (empty) and
// `authorization` is an object whose `accord_birth_replaces_unrooted` or
// `accord_rebirth_replaces_stalled` string is `held`. A matching accord birth with a non-empty
// `named` is refused without looking at the rebirth member. Throws FederationError (conflict)
// "{cohort_word} {group_key_id}: lineage_prev_head_mismatch — ..."; whether the held row is in
// truth unrooted or stalled is decided by whoever wrote the authorization.
void accord_birth_replacement(std::string_view cohort_word, std::string_view group_key_id,
                              std::string_view named, std::string_view held,
                              const std::optional<base::json::Value>& authorization);

// Throws FederationError (conflict): the stale-proof refusal when `proof` names another prior
// hash than `held_hash`, then accord_birth_replacement's refusal. `cohort_word` and
// `group_key_id` open both texts.
void check_group_links(std::string_view cohort_word, std::string_view group_key_id,
                       const std::optional<records::GroupSupersedeProof>& proof,
                       std::string_view new_prev_head, std::string_view held_hash,
                       const std::optional<base::json::Value>& authorization);

// The witnesses of `head`: the witness key ids of the cosigns naming exactly that head digest,
// those in `excluded` left out, ascending by bytes, each once.
std::vector<std::string> distinct_head_cosigners(
    const std::vector<records::LineageHeadCosign>& cosigns, std::string_view head,
    const std::set<std::string, std::less<>>& excluded);

// Whether at least `threshold` distinct witnesses cosigned `head`; a threshold of 0 is never met.
bool head_cosign_quorum_met(const std::vector<records::LineageHeadCosign>& cosigns,
                            std::string_view head,
                            const std::set<std::string, std::less<>>& excluded,
                            std::uint32_t threshold);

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
