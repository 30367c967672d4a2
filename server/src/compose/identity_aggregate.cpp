/*
 * Turns the node's public keys, key ids and process instance into one compact JSON document, and
 * separately rejects a bad set of transport keys by turning the engine's refusal text into an
 * exception. The document is built in a sorted map and then moved into a JSON object, so its
 * member order does not depend on the order of the assignments.
 */
#include "compose/identity_aggregate.hpp"

#include <map>
#include <utility>

#include "fenra/base/json/writer.hpp"
#include "fenra/server/error.hpp"
#include "node/serve_marker/process_instance.hpp"

namespace fenra::server::compose {

namespace json = base::json;

void check_transport_keys(const std::optional<std::string>& x25519,
                          const std::optional<std::string>& ed25519,
                          const std::optional<std::string>& content_x25519) {
  if (auto refusal = engine::transport_pubkeys_refusal(x25519, ed25519, content_x25519)) {
    throw NodeError(std::move(*refusal));
  }
}

std::string identity_document(const LocalIdentityAggregate& a, const IdentityDocumentKeys& keys) {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? json::Value(*v) : json::Value();
  };
  std::map<std::string, json::Value> members;
  members["aggregate_version"] = json::Value(1);
  members["key_id"] = json::Value(keys.node_key_id);
  // The aggregate's own value only decides between null and present; the text written is the node
  // key id.
  members["pqc_key_id"] = a.pqc_key_id ? json::Value(keys.node_key_id) : json::Value();
  members["ed25519_pubkey_b64"] = json::Value(a.ed25519_pubkey_b64);
  members["ml_dsa_65_pubkey_b64"] = opt(a.ml_dsa_65_pubkey_b64);
  members["reticulum_x25519_pubkey_b64"] = opt(a.reticulum_x25519_pubkey_b64);
  members["reticulum_ed25519_pubkey_b64"] = opt(a.reticulum_ed25519_pubkey_b64);
  members["content_x25519_pubkey_b64"] = opt(a.content_x25519_pubkey_b64);
  members["content_ml_kem_768_pubkey_b64"] = opt(a.content_ml_kem_768_pubkey_b64);
  members["did_key"] = json::Value();
  // The hash is taken from the aggregate alone, so the ids in `keys` and the process instance do
  // not enter it.
  members["identity_hash"] = json::Value(identity_hash(a));
  members["evaluated_at_unix_ms"] = json::Value(a.evaluated_at_unix_ms);
  members["key_material_key_id"] = json::Value(keys.federation_key_id);
  members["node_key_id"] = json::Value(keys.node_key_id);
  members["identity_type"] = opt(keys.identity_type);
  members["actor_key_id"] = opt(keys.actor_key_id);
  const auto& instance = node::serve_marker::process_instance();
  members["instance_id"] = json::Value(instance.instance_id);
  members["started_at"] = json::Value(node::serve_marker::rfc3339_millis(instance.started_at));
  json::Object object;
  // The JSON object receives members in the order they are pushed, so the sorting has to be
  // finished in the map first.
  for (auto& [name, value] : members) object.push_back(name, std::move(value));
  return json::write_compact(json::Value(std::move(object)));
}

}  // namespace fenra::server::compose
