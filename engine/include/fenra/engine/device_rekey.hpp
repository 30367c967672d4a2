#pragma once

// Handing a member's community epochs to a device the member added, without bumping an epoch:
// on the member's own request for one device of one community, and the minter's walk that does
// it for every device of every active member that lacks one of this node's epochs. Each emits
// the key grant sets of the epochs this node minted that gained a wrap, so the new device can
// fetch them from peers.
//
// Blocking: directory, store and signing calls block the calling thread. No lock is held
// between steps: a membership or binding change between the checks and the re-wrap is not
// checked again. Wraps written before a later failure stay; a repeat finds them held and emits
// their sets again, which receivers absorb.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/federation/at_rest/member_rewrap.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::records {
class LocalSigner;
}

namespace fenra::engine {

struct EngineParts;
struct EngineServices;

// What both operations need besides the engine services.
struct DeviceRekeyEngine {
  const EngineServices& services;
  const federation::BlobStorage& storage;
  // Resolves the placeholder minter of older stores; returns at once after its first success.
  // Empty: nothing to resolve. Throws base::Error.
  std::function<void()> resolve_minter_sentinel;
  // The backend's cache of this node's key id, read and filled.
  std::function<std::optional<std::string>()> cached_node_key_id;
  std::function<void(const std::string&)> cache_node_key_id;
  // The node's own hybrid identity when the engine holds one (sets are signed by it, and its
  // derived key id is this node's); null: the engine's classical signer.
  const records::LocalSigner* signer = nullptr;
};

// The view over a live engine's backend.
DeviceRekeyEngine device_rekey_engine(const EngineParts& parts,
                                      const federation::BlobStorage& storage);

// Re-wraps to `new_occurrence_key_id` every retained epoch of the community on which one of the
// member's keys holds a grant, then emits the sets of the epochs granted under this node's key.
// Refuses with FederationError DeviceRekeyRefused, testing in this order:
// "device_rekey_node_key_unknown", "device_rekey_unbound", "device_rekey_owner_mismatch",
// "device_rekey_authority_not_owner", "device_rekey_not_an_occurrence" (an unknown community is
// then invalid argument "rekey_community_member_device_add names unknown community_key_id {id}"),
// "device_rekey_member_not_active", "device_rekey_not_in_audience",
// "device_rekey_no_encryption_pubkeys" (which records a recipient_excluded hard case first).
// Backend failures: "V145 minter sentinel (#848): {e}", "local derived key id: {e}",
// "key_grant emission: {e}"; directory and re-wrap failures pass unchanged.
federation::at_rest::DeviceRewrapReport rekey_community_member_device_add(
    const DeviceRekeyEngine& engine, std::string_view community_key_id,
    std::string_view member_key_id, std::string_view new_occurrence_key_id,
    std::string_view authority_key_id);

// The minter's walk over every room (both filters absent) or one member's one device (both
// given), then the emission of every changed epoch's set under this node's key. Backend
// failures as above; the walk's own pass unchanged. One filter without the other is invalid
// argument.
federation::at_rest::MinterRewrapReport rewrap_own_epochs_to_member_devices(
    const DeviceRekeyEngine& engine, const std::optional<std::string>& member_key_id,
    const std::optional<std::string>& device_key_id);

}  // namespace fenra::engine
