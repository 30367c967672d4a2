#pragma once

// A node whose owner keeps files in the self room, for the drive listing's tests and benchmark:
// a real engine over the given store (SQLite file or PostgreSQL database) in a folder of its
// own, signing with the Ed25519 half of its one identity as a node server's engine does; an
// owner with a hybrid identity who owns the node, the node provisioned as the owner's
// content-KEM occurrence; files published as an upload publishes them (sealed for the room);
// and the listing called as the route calls it once the caller is known to be the owner.
// The engine is process-wide: one node at a time.

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "federation/tests/blob/test_signer.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/edge/files/publication.hpp"
#include "fenra/engine/delegation_records.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "node/content_occurrence.hpp"
#include "routes/drive/drive_state.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::server::routes::drive::test {

class ListingNode {
 public:
  // `dir` is the node's folder (made here, left for the caller to remove); `dsn` its store.
  ListingNode(const std::filesystem::path& dir, const std::string& dsn) {
    using namespace std::chrono_literals;
    std::filesystem::create_directories(dir);
    ::setenv("FENRA_DATA_DIR", dir.c_str(), 1);
    ::setenv("FENRA_PERSIST_KEYRING_PATH_OK", "1", 1);
    engine::reset_engine(10s);
    engine::wait_for_teardowns(10s);
    engine::EngineConfig config;
    config.dsn = dsn;
    config.signing_key_id = "node-key";
    config.local_key_id = config.local_pqc_key_id = config.signing_key_id;
    config.local_key_path = seed_file(dir / "ed.seed", 0x07);
    config.local_pqc_key_path = seed_file(dir / "pqc.seed", 0x08);
    config.pqc_sweep_on_init = false;
    for (auto& delay : config.retry_delays) delay = 0ms;
    config.open_platform_signer = [](std::string_view alias) {
      std::array<std::uint8_t, 32> seed;
      seed.fill(0x07);
      return std::unique_ptr<keyring::HardwareSigner>(new keyring::Ed25519SoftwareSigner(
          keyring::Ed25519SoftwareSigner::new_with_seed(seed, std::string(alias))));
    };
    engine_.emplace(engine::EngineHandle::open(config));
    state_.engine = &*engine_;
    state_.drive.node_key_id = [this] {
      return engine::federation_key_id_of(engine_->parts().services);
    };
    const engine::EngineServices& services = engine_->parts().services;
    const federation::FederationDirectory& directory = *services.directory;
    owner_signer_ = federation::blob_test::make_signer("owner", 5);
    owner_ = federation::blob_test::key_id_of(*owner_signer_);
    records::KeyRecord owner = store::test::admissible(owner_, "user");
    owner.pubkey_ed25519_base64 = base::base64_encode(owner_signer_->public_key());
    owner.pubkey_ml_dsa_65_base64 = owner_signer_->local_pqc_public_key_b64();
    store::test::put(directory, owner);
    const records::LocalSigner& node_signer = *engine_->parts().local_signer;
    records::KeyRecord node = store::test::admissible(state_.drive.node_key_id(), "node");
    node.pubkey_ed25519_base64 = base::base64_encode(node_signer.public_key());
    node.pubkey_ml_dsa_65_base64 = node_signer.local_pqc_public_key_b64();
    store::test::put(directory, node);
    engine::steward_bind(services, *owner_signer_, state_.drive.node_key_id(), {"infra:operate"},
                         "responsible_for");
    const auto provisioned = node::provision_owner_content_occurrence(*engine_, owner_);
    if (const auto* error = std::get_if<std::string>(&provisioned)) {
      throw std::runtime_error("provision the owner's content-KEM occurrence: " + *error);
    }
  }
  ~ListingNode() {
    if (engine_) (void)engine_->close_blocking(std::chrono::seconds(10), false);
  }
  ListingNode(const ListingNode&) = delete;
  ListingNode& operator=(const ListingNode&) = delete;

  // `n` small files in the owner's self room, each a second after the one before.
  void publish(int n) {
    const StoreSides sides = store_sides(state_);
    const edge::files::PublicationParts parts{sides.store, sides.services, sides.receipts};
    edge::files::PublishRequest request;
    request.room = edge::files::ScopeKey::self(owner_);
    request.signer = owner_signer_;
    request.author_key_id = owner_;
    request.media_type = "text/plain";
    for (int i = 0; i < n; ++i) {
      request.filename = "note-" + std::to_string(published_) + ".txt";
      const std::string text = "file number " + std::to_string(published_);
      at_.seconds += 1;
      ++published_;
      edge::files::publish_bytes(
          parts, request, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, at_);
    }
  }

  // The owner's listing page for `query`.
  http::Response list(std::string_view query) const {
    return list_drive_page(state_, owner_, query);
  }

  const DriveState& state() const { return state_; }
  const engine::EngineHandle& engine() const { return *engine_; }
  const std::string& owner() const { return owner_; }

 private:
  static std::string seed_file(const std::filesystem::path& path, char fill) {
    std::ofstream(path, std::ios::binary) << std::string(32, fill);
    return path.string();
  }

  std::optional<engine::EngineHandle> engine_;
  DriveState state_;
  std::shared_ptr<const records::LocalSigner> owner_signer_;
  std::string owner_;
  base::Instant at_ = base::parse_rfc3339("2026-05-01T10:00:00Z");
  int published_ = 0;
};

}  // namespace fenra::server::routes::drive::test
