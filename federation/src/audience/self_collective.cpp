// The principal set of a key and the directory's audience resolver (see self_collective.hpp).

#include "fenra/federation/audience/self_collective.hpp"

#include <algorithm>

#include "admission/principal.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/key_role_rules.hpp"

namespace fenra::federation::audience {

std::vector<std::string> resolve_self_collective(const FederationDirectory& directory,
                                                 std::string_view key_id) {
  std::vector<std::string> principals = directory.principals_of(key_id);

  std::optional<std::string> owner;
  try {
    owner = admission::owner_of(directory, key_id);
  } catch (const records::FederationError& failure) {
    // Two live owners: fail closed by leaving the owner out, never by failing the walk.
    if (failure.kind() != records::FederationError::Kind::AmbiguousNodeOwner) throw;
  }
  if (owner) {
    // When an occurrence row of the key names the owner, only a live occurrence (read above)
    // admits it: a revoked device must not regain its owner through the binding.
    const std::vector<records::IdentityOccurrence> rows =
        directory.list_identity_occurrences_by_occurrence_key(key_id);
    const bool named = std::any_of(
        rows.begin(), rows.end(),
        [&](const records::IdentityOccurrence& row) { return row.identity_key_id == *owner; });
    if (!named) principals.push_back(std::move(*owner));
  }

  if (const std::optional<records::KeyRecord> record = directory.lookup_public_key(key_id)) {
    if (records::identity_type_set_has(record->identity_type, "user"))
      principals.emplace_back(key_id);
  }

  std::sort(principals.begin(), principals.end());
  principals.erase(std::unique(principals.begin(), principals.end()), principals.end());
  return principals;
}

std::vector<std::string> DirectoryAudience::resolve_self_collective(std::string_view key_id) const {
  return audience::resolve_self_collective(directory_, key_id);
}

bool DirectoryAudience::audience_walk(std::string_view author_key_id, std::string_view cohort_scope,
                                      const std::optional<std::string>& target_key_id,
                                      std::string_view node_key_id, bool self_side) const {
  return audience::audience_walk(directory_, author_key_id, cohort_scope, target_key_id,
                                 node_key_id, self_side);
}

}  // namespace fenra::federation::audience
