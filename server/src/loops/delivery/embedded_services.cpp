/*
 * Lets config_plane_of assemble a plane from the engine and keeps only its services. The classical
 * signer is derived from the engine's local signer; without one, a null signer is passed and the
 * choice is left to that call.
 */
#include "loops/delivery/embedded_services.hpp"

#include <memory>
#include <string>

#include "node/config_plane/config_plane.hpp"
#include "fenra/edge/assembly/local_classical_signer.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::server::loops::delivery {

engine::EngineServices embedded_services(const engine::EngineHandle& engine) {
  std::shared_ptr<const keyring::HardwareSigner> classical;
  if (const auto& local = engine.parts().local_signer) {
    classical = edge::assembly::classical_signer_of(local);
  }
  return node::config_plane::config_plane_of(engine, std::move(classical)).services;
}

}  // namespace fenra::server::loops::delivery
