// The node's chunk source and blob puller (see node_puller.hpp).

#include "loops/swarm/node_puller.hpp"

#include <stdexcept>
#include <string>
#include <variant>

#include "node/content_sides.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/edge/blob_swarm/audience_serve.hpp"
#include "fenra/edge/blob_swarm/custody.hpp"
#include "fenra/edge/blob_swarm/pull.hpp"
#include "fenra/edge/blob_swarm/revocation.hpp"
#include "fenra/edge/blob_swarm/sealed_dag.hpp"
#include "fenra/edge/content.hpp"
#include "fenra/edge/rooms/scope_address_table.hpp"
#include "fenra/edge/files/stream_claims.hpp"
#include "fenra/federation/blob/stream_receipts.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/adopt_sealed_blob.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/eviction_sweeper.hpp"
#include "fenra/engine/key_grant_emission.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/minter_sentinel.hpp"
#include "fenra/engine/put_custody_ack.hpp"
#include "fenra/federation/audience/self_collective.hpp"
#include "fenra/federation/blob/holds_bytes.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/local_signer.hpp"
#include "node/process/env_duration.hpp"

namespace fenra::server::loops::swarm {

namespace {

// The claim id a UUID text names, its 32 hexadecimal digits with or without dashes.
federation::blob::ClaimId claim_id_of(std::string_view text) {
  const auto not_a_uuid = [&] {
    return federation::BlobError::backend("attestation id " + std::string(text) + " is not a UUID");
  };
  std::string digits;
  for (const char c : text) {
    if (c != '-') digits.push_back(c);
  }
  federation::blob::ClaimId id{};
  if (digits.size() != 2 * id.size()) throw not_a_uuid();
  try {
    const std::vector<std::uint8_t> bytes = base::hex_decode(digits);
    std::copy(bytes.begin(), bytes.end(), id.begin());
  } catch (const base::EncodingError&) {
    throw not_a_uuid();
  }
  return id;
}

// The adoption's view of the serving engine. The engine resolved its minter sentinel when it
// was built, and keeps no own-key component, so neither narrows anything here.
class PersistBlobEvictor final : public edge::blob_swarm::BlobEvictor {
 public:
  explicit PersistBlobEvictor(const engine::EngineHandle& engine) : engine_(engine) {}
  std::variant<edge::blob_swarm::EvictOutcome, std::string> evict(
      const records::Digest32& blob) override {
    try {
      const engine::BlobEviction done = engine::evict_blob(engine_, blob, base::Instant::now());
      return edge::blob_swarm::EvictOutcome{done.withdraws_emitted, done.deleted};
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }

 private:
  const engine::EngineHandle& engine_;
};

class EngineAdopter final : public engine::AdoptEngine {
 public:
  EngineAdopter(const engine::EngineHandle& engine, std::shared_ptr<const federation::BlobStorage> storage)
      : engine_(engine), storage_(std::move(storage)), audience_(*engine.parts().services.directory) {}

  const federation::BlobStorage& blobs() const override { return *storage_; }
  const federation::FederationDirectory& directory() const override {
    return *engine_.parts().services.directory;
  }
  const federation::audience::AudienceResolver& audience() const override { return audience_; }
  // Costs one atomic load once the engine has resolved its minters; retried while it has not.
  void resolve_minter_sentinel() const override { engine::resolve_minter_sentinel(engine_.parts()); }
  const records::LocalSigner* announcing_signer() const override {
    const std::shared_ptr<const records::LocalSigner>& signer = engine_.parts().local_signer;
    if (!signer) return nullptr;
    engine::require_attester_signer(*signer, engine::derive_key_id(*signer));
    return signer.get();
  }
  std::string local_derived_key_id() const override {
    if (const auto& signer = engine_.parts().local_signer) return engine::derive_key_id(*signer);
    return engine::federation_key_id_of(engine_.parts().services);
  }
  std::optional<federation::audience::DiskPressureSnapshot> disk_pressure() const override {
    if (const auto& monitor = engine_.parts().disk_pressure) return monitor->current_snapshot();
    return std::nullopt;
  }
  std::function<bool(std::string_view)> own_key_test() const override { return {}; }
  federation::SignedHoldsBytesClaim emit_holds_bytes_claim(
      const federation::BlobHash& sha256, std::string attestation_id, base::Instant now,
      std::string attesting_key_id, std::uint64_t size,
      const records::LocalSigner& signer) const override {
    // The signed envelope states the instant in milliseconds and a peer admits the claim only
    // when its typed instant is that one, so the claim is made at a whole millisecond.
    now.nanos -= now.nanos % 1'000'000;
    return federation::blob::emit_holds_bytes_claim(signer, claim_id_of(attestation_id),
                                                    attesting_key_id, sha256, size, now);
  }

 private:
  const engine::EngineHandle& engine_;
  const std::shared_ptr<const federation::BlobStorage> storage_;
  const federation::audience::DirectoryAudience audience_;
};

// This node's custody reports, made by the engine over the same view the adoption reads through
// and signed with the engine's own identity. Stateless beyond its borrows, so safe for the
// concurrent pull jobs and the durability pass.
class EngineCustody final : public edge::blob_swarm::CustodyAcknowledger {
 public:
  EngineCustody(const engine::EngineHandle& engine, std::shared_ptr<const engine::AdoptEngine> view)
      : engine_(engine), view_(std::move(view)) {}
  std::string put_custody_ack(const records::Digest32& blob,
                              federation::blob::CustodyAckState state,
                              const std::optional<std::string>& cohort_scope,
                              const std::optional<std::string>& cohort_target,
                              const std::vector<std::uint8_t>& aad) const override {
    return engine::put_custody_ack(*view_, engine_.parts().services, blob, state, cohort_scope,
                                   cohort_target, federation::BlobBytes(aad));
  }

