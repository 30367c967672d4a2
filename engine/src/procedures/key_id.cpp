#include "fenra/engine/key_id.hpp"

#include <span>
#include <string>

#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::engine {

std::string federation_key_id_of(const EngineServices& services) {
  return records::federation_key_id_of(services.classical_signer);
}

std::string derive_key_id(const records::LocalSigner& signer) {
  // A signer already named by its key's federation key id keeps it: deriving again would
  // append the fingerprint a second time.
  if (records::key_id_matches_pubkey(signer.key_id(), std::span(signer.public_key())))
    return signer.key_id();
  return records::format_key_id(signer.key_id(), std::span(signer.public_key()));
}

std::string ingest_writer_key_id(const EngineServices& services) {
  try {
    return federation_key_id_of(services);
  } catch (const records::EngineSignError&) {
    return std::string(services.classical_signer->key_id());
  }
}

}  // namespace fenra::engine
