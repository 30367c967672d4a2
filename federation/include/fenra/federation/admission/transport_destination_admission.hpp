#pragma once

// The gate every store runs before it applies a signed transport destination (a route): each
// typed column must be the value the envelope signs (`last_seen_at` is a local observation and
// is not bound), the attester must be registered and its hybrid signature over the canonical
// envelope must verify against its pinned keys, and it must act for the occurrence key.
// Whether the admitted route supersedes the stored one is the store's decision.
//
// Read-only and stateless: directory reads in sequence on the calling thread, no lock held.

#include <optional>
#include <string_view>

#include "fenra/records/outcomes.hpp"

namespace fenra::records {
struct SignedTransportDestination;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::admission {

// Throws FederationError: invalid argument for a missing, mistyped or diverging envelope member
// or an envelope that cannot be canonicalized; signature-invalid for an unregistered attester, a
// signature that does not verify, or an attester that does not act for the occurrence key.
// Directory failures pass unchanged. Nothing is written.
void admit_signed_transport_destination(const FederationDirectory& directory,
                                        const records::SignedTransportDestination& offered);

// A route's binding-provenance token: none or exactly "rooted" is rooted, exactly "advisory"
// advisory (no case folding, no trimming). Any other text is refused (invalid argument,
// "binding_provenance token {quoted, escaped} is neither \"rooted\" nor \"advisory\" — refused
// (...)"): an unknown token is malformed, never read as the authoritative default. Pure.
records::BindingProvenance parse_binding_provenance(std::optional<std::string_view> token);

}  // namespace fenra::federation::admission
