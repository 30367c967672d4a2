#pragma once

// The attestation write every directory backend shares: the admission gate first, then the
// backend's store step, then the settle of an id already held and the signed wire index entry.
// A backend keeps its SQL or state and hands its steps in as hooks.
//
// Threads: the caller's. Nothing here locks; the gate's reads and each hook take what their
// backend needs, one after another. Two writers of one attestation_id both pass the gate and
// meet at the store step, whose unique key lets exactly one insert.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "fenra/federation/admission/attestation_gate.hpp"
#include "fenra/federation/attestation_write_origin.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/outcomes.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::store {

// What the store step found.
struct AttestationInsert {
  // True when the row (with its depth row and projections) was written.
  bool inserted = false;
  // When not inserted: the persist_row_hash stored under the id, none when no row is there.
  std::optional<std::string> held_persist_row_hash;
};

// The backend's part of an attestation write.
struct AttestationWriteHooks {
  // Stores the admitted row exactly as given, its withdraws depth row when the admission carries
  // one and its subject projections, all or nothing; an id already stored writes nothing and
  // answers the stored row hash. Its failures pass unchanged.
  std::function<AttestationInsert(const federation::admission::attestation_admission::Admit&)>
      insert_admitted;
  // Writes the depth row of the stored row `attestation_id` when it has none; no stored row, or
  // one that has its depth row, writes nothing. Its failures are FederationError (backend)
  // "withdraws depth repair: <error>" and pass unchanged.
  std::function<void(const std::string& attestation_id, std::uint32_t depth)>
      repair_withdraws_depth;
  // After a new federation-tier row: refreshes its signed wire index entry. Best effort: it logs
  // and absorbs its own failures, never failing a write already stored. Empty when the store
  // step enters the row's wire index itself (admit.wire_key tells it when), on the same terms:
  // a failure of the entry never undoes nor fails the row.
  std::function<void(const std::string& attestation_id)> refresh_wire_index;
};

// The write of `row`, in this order: the admission gate over `directory` (its refusals pass
// unchanged and nothing is written); a held answer ends the write after the depth repair it
// names; an admitted row goes to the store step. An id already stored is compared by its
// recomputed persist_row_hash: equal content is AlreadyHeld (after the depth repair of a
// withdrawal), different content FederationError (conflict) naming both hashes, and a row the
// store ignored but cannot show FederationError (backend). A new federation-tier row then gets
// its wire index entry. Returns Inserted or AlreadyHeld.
//
// Around all of that runs the consent list change: before the gate, the pair (owner, recipient)
// whose replication consent the row may change is worked out over `directory` (a failed lookup
// is logged and counts as none); once a new row is stored, `directory`'s
// rewrap_to_new_recipient runs for that pair. Its failures are logged, never answered: the row
// is stored by then.
records::AttestationOutcome put_attestation(
    const federation::FederationDirectory& directory, records::Attestation row,
    const federation::AttestationWriteOrigin& origin,
    const federation::admission::AttestationGateContext& context,
    const AttestationWriteHooks& hooks);

}  // namespace fenra::store
