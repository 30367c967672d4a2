#include "compose/identity_aggregate.hpp"

#include <map>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/server/error.hpp"
#include "node/serve_marker/process_instance.hpp"

namespace fenra::server::compose {

namespace json = base::json;

std::string identity_hash(const LocalIdentityAggregate& a) {
  std::string stream = "LocalIdentityAggregate:v1.0";
  stream.push_back('\0');
  stream += std::string("\x01\x00\x00\x00", 4);
  const std::pair<const char*, const std::optional<std::string>*> labelled[] = {
      {"sign.ed25519", nullptr},
      {"sign.ml_dsa_65", &a.ml_dsa_65_pubkey_b64},
      {"ret.x25519", &a.reticulum_x25519_pubkey_b64},
      {"ret.ed25519", &a.reticulum_ed25519_pubkey_b64},
      {"kem.x25519", &a.content_x25519_pubkey_b64},
      {"kem.ml_kem_768", &a.content_ml_kem_768_pubkey_b64},
  };
  for (const auto& [label, value] : labelled) {
    stream += label;
    stream.push_back('\0');
    const std::optional<std::string> own =
        value == nullptr ? std::optional<std::string>(a.ed25519_pubkey_b64) : *value;
    if (!own) {
      stream.push_back('\0');
      continue;
    }
    stream.push_back('\x01');
    std::uint64_t n = own->size();
    for (int i = 0; i < 8; ++i) stream.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    stream += *own;
  }
  const auto digest = crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()));
  return base::hex_encode(digest);
}

void check_transport_keys(const std::optional<std::string>& x25519,
                          const std::optional<std::string>& ed25519,
                          const std::optional<std::string>& content_x25519) {
  if (x25519.has_value() != ed25519.has_value()) {
    throw NodeError(
        "local_identity_aggregate: RET-transport pubkeys are both-or-neither (got exactly one "
        "of transport_x25519_b64 / transport_ed25519_b64)");
  }
  if (!x25519) return;
  for (const auto& [which, value] :
       {std::pair{"transport x25519", x25519}, std::pair{"transport ed25519", ed25519}}) {
    std::vector<std::uint8_t> bytes;
    try {
      bytes = base::base64_decode(*value);
    } catch (const std::exception& e) {
      throw NodeError(std::string("local_identity_aggregate: ") + which + " base64: " + e.what());
    }
    if (bytes.size() != 32) {
      throw NodeError(std::string("local_identity_aggregate: ") + which + " is " +
                      std::to_string(bytes.size()) + " bytes, expected 32");
    }
  }
  if (content_x25519 && *content_x25519 == *x25519) {
    throw NodeError(
        "local_identity_aggregate: RET-transport x25519 equals the content-KEM x25519 \u2014 "
        "cross-protocol key reuse (MRG \u00a75.6.8.8.2 / #71-C4)");
  }
}

std::string identity_document(const LocalIdentityAggregate& a, const IdentityDocumentKeys& keys) {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? json::Value(*v) : json::Value();
  };
  std::map<std::string, json::Value> members;
  members["aggregate_version"] = json::Value(1);
  members["key_id"] = json::Value(keys.node_key_id);
  members["pqc_key_id"] = a.pqc_key_id ? json::Value(keys.node_key_id) : json::Value();
  members["ed25519_pubkey_b64"] = json::Value(a.ed25519_pubkey_b64);
  members["ml_dsa_65_pubkey_b64"] = opt(a.ml_dsa_65_pubkey_b64);
  members["reticulum_x25519_pubkey_b64"] = opt(a.reticulum_x25519_pubkey_b64);
  members["reticulum_ed25519_pubkey_b64"] = opt(a.reticulum_ed25519_pubkey_b64);
  members["content_x25519_pubkey_b64"] = opt(a.content_x25519_pubkey_b64);
  members["content_ml_kem_768_pubkey_b64"] = opt(a.content_ml_kem_768_pubkey_b64);
  members["did_key"] = json::Value();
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
  for (auto& [name, value] : members) object.push_back(name, std::move(value));
  return json::write_compact(json::Value(std::move(object)));
}

}  // namespace fenra::server::compose
