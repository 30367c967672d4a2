#pragma once

// Content that already exists handed to recipients that appeared after it was written
// (persist_engine_rekey.toml): the owner's self content to a new device, a family's content to a
// new member, and the community epochs to a member's new device, from the minter's side (every
// device that lacks one of this node's epochs) and from the holder's side (one device on its
// member's request). Each answers its report as compact JSON with members in name order.

#include <optional>
#include <string>
#include <vector>

#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

// NewcomerRekeyReport JSON: {"blobs_scanned","changed_blobs","changed_streams","excluded",
// "granted"}. Refusals and failures are the re-grant's BlobError.
std::string rekey_self_occurrence_add_json(engine::EngineHandle& h,
                                           const std::string& identity_key_id,
                                           const std::vector<std::string>& new_occurrence_key_ids);
std::string rekey_family_member_add_json(engine::EngineHandle& h, const std::string& family_key_id,
                                         const std::string& new_member_identity_key_id);

// MinterRewrapReport JSON: {"changed":[[community, epoch]],"keyless":[[community, device]]}.
// Both filters or neither; one alone is refused before anything is read.
std::string rewrap_own_epochs_to_member_devices_json(
    engine::EngineHandle& h, const std::optional<std::string>& member_key_id,
    const std::optional<std::string>& device_key_id);

// The device re-key report JSON: {"already_held","content_miss","epochs_scanned","granted",
// "local_only"}. A refusal is the FederationError DeviceRekeyRefused.
std::string rekey_community_member_device_add_json(engine::EngineHandle& h,
                                                   const std::string& community_key_id,
                                                   const std::string& member_key_id,
                                                   const std::string& new_occurrence_key_id,
                                                   const std::string& authority_key_id);

}  // namespace fenra::py::persist_engine
