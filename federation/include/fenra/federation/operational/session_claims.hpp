#pragma once

// Which of a person's devices handles one session of a community: the earliest live claim among
// the claims each device the person steward-binds published about itself. Read-only; any failed
// read ends the resolution with its error, which a caller must never read as "unclaimed".
// Malformed claim rows are skipped. Threads: any; the directory is the caller's.

#include <chrono>
#include <optional>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/records/session_claim.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::operational {

std::optional<records::SessionClaim> resolve_session_claim(const FederationDirectory& directory,
                                                           std::string_view user_key_id,
                                                           std::string_view community_id,
                                                           std::string_view session_id,
                                                           const base::Instant& now,
                                                           std::chrono::nanoseconds ttl);

}  // namespace fenra::federation::operational
