#pragma once

// The row rules the trust-root walk applies to the rows it reads: the trust-label test of a
// payload, the two lazy selectors of the unlabelled `delegates_to` rows whose standing hangs on
// the held-direction set, the filter that drops rows by id, the collector of a root's charters,
// the recovery-commitment test, and the step that adds charter signers to the holder key set.
//
// Under the label rule an unlabelled `delegates_to` gives no acceptance and is no charter unless
// the store held it before the rule arrived or it is a row of the genesis bundle built into the
// node. The selectors name the candidates; the walk asks the store once which of them are held
// (trust_direction_held_among, over the sorted ids without repeats) and drops the others.
//
// Pure and infallible but for late_unlabelled_among: malformed payloads read as unlabelled, with
// no commitment and no scope. Nothing here copies a row or keeps state. Threads: the caller's.

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation::trust_root {

// True unless the payload is an object whose `dimension` is a string equal to one of the three
// trust labels, byte for byte.
bool has_no_trust_label(const base::json::Value& payload);

// True exactly when the payload is an object whose `pre_rotation_commitment` is a string of 64
// characters of 0-9 and a-f.
bool has_recovery_commitment(const base::json::Value& payload);

// A cursor over rows; each call resumes after the row it last returned.
struct RowCursor {
  std::span<const records::Attestation* const> rows;
  std::size_t next = 0;
};

// The id of the next unlabelled `delegates_to` that is no genesis row, or none at the end.
std::optional<std::string> next_unlabelled_delegation_id(RowCursor& cursor);

// The same over `first` then `second`, for rows whose attested key is `key_id` (tested first).
// A row in both lists is yielded twice; the caller removes repeats.
struct NamingCursor {
  std::string_view key_id;
  std::span<const records::Attestation> first;
  std::span<const records::Attestation> second;
  std::size_t next = 0;  // over first, then second
};
std::optional<std::string> next_unlabelled_delegation_naming(NamingCursor& cursor);

// The late unlabelled set of candidate ids a selector named: none asked of the store when there
// is no candidate, else the candidates less the ones trust_direction_held_among reports held,
// asked once over the ids sorted without repeats. The store's error passes unchanged.
std::set<std::string> late_unlabelled_among(const FederationDirectory& directory,
                                            std::vector<std::string> candidates);

// Keeps, in order and in place, the rows whose id is not in `ids`.
void drop_rows_by_id(std::vector<const records::Attestation*>& rows,
                     const std::set<std::string>& ids);

// What the charter test reads, fixed for one walk: the root, the walk's one clock reading, and
// the ids of the root's unlabelled rows that the store did not hold.
struct CharterContext {
  std::string_view root_key_id;
  base::Instant now;
  const std::set<std::string>& late_unlabelled;
};

// The rows that pass is_charter_delegation under `context` and `withdrawn` and whose attester is
// `attester`, in list order.
std::vector<const records::Attestation*> collect_root_charters(
    std::span<const records::Attestation> rows, const CharterContext& context,
    const std::set<std::string>& withdrawn, std::string_view attester);

// Inserts each row's attesting key id into the ordered holder key set.
void add_attesting_keys(std::set<std::string>& holders,
                        std::span<const records::Attestation* const> rows);

}  // namespace fenra::federation::trust_root
