#pragma once

// The node keys a user owns, read from the user's side: the reverse of owner_of. Only the
// user's own attestations are searched: each owner binding it issued names one candidate, and
// each candidate is confirmed by the forward resolution (owner_of), which judges liveness,
// expiry and withdrawal. So a key is listed exactly when owner_of of it answers the user.
//
// Written once over FederationDirectory; reads are awaited one at a time. The user's own rows
// are listed once per call and serve every candidate's check as well; nothing outlives the call.
// Any thread.

#include <string>
#include <string_view>
#include <vector>

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::admission {

// Ascending by bytes, each once. A node with several live owners (AmbiguousNodeOwner) is left
// out; any other directory failure (records::FederationError) ends the walk with nothing
// partial.
std::vector<std::string> nodes_owned_by(const FederationDirectory& directory,
                                        std::string_view user_key_id);

}  // namespace fenra::federation::admission
