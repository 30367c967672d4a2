#pragma once

// Whether a statement a key made at some instant still stands, given the revocations this node
// holds against the key at `now`. A gauge for display and the node-state summary, not a gate:
// read-only, and the answer moves with `now` alone (a revocation that takes effect later is not
// counted yet). The three standings stay distinct: a history-bounded revocation leaves what the
// key said before its bound standing, an unbounded one puts everything the key said in doubt.
// Threads: any; the directory is the caller's.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/standing/key_standing.hpp"
#include "fenra/records/revocation.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::standing {

// The answer. `standing` is 0 stands, 1 suspect_after_bound, 2 suspect_unbounded (the words of
// standing_word); `covered_by` holds the covering revocation ids sorted by bytes, duplicates
// kept; `considered` counts the revocations of the key in force at `now`.
using KeyStatementFold = StandingVerdict;

// The pure fold over revocations already fetched; `subject` is the key's revocation digest
// (lower-case hex SHA-256 of its raw Ed25519 key). Never fails.
KeyStatementFold fold_key_statement_standing(std::string_view key_id, std::string_view subject,
                                             const std::vector<records::Revocation>& revocations,
                                             base::Instant statement_at, base::Instant now);

// Looks the key up and folds the revocations held against its material. A key the directory
// holds no record of stands with nothing considered; so does a directory reached through a
// proxy that does not carry either read. A stored key that is not 32 bytes of base64 is a
// backend error naming the key; every other read error propagates.
KeyStatementFold resolve_key_statement_standing(const FederationDirectory& directory,
                                                std::string_view key_id, base::Instant statement_at,
                                                base::Instant now);

// The fold as one JSON object: {"key_id","statement_at","standing","covered_by","considered"},
// the instant in RFC 3339 with the nanoseconds it needs.
std::string key_statement_fold_json(const KeyStatementFold& fold);

}  // namespace fenra::federation::standing
