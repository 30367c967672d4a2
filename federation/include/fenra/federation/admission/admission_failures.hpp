#pragma once

// The contexts in which the admission gate and the attestation writes of the stores report a
// failure of a step below them: one kind and one wording per step, so that every backend reports
// the same failure in the same words. The underlying failure's own text follows the step's name,
// a colon and a blank. Pure; any thread.

#include <string_view>

#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {

enum class AdmissionStep {
  DedupLookup,               // backend "dedup lookup structural composer: "
  AttestingIdentityType,     // backend "lookup attesting identity_type: "
  ReRead,                    // backend "re-read attestation: "
  ContentHashHexDecode,      // invalid argument "original_content_hash hex decode: "
  AttestationTransaction,    // backend "attestation transaction: "
  ScrubsSerialize,           // backend "scrubs serialize: "
  TraceProjection,           // backend "trace projection: "
  TraceLlmProjection,        // backend "trace llm projection: "
  ConsentPeerSetProjection,  // backend "consent_peer_set projection: "
  AttestationCommit,         // backend "attestation commit: "
};

// The failure of `step` whose own text is `cause`.
records::FederationError admission_failure(AdmissionStep step, std::string_view cause);

// Why the envelope schema resolver failed; its word closes the text.
enum class SchemaResolverFailure { BlobMissing, NotJson, Backend };

// backend "schema resolver: <cause> (schema_resolver_blob_missing | schema_resolver_not_json |
// schema_resolver_backend)".
records::FederationError schema_resolver_failure(std::string_view cause,
                                                 SchemaResolverFailure kind);

}  // namespace fenra::federation::admission
