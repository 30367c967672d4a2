/*
 * Signs a message with the engine's local signer, and turns both a missing signer and a
 * LocalSignerError into an EngineSignError, so callers need not know the signer's own error type.
 */
#include "fenra/engine/hybrid_signing.hpp"

#include "fenra/engine/engine_services.hpp"
#include "fenra/records/hybrid_signature.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::engine {

records::HybridSignature sign_hybrid(const EngineServices& services,
                                     std::span<const std::uint8_t> message) {
  if (!services.local_signer) throw records::EngineSignError::local_signer_unavailable();
  try {
    return services.local_signer->sign_hybrid(message);
  } catch (const records::LocalSignerError& e) {
    throw records::EngineSignError::local_signer(e);
  }
}

}  // namespace fenra::engine
