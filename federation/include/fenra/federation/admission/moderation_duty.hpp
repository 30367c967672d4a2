#pragma once

// Who may perform a moderation duty over a community, for callers outside the admission core
// (the node's safety routes): the holders of the duty and the admission of a signer against
// them. Reads are synchronous and one at a time over the directory; a directory failure
// propagates as its own records::FederationError. Threads: the caller's.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::admission {

// Whether the key shows a chain to a user-role identity; stops at the first way that succeeds.
bool is_steward_bound(const FederationDirectory& directory, std::string_view key_id);

// The holders of a duty over a community: its named moderator holders. The duty word does not
// change the set; it is only the scope delegations must carry.
std::set<std::string> duty_holders_for_community(const FederationDirectory& directory,
                                                 std::string_view community_id,
                                                 std::string_view duty);

// The signed subjects of the content (only for a hash of 64 lower-case hexadecimal characters;
// any other form reads nothing) together with the community's named moderator holders.
std::set<std::string> duty_holders_for_content(const FederationDirectory& directory,
                                               std::string_view content_sha256,
                                               std::string_view community_id,
                                               std::string_view duty);

// Who carries `duty` in the community: each active member whose role is exactly "founder" and
// who is steward-bound, with every key that founder reaches through an attenuated chain of at
// most 5 edges carrying the duty as scope. Each key once, ascending by byte value; empty for a
// community the directory does not hold.
std::vector<std::string> community_duty_holders(const FederationDirectory& directory,
                                                std::string_view community_id,
                                                std::string_view duty);

// Admits a signer that is a holder, or that a steward-bound holder reaches through a live
// `duty`-scoped chain of at most 5 edges; otherwise throws DelegatedScopeUnauthorized {signer,
// target, duty}. `target` only names the act in the refusal.
void check_moderation_admission(const FederationDirectory& directory, std::string_view signer,
                                const std::set<std::string>& holders, std::string_view duty,
                                std::string_view target);

}  // namespace fenra::federation::admission
