// The canonical role withdrawal: the tombstone that takes the canonical role from a key under a
// stored accord decision. The caller brings no authority of its own; the directory operation
// re-tallies this node's stored participations for the named proposal against the accord-holder
// roster and records the tombstone only on a strict majority. A replicated decision is admitted
// the same way: re-tallied against this node's roster, the sender's verdict never consulted.

#include <string>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/codecs/accord_evidence.hpp"
#include "fenra/codecs/outcomes.hpp"
#include "fenra/codecs/withdrawal.hpp"
#include "fenra/federation/accord/canonical_role.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "persist/engine_store.hpp"
#include "persist/keys_methods.hpp"
#include "persist/record_methods.hpp"

namespace fenra::py::persist_engine {

void withdraw_canonical_role(engine::EngineHandle& h, const std::string& key_id,
                             const std::string& proposal_digest) {
  const EngineStore store = engine_store(h);
  federation::accord::withdraw_canonical(*store.services.directory, key_id, proposal_digest);
}

void supersede_canonical(engine::EngineHandle& h, const std::string& old_key_id,
                         const std::string& signed_key_record_json,
                         const std::string& proposal_digest) {
  const records::SignedKeyRecord successor = parse_signed_key_record(signed_key_record_json);
  const EngineStore store = engine_store(h);
  federation::accord::supersede_canonical(*store.services.directory, old_key_id, successor,
                                          proposal_digest);
}

std::string list_canonical_withdrawals(engine::EngineHandle& h) {
  const EngineStore store = engine_store(h);
  const std::vector<records::CanonicalWithdrawal> held =
      store.services.directory->list_canonical_withdrawals();
  std::string out = "[";
  try {
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (i > 0) out.push_back(',');
      codecs::write_canonical_withdrawal(held[i], out);
    }
  } catch (const base::Error& error) {
    throw engine::EngineError(engine::EngineError::Kind::kEnvironment,
                              std::string("CanonicalWithdrawal list JSON encode: ") + error.what());
  }
  out.push_back(']');
  return out;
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
