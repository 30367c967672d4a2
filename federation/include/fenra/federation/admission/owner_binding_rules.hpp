#pragma once

// The admission rules of owner bindings: a `delegates_to` from a user to a node whose envelope
// marks it as an owner binding (is_owner_binding_envelope). A node has at most one responsible
// owner; a node that went through the ownerless-node reclaim takes a fresh owner only with its
// own co-signature; and a minor's owner binding is never announced at federation scope.
//
// Written once over FederationDirectory: reads are synchronous and one at a time, nothing is
// cached, no lock is held, nothing is written. Directory errors propagate unchanged.

#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation::admission {

// Passes any row that is not an owner binding without a read. Refuses NodeAlreadyOwned naming
// the smallest live owner of the node other than the claimant (a claimant renewing its own
// binding passes). Then, when the node holds a `withdraws` row admitted under rule 5 (the
// ownerless-lock reclaim), the binding must carry a verifying hybrid signature of the node key
// among its own scrub and its co-signatures, else OwnershipReclaimRefused at
// fresh_binding_not_cosigned_by_node.
void check_owner_binding_claim(const FederationDirectory& directory,
                               const records::Attestation& row);

// A row at cohort_scope "federation" that announces an owner binding (a `delegates_to` owner
// binding, or a `supersedes` that is one or names a stored `delegates_to` owner binding) is
// refused (WriteScopeRefused, MinorOwnerBindingAtFederation) when its author's age band is
// minor. Every other row passes.
void check_minor_owner_binding_at_federation(const FederationDirectory& directory,
                                             const records::Attestation& row);

}  // namespace fenra::federation::admission
