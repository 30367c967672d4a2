/*
 * Works out which keys, families and communities a caller's key speaks for, as the scope for read
 * queries. The presented key is first resolved to an identity, the identity's active memberships
 * are collected, and the set of the caller's own keys is then widened through its collective,
 * their occurrences and their owned nodes. caller_scope_for wraps this for callers that may be
 * anonymous and names the operation in errors. An open ResolveCallersThrough guard redirects its
 * lookups on the current thread to another directory.
 */
#include "fenra/store/common/read_query/caller_admission.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/admission/owned_nodes.hpp"
#include "fenra/federation/audience/self_collective.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"

namespace fenra::store::read_query {

namespace {

// The directory callers are resolved through on this thread, if a guard is open.
thread_local const federation::FederationDirectory* resolving_directory = nullptr;

// The identity a presented key speaks for: its occurrence binding, unless a revocation of that
// occurrence is already effective and not older than the binding (an older one ended an earlier
// binding of the same key); otherwise the key itself.
std::string identity_of(const federation::FederationDirectory& directory, const std::string& key,
                        base::Instant now) {
  const std::optional<records::IdentityOccurrence> occurrence =
      directory.lookup_identity_for_occurrence(key);
  if (!occurrence) return key;
  for (const records::IdentityOccurrenceRevocation& revocation :
       directory.list_identity_occurrence_revocations_for(occurrence->identity_key_id)) {
    // For a binding asserted at 10 and a present time of 20, a revocation effective at 10 or 12
    // ends it, one effective at 5 is too old to count, and one effective at 30 has not started.
    if (revocation.occurrence_key_id == occurrence->occurrence_key_id &&
        revocation.effective_at <= now && revocation.effective_at >= occurrence->asserted_at) {
      return key;
    }
  }
  return occurrence->identity_key_id;
}

}  // namespace

CallerScope resolve_caller_scope(const federation::FederationDirectory& directory,
                                 std::string_view caller_key_id) {
  const std::string key(caller_key_id);
  const std::string identity = identity_of(directory, key, base::Instant::now());
  CallerScope::Authenticated caller;
  caller.occurrence_key_id = key;
  caller.identity_key_id = identity;
  // Memberships are looked up by identity, so a key whose occurrence is revoked gets only those
  // held under the key itself.
  for (const records::Family& family : directory.list_families_for_member_active(identity)) {
    caller.family_key_ids.insert(family.family_key_id);
  }
  for (const records::Community& community :
       directory.list_communities_for_member_active(identity)) {
    caller.community_key_ids.insert(community.community_key_id);
  }
  // Both stay in the set even if the collective resolved below does not name them.
  caller.self_key_ids = {key, identity};
  std::set<std::string> collective;
  for (std::string& member : federation::audience::resolve_self_collective(directory, key)) {
    collective.insert(std::move(member));
  }
  // The collective was resolved from the presented key, so the identity is added here to have its
  // occurrences and nodes collected too.
  collective.insert(identity);
  // Keys found in this loop go into self_key_ids and not into collective, so the widening stops
  // after one step and the set being walked does not change.
  for (const std::string& member : collective) {
    caller.self_key_ids.insert(member);
    for (const records::IdentityOccurrence& occurrence :
         directory.active_identity_occurrences_for(member)) {
      caller.self_key_ids.insert(occurrence.occurrence_key_id);
    }
    // The node keys the member owns through live owner bindings speak for it too.
    for (std::string& node : federation::admission::nodes_owned_by(directory, member)) {
      caller.self_key_ids.insert(std::move(node));
    }
  }
  return CallerScope::of(std::move(caller));
}

CallerScope caller_scope_for(const federation::FederationDirectory& directory,
                             std::string_view caller_key_id, std::string_view operation) {
  // An empty key returns before any directory read, so an anonymous read cannot fail on a lookup.
  if (caller_key_id.empty()) return CallerScope::unauthenticated();
  try {
    // An open guard takes precedence over the directory passed in.
    return resolve_caller_scope(
        resolving_directory != nullptr ? *resolving_directory : directory, caller_key_id);
  } catch (const records::FederationError& error) {
    // A failed lookup becomes an error naming the operation and does not quietly shrink the scope.
    throw records::FederationError::backend(std::string(operation) + " admission: " + error.what());
  }
}

ResolveCallersThrough::ResolveCallersThrough(const federation::FederationDirectory& directory)
    : outer_(resolving_directory) {
  // Only the address is kept, so the directory must outlive the guard.
  resolving_directory = &directory;
}

// Restoring the saved pointer lets guards nest, provided they close in reverse order. The pointer
// is thread-local, so a guard must be destroyed on the thread that created it.
ResolveCallersThrough::~ResolveCallersThrough() { resolving_directory = outer_; }

}  // namespace fenra::store::read_query
