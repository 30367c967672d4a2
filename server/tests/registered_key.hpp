#pragma once

// A test identity's self-signed key record in a directory, as a node registers its own: the key
// id it is stored under, which the directory's doors then know.

#include <memory>
#include <string>

#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/key_id.hpp"
#include "test_signers.hpp"

namespace fenra::server::test {

inline std::string register_key(const std::shared_ptr<const federation::FederationDirectory>& directory,
                                const engine::test::Identity& id, const std::string& type) {
  engine::EngineServices services;
  services.directory = directory;
  services.local_signer = id.local;
  services.classical_signer = id.classical;
  return engine::register_self_federation_key(
      services, [](const std::string&) {},
      {.identity_type = type,
       .identity_ref = "ref:" + records::federation_key_id_of(id.classical),
       .valid_until = std::nullopt,
       .registration_envelope = std::nullopt,
       .roles = {}});
}

}  // namespace fenra::server::test
