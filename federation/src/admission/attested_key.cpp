/*
 * Decides whether the key an attestation is about can be placed, trying a registered key, then a
 * family, then a community. The first key or family found ends the search by returning normally,
 * while a community must also pass a grade check and have a current root. Failure is reported only
 * by exception, so there is no result value for a caller to test.
 */
#include "fenra/federation/admission/attested_key.hpp"

#include <optional>
#include <string>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/standing/community_liveness.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {

namespace {

using records::FederationError;

constexpr std::string_view kProxyUnsupported = "federation_ops_proxy_unsupported";

// `read()`, with an unsupported-operation answer read as "nothing held".
template <typename Read>
auto unless_unsupported(Read read) -> decltype(read()) {
  try {
    return read();
  } catch (const FederationError& error) {
    // Only this one kind counts as absence. Other errors are rethrown, so a failing lookup is not
    // mistaken for a record that does not exist.
    if (error.kind_token() == kProxyUnsupported) return std::nullopt;
    throw;
  }
}

[[noreturn]] void unplaced(std::string_view attested_key_id) {
  throw FederationError::invalid_argument(
      "attested_key_id " + std::string(attested_key_id) +
      " resolves as neither a registered federation_keys row, a constitutional family, nor a "
      "trust-root community known to this node");
}

}  // namespace

std::optional<std::string> community_root_of(const FederationDirectory& directory,
                                             std::string_view community_key_id) {
  return standing::community_anchor_family(directory, community_key_id);
}

// Beyond the one fixed id, the grade rests on `infrastructure_constraint` being present in the
// payload object; its value is not examined.
bool is_trust_root_grade(const records::Community& community) {
  if (community.community_key_id == "fenra-canonical") return true;
  if (!community.policy_blob || !community.policy_blob->is_object()) return false;
  const base::json::Value* payload = community.policy_blob->find("cohort_subkind_payload");
  return payload != nullptr && payload->is_object() &&
         payload->find("infrastructure_constraint") != nullptr;
}

void resolve_attested_key(const FederationDirectory& directory, std::string_view attested_key_id) {
  // This lookup is not wrapped, so an unsupported-operation error from it leaves the function
  // instead of moving on to families.
  if (directory.lookup_public_key(attested_key_id)) return;
  if (unless_unsupported([&] { return directory.lookup_family(attested_key_id); })) return;
  const std::optional<records::Community> community =
      unless_unsupported([&] { return directory.lookup_community(attested_key_id); });
  if (!community || !is_trust_root_grade(*community)) unplaced(attested_key_id);
  // A trust-root-grade community is placed only while it stands under a root now.
  const std::optional<std::string> root =
      unless_unsupported([&] { return community_root_of(directory, attested_key_id); });
  if (!root) unplaced(attested_key_id);
}

}  // namespace fenra::federation::admission
