#pragma once

// The adoption of a trust-root chain a peer offers (or the local door writes) for a community
// this node holds. The chain changes only along its verified versions: an offer that is the
// held chain writes nothing; an extension has only its new founders' links verified and the
// newest version's roster checked against the roster-plane fold, then each new version is
// written oldest first with its own proof as authorization; a held row that is not rooted is
// replaced by an offer that verifies from its accord birth; a rooted community with an
// ineligible founder is replaced by a later accord re-birth; every other divergence (a fork or
// a re-birth of a rooted trust root) is refused with trust_root_chain.
//
// Row hashes are recomputed from the rows: a persist_row_hash an offered row carries is never
// trusted. Each version is one supersede_group_row call, which accepts it only when it names the
// head held at write time; so of two applies of one chain racing, exactly one writes each
// version, and the loser's conflict is settled as "nothing to write" when the held row is by
// then the offered one.
//
// Reads and writes one directory call at a time, no lock of its own; nothing written before a
// failure is undone. Threads: the caller's.

#include <cstdint>
#include <optional>
#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/records/community.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::standing {

// The authorization markers of a version that names no prior head.
inline constexpr std::string_view kBirthReplacesUnrooted = "accord_birth_replaces_unrooted";
inline constexpr std::string_view kRebirthReplacesStalled = "accord_rebirth_replaces_stalled";

// None when the directory holds no signed row of the community (nothing verified or written);
// otherwise the number of versions written. Throws the refusals and directory errors.
std::optional<std::uint32_t> adopt_offered_trust_root_chain(const FederationDirectory& directory,
                                                            const records::SignedCommunity& offered);

// Whether the held row of the community, read again, carries `offered_hash` byte for byte: the
// settling of a write lost to a concurrent writer of the same content.
bool held_row_carries(const FederationDirectory& directory, std::string_view community_key_id,
                      std::string_view offered_hash);

// The trust-root branch of a community amendment: the adoption, with a federation_conflict
// settled as zero versions written when the held row, read again, already carries the offered
// row's recomputed hash. None when no signed row is held, else the versions written (0:
// unchanged).
std::optional<std::uint32_t> apply_trust_root_amendment(const FederationDirectory& directory,
                                                        const records::SignedCommunity& offered);

}  // namespace fenra::federation::standing
