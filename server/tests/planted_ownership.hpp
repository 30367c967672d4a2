#pragma once

// Ownership set up below the doors for the consent tests: a key registered through the engine's
// self-registration as another identity would register it, and an owner binding row planted
// straight into a SQLite store (its signature is not what these tests judge).

#include <memory>
#include <string>
#include <vector>

#include "engine/tests/test_signers.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::server::test {

// Registers `identity`'s key in `services`' directory as `identity_type` with `roles`; answers
// its key id.
inline std::string register_as(const engine::EngineServices& services,
                               const engine::test::Identity& identity,
                               const std::string& identity_type,
                               std::vector<std::string> roles = {}) {
  engine::EngineServices as_identity = services;
  as_identity.local_signer = identity.local;
  as_identity.classical_signer = identity.classical;
  engine::SelfKeyRegistration registration;
  registration.identity_type = identity_type;
  registration.identity_ref = identity_type;
  registration.roles = std::move(roles);
  base::log::Capture quiet;
  return engine::register_self_federation_key(as_identity, [](const std::string&) {},
                                              registration);
}

// The owner binding by which `owner` owns `node`, under the attestation id `id`.
inline void plant_owner_binding(const std::shared_ptr<store::sqlite::SqliteBackend>& sqlite,
                                const std::string& owner, const std::string& node,
                                const std::string& id) {
  sqlite->run_writer_task([&](store::sqlite::Connection& connection) {
    store::sqlite::Statement insert = connection.prepare(
        "INSERT INTO federation_attestations (attestation_id, attesting_key_id, "
        "attested_key_id, attestation_type, asserted_at, attestation_envelope, "
        "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
        "persist_row_hash, subject_key_ids, admitted_at) VALUES (?3, ?1, ?2, "
        "'delegates_to', '2026-01-01T00:00:00+00:00', "
        "'{\"delegation_purpose\":\"owner_binding\"}', x'00', 'sig', ?1, "
        "'2026-01-01T00:00:00+00:00', 'h-' || ?3, '[]', '2026-01-01T00:00:00+00:00')");
    insert.bind(1, owner).bind(2, node).bind(3, id);
    insert.run();
  });
}

}  // namespace fenra::server::test
