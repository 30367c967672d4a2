#pragma once

// Rooting a node: installing a genesis bundle's rows without overwriting a held one, and the
// signed, withdrawable acceptance of its trust root by the node's own federation identity (a
// delegates_to labelled "trust:accepts:v1" at cohort scope "federation"). Running any of it
// again writes nothing new. Blocking (directory reads and admission-gated writes); no lock of
// its own; any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "node/trust_root/genesis_charter.hpp"

namespace fenra::engine {
struct EngineServices;
}
namespace fenra::records {
struct GenesisBundle;
class LocalSigner;
}  // namespace fenra::records

namespace fenra::server::routes::trust_root {

// Whether `key_id` trusts `root_key_id` at all, and whether it holds a labelled acceptance of
// it. Throw GenesisBundleError (directory).
bool trusts_root(const engine::EngineServices& services, std::string_view key_id,
                 std::string_view root_key_id);
bool accepts_root_labelled(const engine::EngineServices& services, std::string_view accepter,
                           std::string_view root_key_id);
base::json::Value trust_acceptance_envelope(const engine::EngineServices& services,
                                            std::string_view accepter,
                                            std::string_view root_key_id);

// The node identity's acceptance of the bundle's charter root: the root, or none when the
// bundle has no charter, the node is the root, or the node does not hold the root's head yet.
std::optional<std::string> accept_genesis_trust_root(const engine::EngineServices& services,
                                                     const records::GenesisBundle& bundle);

// The owner's acceptance of every root this node's own keys trust (and of the compiled-in
// charter's root when the node's identity trusts it), each a row signed with the owner's pen
// (`owner_pen`, whose key id is `owner_key_id`). Answers the roots newly accepted, in the
// order found; a root already accepted, the owner's own key, or one whose head this node does
// not hold yet is passed over. Throws GenesisBundleError (directory); a row written before the
// failure stays.
std::vector<std::string> accept_trust_root(const engine::EngineServices& services,
                                           std::string_view owner_key_id,
                                           const records::LocalSigner& owner_pen);

// The owner's signer held on this host: null when none is here; throws when the owner's seed is
// here but cannot be opened.
using OwnerPen = std::function<std::shared_ptr<const records::LocalSigner>()>;

// The owner's acceptance of this node's roots (accept_trust_root) with the pen held on this
// host: the roots newly accepted (empty: every acceptance already on record), or none when no
// pen is held here. A pen that derives another key than `owner_key_id` signs nothing and
// throws GenesisBundleError (directory), as does a failed read or write; the pen's own failure
// is thrown unchanged.
std::optional<std::vector<std::string>> owner_root_acceptance(
    const engine::EngineServices& services, std::string_view owner_key_id, const OwnerPen& pen);

// The boot's retry of that acceptance: the owner of the first of `node_key_ids` that has one,
// then the acceptance, its outcome logged. Never throws; nothing here stops the boot.
void owner_root_acceptance_at_boot(const engine::EngineServices& services,
                                   const std::vector<std::string>& node_key_ids,
                                   const OwnerPen& pen);

struct GenesisInstallReport {
  std::uint64_t holders = 0;
  std::uint64_t serve_nodes = 0;
  std::uint64_t attestations = 0;
};
// Checks, then writes every key record and attestation row not yet held; rows held with other
// content are reported and left alone. Throws GenesisBundleError.
GenesisInstallReport install_genesis_bundle(const engine::EngineServices& services,
                                            const records::GenesisBundle& bundle);

// The boot stage over the compiled-in bundle: install, accept, then log the node's standing
// against the root. Throws GenesisBundleError; the composition logs it and boots on.
void install_baked_trust_root(const engine::EngineServices& services);
// The same over a given bundle (the compiled-in one at boot).
void install_trust_root_bundle(const engine::EngineServices& services,
                               const records::GenesisBundle& bundle);

}  // namespace fenra::server::routes::trust_root
