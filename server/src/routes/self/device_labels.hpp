#pragma once

// The names the owner gave their devices. A name is no local row: it is an attestation the
// owner signs about the device and replicates like any record, so every node of the owner reads
// the same names. Reads only; blocks on the directory; any thread.

#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "fenra/records/attestation.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::routes::self {

inline constexpr std::string_view kLabelDimension = "device:label:v1";
// Read, never written: the dimension earlier releases labelled with.
inline constexpr std::string_view kLegacyLabelDimension = "self:device_label:v1";

// Whether `row` is a device label attestation: type "scores" or "supersedes" and an envelope
// object whose `dimension` is one of the two label dimensions.
bool is_label_attestation(const records::Attestation& row);

// Per device key id, the owner's latest label attestation about it (later `asserted_at`; on a
// tie the greater attestation id), or "list_attestations_by({owner}): {error}".
std::variant<std::map<std::string, records::Attestation, std::less<>>, std::string>
latest_label_attestations(const fenra::federation::FederationDirectory& directory,
                          std::string_view owner_key_id);

// Device key id -> label text. Never fails: an unreadable store answers no labels, so a listing
// shows devices without names rather than failing. A latest attestation without a string
// `label` gives no entry.
std::map<std::string, std::string, std::less<>> list_self_devices(
    const fenra::federation::FederationDirectory& directory, std::string_view owner_key_id);

}  // namespace fenra::server::routes::self
