/*
 * Maps a key to the identity it answers for, trying the directory's own mapping first and an owner
 * binding second; a key with neither stands for itself.
 */
#include "admission/principal.hpp"

#include <set>
#include <vector>

#include "admission/steward_binding.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {

// No owner gives nullopt and one gives that owner; two or more throw with the full list, so an
// ambiguous node is not quietly assigned to one of them.
std::optional<std::string> owner_of(const FederationDirectory& directory,
                                    std::string_view key_id) {
  const std::set<std::string> owners =
      resolve_steward_bindings(directory, key_id, /*owner_bindings_only=*/true);
  if (owners.empty()) return std::nullopt;
  if (owners.size() == 1) return *owners.begin();
  throw records::FederationError(records::federation_error::AmbiguousNodeOwner{
      std::string(key_id), std::vector<std::string>(owners.begin(), owners.end())});
}

std::string resolve_principal(const FederationDirectory& directory, std::string_view key_id) {
  std::string principal = directory.principal_of(key_id);
  if (principal != key_id) return principal;
  if (std::optional<std::string> owner = owner_of(directory, key_id)) return std::move(*owner);
  return std::string(key_id);
}

}  // namespace fenra::federation::admission
