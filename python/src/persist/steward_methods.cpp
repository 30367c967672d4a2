// The steward, owner and moderation readers (see steward_methods.hpp). Each opens the directory
// of the engine's backend for the call and asks the one shared rule; nothing is written, and a
// failing read reaches Python as the directory's FederationError.

#include "persist/steward_methods.hpp"

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/accord/conferred_roles.hpp"
#include "fenra/federation/admission/moderation_duty.hpp"
#include "fenra/federation/admission/named_moderators.hpp"
#include "fenra/federation/admission/no_moderator_gate.hpp"
#include "fenra/federation/admission/steward_readers.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace admission = federation::admission;

// Shared by the three readers that return lists of key ids. Their directory read is evaluated as
// an argument, before this try block is entered, so a failing read keeps its own error type; only
// a failure to write the JSON becomes an invalid argument, for example "nodes_stewarded_by
// serialize: " followed by the reason.
std::string key_ids_json(const std::vector<std::string>& ids, std::string_view operation) {
  try {
    return base::json::write_compact(id_list(ids));
  } catch (const base::Error& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string(operation) + " serialize: " + error.what());
  }
}

}  // namespace

std::string is_steward_bound_json(engine::EngineHandle& h, const std::string& key_id) {
  // The named local keeps the store's services, and the directory pointer among them, in place
  // until the read has returned. The other readers below follow the same pattern.
  const EngineStore store = engine_store(h);
  return admission::is_steward_bound(*store.services.directory, key_id) ? "true" : "false";
}

// Returns a real bool, unlike is_steward_bound_json and is_named_moderator_json, which return JSON
// text. The two forms are not interchangeable: the text "false" is a non-empty string.
bool has_accord_conferred_role(engine::EngineHandle& h, const std::string& key_id,
                               const std::string& role) {
  const EngineStore store = engine_store(h);
  return federation::accord::has_accord_conferred_role(*store.services.directory, key_id, role);
}

std::string steward_bindings_of_json(engine::EngineHandle& h, const std::string& key_id) {
  const EngineStore store = engine_store(h);
  return key_ids_json(admission::steward_bindings_of(*store.services.directory, key_id),
                      "steward_bindings_of");
}

std::string nodes_stewarded_by_json(engine::EngineHandle& h,
                                    const std::string& steward_user_key_id) {
  const EngineStore store = engine_store(h);
  return key_ids_json(admission::nodes_stewarded_by(*store.services.directory, steward_user_key_id),
                      "nodes_stewarded_by");
}

std::string steward_binding_chain_json(engine::EngineHandle& h, const std::string& key_id) {
  const EngineStore store = engine_store(h);
  return key_ids_json(admission::steward_binding_chain(*store.services.directory, key_id),
                      "steward_binding_chain");
}

std::string owner_of_json(engine::EngineHandle& h, const std::string& key_id) {
  const EngineStore store = engine_store(h);
  const std::optional<std::string> owner = admission::owner_of(*store.services.directory, key_id);
  // No owner gives the bare JSON null. An owner whose key id happened to be the word null would
  // still differ, because write_string puts quotes around it.
  if (!owner) return "null";
  std::string out;
  // Writes into the empty string and takes care of quoting and escaping, so the id abc comes back
  // as "abc" with its quotes. No handler surrounds this call, so an error from it is not renamed
  // as it would be in key_ids_json.
  base::json::write_string(*owner, out);
  return out;
}

std::string is_named_moderator_json(engine::EngineHandle& h, const std::string& key_id,
                                    const std::string& community_id, const std::string& duty) {
  const EngineStore store = engine_store(h);
  return admission::is_named_moderator(*store.services.directory, key_id, community_id, duty)
             ? "true"
             : "false";
}

std::string check_no_moderator_federate_json(engine::EngineHandle& h,
                                             const std::string& community_id) {
  const EngineStore store = engine_store(h);
  // The rule already returns its verdict as a JSON value, so nothing is added or interpreted here.
  return base::json::write_compact(
      admission::no_moderator_federate_verdict(*store.services.directory, community_id));
}

std::string age_band_json(engine::EngineHandle& h, const std::string& key_id) {
  const EngineStore store = engine_store(h);
  std::string out;
  // There is no null branch as in owner_of_json: the rule answers with a string in every case, and
  // a key of undetermined age is reported as "unknown".
  base::json::write_string(admission::age_band_of(*store.services.directory, key_id), out);
  return out;
}

std::string age_band_fine_json(engine::EngineHandle& h, const std::string& key_id) {
  const EngineStore store = engine_store(h);
  std::string out;
  // Same steps as age_band_json but with the finer rule, so a caller must handle more labels; a
  // result such as "13_15" includes its JSON quotes.
  base::json::write_string(admission::age_band_fine_of(*store.services.directory, key_id), out);
  return out;
}

}  // namespace fenra::py::persist_engine
