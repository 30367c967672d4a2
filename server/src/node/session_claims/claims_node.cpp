#include "node/session_claims/claims_node.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "node/identity/attest.hpp"
#include "node/identity_pins.hpp"
#include "node/replication/replication_kick.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::server::loops::session_claims {

namespace {

class EngineClaimsNode final : public ClaimsNode {
 public:
  EngineClaimsNode(const engine::EngineServices& services,
                   std::shared_ptr<const records::LocalSigner> node_signer)
      : services_(services), node_signer_(std::move(node_signer)) {}

  const federation::FederationDirectory& directory() const override { return *services_.directory; }

  std::string emit_claim(const std::string& occurrence,
                         records::EmitAttestationInput input) const override {
    std::optional<std::string> pinned;
    if (const auto pin = node::pinned_node_signer()) {
      const std::string key_id = records::format_key_id(pin->label, pin->ed25519_public_key);
      // The pin names the key; the signer held must be that key to write as it.
      if (node_signer_ && engine::derive_key_id(*node_signer_) == key_id) pinned = key_id;
    }
    std::optional<std::string> federation_key_id;
    try {
      federation_key_id = engine::federation_key_id_of(services_);
    } catch (const std::exception&) {
      // No federation key: only the pinned signer can be a pen.
    }
    const routes::self::identity::AttestContext context{&services_};
    switch (choose_pen(occurrence, pinned, federation_key_id)) {
      case Pen::NodeSigner:
        // The signer's own key id is its bare label; the claim names the registered node key
        // the pin forms from that label and the public key, so it is signed as that key.
        return routes::self::identity::emit_attestation_as(
            context, routes::self::identity::LocalSignedAs{node_signer_.get(), *pinned}, std::move(input));
      case Pen::EngineSigner:
        return routes::self::identity::emit_attestation_as(context, routes::self::identity::EngineSigner{}, std::move(input));
      case Pen::None:
        break;
    }
    throw std::runtime_error(no_pen_text(occurrence));
  }

  void kick_replication(std::string_view reason) const override { node::replication::kick_replication(reason); }

 private:
  engine::EngineServices services_;
  std::shared_ptr<const records::LocalSigner> node_signer_;
};

}  // namespace

std::shared_ptr<const ClaimsNode> engine_claims_node(
    const engine::EngineServices& services,
    std::shared_ptr<const records::LocalSigner> node_signer) {
  return std::make_shared<EngineClaimsNode>(services, std::move(node_signer));
}

}  // namespace fenra::server::loops::session_claims
