#pragma once

// The check of one roster change against the roster folded so far: the change must meet the
// group's consensus protocol over the active members (unless it needs no consensus), and it must
// not remove or demote the last unscreened active founder while other active members remain.
// The roster fold drops a refused change; membership verdicts report the refusal.
//
// The founder screen is the policy's node-bearing keys (`infrastructure_founders`): a screened
// key does not stand as a founder, neither for the last-founder rule nor as an eligible founder
// of an infrastructure community (it reaches the evaluator as an inactive entry).
//
// Pure: reads only its arguments, no store, no clock, no log. Any thread.

#include <optional>

#include "fenra/federation/roster/roster_governance.hpp"
#include "fenra/federation/roster/roster_types.hpp"

namespace fenra::federation::governance {

// The consensus protocol is not met and some row signer is not a key of the state (or the state
// is empty).
inline constexpr std::string_view kRosterAuthorityNotEstablished =
    "roster_authority_not_established";
// The consensus protocol is not met although every row signer is a key of the state.
inline constexpr std::string_view kRosterConsensusInsufficient = "roster_consensus_insufficient";
// The protocol, or the policy it points to, cannot be evaluated for this change.
inline constexpr std::string_view kRosterConsensusUnevaluable = "roster_consensus_unevaluable";
// The change would leave other active members and no unscreened active founder.
inline constexpr std::string_view kRosterLastFounder = "roster_last_founder";

// Admits the event (nullopt) or refuses it against `state.entries`.
//
// Signers: the event's `signer_key_ids` are the keys that signed its row; the founders in
// `delegated_founder_key_ids` count as signing for the consensus protocol (a key they delegated
// the duty "moderate" signed). The consensus step is skipped for a change nobody signed, for a
// removal its own member signed, and when `authorized_by` is not empty (the keys a revocation
// authorization already accepted for this change). The last-founder rule always runs.
std::optional<roster::RosterRefusal> check_roster_event(const roster::RosterPolicy& policy,
                                                        const roster::FoldState& state,
                                                        const roster::RosterEventAuthority& event,
                                                        const roster::KeySet& authorized_by);

// The same with no prior authorization: the form the roster fold asks.
std::optional<roster::RosterRefusal> check_roster_event(const roster::RosterPolicy& policy,
                                                        const roster::FoldState& state,
                                                        const roster::RosterEventAuthority& event);

}  // namespace fenra::federation::governance
