// The caller scope of a lens read, resolved from the caller's occurrence key through the
// directory. Nothing about the caller is taken from the request but the key id itself.

#include <set>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/trace/trace_reads.hpp"
#include "fenra/federation/audience/self_collective.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::engine::trace {

namespace {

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
    if (revocation.occurrence_key_id == occurrence->occurrence_key_id &&
        revocation.effective_at <= now && revocation.effective_at >= occurrence->asserted_at) {
      return key;
    }
  }
  return occurrence->identity_key_id;
}

rq::CallerScope::Authenticated admission_of(const federation::FederationDirectory& directory,
                                            const std::string& key) {
  const std::string identity = identity_of(directory, key, base::Instant::now());
  rq::CallerScope::Authenticated caller;
  caller.occurrence_key_id = key;
  for (const records::Family& family : directory.list_families_for_member_active(identity)) {
    caller.family_key_ids.insert(family.family_key_id);
  }
  for (const records::Community& community :
       directory.list_communities_for_member_active(identity)) {
    caller.community_key_ids.insert(community.community_key_id);
  }
  caller.self_key_ids = {key, identity};
  std::set<std::string> collective;
  for (std::string& member : federation::audience::resolve_self_collective(directory, key)) {
    collective.insert(std::move(member));
  }
  collective.insert(identity);
  for (const std::string& member : collective) {
    caller.self_key_ids.insert(member);
    for (const records::IdentityOccurrence& occurrence :
         directory.active_identity_occurrences_for(member)) {
      caller.self_key_ids.insert(occurrence.occurrence_key_id);
    }
  }
  return caller;
}

}  // namespace

rq::CallerScope resolve_caller_admission(const federation::FederationDirectory& directory,
                                         const std::optional<std::string>& caller_key_id) {
  if (!caller_key_id) return rq::CallerScope::unauthenticated();
  try {
    return rq::CallerScope::of(admission_of(directory, *caller_key_id));
  } catch (const records::FederationError& error) {
    throw EngineError(EngineError::Kind::kInvalidArgument,
                      std::string("caller admission resolution failed: ") + error.what());
  }
}

}  // namespace fenra::engine::trace
