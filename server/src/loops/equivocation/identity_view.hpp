#pragma once

// What of a signed attestation envelope is the claim itself: the envelope without the members
// that only place it in time or mirror its row ("row", "asserted_at", "expires_at",
// "widened_at"), and for a widening (a non-empty "widened_at") without its back-reference
// ("references_attestation_id") and "differs_in" too. Two envelopes with equal views make the
// same claim. Pure; any thread.

namespace fenra::base::json {
class Value;
}

namespace fenra::server::loops::equivocation {

// A value that is not an object is returned unchanged.
base::json::Value envelope_identity_view(const base::json::Value& envelope);

}  // namespace fenra::server::loops::equivocation
