/*
 * Builds FederationError values with uniform wording for refused operations. Each function returns
 * the error rather than throwing it, so the caller has to write the throw; a dropped result
 * refuses nothing. Missing or unknown references become invalid_argument, while losing a
 * concurrent promotion becomes conflict, so callers can tell bad input from a race.
 */
#include "fenra/federation/rules/refusals.hpp"

#include <string>

namespace fenra::federation::rules {

using records::FederationError;

FederationError row_does_not_exist(std::string_view table, std::string_view id) {
  return FederationError::invalid_argument(std::string(table) + " row " + std::string(id) +
                                           " does not exist");
}

FederationError attester_does_not_exist(std::string_view attesting_key_id) {
  return FederationError::invalid_argument("attesting_key_id " + std::string(attesting_key_id) +
                                           " does not exist in federation_keys");
}

FederationError concurrently_promoted(std::string_view attestation_id) {
  return FederationError::conflict("federation_attestations row " + std::string(attestation_id) +
                                   " was concurrently promoted");
}

// The arguments "op", "group_id" and "g1" give "op names unknown group_id g1".
FederationError names_unknown_group(std::string_view operation, std::string_view key_column,
                                    std::string_view key) {
  return FederationError::invalid_argument(std::string(operation) + " names unknown " +
                                           std::string(key_column) + " " + std::string(key));
}

}  // namespace fenra::federation::rules
