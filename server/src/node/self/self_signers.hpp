#pragma once

// The signers of the node's self-describing records, seen through the verification core's
// signing interface: the engine's node signer (EngineSelfSigner), or a node pen, a LocalSigner
// held directly (NodePenSelfSigner). Both learn their public keys once, at construction, from a
// probe signature of a fixed text, and keep nothing of it but the keys.
//
// Immutable after construction and shared freely; every signing blocks the calling thread while
// the key (a hardware token included) answers. No locks of their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/verify/self_at_login.hpp"

namespace fenra::engine {
struct EngineServices;
}
namespace fenra::records {
class LocalSigner;
struct HybridSignature;
}  // namespace fenra::records

namespace fenra::server::boot {

// "fenra:self-signer:pubkey-probe:v1"
extern const std::string_view kSelfSignerProbe;

// One hybrid signer with the public keys its probe answered. `sign` is the key's own hybrid
// signing (Ed25519 first, ML-DSA-65 bound over message and classical signature); a failure of it
// is answered as IntegrityError "{name} sign_hybrid: {error}".
class ProbedSelfSigner final : public verify::FederationSigner {
 public:
  using Sign = std::function<records::HybridSignature(std::span<const std::uint8_t>)>;

  // Throws what the probe sign throws, unchanged.
  ProbedSelfSigner(std::string name, std::string key_id, Sign sign);
  ~ProbedSelfSigner() override;

  std::string_view key_id() const noexcept override { return key_id_; }
  std::vector<std::uint8_t> public_key() const override { return ed25519_; }
  std::vector<std::uint8_t> pqc_public_key() const override { return ml_dsa_65_; }
  verify::HybridSignaturePair sign_hybrid(std::span<const std::uint8_t> message) const override;

 private:
  std::string name_;
  std::string key_id_;
  Sign sign_;
  std::vector<std::uint8_t> ed25519_;
  std::vector<std::uint8_t> ml_dsa_65_;
};

// The engine's node signer under the engine's derived federation key id. Throws NodeError with
// the context "EngineSelfSigner: resolve the node's derived key_id" or "EngineSelfSigner:
// probe-sign to capture engine pubkeys". `services` must outlive the signer.
std::unique_ptr<ProbedSelfSigner> open_engine_self_signer(const engine::EngineServices& services);

// `pen` under `key_id`; throws what the pen's probe sign throws.
std::unique_ptr<ProbedSelfSigner> node_pen_self_signer(
    std::string key_id, std::shared_ptr<const records::LocalSigner> pen);

// The signer of this node's self transport destination: the pen when it is installed, derives
// `node_key_id`, the engine's own key id is another one and it answers its probe; else the
// engine self-signer. Null, after the WARN event "could not build the engine self-signer for the
// signed transport-destination — skipping" (target fenra_server::compose, fields key_id and
// error), when the engine's cannot be built; a failing pen probe logs "node pen probe-sign
// failed — falling back to the engine signer" first.
std::shared_ptr<const verify::FederationSigner> transport_destination_signer(
    const std::string& node_key_id, const engine::EngineServices& services,
    const std::shared_ptr<const records::LocalSigner>& pen);

}  // namespace fenra::server::boot
