/*
 * Makes the signers with which the node signs statements about itself, and chooses one for its
 * transport destination. One class wraps a signing function and learns the public keys by signing
 * a fixed probe when it is constructed, so a signer whose probe throws is never handed out. Two
 * factories supply that function, one from the engine's services and one from a local pen. The
 * chooser takes the pen only when it holds the node's key and the engine does not, and otherwise,
 * or if the pen's probe fails, turns to the engine.
 */
#include "node/self/self_signers.hpp"

#include <exception>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/hybrid_signing.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/records/hybrid_signature.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/server/error.hpp"
#include "fenra/verify/error.hpp"

namespace fenra::server::boot {

namespace {

constexpr std::string_view kTarget = "fenra_server::compose";

// A view over the constant's own characters, so nothing is copied or owned.
std::span<const std::uint8_t> probe_bytes() {
  return {reinterpret_cast<const std::uint8_t*>(kSelfSignerProbe.data()), kSelfSignerProbe.size()};
}

}  // namespace

const std::string_view kSelfSignerProbe = "fenra:self-signer:pubkey-probe:v1";

// Only the public keys of the probe are kept; its signatures are dropped. The probe runs after
// `sign_` is initialized, and a throw from it leaves no object behind. `key_id` is stored as given
// and not compared with the captured keys, so the caller must pass the id that belongs to them.
ProbedSelfSigner::ProbedSelfSigner(std::string name, std::string key_id, Sign sign)
    : name_(std::move(name)), key_id_(std::move(key_id)), sign_(std::move(sign)) {
  records::HybridSignature probe = sign_(probe_bytes());
  ed25519_ = std::move(probe.classical.public_key);
  ml_dsa_65_ = std::move(probe.pqc.public_key);
}

ProbedSelfSigner::~ProbedSelfSigner() = default;

// Failures of the wrapped function become integrity errors that begin with the signer's name, as
// in "NodePenSelfSigner sign_hybrid: ...", which shows which key source failed.
verify::HybridSignaturePair ProbedSelfSigner::sign_hybrid(
    std::span<const std::uint8_t> message) const {
  try {
    const records::HybridSignature signature = sign_(message);
    return verify::HybridSignaturePair{base::base64_encode(signature.classical.signature),
                                       base::base64_encode(signature.pqc.signature)};
  } catch (const std::exception& error) {
    throw verify::VerifyCoreError::integrity(name_ + " sign_hybrid: " + error.what());
  }
}

// Two try blocks give an unreadable key id and a failed probe different contexts. The lambda keeps
// a reference to `services`, so the services must outlive the returned signer.
std::unique_ptr<ProbedSelfSigner> open_engine_self_signer(const engine::EngineServices& services) {
  std::string key_id;
  try {
    key_id = engine::federation_key_id_of(services);
  } catch (const std::exception& error) {
    throw NodeError::context("EngineSelfSigner: resolve the node's derived key_id", error);
  }
  try {
    return std::make_unique<ProbedSelfSigner>("EngineSelfSigner", std::move(key_id),
                                              [&services](std::span<const std::uint8_t> message) {
                                                return engine::sign_hybrid(services, message);
                                              });
  } catch (const std::exception& error) {
    throw NodeError::context("EngineSelfSigner: probe-sign to capture engine pubkeys", error);
  }
}

// The lambda shares ownership of the pen, so the signer may outlive the caller's pointer. `pen`
// must not be null, because the constructor's probe already calls through it.
std::unique_ptr<ProbedSelfSigner> node_pen_self_signer(
    std::string key_id, std::shared_ptr<const records::LocalSigner> pen) {
  return std::make_unique<ProbedSelfSigner>(
      "NodePenSelfSigner", std::move(key_id),
      [pen = std::move(pen)](std::span<const std::uint8_t> message) {
        return pen->sign_hybrid(message);
      });
}

std::shared_ptr<const verify::FederationSigner> transport_destination_signer(
    const std::string& node_key_id, const engine::EngineServices& services,
    const std::shared_ptr<const records::LocalSigner>& pen) {
  // Suppose the node's id is N. A pen deriving N with an engine at E selects the pen; with the
  // engine also at N, or a pen deriving another id, the engine signs.
  if (pen && engine::derive_key_id(*pen) == node_key_id) {
    std::optional<std::string> engine_key_id;
    try {
      engine_key_id = engine::federation_key_id_of(services);
    } catch (const std::exception&) {
      // An engine whose key cannot be read is not the pen's key: the pen is probed.
    }
    // An empty optional compares unequal to any string, so an engine whose id could not be read
    // also leads to the pen.
    if (engine_key_id != node_key_id) {
      try {
        // The probe runs inside this call, so a pen that cannot sign is found here, while the
        // engine can still be tried.
        return node_pen_self_signer(node_key_id, pen);
      } catch (const std::exception& error) {
        base::log::warn(kTarget,
                        "node pen probe-sign failed \u2014 falling back to the engine signer",
                        {{"key_id", node_key_id}, {"error", error.what()}});
      }
    }
  }
  try {
    return open_engine_self_signer(services);
  } catch (const std::exception& error) {
    // An error from the factory carries its context in a chain, and chain_text brings out the
    // cause as well; other exceptions have only what().
    const auto* node_error = dynamic_cast<const NodeError*>(&error);
    base::log::warn(kTarget,
                    "could not build the engine self-signer for the signed transport-destination "
                    "\u2014 skipping",
                    {{"key_id", node_key_id},
                     {"error", node_error ? node_error->chain_text() : std::string(error.what())}});
    // Null is the answer on which publish_self_transport_destination stops without logging, so the
    // warning above is the record of the skip.
    return nullptr;
  }
}

}  // namespace fenra::server::boot
