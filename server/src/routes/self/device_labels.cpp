/*
 * Works out which name each of an owner's devices carries, from the attestations the owner has
 * made. `latest_label_attestations` reads all of the owner's rows, keeps those that pass
 * `is_label_attestation` and reduces them to one per device. `list_self_devices` takes the text
 * out of the winners and turns a read error into an empty map.
 */
#include "routes/self/device_labels.hpp"

#include <exception>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::server::routes::self {

bool is_label_attestation(const records::Attestation& row) {
  if (row.attestation_type != "scores" && row.attestation_type != "supersedes") return false;
  const base::json::Value& envelope = row.attestation_envelope;
  if (!envelope.is_object()) return false;
  const base::json::Value* dimension = envelope.find("dimension");
  if (dimension == nullptr || !dimension->is_string()) return false;
  const std::string& text = dimension->as_string();
  return text == kLabelDimension || text == kLegacyLabelDimension;
}

std::variant<std::map<std::string, records::Attestation, std::less<>>, std::string>
latest_label_attestations(const fenra::federation::FederationDirectory& directory,
                          std::string_view owner_key_id) {
  std::vector<records::Attestation> rows;
  try {
    rows = directory.list_attestations_by(owner_key_id);
  } catch (const std::exception& e) {
    return "list_attestations_by(" + std::string(owner_key_id) + "): " + e.what();
  }
  std::map<std::string, records::Attestation, std::less<>> latest;
  for (records::Attestation& row : rows) {
    if (!is_label_attestation(row)) continue;
    const auto found = latest.find(row.attested_key_id);
    if (found == latest.end()) {
      // The key is copied out first because the same call moves the whole row, its
      // `attested_key_id` included, into the map.
      std::string key = row.attested_key_id;
      latest.emplace(std::move(key), std::move(row));
      continue;
    }
    const __int128 kept = found->second.asserted_at.unix_nanos();
    const __int128 next = row.asserted_at.unix_nanos();
    // The tie-break makes the winner independent of the order rows arrive in. At equal times, ids
    // "a" and "b" leave "b" either way round.
    if (next > kept || (next == kept && row.attestation_id > found->second.attestation_id)) {
      found->second = std::move(row);
    }
  }
  return latest;
}

std::map<std::string, std::string, std::less<>> list_self_devices(
    const fenra::federation::FederationDirectory& directory, std::string_view owner_key_id) {
  std::map<std::string, std::string, std::less<>> labels;
  auto latest = latest_label_attestations(directory, owner_key_id);
  auto* rows = std::get_if<std::map<std::string, records::Attestation, std::less<>>>(&latest);
  if (rows == nullptr) return labels;
  for (const auto& [device, row] : *rows) {
    // Only the winning row is consulted: if it has no string `label`, an older named row is not
    // used in its place. `find` can be called directly because the filter admitted object
    // envelopes only.
    const base::json::Value* label = row.attestation_envelope.find("label");
    if (label != nullptr && label->is_string()) labels.emplace(device, label->as_string());
  }
  return labels;
}

}  // namespace fenra::server::routes::self
