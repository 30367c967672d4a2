// The crypto tier of a write (see crypto_tier.hpp).

#include "fenra/federation/at_rest/crypto_tier.hpp"

#include "fenra/federation/blob/floor.hpp"

namespace fenra::federation::at_rest {

namespace {

// Cuts blanks from both ends and returns a view into the caller's text, so the result lives no
// longer than piece does. A piece made up of blanks alone comes back as an empty view.
std::string_view trimmed(std::string_view piece) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const std::size_t first = piece.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = piece.find_last_not_of(kBlanks);
  return piece.substr(first, last - first + 1);
}

// Compares whole comma-separated pieces, so a longer name that merely contains wanted does not
// count. For "user, substrate_persist" the first pass tests "user", drops it with its comma, and
// the second pass trims the leading blank and matches.
bool lists_identity_type(std::string_view identity_types, std::string_view wanted) {
  while (true) {
    const std::size_t comma = identity_types.find(',');
    // With no comma left, comma is npos and substr takes the whole remainder, so the last piece is
    // still tested before the loop gives up. Empty pieces, as in "a,,b", are passed over.
    const std::string_view piece = trimmed(identity_types.substr(0, comma));
    if (!piece.empty() && piece == wanted) return true;
    if (comma == std::string_view::npos) return false;
    identity_types.remove_prefix(comma + 1);
  }
}

}  // namespace

// The switch names its enumerators and has no default, so a compiler can warn when a new scope is
// added without a class. The return after it is reached only by a value outside the listed ones.
ScopeClass scope_class(CohortScope scope) noexcept {
  switch (scope) {
    case CohortScope::self:
      return ScopeClass::SelfCollective;
    case CohortScope::family:
      return ScopeClass::TargetedFamily;
    case CohortScope::community:
    case CohortScope::affiliations:
      return ScopeClass::TargetedRoom;
    case CohortScope::species:
    case CohortScope::biosphere:
    case CohortScope::federation:
      return ScopeClass::Commons;
  }
  return ScopeClass::Commons;
}

std::string_view scope_class_name(ScopeClass scope_class) noexcept {
  switch (scope_class) {
    case ScopeClass::SelfCollective:
      return "SelfCollective";
    case ScopeClass::TargetedFamily:
      return "Targeted(Family)";
    case ScopeClass::TargetedRoom:
      return "Targeted(Room)";
    case ScopeClass::Commons:
      return "Commons";
  }
  return "Commons";
}

// Second half of the mapping: scope_class groups the scopes and this gives the group its tier.
// Family content therefore shares the tier of self content, while room content has a tier of its
// own.
CryptoTier crypto_tier(ScopeClass scope_class) noexcept {
  switch (scope_class) {
    case ScopeClass::SelfCollective:
    case ScopeClass::TargetedFamily:
      return CryptoTier::InvisibleEncrypted;
    case ScopeClass::TargetedRoom:
      return CryptoTier::CommunityDek;
    case ScopeClass::Commons:
      return CryptoTier::Plaintext;
  }
  return CryptoTier::Plaintext;
}

// Decides from the labels alone, without a directory. "community" with subkind "infrastructure"
// gives Plaintext, "community" with no subkind gives CommunityDek, and "family" ignores the
// subkind. A label that does not parse yields Plaintext here, whereas resolve_write_tier throws on
// it.
CryptoTier crypto_tier(std::string_view cohort_scope,
                       std::optional<std::string_view> cohort_subkind) noexcept {
  const std::optional<CohortScope> scope = write_scope::parse_cohort_scope(cohort_scope);
  if (!scope) return CryptoTier::Plaintext;
  const ScopeClass klass = scope_class(*scope);
  if (klass == ScopeClass::TargetedRoom && cohort_subkind == "infrastructure") {
    return CryptoTier::Plaintext;
  }
  return crypto_tier(klass);
}

// Two things must agree before a community counts as infrastructure: its policy blob says so, and
// its own key record lists the matching identity type. The blob's claim alone is not enough. A
// missing blob, a non-object or a non-string subkind all answer false, which resolve_write_tier
// turns into CommunityDek.
bool is_substrate_infrastructure_community(const FederationDirectory& directory,
                                           const records::Community& community) {
  if (!community.policy_blob || !community.policy_blob->is_object()) return false;
  const base::json::Value* subkind = community.policy_blob->find("cohort_subkind");
  if (subkind == nullptr || !subkind->is_string() || subkind->as_string() != "infrastructure") {
    return false;
  }
  // The key lookup comes last, so a community that does not declare the subkind costs no extra
  // directory read.
  const std::optional<records::KeyRecord> key =
      directory.lookup_public_key(community.community_key_id);
  return key && lists_identity_type(key->identity_type, "substrate_persist");
}

// Takes the tier of a room write from the community record instead of a caller's subkind. Bad
// arguments throw invalid_argument and directory failures throw backend, so a caller can tell the
// two apart.
CryptoTier resolve_write_tier(const FederationDirectory& directory, std::string_view cohort_scope,
                              const std::optional<std::string>& community_key_id) {
  const std::optional<CohortScope> scope = write_scope::parse_cohort_scope(cohort_scope);
  if (!scope) {
    throw BlobError::invalid_argument(
        "cohort_scope " + blob::quoted_debug(cohort_scope) +
        " is not in the closed set {self, family, community, affiliations, species, biosphere, "
        "federation}");
  }
  const ScopeClass klass = scope_class(*scope);
  // Outside the room class the label settles the tier, and a community_key_id passed along is not
  // looked at.
  if (klass != ScopeClass::TargetedRoom) return crypto_tier(klass);
  if (!community_key_id) {
    throw BlobError::invalid_argument(
        "cohort_scope " + blob::quoted_debug(cohort_scope) +
        " requires community_key_id: the tier of community content is a property of the "
        "community record, not of the label");
  }
  std::optional<records::Community> community;
  try {
    community = directory.lookup_community(*community_key_id);
  } catch (const records::FederationError& error) {
    throw BlobError::backend(std::string("resolve_write_tier: lookup_community: ") + error.what());
  }
  if (!community) {
    throw BlobError::invalid_argument("unknown community_key_id " +
                                      blob::quoted_debug(*community_key_id));
  }
  // A FederationError during this check ends the write with an error; it is not read as "not
  // infrastructure", nor does it pick a tier.
  bool infrastructure = false;
  try {
    infrastructure = is_substrate_infrastructure_community(directory, *community);
  } catch (const records::FederationError& error) {
    throw BlobError::backend(std::string("resolve_write_tier: infra check: ") + error.what());
  }
  return infrastructure ? CryptoTier::Plaintext : CryptoTier::CommunityDek;
}

}  // namespace fenra::federation::at_rest
