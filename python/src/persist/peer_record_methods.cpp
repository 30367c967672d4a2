// The operator's peers: the door for a peer added by hand (add_peer_record_json), the four
// updates of its metadata, its attributed removal and the read of its metadata row. Each reads
// its own arguments first (a refusal there never reaches the store) and then runs the one
// directory operation of the same name, which admits, refuses and writes in one transaction.

#include <optional>
#include <string>

#include "fenra/base/error.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/peer.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "persist/engine_store.hpp"
#include "persist/provenance_wire.hpp"
#include "persist/record_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;

// The first three members are required. transport_identity is empty both when the payload leaves
// it out and when it gives null, so the two cases look alike to the directory.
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
    // Presence is tracked apart from the values, so a required member given as an empty string
    // counts as present here and is passed on to the directory.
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
        // The value of an unknown member still has to be consumed, or the reader would stand on it
        // when next() asks for the following key.
        reader.skip_value();
      }
    }
    // Checked only after the whole object is read, since members may come in any order. The first
    // absent one is named: an empty object is refused for key_id, not for all three.
    members.require(key_id, "key_id");
    members.require(pubkey, "pubkey_ed25519_base64");
    members.require(identity_type, "identity_type");
    reader.finish();
    return payload;
  } catch (const json::ParseError& error) {
    // Duplicate and missing members arrive here too, because FlatMembers raises them as the JSON
    // reader's own ParseError.
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string("add_peer_record_json decode: ") + error.what());
  }
}

engine::EngineError invalid(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
}

// The JSON null (absent) or a JSON string (that text, the empty one kept apart from absent),
// white space around it allowed.
std::optional<std::string> read_optional_text(std::string_view label, std::string_view text) {
  // The argument is JSON text, not the bare value: "Ada" with its quotes reads as Ada, while Ada
  // without them is a decode refusal.
  try {
    json::Reader reader(text, {.check_utf8 = true});
    std::optional<std::string> value = optional_text(reader);
    reader.finish();
    return value;
  } catch (const json::ParseError& error) {
    throw invalid(std::string(label) + " decode: " + error.what());
  }
}

// The view borrows the caller's string and copies nothing, so the optional passed in must outlive
// every use of the result. The doors below pass a named local or their own parameter, both of
// which last through the directory call.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

// The payload is decoded before engine_store is called, so a malformed one is refused whatever
// state the store is in.
void add_peer_record_json(engine::EngineHandle& h, const std::string& payload_json) {
  const AddPeerRecordPayload payload = read_add_peer_record_payload(payload_json);
  const EngineStore store = engine_store(h);
  store.services.directory->add_peer_record(
      payload.key_id, payload.pubkey_ed25519_base64, payload.identity_type,
      payload.transport_identity ? std::optional<std::string_view>(*payload.transport_identity)
                                 : std::nullopt);
}

// A JSON null reaches the directory as an absent alias and a JSON string as that text, so the
// caller can express both with one argument.
void update_peer_alias(engine::EngineHandle& h, const std::string& key_id,
                       const std::string& alias_json) {
  const std::optional<std::string> alias = read_optional_text("alias_json", alias_json);
  const EngineStore store = engine_store(h);
  store.services.directory->update_peer_alias(key_id, view_of(alias));
}

void update_peer_notes(engine::EngineHandle& h, const std::string& key_id,
                       const std::string& notes_json) {
  const std::optional<std::string> notes = read_optional_text("notes_json", notes_json);
  const EngineStore store = engine_store(h);
  store.services.directory->update_peer_notes(key_id, view_of(notes));
}

void update_peer_trust(engine::EngineHandle& h, const std::string& key_id,
                       const std::string& trust_wire) {
  // Unlike alias_json and notes_json, this is the bare word and not JSON text, so trusted is
  // accepted while the same word inside quotation marks is not. The refusal quotes and escapes
  // what was received, which keeps control characters out of the message.
  const std::optional<records::PeerTrust> trust = codecs::peer_trust_from_word(trust_wire);
  if (!trust) {
    throw invalid("trust_wire must be one of 'untrusted' | 'trusted' | 'restricted' | 'blocked' "
                  "(got " +
                  base::quoted_debug(trust_wire, base::DebugEscapes::kUnicodeControls) + ")");
  }
  const EngineStore store = engine_store(h);
  store.services.directory->update_peer_trust(key_id, *trust);
}

void update_peer_policy(engine::EngineHandle& h, const std::string& key_id,
                        const std::string& policy_json) {
  // Only JSON syntax is checked here. An object, a number or a null all parse and go on to the
  // directory, so this door does not vouch for the policy's shape.
  json::Value policy;
  try {
    policy = json::parse(policy_json);
  } catch (const json::ParseError& error) {
    throw invalid(std::string("policy_json decode: ") + error.what());
  }
  const EngineStore store = engine_store(h);
  store.services.directory->update_peer_policy(key_id, policy);
}

// No argument is decoded here: key, flag and reason go to the directory as given, and an absent
// delegation id stays absent instead of becoming an empty text.
void remove_peer_record(engine::EngineHandle& h, const std::string& key_id, bool hard,
                        const std::string& reason,
                        const std::optional<std::string>& acting_under_delegation_id) {
  const EngineStore store = engine_store(h);
  store.services.directory->remove_peer_record(key_id, hard, reason,
                                               view_of(acting_under_delegation_id));
}

std::optional<std::string> peer_metadata_for_json(engine::EngineHandle& h,
                                                  const std::string& key_id) {
  const EngineStore store = engine_store(h);
  const std::optional<records::PeerMetadataRow> row =
      store.services.directory->peer_metadata_for(key_id);
  // An unknown peer is an empty optional, not an error. A row that was found but cannot be encoded
  // is an environment error, since the caller's argument is not at fault.
  if (!row) return std::nullopt;
  try {
    return codecs::write_peer_metadata_row(*row);
  } catch (const base::Error& error) {
    throw engine::EngineError(engine::EngineError::Kind::kEnvironment,
                              std::string("peer_metadata_for_json encode: ") + error.what());
  }
}

}  // namespace fenra::py::persist_engine
