// The canonical role withdrawal: the tombstone that takes the canonical role from a key under a
// stored accord decision. The caller brings no authority of its own; the directory operation
// re-tallies this node's stored participations for the named proposal against the accord-holder
// roster and records the tombstone only on a strict majority. A replicated decision is admitted
// the same way: re-tallied against this node's roster, the sender's verdict never consulted.

#include <string>

#include "fenra/base/error.hpp"
#include "fenra/codecs/accord_evidence.hpp"
#include "fenra/codecs/outcomes.hpp"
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

std::string apply_replicated_accord_evidence(engine::EngineHandle& h,
                                             const std::string& evidence_json) {
  records::AccordQuorumEvidence evidence;
  try {
    evidence = codecs::read_accord_quorum_evidence_bytes(evidence_json);
  } catch (const base::Error& error) {  // the reader's ParseError or its ValueReadError
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string("accord evidence JSON decode: ") + error.what());
  }
  const EngineStore store = engine_store(h);
  const records::AccordEvidenceAdmission report =
      store.services.directory->apply_replicated_accord_evidence(evidence);
  std::string out;
  try {
    codecs::write_outcome(report, out);
  } catch (const base::Error& error) {
    throw engine::EngineError(engine::EngineError::Kind::kEnvironment,
                              std::string("accord evidence admission JSON encode: ") +
                                  error.what());
  }
  return out;
}

}  // namespace fenra::py::persist_engine
