// The contexts admission wraps a lower-level failure in, as one table of kinds and texts, and
// the gate's own use of them: a failing read of the attester and a content hash that is no hex.

#include "fenra/federation/admission/admission_failures.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/federation/rules/refusals.hpp"

namespace fenra::federation::admission {
namespace {

using records::FederationError;

// Pins both halves of a wrapped failure, its kind and its exact text. Among the steps listed,
// ContentHashHexDecode alone blames the argument, because the hash came with the request; the
// lookups, projections, transaction and commit are reported as backend failures.
TEST(AdmissionFailures, EachStepHasOneKindAndWording) {
  const struct {
    // Holds a finished error: the helpers return it instead of throwing, so the whole table is
    // built before the first comparison.
    FederationError error;
    const char* kind;
    // The text is put together from the kind's prefix, the step's context and the cause passed in.
    // For DedupLookup with \"disk gone\" that gives \"backend: \", then \"dedup lookup structural
    // composer: \", then the cause. Schema resolver failures also append their own token in
    // parentheses.
    const char* text;
  } cases[] = {
      {rules::attester_does_not_exist("k-9"), "federation_invalid_argument",
       "invalid argument: attesting_key_id k-9 does not exist in federation_keys"},
      {admission_failure(AdmissionStep::DedupLookup, "disk gone"), "federation_backend",
       "backend: dedup lookup structural composer: disk gone"},
      {admission_failure(AdmissionStep::AttestingIdentityType, "disk gone"), "federation_backend",
       "backend: lookup attesting identity_type: disk gone"},
      {admission_failure(AdmissionStep::ReRead, "disk gone"), "federation_backend",
       "backend: re-read attestation: disk gone"},
      {schema_resolver_failure("no blob abc", SchemaResolverFailure::BlobMissing),
       "federation_backend", "backend: schema resolver: no blob abc (schema_resolver_blob_missing)"},
      {schema_resolver_failure("bad", SchemaResolverFailure::NotJson), "federation_backend",
       "backend: schema resolver: bad (schema_resolver_not_json)"},
      {schema_resolver_failure("down", SchemaResolverFailure::Backend), "federation_backend",
       "backend: schema resolver: down (schema_resolver_backend)"},
      {admission_failure(AdmissionStep::ContentHashHexDecode, "Invalid character 'g' at position 0"),
       "federation_invalid_argument",
       "invalid argument: original_content_hash hex decode: Invalid character 'g' at position 0"},
      {admission_failure(AdmissionStep::AttestationTransaction, "busy"), "federation_backend",
       "backend: attestation transaction: busy"},
      {admission_failure(AdmissionStep::ScrubsSerialize, "x"), "federation_backend",
       "backend: scrubs serialize: x"},
      {admission_failure(AdmissionStep::TraceProjection, "x"), "federation_backend",
       "backend: trace projection: x"},
      {admission_failure(AdmissionStep::TraceLlmProjection, "x"), "federation_backend",
       "backend: trace llm projection: x"},
      {admission_failure(AdmissionStep::ConsentPeerSetProjection, "x"), "federation_backend",
       "backend: consent_peer_set projection: x"},
      {admission_failure(AdmissionStep::AttestationCommit, "x"), "federation_backend",
       "backend: attestation commit: x"},
  };
  for (const auto& c : cases) {
    // The expected text is printed on a mismatch because kinds repeat across the table and would
    // not tell which entry failed.
    EXPECT_EQ(c.error.kind_token(), c.kind) << c.text;
    // Compares characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(c.error.what(), c.text);
  }
}

}  // namespace
}  // namespace fenra::federation::admission
