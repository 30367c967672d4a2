#pragma once

// What storing one attestation does to the consent peer projections (consent_peer_set, keyed by
// the grant's author, the machine it is for and the peer; consent_peer_set_for, the same rows of
// grants that name the machine). The projections are read accelerators with no authority of
// their own: every backend applies this one rule in the transaction (or lock hold) that stores
// the row, so a read never sees a stored grant without its rows, nor a stored retraction while
// the rows of the grant it retracts remain.

#include <optional>
#include <string>
#include <vector>

#include "fenra/records/attestation.hpp"

namespace fenra::federation::consent {

struct ConsentPeerProjection {
  // A retraction (recants, withdraws or supersedes naming a string references_attestation_id):
  // every projection row sourced from this id goes. A retraction that arrives before its grant
  // removes nothing.
  std::optional<std::string> retracted_source;

  // A "consent:replication:v1" grant: one row per peer in subject_key_ids, in order, replacing
  // the row of the same (author, machine, peer) key.
  struct Grant {
    std::string author_key_id;
    // The machine the grant names (its for_key_id, else its payload's); none when it names none,
    // and then the consent_peer_set rows carry the author in its place and no
    // consent_peer_set_for row is written.
    std::optional<std::string> named_for_key_id;
    std::vector<std::string> peer_key_ids;

    const std::string& for_key_id() const {
      return named_for_key_id ? *named_for_key_id : author_key_id;
    }
  };
  std::optional<Grant> grant;
};

// A row that is neither a retraction nor a grant projects nothing. A retraction is never also
// read as a grant.
ConsentPeerProjection consent_peer_projection(const records::Attestation& row);

// Keeps, in order, the rows whose envelope is an object with the string dimension
// "consent:replication:v1": a projection row whose source is some other statement lists nothing.
std::vector<records::Attestation> only_replication_grants(std::vector<records::Attestation> rows);

}  // namespace fenra::federation::consent
