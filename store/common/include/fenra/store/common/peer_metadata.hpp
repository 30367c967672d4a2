#pragma once

// What the relational stores read and write alike of a peer's metadata row: the stored trust word
// and policy text read back (a value the CHECK constraint or the writer would never have left is a
// backend fault), and the one column a metadata update changes with its new stored value.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/rules/peer_records.hpp"
#include "fenra/records/peer.hpp"

namespace fenra::store {

// The trust of a stored word; FederationError::backend("federation_peer_metadata.trust has
// unrecognized value \"...\" (CHECK constraint bypass — direct SQL write?)") otherwise.
records::PeerTrust stored_peer_trust(const std::string& trust);

// The policy of a stored text; FederationError::backend("policy_blob JSON decode: {error}")
// when it is not JSON.
base::json::Value stored_peer_policy(const std::string& policy);

// The column `update` changes ("alias", "trust", "notes" or "policy_blob") and its value as
// stored, read from `row` after the update was applied to it.
struct PeerMetadataColumn {
  std::string_view column;
  std::optional<std::string> value;
};
PeerMetadataColumn peer_metadata_column(const records::PeerMetadataRow& row,
                                        const federation::rules::PeerMetadataUpdate& update);

}  // namespace fenra::store
