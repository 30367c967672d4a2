#pragma once

// The owner's repairs at every boot: what an unowned or machine-only version of this node wrote
// on its own is brought under the owner as far as the owner's pen (the owner's signer, kept in
// the registered user seed folder at the active alias) is on this host. In order: the consent
// re-sign, the owner's registration record heal, the agent's anchoring to its owner, and the
// consent re-sign again. Each is idempotent, logs its outcome and never stops the boot; what it
// leaves undone the next boot tries again.
//
// Blocking: directory and seed-file reads and admission-gated writes on the calling thread. No
// state or lock of its own.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "node/owner/agent_anchor.hpp"
#include "fenra/engine/engine_services.hpp"

namespace fenra::engine {
class EngineHandle;
}
namespace fenra::records {
class LocalSigner;
}

namespace fenra::server::boot {

// Who the owner steps act for: the engine's key id, the node key id (the pinned node signer's,
// else the engine's), and the owner with the pen, which is null when the owner's signer is not
// on this host. No owner: the node is unowned.
struct OwnerPenResolution {
  std::string engine_key_id;
  std::string node_key_id;
  std::optional<std::string> owner_key_id;
  std::shared_ptr<const records::LocalSigner> pen;
};
// Throws NodeError: "resolve the engine's derived key_id: {error}", or the owner-signer
// refusals (a seed that derives someone else, an owner key without a software seed here).
OwnerPenResolution resolve_owner_pen(const engine::EngineServices& services);

// The heal of the owner's registration record: re-signed by the owner's pen so that it binds its
// subject.
struct NoOwnerPen {};
struct AlreadyBound {};
struct Rebound {};
struct RebindRefused {
  std::string refusal;
};
struct NoOwnerRecord {};
using HealOutcome = std::variant<NoOwnerPen, AlreadyBound, Rebound, RebindRefused, NoOwnerRecord>;
// Throws NodeError ("rebind the owner's key record: {error}", or a resolution failure).
HealOutcome heal_owner_record(const engine::EngineServices& services);

// The four repairs in their order, each outcome logged under "fenra_server::boot"; `anchor`
// is the agent's anchoring (its outcome logged here too).
void run_owner_repairs(const engine::EngineServices& services,
                       const std::function<AnchorOutcome()>& anchor);
// The same over a running engine's backend directory and its anchoring.
void run_owner_repairs(const engine::EngineHandle& engine);

}  // namespace fenra::server::boot
