// The host-facing entries of federation delivery, over the process's engine.

#include "node/config_plane/config_plane.hpp"
#include "loops/delivery/embedded_services.hpp"
#include "node/consent/consent_stance.hpp"
#include "loops/delivery/controller.hpp"
#include "loops/delivery/host_consent.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/edge_slot.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/server/error.hpp"
#include "fenra/server/federation_delivery.hpp"

namespace fenra::server {

std::uint64_t start_federation_delivery(std::optional<std::uint64_t> cadence_seconds,
                                        bool announce_logger,
                                        std::optional<std::uint64_t> worker_threads) {
  return loops::delivery::start_federation_delivery({cadence_seconds, announce_logger}, worker_threads);
}

std::uint64_t reprime_federation_delivery(std::optional<std::uint64_t> cadence_seconds,
                                          bool announce_logger) {
  return loops::delivery::reprime_federation_delivery({cadence_seconds, announce_logger});
}

void stop_federation_delivery() noexcept {
  try {
    // The host is exiting: the edge's transport is stopped first, so a replication round waiting
    // on a path or a link ends at once instead of holding the join below for its timeout.
    // An edge the host closed first has nothing left to stop.
    if (const std::shared_ptr<const edge::Edge> edge = edge::live_current_edge()) {
      if (const auto mesh = loops::delivery::mesh_of(*edge)) mesh->stop();
    }
    loops::delivery::stop_federation_delivery();
  } catch (const std::exception& error) {
    base::log::error(loops::delivery::kDeliveryTarget, "federation delivery: stop failed",
                     {{"error", error.what()}});
  }
}

std::string author_federation_consent(const std::string& peer_key_id,
                                      const std::optional<std::vector<std::string>>& prefixes,
                                      bool analyze) {
  return loops::delivery::author_federation_consent(peer_key_id, prefixes, analyze);
}

std::string analyze_consent_stance(const std::string& attester_key_id,
                                   const std::optional<std::string>& subject_key_id) {
  std::optional<engine::EngineHandle> engine = engine::EngineHandle::current();
  if (!engine) throw NodeError("analyze_consent_stance: no in-process persist Engine");
  if (!loops::delivery::is_started()) {
    throw NodeError("analyze_consent_stance: federation delivery not started");
  }
  const engine::EngineServices services = loops::delivery::embedded_services(*engine);
  return engine->run(
      [&] { return node::consent::analyze_consent_stance(services, attester_key_id, subject_key_id); });
}

std::string consent_disclosure() { return node::consent::consent_disclosure(); }

std::vector<std::string> default_attestation_prefixes() {
  return node::consent::default_attestation_prefixes();
}

}  // namespace fenra::server
