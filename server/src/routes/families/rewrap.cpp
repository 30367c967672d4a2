/*
 * Builds a grant emitter from the engine's own services, hands it as a callback to the federation
 * library's rekey pass, and turns the outcome of that pass into a JSON report. The pass chooses
 * the axes and the callback emits the grants for each one it is given. All steps sit in one try
 * block, so a missing engine, a missing directory and a failure inside the pass leave by the same
 * path: one warning in the log and an object that holds nothing but `error`.
 */
#include "routes/families/rewrap.hpp"

#include <memory>
#include <stdexcept>

#include "node/content_sides.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_grant_emission.hpp"
#include "fenra/federation/at_rest/family_member_add.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::server::routes::families {

namespace json = base::json;

base::json::Value rewrap_household_for_member(
    const engine::EngineHandle* engine,
    const std::shared_ptr<const fenra::federation::FederationDirectory>& directory,
    std::string_view family_key_id, std::string_view member_key_id) {
  try {
    if (engine == nullptr) throw std::runtime_error("this server has no Engine");
    const engine::EngineParts& parts = engine->parts();
    const std::shared_ptr<const fenra::federation::BlobStorage> storage =
        node::engine_blob_storage(*engine);
    if (!directory) throw std::runtime_error("this node has no federation directory");
    // The emission reads the same directory the households are kept in.
    engine::EngineServices services = parts.services;
    // `services` is a local copy, so the new directory applies to this emission alone and the
    // engine's own parts keep theirs.
    services.directory = directory;
    // The engine resolved its minter sentinel when it was built, before it served any call.
    const engine::KeyGrantEmitter emitter{services, *storage, {}, {}, parts.local_signer.get()};
    // The callback refers to `emitter`, which lives on this stack frame, so it must not be kept or
    // run after the pass returns.
    const auto outcome = fenra::federation::at_rest::rekey_family_member_add(
        *directory, *storage, family_key_id, member_key_id,
        [&](const fenra::federation::key_grants::KeyGrantAxis& axis) {
          engine::emit_key_grant_set(emitter, axis);
        },
        base::Instant::now());
    json::Array granted;
    for (const auto& [occurrence, grants] : outcome.granted) {
      json::Object entry;
      entry.push_back("occurrence_key_id", json::Value(occurrence));
      // Counts pass through a double, which holds whole numbers exactly up to 2^53.
      entry.push_back("grants", json::Value(static_cast<double>(grants)));
      granted.push_back(json::Value(std::move(entry)));
    }
    json::Array excluded;
    for (const auto& key : outcome.excluded) excluded.push_back(json::Value(key));
    json::Object report;
    report.push_back("blobs_scanned", json::Value(static_cast<double>(outcome.blobs_scanned)));
    report.push_back("granted", json::Value(std::move(granted)));
    report.push_back("excluded", json::Value(std::move(excluded)));
    return json::Value(std::move(report));
  } catch (const std::exception& e) {
    base::log::warn("fenra_server::family_api",
                    "family: the new member is in, but the DEK re-wrap failed \u2014 they cannot "
                    "read content written before they joined until it is re-run",
                    {{"family", family_key_id}, {"member", member_key_id}, {"error", e.what()}});
    json::Object report;
    report.push_back("error", json::Value(e.what()));
    return json::Value(std::move(report));
  }
}

}  // namespace fenra::server::routes::families
