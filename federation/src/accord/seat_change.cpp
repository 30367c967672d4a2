#include "fenra/federation/accord/seat_change.hpp"

#include <algorithm>
#include <cstdint>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_role_rules.hpp"

namespace fenra::federation::accord {

namespace json = base::json;

namespace {

[[noreturn]] void undecodable(const std::string& why) {
  throw records::FederationError::invalid_argument("roster change: " + why);
}

const json::Array* list_member(const json::Value& entry, std::string_view name) {
  const json::Value* member = entry.find(name);
  if (member == nullptr) return nullptr;
  if (!member->is_array()) undecodable("`" + std::string(name) + "` is not an array");
  return &member->as_array();
}

}  // namespace

SeatChange decode_seat_change(const json::Value& entry) {
  if (!entry.is_object()) undecodable("a change is not an object");
  SeatChange change;
  if (const json::Array* remove = list_member(entry, "remove")) {
    for (const json::Value& key : *remove) {
      if (!key.is_string()) undecodable("an entry of `remove` is not a key id text");
      change.remove.push_back(key.as_string());
    }
  }
  if (const json::Array* add = list_member(entry, "add")) {
    for (const json::Value& seat : *add) {
      if (!seat.is_object()) undecodable("an entry of `add` is not an object");
      const json::Value* key = seat.find("key_id");
      if (key == nullptr || !key->is_string()) undecodable("an entry of `add` has no text key_id");
      SeatAdd added{key->as_string(), std::nullopt};
      if (const json::Value* role = seat.find("role"); role != nullptr && !role->is_null()) {
        if (!role->is_string()) undecodable("the role of " + added.key_id + " is not a text");
        added.role = role->as_string();
      }
      change.add.push_back(std::move(added));
    }
  }
  return change;
}

std::string seat_change_digest(std::string_view family_key_id, const SeatChange& change) {
  std::vector<std::string> remove = change.remove;
  std::sort(remove.begin(), remove.end());
  std::vector<SeatAdd> add = change.add;
  std::stable_sort(add.begin(), add.end(),
                   [](const SeatAdd& a, const SeatAdd& b) { return a.key_id < b.key_id; });

  json::Array removed;
  for (std::string& key : remove) removed.emplace_back(std::move(key));
  json::Array added;
  for (SeatAdd& seat : add) {
    json::Object object;
    object.push_back("key_id", json::Value(std::move(seat.key_id)));
    object.push_back("role", seat.role ? json::Value(std::move(*seat.role)) : json::Value());
    added.emplace_back(std::move(object));
  }
  json::Object value;
  value.push_back("family_key_id", json::Value(family_key_id));
  value.push_back("remove", json::Value(std::move(removed)));
  value.push_back("add", json::Value(std::move(added)));

  std::string bytes;
  try {
    bytes = json::jcs_canonical_bytes(json::Value(std::move(value)));
  } catch (const json::JcsError& error) {
    throw records::FederationError::invalid_argument(std::string("seat change canonicalize: ") +
                                                     error.what());
  }
  return base::hex_encode(
      crypto::sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

bool is_accord_holder_key(const FederationDirectory& directory, std::string_view key_id) {
  const std::optional<records::KeyRecord> record = directory.lookup_public_key(key_id);
  return record && records::key_claims_role(*record, "accord_holder");
}

}  // namespace fenra::federation::accord
