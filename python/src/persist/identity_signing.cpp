// The node's signing identity as the host sees it: public keys out, signatures out, never a
// private key. Two signers stand behind these methods: the composed classical signer every
// engine holds (public_key_b64, sign, local_derived_key_id) and the optional LocalSigner (every
// local_ method). Methods marked calling-thread in the table run with the interpreter lock held
// and never wait; the others run on the engine's runtime with the lock released.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/engine/federation_identity.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/backend.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace {

// Each refusal text names the constructor arguments its doors need. The door picks the text and
// local_signer_or throws it, so a PQC door on an engine with no signer at all asks for the PQC
// pair, not the classical one.
constexpr const char* kNoLocalSigner =
    "no local signing key configured (pass local_key_id + local_key_path to the Engine "
    "constructor)";
constexpr const char* kNoLocalPqc =
    "no local PQC key configured (pass local_pqc_key_id + local_pqc_key_path to the Engine "
    "constructor)";
constexpr const char* kNoHybridSigner =
    "no local signer configured (Engine needs local_key_id + local_key_path; for the PQC half "
    "also local_pqc_key_id + local_pqc_key_path)";

// Used where the engine was set up without what the door needs; failures of a signer that does
// exist go through runtime_failure, so callers can tell the two apart by kind.
engine::EngineError invalid(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
}
engine::EngineError runtime_failure(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kEnvironment, std::move(text));
}

// Hands out a plain reference that shares no ownership, so it must not be kept beyond the engine's
// own hold on the signer. The absent signer is turned into an exception here, which is why callers
// dereference without a check.
const records::LocalSigner& local_signer_or(const engine::EngineHandle& h, const char* refusal) {
  const std::shared_ptr<const records::LocalSigner>& signer = h.parts().local_signer;
  if (!signer) throw invalid(refusal);
  return *signer;
}

}  // namespace

engine::SetNodeKeyId node_key_id_setter(const engine::EngineHandle& h) {
  const engine::EngineParts& parts = h.parts();
  // The closure copies the backend pointer instead of capturing the handle, so it does not depend
  // on the EngineHandle reference still being valid when it is called.
  return [backend = parts.backend](const std::string& id) { backend->set_node_key_id(id); };
}

std::string public_key_b64(engine::EngineHandle& h) {
  try {
    // Reads the composed signer's key, so it works on an engine without a LocalSigner, unlike
    // local_public_key_b64.
    return base::base64_encode(h.parts().key_store->public_key());
  } catch (const keyring::KeyringError& e) {
    throw runtime_failure(std::string("public_key: ") + e.what());
  }
}

std::vector<std::uint8_t> sign(engine::EngineHandle& h, const std::vector<std::uint8_t>& message) {
  try {
    // The message goes to the key store as given and the raw signature bytes come back, with no
    // base64 on either side. Only KeyringError is converted; other exceptions pass through
    // unchanged.
    return h.parts().key_store->sign(message);
  } catch (const keyring::KeyringError& e) {
    throw runtime_failure(std::string("sign: ") + e.what());
  }
}

std::string local_public_key_b64(engine::EngineHandle& h) {
  const records::LocalSigner& signer = local_signer_or(h, kNoLocalSigner);
  return base::base64_encode(std::span(signer.public_key()));
}

std::string local_key_id(engine::EngineHandle& h) {
  return local_signer_or(h, kNoLocalSigner).key_id();
}

// Makes sure the node key id is set, then derives the id from the same services. The setter passed
// along lets the first step write the id into the backend.
std::string derived_key_id_of_composed_signer(engine::EngineHandle& h) {
  const EngineStore store = engine_store(h);
  // Stands outside the try, so a failure while the id is being ensured keeps its own type; only
  // the signing error of the read below becomes an invalid argument.
  engine::ensure_node_key_id(store.services, node_key_id_setter(h));
  try {
    return engine::federation_key_id_of(store.services);
  } catch (const records::EngineSignError& e) {
    // The classical-signing text of the key read, raised as a bad configuration of the signer.
    throw invalid(e.what());
  }
}

