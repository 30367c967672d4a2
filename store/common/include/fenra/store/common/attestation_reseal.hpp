#pragma once

// The re-seal every directory backend shares (reseal_attestation_v31): the stored row is read,
// the shared re-seal rule builds the row to store (federation/rules/attestation_reseal.hpp), the
// backend's write step puts it in place, and a federation-tier row's signed wire index entry
// follows its new content hash. A backend keeps its SQL or state and hands its steps in as hooks.
//
// Threads: the caller's. Nothing here locks; the read, the checks and each hook take what their
// backend needs, one after another.

#include <functional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::store {

struct AttestationResealHooks {
  // Writes the re-sealed row over the stored row of its id, with its serve position moved
  // forward and its subject rows' asserted_at; false when no row of that id is stored any more.
  // A backend that holds a lock across the write re-checks the meaning columns against the row
  // it replaces (rules::check_reseal_meaning). Its failures pass unchanged.
  std::function<bool(const records::Attestation& resealed)> write_resealed;
  // After a federation-tier row was re-sealed: refreshes its signed wire index entry. Best
  // effort: it logs and absorbs its own failures.
  std::function<void(const std::string& attestation_id)> refresh_wire_index;
};

// False when no row carries the offered attestation_id (nothing is written); otherwise the
// shared re-seal rule's refusals pass unchanged and nothing is written, or the row is rewritten
// and the answer is the write step's.
bool reseal_attestation(const federation::FederationDirectory& directory,
                        const records::Attestation& offered, base::Instant now,
                        const AttestationResealHooks& hooks);

}  // namespace fenra::store
