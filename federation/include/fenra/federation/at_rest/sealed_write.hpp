#pragma once

// The sealed self and family write: the cleartext sealed under a DEK drawn for this write alone,
// the envelope stored as an ordinary inline row at the invisible_encrypted tier, then the DEK
// cascaded to the blob's readers (cascade.hpp). No holds-bytes claim is made for the row, so
// self and family bytes are never announced to the federation.
//
// Order, fixed: nothing is written before the seal succeeded, and the row is written before any
// key leaves. A failure of the cascade leaves the row and the grants stored before it. Every
// call draws a new DEK and nonce, so a retry stores a second row under another digest.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/federation/at_rest/cascade.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation::at_rest {

struct SealedWrite {
  BlobHash at_rest_sha256{};  // SHA-256 of the whole envelope
  GrantReport report;
};

// `key_id`: the owner's identity key id for "self", the family key id for "family". Refusals:
// backend "at-rest cascade crypto: {}" (random source, seal); the store's (its storage floor
// refuses any scope but self and family at this tier: nothing is stored); the cascade's.
SealedWrite store_invisible_encrypted_blob(const BlobStorage& store,
                                           const FederationDirectory& directory,
                                           std::string_view cohort_scope, std::string_view key_id,
                                           ByteView cleartext,
                                           const std::optional<std::string>& media_type,
                                           const std::optional<ByteView>& associated_data,
                                           std::string_view author_key_id);

}  // namespace fenra::federation::at_rest
