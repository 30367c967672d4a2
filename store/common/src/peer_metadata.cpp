/*
 * Converts peer metadata between stored columns and records. Trust words and policy text are
 * decoded on reading, with a value that cannot be decoded reported as a backend error, and an
 * update is turned into the name and value of the one column it changes.
 */
#include "fenra/store/common/peer_metadata.hpp"

#include <variant>

#include "fenra/base/error.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/peer.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::store {

using records::FederationError;

records::PeerTrust stored_peer_trust(const std::string& trust) {
  const std::optional<records::PeerTrust> parsed = codecs::peer_trust_from_word(trust);
  if (!parsed) {
    // The bad value is quoted as JSON, so control characters and quotes in it are escaped in the
    // message.
    throw FederationError::backend("federation_peer_metadata.trust has unrecognized value " +
                                   base::json::write_compact(base::json::Value(trust)) +
                                   " (CHECK constraint bypass \u2014 direct SQL write?)");
  }
  return *parsed;
}

base::json::Value stored_peer_policy(const std::string& policy) {
  try {
    return base::json::parse(policy);
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string("policy_blob JSON decode: ") + error.what());
  }
}

// The update only selects the column; the value comes from the row, which must therefore already
// carry the change.
PeerMetadataColumn peer_metadata_column(const records::PeerMetadataRow& row,
                                        const federation::rules::PeerMetadataUpdate& update) {
  if (std::holds_alternative<federation::rules::PeerAliasChange>(update)) {
    return {"alias", row.alias};
  }
  if (std::holds_alternative<records::PeerTrust>(update)) {
    return {"trust", std::string(codecs::peer_trust_word(row.trust))};
  }
  if (std::holds_alternative<federation::rules::PeerNotesChange>(update)) {
    return {"notes", row.notes};
  }
  // Reached by elimination: a new kind of update without its own branch above would be written as
  // policy_blob.
  return {"policy_blob", federation::rules::peer_policy_text(row.policy_blob)};
}

}  // namespace fenra::store
