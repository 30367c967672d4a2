/*
 * Turns failures met while admitting an attestation, or while resolving a schema, into federation
 * errors with fixed wording. The step or kind chooses the prefix or suffix, and the caller's cause
 * is carried through in the text.
 */
#include "fenra/federation/admission/admission_failures.hpp"

#include <string>

namespace fenra::federation::admission {

using records::FederationError;

// Steps map to backend errors except the content hash decode, which is an invalid argument because
// the offered hex text is at fault and not the store.
FederationError admission_failure(AdmissionStep step, std::string_view cause) {
  const auto backend = [&](std::string_view context) {
    return FederationError::backend(std::string(context) + ": " + std::string(cause));
  };
  switch (step) {
    case AdmissionStep::DedupLookup:
      return backend("dedup lookup structural composer");
    case AdmissionStep::AttestingIdentityType:
      return backend("lookup attesting identity_type");
    case AdmissionStep::ReRead:
      return backend("re-read attestation");
    case AdmissionStep::ContentHashHexDecode:
      return FederationError::invalid_argument("original_content_hash hex decode: " +
                                               std::string(cause));
    case AdmissionStep::AttestationTransaction:
      return backend("attestation transaction");
    case AdmissionStep::ScrubsSerialize:
      return backend("scrubs serialize");
    case AdmissionStep::TraceProjection:
      return backend("trace projection");
    case AdmissionStep::TraceLlmProjection:
      return backend("trace llm projection");
    case AdmissionStep::ConsentPeerSetProjection:
      return backend("consent_peer_set projection");
    case AdmissionStep::AttestationCommit:
      return backend("attestation commit");
  }
  // Covers a step value that matches no case, so the function still returns an error with the
  // cause.
  return backend("attestation write");
}

FederationError schema_resolver_failure(std::string_view cause, SchemaResolverFailure kind) {
  // The backend word is the starting value, so a kind other than the two tested below is reported
  // under it.
  std::string_view word = "schema_resolver_backend";
  if (kind == SchemaResolverFailure::BlobMissing) word = "schema_resolver_blob_missing";
  if (kind == SchemaResolverFailure::NotJson) word = "schema_resolver_not_json";
  return FederationError::backend("schema resolver: " + std::string(cause) + " (" +
                                  std::string(word) + ")");
}

}  // namespace fenra::federation::admission
