#pragma once

// The crypto tier of a write: how the bytes of a scoped write are protected at rest.
//
// Two faces that agree on every word of the closed scope set:
// - resolve_write_tier, used by every scoped writer: refuses words outside the closed set and
//   takes the tier of community content from the community record in the directory, because
//   the tier is a property of the community, not of the label a caller supplies;
// - crypto_tier, a pure total mapping with a negative default (anything unrecognised is
//   plaintext), which trusts a caller's subkind label.
//
// Scope words are compared exactly, byte for byte, case-sensitive and untrimmed. Nothing here
// writes; the directory is only read, and only for the two community words.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/write_scope/write_scope.hpp"
#include "fenra/records/community.hpp"

namespace fenra::federation::at_rest {

using write_scope::CohortScope;

// The class of a cohort scope: self is SelfCollective; family Targeted(Family); community and
// affiliations Targeted(Room); species, biosphere and federation Commons.
enum class ScopeClass { SelfCollective, TargetedFamily, TargetedRoom, Commons };

ScopeClass scope_class(CohortScope scope) noexcept;
// "SelfCollective", "Targeted(Family)", "Targeted(Room)", "Commons".
std::string_view scope_class_name(ScopeClass scope_class) noexcept;
// SelfCollective and Targeted(Family): InvisibleEncrypted; Targeted(Room): CommunityDek;
// Commons: Plaintext.
CryptoTier crypto_tier(ScopeClass scope_class) noexcept;

// Pure and total. A word outside the closed set is Plaintext; community and affiliations are
// Plaintext only when `cohort_subkind` is exactly "infrastructure".
CryptoTier crypto_tier(std::string_view cohort_scope,
                       std::optional<std::string_view> cohort_subkind = std::nullopt) noexcept;

// True exactly when the community's policy_blob is an object whose "cohort_subkind" is the
// string "infrastructure" and the community's own key record lists "substrate_persist" among
// its comma-separated identity types (pieces trimmed, empty pieces dropped). A community that
// merely calls itself infrastructure is not one. Only a failing key lookup throws (its
// FederationError).
bool is_substrate_infrastructure_community(const FederationDirectory& directory,
                                           const records::Community& community);

// The tier of a scoped write, in this order: a word outside the closed set is refused
// (invalid argument "cohort_scope {"word"} is not in the closed set {self, family, community,
// affiliations, species, biosphere, federation}"); commons words are Plaintext and self/family
// InvisibleEncrypted without reading the directory (the key id is ignored there); community and
// affiliations need `community_key_id` (invalid argument "cohort_scope {"word"} requires
// community_key_id: ..."), whose community must exist (invalid argument "unknown
// community_key_id {"id"}"); a substrate infrastructure community is Plaintext, any other
// CommunityDek. Directory failures are backend "resolve_write_tier: lookup_community: {}" and
// "resolve_write_tier: infra check: {}".
CryptoTier resolve_write_tier(const FederationDirectory& directory, std::string_view cohort_scope,
                              const std::optional<std::string>& community_key_id);

}  // namespace fenra::federation::at_rest
