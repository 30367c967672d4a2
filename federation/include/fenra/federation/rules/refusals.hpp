#pragma once

// Refusal texts that every backend words the same way. Each answers the error; the caller
// throws it, so a backend keeps its own control flow around the test that fails.

#include <string_view>

#include "fenra/records/federation_error.hpp"

namespace fenra::federation::rules {

// "<table> row <id> does not exist" (invalid argument): an operation named a row by its id and
// the store holds none under it.
records::FederationError row_does_not_exist(std::string_view table, std::string_view id);

// "attesting_key_id <id> does not exist in federation_keys" (invalid argument): a write named
// an attester that holds no key record.
records::FederationError attester_does_not_exist(std::string_view attesting_key_id);

// "federation_attestations row <id> was concurrently promoted" (conflict): a mesh crossing lost
// to another crossing of the same row between its read and its write.
records::FederationError concurrently_promoted(std::string_view attestation_id);

// "<operation> names unknown <key column> <key>" (invalid argument), the key written as the
// caller passed it: a group read named a family or community the store does not hold. Callers
// that fall back on a missing group match this text exactly.
records::FederationError names_unknown_group(std::string_view operation,
                                             std::string_view key_column, std::string_view key);

}  // namespace fenra::federation::rules
