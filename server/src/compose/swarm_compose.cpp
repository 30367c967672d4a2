// The content swarm runtime's composition at boot.

#include "compose/swarm_compose.hpp"

#include "loops/delivery/controller.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/blob_swarm/revocation.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/edge/rooms/scope_address_table.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/federation/audience/send_set.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "loops/swarm/node_swarm.hpp"
#include "loops/swarm/swarm_runtime.hpp"

namespace fenra::server::compose {

namespace {
constexpr std::string_view kHolonomic = "fenra_server::holonomic";
}

const std::shared_ptr<edge::blob_swarm::RevocationRegister>& process_revocation_register() {
  // Never destroyed: the swarm runtime's converger may still read it while the process exits.
  static const auto* const held = new std::shared_ptr<edge::blob_swarm::RevocationRegister>(
      std::make_shared<edge::blob_swarm::RevocationRegister>());
  return *held;
}

std::shared_ptr<loops::swarm::SwarmRuntime> compose_swarm_runtime(const SwarmComposition& c) {
  namespace log = base::log;
  // Without a lens store there is no runtime; the read-API stretch says why.
  if (!c.lens_store) return nullptr;
  if (!c.has_reticulum) {
    log::warn(kHolonomic,
              "Edge has no Reticulum transport \u2014 holonomic swarm runtime not started (no "
              "cohort to publish FountainHoldingClaims to)");
    return nullptr;
  }
  if (std::shared_ptr<loops::swarm::SwarmRuntime> held = c.slot->held()) {
    log::info(kHolonomic,
              "holonomic swarm runtime already composed \u2014 reusing the held runtime (single "
              "composition; the edge's set-once claim routing already points at it)");
    // Each serve builds an Edge of its own, so this serve's Edge learns of the held runtime too;
    // an Edge that already holds it changes nothing.
    c.install(held);
    return held;
  }
  std::vector<std::string> cohort;
  try {
    cohort = c.resolve_cohort();
  } catch (const std::exception& e) {
    log::warn(kHolonomic,
              "swarm cohort: failed to resolve consent peers at boot \u2014 starting with an "
              "empty cohort (publisher ships no claims until restart re-resolves it)",
              {{"error", e.what()}});
    cohort.clear();
  }
  const std::uint64_t peers = cohort.size();
  std::shared_ptr<loops::swarm::SwarmRuntime> runtime;
  try {
    runtime = c.start(std::move(cohort));
  } catch (const std::exception& e) {
    log::warn(kHolonomic, "holonomic swarm runtime could not start", {{"error", e.what()}});
    return nullptr;
  }
  if (c.slot->try_set(runtime)) {
    c.install(runtime);
    log::info(kHolonomic,
              "holonomic swarm runtime started + installed on the shared Edge (publisher "
              "advertises held fountain content; converger acts on peers' claims via edge "
              "dispatch)",
              {{"cohort_peers", peers}});
    return runtime;
  }
  // Another composition won; the loser never installs its runtime.
  runtime->shutdown();
  log::info(kHolonomic,
            "holonomic swarm runtime: lost the composition race \u2014 adopting the winner's "
            "runtime");
  return c.slot->held();
}

SwarmComposition node_swarm_composition(
    const std::shared_ptr<const edge::Edge>& edge, const std::string& node_key_id,
    bool lens_store, std::shared_ptr<const edge::blob_swarm::RevocationRegister> revocations) {
  SwarmComposition c;
  c.lens_store = lens_store;
  c.has_reticulum = edge && loops::delivery::mesh_of(*edge) != nullptr;
  c.slot = &loops::swarm::SwarmSlot::process();
  c.resolve_cohort = [edge, node_key_id] {
    const auto& directory = edge->directory();
    if (!directory) throw base::Error("the edge has no directory");
    return federation::audience::consent_peers_by_principals(*directory, node_key_id);
  };
  c.start = [edge, node_key_id, revocations](std::vector<std::string> cohort) {
    auto peers = std::make_shared<const std::vector<std::string>>(std::move(cohort));
    loops::swarm::SwarmRuntimeOptions options;
    options.signer = loops::swarm::node_claim_signer(node_key_id);
    // The converger evicts through, and resolves cohort audiences on, this node's directory.
    if (edge) options.directory = edge->directory();
    // A table of scope-native addressing arms the holdings gate.
    if (edge) options.scope_address_table = edge->scope_address_table();
    options.revocations = revocations;
    return loops::swarm::SwarmRuntime::start(loops::swarm::SwarmRuntimeConfig{},
                                      loops::swarm::node_holdings_source(node_key_id),
                                      loops::swarm::node_claim_transport(),
                                      [peers] { return *peers; }, node_key_id, nullptr,
                                      std::move(options));
  };
  c.install = [edge](const std::shared_ptr<loops::swarm::SwarmRuntime>& runtime) {
    loops::swarm::install_claim_routing(*edge, runtime);
  };
  return c;
}

}  // namespace fenra::server::compose
