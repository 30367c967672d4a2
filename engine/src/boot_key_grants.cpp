// emit_pending_key_grants_at_boot (see boot_key_grants.hpp).

#include "boot_key_grants.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "fenra/base/log.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_grant_emission.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/at_rest/member_rewrap.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::engine {

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::engine";

struct PhaseTexts {
  std::string_view sweep_failed;
  std::string_view emitted;
  std::string_view not_emitted;
};

PhaseTexts texts_of(BootPhaseWords words) {
  if (words == BootPhaseWords::kBoot) {
    return {"member-device re-wrap sweep failed (#916)",
            "pending KeyGrant sets emitted at boot (#848 \u00a714)",
            "pending KeyGrant sets could not be emitted at boot; the write doors retry (#848 "
            "\u00a714)"};
  }
  return {"member-device re-wrap sweep failed at init (#916)",
          "pending KeyGrant sets emitted at init (#848 \u00a714)",
          "pending KeyGrant sets could not be emitted at init; the write doors retry (#848 "
          "\u00a714)"};
}

}  // namespace

void emit_pending_key_grants_at_boot(
    const store::Backend& backend,
    const std::shared_ptr<const records::LocalSigner>& local_signer,
    const std::shared_ptr<const keyring::HardwareSigner>& key_store, Runtime& runtime,
    BootPhaseWords words) noexcept {
  const PhaseTexts texts = texts_of(words);
  // A node without a federation key id (no Ed25519 identity) has minted, authored and sealed
  // nothing under one, so it owes no set; the pass would only fail deriving the id.
  if (!local_signer || !backend.node_key_id()) return;
  try {
    const std::uint64_t sets = runtime.block_on([&] {
      EngineServices services;
      services.directory = backend.directory();
      services.local_signer = local_signer;
      services.classical_signer = key_store;
      const std::shared_ptr<const federation::BlobStorage> held = backend.blob_storage();
      const federation::BlobStorage& storage = *held;
      // Construction resolved the sentinel just before this phase. The LocalSigner, when the
      // engine has one, is its node identity (the backend's node key id is derived from it).
      const std::string node_key = *backend.node_key_id();
      // The member-device re-wrap sweep runs inside the pass, before the dirty axes are read,
      // so the wraps it writes are carried by this same pass.
      // Its failure is this phase's own WARN; the pass goes on to the dirty axes.
      auto sweep = [&](const base::Instant& now) {
        try {
          (void)federation::at_rest::rewrap_own_epochs_to_member_devices(
              *services.directory, storage, node_key, std::nullopt, now);
        } catch (const std::exception& error) {
          base::log::warn(kLogTarget, texts.sweep_failed,
                          {{"error", std::string_view(error.what())}});
        }
      };
      const KeyGrantEmitter emitter{services, storage, {}, sweep, local_signer.get()};
      return emit_pending_key_grants(emitter);
    });
    if (sets != 0) base::log::info(kLogTarget, texts.emitted, {{"sets", sets}});
  } catch (const std::exception& error) {
    base::log::warn(kLogTarget, texts.not_emitted, {{"error", std::string_view(error.what())}});
  }
}

}  // namespace fenra::engine
