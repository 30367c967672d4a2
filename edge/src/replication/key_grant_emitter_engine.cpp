// The engine's side of the key-grant emitter: the operations of a pass over the engine's blob
// storage, directory and signer (see key_grant_emitter.hpp).

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "fenra/edge/replication/key_grant_emitter.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_grant_emission.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/at_rest/member_rewrap.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/community_dek/minting.hpp"
#include "fenra/federation/key_grants/assembly.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::edge::replication {

namespace {

namespace kg = federation::key_grants;

class EngineKeyGrantEmission final : public KeyGrantEmission {
 public:
  EngineKeyGrantEmission(engine::EngineServices services,
                         std::shared_ptr<const federation::BlobStorage> storage,
                         std::function<void()> resolve_minter_sentinel,
                         std::optional<engine::EngineHandle> engine)
      : engine_(std::move(engine)),
        services_(std::move(services)),
        storage_(std::move(storage)),
        resolve_minter_sentinel_(std::move(resolve_minter_sentinel)) {}

  void resolve_minter_sentinel() const override {
    if (resolve_minter_sentinel_) resolve_minter_sentinel_();
  }

  // The node identity the sets are signed by: the LocalSigner's own derived id when the engine
  // holds one, else the id of its classical signer.
  std::string federation_key_id_of() const override {
    if (services_.local_signer) return engine::derive_key_id(*services_.local_signer);
    return engine::federation_key_id_of(services_);
  }

  void grant_current_epochs_to_unkeyed_members(const std::string& node_key_id) const override {
    (void)federation::community_dek::grant_current_epochs_to_unkeyed_members(
        *storage_, *services_.directory, node_key_id);
  }

  // Gives a member's further devices what the member already holds.
  void rewrap_own_epochs_to_member_devices(const std::string& node_key_id,
                                           const base::Instant& now) const override {
    (void)federation::at_rest::rewrap_own_epochs_to_member_devices(*services_.directory, *storage_,
                                                                   node_key_id, std::nullopt, now);
  }

  std::vector<kg::KeyGrantAxis> list_key_grant_dirty(
      const std::string& node_key_id) const override {
    return kg::list_key_grant_dirty(*storage_, node_key_id);
  }

  // The engine answers with the id of the set it wrote (a new row: Inserted) or with none,
  // when it holds no wrap for the axis or the community has no live moderator (it logged
  // which); either way an axis it did not emit stays dirty.
  records::KeyGrantEmitOutcome emit_key_grant(const kg::KeyGrantAxis& axis) const override {
    namespace o = records::key_grant_emit_outcome;
    const engine::KeyGrantEmitter emitter{
        services_, *storage_, resolve_minter_sentinel_, {}, services_.local_signer.get()};
    if (engine::emit_key_grant_set(emitter, axis)) return o::Emitted{records::Inserted{}};
    return o::Deferred{"no key-grant set emitted for " + kg::key_grant_axis_debug(axis) +
                       ": this node holds no wrap for it, or its community has no live "
                       "moderator"};
  }

 private:
  // Keeps the engine's runtime and stores alive while the emitter runs.
  std::optional<engine::EngineHandle> engine_;
  engine::EngineServices services_;
  std::shared_ptr<const federation::BlobStorage> storage_;
  std::function<void()> resolve_minter_sentinel_;
};

}  // namespace

std::shared_ptr<const KeyGrantEmission> engine_key_grant_emission(
    engine::EngineServices services, std::shared_ptr<const federation::BlobStorage> storage,
    std::function<void()> resolve_minter_sentinel) {
  if (!storage) return nullptr;
  return std::make_shared<const EngineKeyGrantEmission>(
      std::move(services), std::move(storage), std::move(resolve_minter_sentinel), std::nullopt);
}

std::shared_ptr<const KeyGrantEmission> engine_key_grant_emission(
    const engine::EngineHandle& engine) {
  const engine::EngineParts& parts = engine.parts();
  if (!parts.backend) return nullptr;
  std::shared_ptr<const federation::BlobStorage> storage = parts.backend->blob_storage();
  // A built engine resolved its minter sentinel during construction, before anything could be
  // owed, so there is nothing left to resolve here.
  return std::make_shared<const EngineKeyGrantEmission>(parts.services, std::move(storage),
                                                        std::function<void()>{}, engine.share());
}

}  // namespace fenra::edge::replication
