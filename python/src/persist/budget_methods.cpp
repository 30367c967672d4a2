// The build doors of the signed capacity shapes: a storage budget or a corpus want payload,
// read and checked before any key is touched, then signed by the engine's LocalSigner with the
// bound hybrid rule (Ed25519 over the preimage, ML-DSA-65 over the preimage followed by that
// signature) and written as its wire JSON.

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binding/pending_error.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/codecs/storage_contention.hpp"
#include "fenra/engine/storage_budget.hpp"
#include "fenra/records/local_signer.hpp"
#include "persist/engine_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

// The two halves in standard base64.
struct SignedHalves {
  std::string ed25519_b64;
  std::string ml_dsa_65_b64;
};

// The software Ed25519 key signs inline (a hardware-held one is refused by the signer), the
// post-quantum key after it, over the preimage bound to the classical signature. A signer
// without a post-quantum key fails at the second half.
SignedHalves sign_bound(const engine::EngineHandle& h, std::vector<std::uint8_t> preimage) {
  const std::shared_ptr<const records::LocalSigner>& signer = h.parts().local_signer;
  if (!signer) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              "no local signing key configured (pass local_key_id + "
                              "local_key_path to the Engine constructor)");
  }
  const crypto::Ed25519Signature classical = signer->sign_ed25519(preimage);
  preimage.insert(preimage.end(), classical.begin(), classical.end());
  const std::vector<std::uint8_t> pqc = signer->sign_pqc(preimage);
  return {base::base64_encode(std::span<const std::uint8_t>(classical)),
          base::base64_encode(std::span<const std::uint8_t>(pqc))};
}

// A refusal of the payload, raised as LensQueryError with its kind token.
template <typename F>
auto refused_as_query_error(F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const engine::StorageContentionError& e) {
    throw PendingError{ExcClass::kLensQueryError, e.detail() + " (kind=" + e.token() + ")"};
  }
}

}  // namespace

std::string build_storage_budget_v1(engine::EngineHandle& h, const std::string& payload_json) {
  records::StorageBudgetPayload payload = refused_as_query_error(
      [&] { return engine::read_checked_storage_budget_payload(payload_json); });
  SignedHalves halves = sign_bound(h, engine::storage_budget_preimage(payload));
  const records::StorageBudgetWire wire{std::move(payload.node_id),
                                        std::move(payload.epoch_id),
                                        payload.revision,
                                        std::move(payload.scopes),
                                        std::move(payload.pinned_class),
                                        std::move(halves.ed25519_b64),
                                        std::move(halves.ml_dsa_65_b64)};
  return codecs::write_storage_budget_wire(wire);
}

std::string build_corpus_want_v1(engine::EngineHandle& h, const std::string& payload_json) {
  records::CorpusWantPayload payload = refused_as_query_error(
      [&] { return engine::read_checked_corpus_want_payload(payload_json); });
  SignedHalves halves = sign_bound(h, engine::corpus_want_signing_bytes(payload));
  const records::CorpusWantWire wire{std::move(payload.node_id),
                                     std::move(payload.epoch_id),
                                     std::move(payload.cohort_scope),
                                     payload.size_cap_bytes,
                                     payload.remaining_budget_bytes,
                                     std::move(payload.want),
                                     std::move(halves.ed25519_b64),
                                     std::move(halves.ml_dsa_65_b64)};
  return codecs::write_corpus_want_wire(wire);
}

}  // namespace fenra::py::persist_engine
