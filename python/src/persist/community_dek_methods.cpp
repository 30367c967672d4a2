// The engine's community DEK doors: the key-state move of one of this node's epochs, the
// retention policy and the epoch sweeps, and the viewer read. Each opens the store's
// directory and blob sides over the engine's backend for the call.

#include <memory>
#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/community_epoch_sweep.hpp"
#include "fenra/federation/community_dek/key_states.hpp"
#include "fenra/federation/community_dek/read.hpp"
#include "fenra/federation/community_dek/seal.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/local_signer.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace cdek = federation::community_dek;
namespace json = base::json;

}  // namespace

void community_dek_set_key_state(engine::EngineHandle& h, const std::string& community_key_id,
                                 std::uint64_t epoch, const std::string& state) {
  // The same strict parse as a stored state: an unknown word is refused, never defaulted.
  const federation::CommunityDekKeyState target = cdek::parse_key_state(state);
  // The epochs this node minted: the minter is its key id, "local derived key id: {cause}" when
  // none can be derived.
  const std::string minter = local_derived_key_id(h);
  const EngineStore store = engine_store(h);
  cdek::transition_community_dek_key_state(*store.storage, community_key_id, minter, epoch, target);
}

void community_dek_set_retain_past_epochs(engine::EngineHandle& h,
                                          const std::string& community_key_id,
                                          const std::optional<std::uint64_t>& retain_past_epochs) {
  const std::string minter = local_derived_key_id(h);
  const EngineStore store = engine_store(h);
  store.storage->community_dek_set_retain_past_epochs(community_key_id, minter,
                                                      retain_past_epochs);
}

// A sweep may delete announced bytes, so it must be able to sign their retractions: without a
// LocalSigner nothing is read.
std::string sweep_community_epochs(engine::EngineHandle& h, const std::string& community_key_id) {
  const std::shared_ptr<const records::LocalSigner> signer = h.parts().local_signer;
  if (!signer) {
    throw federation::BlobError::backend(
        "sweep_community_epochs requires a LocalSigner to sign the withdraws that retract "
        "holds_bytes announcements (\u00a711.5); this engine has none");
  }
  const EngineStore store = engine_store(h);
  const engine::EpochSweepReport report = engine::sweep_community_epochs(
      store.services, *store.storage, *signer, community_key_id, base::Instant::now());
  return engine::epoch_sweep_report_json(report);
}

std::string sweep_all_communities(engine::EngineHandle& h) {
  const std::shared_ptr<const records::LocalSigner> signer = h.parts().local_signer;
  if (!signer) {
    throw federation::BlobError::backend(
        "sweep_all_communities requires a LocalSigner (\u00a711.5); this engine has none");
  }
  const EngineStore store = engine_store(h);
  return engine::sweep_all_communities_json(store.services, *store.storage, *signer,
                                            base::Instant::now());
}

std::string read_blob_for_community_viewer(engine::EngineHandle& h,
                                           const std::string& at_rest_sha256_hex,
                                           const std::string& viewer_key_id) {
  federation::BlobHash sha{};
  std::vector<std::uint8_t> decoded;
  try {
    decoded = base::hex_decode(at_rest_sha256_hex);
  } catch (const base::Error& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string("at_rest_sha256_hex: ") + error.what());
  }
  if (decoded.size() != sha.size()) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              "at_rest_sha256_hex: expected 64 hexadecimal digits, got " +
                                  std::to_string(at_rest_sha256_hex.size()));
  }
  std::copy(decoded.begin(), decoded.end(), sha.begin());
  const EngineStore store = engine_store(h);
  const federation::BlobBytes plaintext = cdek::read_blob_for_community_viewer(
      *store.storage, *store.services.directory, sha, viewer_key_id);
  return base::base64_encode(plaintext);
}

}  // namespace fenra::py::persist_engine
