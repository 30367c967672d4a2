// The operator's door for a peer added by hand (add_peer_record_json): the payload read here,
// then the directory's add_peer_record, which admits the record and writes the key row and the
// peer's metadata row together. A payload that does not read stores nothing.

#include <optional>
#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "persist/engine_store.hpp"
#include "persist/provenance_wire.hpp"
#include "persist/record_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;

struct AddPeerRecordPayload {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::string identity_type;
  std::optional<std::string> transport_identity;
};

// The payload's members in any order, each at most once; members it does not name are skipped.
AddPeerRecordPayload read_add_peer_record_payload(std::string_view text) {
  try {
    json::Reader reader(text, {.check_utf8 = true});
    AddPeerRecordPayload payload;
    bool key_id = false, pubkey = false, identity_type = false;
    FlatMembers members(reader);
    while (const std::optional<std::string> name = members.next()) {
      if (*name == "key_id") {
        payload.key_id = reader.read_string();
        key_id = true;
      } else if (*name == "pubkey_ed25519_base64") {
        payload.pubkey_ed25519_base64 = reader.read_string();
        pubkey = true;
      } else if (*name == "identity_type") {
        payload.identity_type = reader.read_string();
        identity_type = true;
      } else if (*name == "transport_identity") {
        payload.transport_identity = members.optional_text();
      } else {
        reader.skip_value();
      }
    }
    members.require(key_id, "key_id");
    members.require(pubkey, "pubkey_ed25519_base64");
    members.require(identity_type, "identity_type");
    reader.finish();
    return payload;
  } catch (const json::ParseError& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string("add_peer_record_json decode: ") + error.what());
  }
}

}  // namespace

void add_peer_record_json(engine::EngineHandle& h, const std::string& payload_json) {
  const AddPeerRecordPayload payload = read_add_peer_record_payload(payload_json);
  const EngineStore store = engine_store(h);
  store.services.directory->add_peer_record(
      payload.key_id, payload.pubkey_ed25519_base64, payload.identity_type,
      payload.transport_identity ? std::optional<std::string_view>(*payload.transport_identity)
                                 : std::nullopt);
}

}  // namespace fenra::py::persist_engine
