// The canonical role withdrawal: the tombstone that takes the canonical role from a key under a
// stored accord decision. The caller brings no authority of its own; the directory operation
// re-tallies this node's stored participations for the named proposal against the accord-holder
// roster and records the tombstone only on a strict majority.

#include <string>

#include "fenra/federation/accord/canonical_role.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "persist/engine_store.hpp"
#include "persist/record_methods.hpp"

namespace fenra::py::persist_engine {

void withdraw_canonical_role(engine::EngineHandle& h, const std::string& key_id,
                             const std::string& proposal_digest) {
  const EngineStore store = engine_store(h);
  federation::accord::withdraw_canonical(*store.services.directory, key_id, proposal_digest);
}

}  // namespace fenra::py::persist_engine
