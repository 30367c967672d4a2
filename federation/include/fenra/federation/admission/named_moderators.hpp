#pragma once

// The named moderators of a community for one duty, in full: its steward-bound authority roots
// together with the keys each of them reaches through a live, attenuated "delegates_to" chain of
// at most 5 edges whose scopes carry the duty. The delegates need not be steward-bound
// themselves; a root that is not steward-bound contributes nothing, not even itself. A
// community the directory does not hold has no moderators. Reads are synchronous, one at a time;
// the first directory failure ends the call with its records::FederationError, never a partial
// set. Threads: the caller's.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::admission {

// Whether `key_id` is a named moderator of the community for the duty: a steward-bound
// authority root, or a key such a root reaches through a live, attenuated chain of at most 5
// edges carrying the duty. Stops at the first root that is the key or reaches it. A community
// the directory does not hold answers false; only a directory failure is an error.
bool is_named_moderator(const FederationDirectory& directory, std::string_view key_id,
                        std::string_view community_id, std::string_view duty);

std::set<std::string> appointed_moderators_of(const FederationDirectory& directory,
                                              std::string_view community_key_id,
                                              std::string_view duty);

// The same members as a list, each once, ascending by byte value.
std::vector<std::string> moderators_of(const FederationDirectory& directory,
                                       std::string_view community_key_id, std::string_view duty);

}  // namespace fenra::federation::admission
