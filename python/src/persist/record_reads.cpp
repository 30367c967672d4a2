// The plain reads of the key and revocation planes: no caller identity, no scope or trust
// check, nothing filtered. Each call opens the engine's store directory and keeps nothing; the
// answer is one read's view of what the store has committed.

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/codecs/revocation.hpp"
#include "fenra/engine/directory_entry_points.hpp"
#include "fenra/federation/audience/send_set.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "persist/engine_store.hpp"
#include "persist/record_methods.hpp"

namespace fenra::py::persist_engine {

std::optional<std::string> lookup_public_key(engine::EngineHandle& h, const std::string& key_id) {
  const EngineStore store = engine_store(h);
  const std::optional<records::KeyRecord> record =
      store.services.directory->lookup_public_key(key_id);
  if (!record) return std::nullopt;
  return codecs::write_key_record(*record);
}

std::string lookup_keys_for_identity(engine::EngineHandle& h, const std::string& identity_ref) {
  const EngineStore store = engine_store(h);
  // In the order the store yields them: rows of one identity have no order of their own.
  const std::vector<records::KeyRecord> records =
      store.services.directory->lookup_keys_for_identity(identity_ref);
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    codecs::write_key_record(records[i], out);
  }
  out += ']';
  return out;
}

std::string revocations_for(engine::EngineHandle& h, const std::string& revoked_key_id) {
  const EngineStore store = engine_store(h);
  // Found through the key record's Ed25519 bytes, not the revocation's own key id: a revocation
  // of a key this node holds no record of is never answered.
  return codecs::write_revocation_list(store.services.directory->revocations_for(revoked_key_id));
}

std::string list_consent_peers(engine::EngineHandle& h, const std::string& node_key_id) {
  const EngineStore store = engine_store(h);
  return base::json::write_compact(
      id_list(store.services.directory->list_consent_peers(node_key_id)));
}

namespace {

// A key id list as the consent and send-set readers answer it; a stored id the writer refuses
// fails the call.
std::string key_id_list_json(const std::vector<std::string>& ids) {
  try {
    return base::json::write_compact(id_list(ids));
  } catch (const base::Error& error) {
    throw engine::EngineError(engine::EngineError::Kind::kEnvironment,
                              std::string("Vec<String> JSON encode: ") + error.what());
  }
}

}  // namespace

std::string consent_peers_by_principals(engine::EngineHandle& h, const std::string& key_id) {
  const EngineStore store = engine_store(h);
  return key_id_list_json(engine::consent_peers_by_principals(store.services, key_id));
}

std::string send_set_for_json(engine::EngineHandle& h, const std::string& key_id,
                              const std::string& cohort_scope) {
  const EngineStore store = engine_store(h);
  return key_id_list_json(
      federation::audience::send_set_for(*store.services.directory, key_id, cohort_scope));
}

}  // namespace fenra::py::persist_engine
