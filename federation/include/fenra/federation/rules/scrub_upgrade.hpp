#pragma once

// The adoption of an authority-scrubbed record over a node's self-signed key row, up to the
// write: every check, in order, that every backend runs before its one guarded update. The
// update itself (the row still self-signed, the Ed25519 key unchanged, else "row changed
// concurrently") and the row's wire index refresh are the backend's.
//
// An anchored row is final here: a self-signed offer is refused before the row is read, and a
// different anchored record over an anchored row is refused, so a row only ever moves from
// self-signed to anchored. Threads: the caller's; reads through `directory` synchronously.

#include <optional>

#include "fenra/records/key_record.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::rules {

struct ScrubUpgradePlan {
  // The record to store: roles merged from its envelope, persist_row_hash recomputed.
  records::KeyRecord record;
  // The row it replaces; nullopt when the stored row already is this record (already adopted,
  // nothing to write).
  std::optional<records::KeyRecord> stored;
};

// Throws FederationError: invalid argument "adopt_scrub_upgrade requires a granting-authority
// record (scrub_key_id != key_id)", the Ed25519 and identity-type rules, invalid argument
// "adopt_scrub_upgrade algorithm must be 'hybrid' (got '{}')", custody and role admissions,
// invalid argument "adopt_scrub_upgrade: no existing row for {} — use register_federation_key",
// the node-identity rule, conflict "adopt_scrub_upgrade {}: pubkey change refused (different
// identity)" and "adopt_scrub_upgrade {}: already anchored to a different record
// (downgrade/replace refused)"; and the directory's read errors.
ScrubUpgradePlan plan_scrub_upgrade(const FederationDirectory& directory,
                                    const records::KeyRecord& offered);

// The conflict of a guarded update that matched no row.
[[noreturn]] void refuse_scrub_upgrade_race(const records::KeyRecord& record);

}  // namespace fenra::federation::rules