// Does not use local_signer_or because a missing signer counts here as an environment failure, the
// same kind as a failed key read, while the other local_ doors report it as an invalid argument.
SelfEncKeysText self_enc_pubkeys(engine::EngineHandle& h) {
  const std::shared_ptr<const records::LocalSigner>& signer = h.parts().local_signer;
  if (!signer) throw runtime_failure("self_enc_pubkeys requires a local software signing identity");
  // Declared before the try so that the handler covers only the signer's call and the keys remain
  // usable for encoding afterwards.
  records::SelfEncPublicKeys keys;
  try {
    keys = signer->self_enc_public_keys();
  } catch (const records::LocalSignerError& e) {
    throw runtime_failure(e.what());
  }
  // Filled by position, X25519 first and ML-KEM-768 second. Both values are base64 text, so the
  // compiler would not notice if they were swapped.
  return {base::base64_encode(std::span<const std::uint8_t>(keys.x25519)),
          base::base64_encode(std::span<const std::uint8_t>(keys.ml_kem_768))};
}

std::vector<std::uint8_t> local_sign(engine::EngineHandle& h,
                                     const std::vector<std::uint8_t>& message) {
  const records::LocalSigner& signer = local_signer_or(h, kNoLocalSigner);
  try {
    const crypto::Ed25519Signature sig = signer.sign_ed25519(message);
    // The signature arrives in a fixed-size type and is copied into the vector that the binding
    // returns.
    return std::vector<std::uint8_t>(sig.begin(), sig.end());
  } catch (const records::LocalSignerError& e) {
    // The signer's own text is kept at the end, after "underlying:", so the cause stays visible
    // behind the advice.
    throw runtime_failure(
        std::string("local_sign cannot sign with a SEALED classical key — this is permanent, not "
                    "transient, and the signature was NOT produced. Use local_sign_hybrid, which "
                    "dispatches the classical half through the sealed signer and composes the "
                    "bound preimage in one place. An Ed25519-only wire format takes its "
                    "[\"classical_sig\"] — identical bytes, no migration. (underlying: ") +
        e.what() + ")");
  }
}

std::string local_pqc_public_key_b64(engine::EngineHandle& h) {
  // Two different gaps end in the same refusal: no LocalSigner at all, caught by the helper, and a
  // signer without a PQC half, seen as an empty optional on the next line.
  const std::optional<std::string> key = local_signer_or(h, kNoLocalPqc).local_pqc_public_key_b64();
  if (!key) throw invalid(kNoLocalPqc);
  return *key;
}

std::string local_pqc_key_id(engine::EngineHandle& h) {
  // Binds to the optional by reference; the return below copies the string, so the caller holds
  // nothing that points into the signer.
  const std::optional<std::string>& id = local_signer_or(h, kNoLocalPqc).pqc_key_id();
  if (!id) throw invalid(kNoLocalPqc);
  return *id;
}

std::vector<std::uint8_t> local_pqc_sign(engine::EngineHandle& h,
                                         const std::vector<std::uint8_t>& message) {
  // Only the presence of a signer is checked here. A missing PQC half is left to sign_pqc, and
  // whatever that throws leaves without conversion.
  return local_signer_or(h, kNoLocalPqc).sign_pqc(message);
}

SignaturePair local_sign_hybrid(engine::EngineHandle& h, const std::vector<std::uint8_t>& message) {
  // Kept non-const so that both signatures can be moved out below. The classical signature comes
  // first in the pair and the PQC one second.
  records::HybridSignature sig = local_signer_or(h, kNoHybridSigner).sign_hybrid(message);
  return SignaturePair{std::move(sig.classical.signature), std::move(sig.pqc.signature)};
}

}  // namespace fenra::py::persist_engine
