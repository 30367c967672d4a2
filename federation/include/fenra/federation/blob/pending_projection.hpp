#pragma once

// The pending key-grant projection: when the bytes of a self or family blob (or chunk) arrive
// and are adopted, the content-axis key-grant sets that were admitted before them, and that
// speak for the blob's author, become at-rest grants of the blob. Written once over the
// BlobStorage and FederationDirectory interfaces, so every backend runs the same steps.
//
// Each store call is its own unit of work: the pending list read, one grant batch per accepted
// set and each deletion commit separately. A projection that stops on an error keeps what the
// sets before it did; the remaining rows stay pending for the next adopt. Two overlapping
// projections of one blob end in the same union of grants (inserts ignore held pairs, deleting
// an absent row succeeds). Any thread; holds no lock between calls.

#include <cstdint>
#include <string_view>

#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/audience/holding.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation::blob {

// The recipient wrap algorithm a projected set must use for every wrap.
inline constexpr std::string_view kHybridWrapAlgorithm = "x25519_mlkem768_aes256_gcm_hkdf_sha256";

// Projects the pending sets of (`at_rest_sha256`, `cohort_scope`) for `author_key_id`, oldest
// first, and answers the number of new at-rest grant rows. A set is dropped (its row deleted,
// nothing written) when its signer is outside the author's self collective, its attestation
// is not a "key_grant:content:v1" signed by that signer, its envelope does not parse, or it
// names another address (compared as 64 lower-case hex characters) or scope, or any wrap of
// another algorithm. A set whose attestation is not yet in the directory stays pending.
// Throws records::FederationError: a BlobError of the store becomes backend
// "key_grant: {blob error text}"; failures of the directory read and of the self-collective
// test propagate unchanged.
std::uint64_t project_pending_key_grants(const BlobStorage& blobs,
                                         const FederationDirectory& directory,
                                         const audience::AudienceResolver& audience,
                                         const BlobHash& at_rest_sha256,
                                         std::string_view cohort_scope,
                                         std::string_view author_key_id);

}  // namespace fenra::federation::blob
