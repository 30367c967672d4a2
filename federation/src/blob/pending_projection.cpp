// project_pending_key_grants (see pending_projection.hpp).

#include "fenra/federation/blob/pending_projection.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/federation/key_grants/key_grant_set.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::blob {

namespace {

using records::FederationError;

// A store call of the projection, with its BlobError turned into the projection's own error.
template <typename F>
decltype(auto) store_call(F&& fn) {
  // Only BlobError is translated; an exception of another type passes through unchanged. The
  // callable's result, value or reference, is handed back as it is.
  try {
    return std::forward<F>(fn)();
  } catch (const BlobError& error) {
    throw FederationError::backend("key_grant: " + std::string(error.what()));
  }
}

// The set's wraps as grants when it may be projected onto this blob, else none.
std::optional<std::vector<federation::AtRestGrant>> accepted_wraps(const records::Attestation& attestation,
                                                       const federation::PendingKeyGrant& row,
                                                       const std::string& address_hex,
                                                       std::string_view cohort_scope) {
  // The signer in the pending row is the one project_pending_key_grants checked against the
  // author's collective, so the attestation must name that same signer. Otherwise a row could be
  // approved for one key and carry a set from another.
  if (attestation.attestation_type != "key_grant:content:v1" ||
      attestation.scrub_key_id != row.signer_key_id) {
    return std::nullopt;
  }
  key_grants::KeyGrant set;
  try {
    set = key_grants::parse_key_grant_envelope(attestation);
  } catch (const FederationError&) {
    return std::nullopt;  // a malformed set is one that does not qualify; its text is not needed
  }
  const auto* content = std::get_if<key_grants::key_grant_axis::Content>(&set.axis);
  // The set must name this very blob, by the hex of its at-rest hash, and this cohort scope; a set
  // for another axis or blob gives no grants.
  if (content == nullptr || content->at_rest_sha256 != address_hex ||
      content->cohort_scope != cohort_scope) {
    return std::nullopt;
  }
  // One wrap under another algorithm rejects the whole set, so a set is not projected in part. An
  // empty list passes all_of and yields an empty vector, which the caller still treats as
  // accepted.
  const bool hybrid = std::all_of(set.wraps.begin(), set.wraps.end(), [](const auto& wrap) {
    return wrap.wrap_algorithm == kHybridWrapAlgorithm;
  });
  if (!hybrid) return std::nullopt;
  std::vector<federation::AtRestGrant> grants;
  grants.reserve(set.wraps.size());
  for (auto& wrap : set.wraps) {
    grants.push_back({std::move(wrap.recipient_occurrence_key_id), std::move(wrap.wrap_algorithm),
                      std::move(wrap.wrapped_dek)});
  }
  return grants;
}

}  // namespace

// Works through the pending rows listed for this blob and scope, and returns the sum of what
// put_at_rest_grants reports. A row ends in one of three ways: deleted without reading its
// attestation, kept for later, or judged by accepted_wraps and then deleted.
std::uint64_t project_pending_key_grants(const BlobStorage& blobs,
                                         const FederationDirectory& directory,
                                         const audience::AudienceResolver& audience,
                                         const BlobHash& at_rest_sha256,
                                         std::string_view cohort_scope,
                                         std::string_view author_key_id) {
  const std::string address_hex = base::hex_encode(at_rest_sha256);
  std::uint64_t written = 0;
  const std::vector<federation::PendingKeyGrant> pending =
      store_call([&] { return blobs.key_grant_pending_list(at_rest_sha256, cohort_scope); });
  const auto finish = [&](const federation::PendingKeyGrant& row) {
    store_call(
        [&] { blobs.key_grant_pending_delete(at_rest_sha256, cohort_scope, row.attestation_id); });
  };
  for (const federation::PendingKeyGrant& row : pending) {
    if (!audience::in_self_collective(audience, row.signer_key_id, author_key_id)) {
      finish(row);  // the set does not speak for the author
      continue;
    }
    const std::optional<records::Attestation> attestation =
        directory.get_attestation(row.attestation_id);
    if (!attestation) continue;  // not readable yet: a later projection tries it again
    std::optional<std::vector<federation::AtRestGrant>> grants =
        accepted_wraps(*attestation, row, address_hex, cohort_scope);
    if (grants) {
      written += store_call(
          [&] { return blobs.put_at_rest_grants(at_rest_sha256, *grants, cohort_scope); });
    }
    // Deleting comes after the grant write: if that write throws, the row has not been deleted and
    // a later call can repeat it. A set that accepted_wraps turned down is deleted here too, so it
    // is not tried again.
    finish(row);
  }
  return written;
}

}  // namespace fenra::federation::blob
