#pragma once

// The delegation and occurrence reads the node server's sign-in gates make: whether a live
// scoped delegates_to chain still joins an owner to a delegate, and which device keys may act
// as an identity. Written once over FederationDirectory; each call reads the directory afresh
// and throws the directory's error when it cannot.

#include <cstdint>
#include <string_view>
#include <vector>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/verdicts.hpp"

namespace fenra::federation::admission {

// A chain of at most `max_depth` delegates_to edges, each carrying `scope` (narrowing only,
// further hops only under sub-delegation, withdrawn edges not counted), from issuer to target.
bool reachable_under_scope(const FederationDirectory& directory, std::string_view issuer,
                           std::string_view target, std::string_view scope,
                           std::uint64_t max_depth);

// The same walk answered with the reason it does or does not reach, for a distinct audit entry
// per refusal: Reachable, RetractedAtRoot (the scoped edge into the target is retracted or
// withdrawn), MissingScope (a live edge into the target lacks the scope), NoTrustRoots (the
// issuer has no live delegation at all), BeyondDepthCap (a chain continues past the cap),
// SignerUnreached, or SubstrateUnavailable when a directory read fails (never an error). With
// `max_depth` 0 nothing is walked: BeyondDepthCap when the issuer itself delegates the scope,
// else SignerUnreached.
records::Reachability reachable_under_scope_with_reasons(const FederationDirectory& directory,
                                                         std::string_view issuer,
                                                         std::string_view target,
                                                         std::string_view scope,
                                                         std::uint64_t max_depth);

// The identity's occurrences less those a revocation removed by the present instant.
std::vector<records::IdentityOccurrence> list_identity_occurrences_active(
    const FederationDirectory& directory, std::string_view identity_key_id);

}  // namespace fenra::federation::admission
