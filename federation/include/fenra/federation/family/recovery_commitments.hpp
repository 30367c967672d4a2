#pragma once

// The recovery commitments of the accord family's seats. Every seat holder must have a recovery
// key committed in the charter the version names, so a holder who loses their keys can regain
// the seat and nobody else can claim a seat that way; every commitment must belong to a seat.
// Holders seated by a recovery are covered by it, and the commitments of the holders a recovery
// replaced stay in the charter without counting as strays.
//
// Refusals are FederationError CharterInvalid "<code>: <text>" (displayed "root charter admission
// refused: <code>: <text>"); store failures propagate unchanged. Key ids and digests compare as
// exact bytes. Reads only, one directory read at a time; no state survives a call.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/signed_family.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::family {

// A refusal of the coverage rule: its code and text.
struct CommitmentRefusal {
  std::string code;
  std::string text;
  bool operator==(const CommitmentRefusal&) const = default;
};

// None when every seat (in order) is committed or newly seated by a recovery and, when there
// are commitments, every committed key (ascending) holds a seat or was replaced by a recovery.
std::optional<CommitmentRefusal> recovery_commitments_cover_seats(
    const std::map<std::string, std::string, std::less<>>& commitments,
    const std::vector<std::string>& seats, const std::set<std::string, std::less<>>& old_holders,
    const std::set<std::string, std::less<>>& new_holders);

// The check of one accord version: it names a charter, the charter is held here (any attestation
// about the family whose persist_row_hash equals charter_digest; the first in the order read),
// and its "recovery_commitments" cover the version's seats given the recorded recoveries and
// `recovery_statement`, this version's own recovery when it is one.
void check_accord_recovery_commitments(const FederationDirectory& directory,
                                       const records::SignedFamily& version,
                                       const std::optional<base::json::Value>& recovery_statement);

}  // namespace fenra::federation::family
