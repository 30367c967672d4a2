#pragma once

// The membership-change envelope: the JSON object that states a group's proposed roster and
// binds the roster it replaces, which the group's current members cosign over its RFC 8785
// bytes. Here stand its builder and the pure checks that hold an envelope against the group
// view it amends and against the superseding family row it authorizes.
//
// The group view and the envelope are plain JSON values in the family form (`family_key_id`,
// `family_name`, `members` of {`key_id`, `role`}, `consensus_protocol`,
// `consensus_protocol_entrenched`; the envelope adds `supersedes` with `prior_member_key_ids`
// and `prior_consensus_protocol`). Objects are built with their members sorted by key.
//
// Threads: pure functions of their arguments; any thread may call them.

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/threshold_member.hpp"

namespace fenra::federation::membership {

// The envelope of the proposed roster `new_member_key_ids` (taken as given: not deduplicated or
// looked up) over the prior group value `prior`. Members get the role "member" when `community`
// is set and "founder" otherwise; without `consensus_protocol` the protocol is the strict
// majority "quorum:{N/2+1}/{N}" of the new roster. Cannot fail: a prior whose members cannot be
// read binds an empty prior roster.
base::json::Value build_membership_change(const base::json::Value& prior,
                                          const std::vector<std::string>& new_member_key_ids,
                                          bool community, bool entrenched,
                                          std::optional<std::string_view> consensus_protocol);

// The envelope checks of an entrenched family: the roster's shape and one seat per key, a
// "quorum:M/N" protocol with N the member count and M a strict majority, every member pinned in
// `directory`, the same family_key_id, the entrenchment kept, and `supersedes` naming the prior
// view's members in order. Throws AccordGenesisError.
void check_entrenched_membership_change(const base::json::Value& prior_view,
                                        const base::json::Value& envelope,
                                        std::span<const records::ThresholdMember> directory);

// The string `key_id` of every object in the `members` array of `group`, in order; empty when
// `group` is not an object or has no array `members`. Other elements are skipped.
std::vector<std::string> member_key_ids_of(const base::json::Value& group);

// The string elements of `supersedes.prior_member_key_ids`, in order; none when `supersedes` is
// not an object or its `prior_member_key_ids` is not an array.
std::optional<std::vector<std::string>> prior_member_key_ids_of(const base::json::Value& envelope);

// ---- the envelope against a superseding family row -----------------------------------------

// The envelope names exactly the superseding row's family, protocol and member set (a set
// comparison: order, roles and repeats do not matter). Throws FederationError (invalid
// argument) with the "supersede: change_envelope ..." texts.
void check_supersede_change_envelope(std::string_view family_key_id,
                                     const std::set<std::string>& member_key_ids,
                                     std::string_view consensus_protocol,
                                     const base::json::Value& envelope);

// An entrenched family stays entrenched, and the envelope's flag (true only for the JSON value
// true) equals the superseding row's. Throws FederationError (invalid argument).
void check_entrenchment_change_envelope(bool held_entrenched, bool new_entrenched,
                                        const base::json::Value& envelope);

// The dissolution the envelope names (its `dissolved_at`: absent, null or an RFC 3339 instant
// with any offset) is the superseding row's. Throws FederationError (invalid argument).
void check_dissolution_change_envelope(const records::Family& superseding,
                                       const base::json::Value& envelope);

}  // namespace fenra::federation::membership
