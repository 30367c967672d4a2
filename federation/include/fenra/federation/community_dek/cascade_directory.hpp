#pragma once

// Who in a community can receive content sealed under its data-encryption keys, at one
// instant: the members in force, each with its active devices that lie inside the community's
// replication audience and the encryption keys they published, and the latest membership
// removal already in effect. Minting reads it to wrap each new epoch's key and to decide a
// rotation; the entitlement check falls back to it.
//
// Written once over FederationDirectory: the reads run one at a time with no lock and no
// snapshot across them, nothing is cached and nothing is written. Any thread.

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::at_rest {
class AtRestCryptoError;
}

namespace fenra::federation::community_dek {

// One device of a member; its keys as the directory holds them (judged by the consumer).
struct CascadeOccurrence {
  std::string occurrence_key_id;
  std::optional<records::EncryptionPubkeys> encryption_pubkeys;
  bool operator==(const CascadeOccurrence&) const = default;
};

// One member of the active roster, in roster order, with its in-audience devices in the
// directory's order (ascending occurrence key id); the list may be empty.
struct CascadeMember {
  std::string member_key_id;
  std::vector<CascadeOccurrence> active_occurrences;
  bool operator==(const CascadeMember&) const = default;
};

struct CascadeDirectory {
  std::vector<CascadeMember> cascade_members;
  // The greatest effective_at among the community's membership revocations not later than
  // the read's instant (a member re-added later still counts); none without one.
  std::optional<base::Instant> latest_removal_at;
  bool operator==(const CascadeDirectory&) const = default;
};

// A directory failure of the community-key layer: BlobError backend "community DEK cascade
// directory: {the directory error's text}".
BlobError community_dek_directory_error(const records::FederationError& error);
// An at-rest crypto failure of the community-key layer (a key generated, wrapped or unwrapped,
// a blob sealed or opened, an envelope decoded): BlobError backend "community DEK cascade
// crypto: {the crypto error's text}".
BlobError community_dek_crypto_error(const at_rest::AtRestCryptoError& error);

// Reads, for `community` (only its key id is used) at now: its membership revocations, its
// active roster at now, each member's active occurrences and, for each occurrence, whether
// it lies inside the community's audience ("community", else "affiliations"). The first
// directory failure ends the read with community_dek_directory_error; no partial result.
CascadeDirectory community_cascade_directory(const FederationDirectory& directory,
                                             const records::Community& community);
// The same read at a given instant for the roster and the removals (the system clock's, read
// once, above).
CascadeDirectory community_cascade_directory(const FederationDirectory& directory,
                                             const records::Community& community,
                                             const base::Instant& now);

}  // namespace fenra::federation::community_dek