 private:
  const engine::EngineHandle& engine_;
  const std::shared_ptr<const engine::AdoptEngine> view_;
};

}  // namespace

std::shared_ptr<const edge::BlobChunkSource> node_chunk_source(
    const engine::EngineHandle& engine,
    std::shared_ptr<const edge::blob_swarm::RevocationRegister> revocations) {
  std::shared_ptr<const federation::BlobStorage> storage;
  try {
    storage = node::engine_blob_storage(engine);
  } catch (const std::exception& e) {
    throw base::Error(e.what());
  }
  const auto& directory = engine.parts().services.directory;
  return edge::blob_swarm::audience_gated_chunk_source(
      edge::blob_storage_chunk_source(storage, std::move(revocations), directory), directory);
}

std::shared_ptr<edge::blob_swarm::BlobEvictor> node_blob_evictor(
    const engine::EngineHandle& engine) {
  return std::make_shared<PersistBlobEvictor>(engine);
}

std::shared_ptr<const engine::AdoptEngine> node_engine_view(const engine::EngineHandle& engine) {
  std::shared_ptr<const federation::BlobStorage> storage;
  try {
    storage = node::engine_blob_storage(engine);
  } catch (const std::exception& e) {
    throw base::Error(e.what());
  }
  return std::make_shared<const EngineAdopter>(engine, std::move(storage));
}

std::unique_ptr<NodePuller> NodePuller::start(const engine::EngineHandle& engine, const edge::Edge& edge) {
  std::shared_ptr<const federation::BlobStorage> storage;
  try {
    storage = node::engine_blob_storage(engine);
  } catch (const std::exception& e) {
    throw base::Error(e.what());
  }
  edge::blob_swarm::PullerConfig config;
  // The puller's tick, and with it the first retry's delay: FENRA_PULL_PERIOD_MS (whole
  // milliseconds) drives it short for a test.
  config.period = node::process::env_duration("FENRA_PULL_PERIOD_MS", config.period);
  // The durability pass's cadence: FENRA_PULL_DURABILITY_SECS (whole seconds) drives it short.
  config.durability_interval = node::process::env_duration(
      "FENRA_PULL_DURABILITY_SECS",
      std::chrono::duration_cast<std::chrono::seconds>(*config.durability_interval));
  auto shared = std::make_shared<edge::blob_swarm::PullerShared>(std::move(config), edge, storage,
                                                                  engine.parts().local_signer);
  // On an armed edge scoped content is asked for at the holders' derived addresses, as the
  // holders' serve gates then require; unarmed, at their federation addresses.
  shared->scope_table = edge.scope_address_table();
  shared->adopter = std::make_shared<const EngineAdopter>(engine, storage);
  shared->custody = std::make_shared<const EngineCustody>(engine, shared->adopter);
  shared->sealed_dags = edge::blob_swarm::engine_sealed_dags(shared->adopter);
  shared->key_register = std::make_shared<edge::blob_swarm::ParkedDagKeyRegister>(256);
  std::unique_ptr<NodePuller> out(new NodePuller());
  out->receipts_ = node::engine_receipt_store(engine);
  out->directory_ = engine.parts().services.directory;
  if (out->receipts_ && out->directory_) {
    // A pulled file is acknowledged by this node's signed receipt. The sides hold the stores
    // they borrow from, so a job still running when the puller goes keeps them alive.
    shared->on_delivered = [storage, receipts = out->receipts_, directory = out->directory_,
                            services = engine.parts().services](const records::Attestation& row) {
      const edge::files::ReceiptSides sides{{storage.get(), receipts.get(), directory.get()},
                                            services};
      (void)edge::files::receipt_pulled_file(sides, row);
    };
  }
  out->key_register_ = shared->key_register;
  out->queue_ = std::make_shared<edge::blob_swarm::PullQueue>(shared->config.queue_capacity);
  out->puller_ = std::make_unique<edge::blob_swarm::BlobPuller>(shared, out->queue_);
  return out;
}

NodePuller::~NodePuller() {
  if (queue_) queue_->close();
  puller_.reset();
}

const std::shared_ptr<edge::blob_swarm::ParkedDagKeyRegister>& NodePuller::key_register() const {
  return key_register_;
}

std::function<void(const records::Attestation&)> NodePuller::sink() const {
  return [queue = std::weak_ptr<edge::blob_swarm::PullQueue>(queue_), receipts = receipts_,
          directory = directory_](const records::Attestation& row) {
    // A receipt row names no blob: the receipt it carries is stored here once it verifies, so
    // this node counts the device that signed it.
    if (receipts && directory && edge::files::is_receipt_row(row)) {
      try {
        edge::files::admit_receipt_row(*directory, *receipts, row, base::Instant::now());
      } catch (const std::exception& e) {
        base::log::warn("fenra_edge::receipts", "a replicated delivery receipt was not stored",
                        {{"attestation_id", row.attestation_id}, {"error", e.what()}});
      }
      return;
    }
    if (const auto held = queue.lock()) (void)held->offer_row(row);
  };
}

}  // namespace fenra::server::loops::swarm
