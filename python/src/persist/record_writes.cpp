// The attestation, key and revocation write doors and the key post-quantum attach.
//
// A door stores a record that its writer signed with Ed25519 only; the ML-DSA-65 half is made
// by the engine's own post-quantum key right after the write, as a detached task on the
// engine's blocking pool that holds its own shares of the signer, the store and the runtime.
// The door returns once the store has accepted the record, so a read right after may still see
// the row hybrid-pending. A refused record starts no task.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "fenra/base/error.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/revocation.hpp"
#include "fenra/engine/cold_path_completion.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/revocation.hpp"
#include "persist/engine_store.hpp"
#include "persist/keys_methods.hpp"
#include "persist/record_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

// The engine's post-quantum signer, when construction gave it one.
std::shared_ptr<const records::LocalSigner> pqc_signer(const engine::EngineHandle& h) {
  const std::shared_ptr<const records::LocalSigner>& signer = h.parts().local_signer;
  if (signer && signer->local_pqc_public_key_b64()) return signer;
  return nullptr;
}

// Stores a record through `write` (given the store's directory) and, when the engine holds a
// post-quantum key, completes the record's ML-DSA-65 half in a detached task. The record's own
// post-quantum columns are not looked at: a row already complete still gets a completion,
// whose attach is then refused and only logged. A refused write starts nothing.
template <typename Write>
void write_and_complete(engine::EngineHandle& h, engine::PendingRecordKind kind,
                        const std::string& id, const base::json::Value& envelope,
                        const std::string& scrub_signature_classical, Write&& write) {
  // Copied before the write consumes the record.
  std::optional<engine::ColdPathCompletion> completion;
  if (std::shared_ptr<const records::LocalSigner> signer = pqc_signer(h)) {
    completion = engine::ColdPathCompletion{kind, id, envelope, scrub_signature_classical,
                                            std::move(signer), nullptr};
  }
  EngineStore store = engine_store(h);
  write(*store.services.directory);
  if (completion) {
    completion->directory = store.services.directory;
    h.spawn_detached(
        [completion = std::move(*completion)] { engine::cold_path_pqc_sign(completion); });
  }
}

}  // namespace

void put_attestation(engine::EngineHandle& h, const std::string& signed_attestation_json) {
  records::SignedAttestation signed_attestation;
  try {
    signed_attestation = codecs::read_signed_attestation_text(signed_attestation_json);
  } catch (const base::Error& error) {  // the reader's ParseError or its ValueReadError
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string("SignedAttestation JSON decode: ") + error.what());
  }
  const records::Attestation& row = signed_attestation.attestation;
  write_and_complete(h, engine::PendingRecordKind::kAttestation, row.attestation_id,
                     row.attestation_envelope, row.scrub_signature_classical,
                     [&](const federation::FederationDirectory& directory) {
                       directory.put_attestation(signed_attestation);
                     });
}

void put_public_key(engine::EngineHandle& h, const std::string& signed_key_record_json) {
  const records::SignedKeyRecord signed_record = parse_signed_key_record(signed_key_record_json);
  const records::KeyRecord& row = signed_record.record;
  write_and_complete(h, engine::PendingRecordKind::kKey, row.key_id, row.registration_envelope,
                     row.scrub_signature_classical,
                     [&](const federation::FederationDirectory& directory) {
                       directory.put_public_key(signed_record);
                     });
}

void put_revocation(engine::EngineHandle& h, const std::string& signed_revocation_json) {
  records::SignedRevocation signed_revocation;
  try {
    signed_revocation = codecs::read_signed_revocation_text(signed_revocation_json);
  } catch (const base::Error& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string("SignedRevocation JSON decode: ") + error.what());
  }
  const records::Revocation& row = signed_revocation.revocation;
  write_and_complete(h, engine::PendingRecordKind::kRevocation, row.revocation_id,
                     row.revocation_envelope, row.scrub_signature_classical,
                     [&](const federation::FederationDirectory& directory) {
                       directory.put_revocation(signed_revocation);
                     });
}

void attach_key_pqc_signature(engine::EngineHandle& h, const std::string& key_id,
                              const std::string& pubkey_ml_dsa_65_base64,
                              const std::string& scrub_signature_pqc) {
  // Nothing is checked here: the store's attach verifies the completed record as a hybrid key
  // registration before it stores the key, which nothing else proves possession of.
  const EngineStore store = engine_store(h);
  store.services.directory->attach_key_pqc_signature(key_id, pubkey_ml_dsa_65_base64,
                                                     scrub_signature_pqc);
}

}  // namespace fenra::py::persist_engine
