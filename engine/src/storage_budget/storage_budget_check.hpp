#pragma once

// The verification a budget install runs, with the refusal as a value so the install can raise
// every outcome while the verify door answers false for a rule or a signature.

#include <optional>
#include <string_view>

#include "fenra/records/storage_contention.hpp"
#include "storage_contention_refusal.hpp"

namespace fenra::engine::storage_budget {

// Reads the wire (StorageContentionError malformed JSON, its detail the reader's text with its
// position), decodes the keys and halves (StorageContentionError malformed base64 naming the
// first input that fails), then answers none when the rules pass and both halves verify, else
// the structural or signature refusal as a value: the install raises it, the verify door
// answers false.
std::optional<StorageContentionRefusal> check_storage_budget(std::string_view wire_json,
                                                             std::string_view ed_key,
                                                             std::string_view pq_key,
                                                             records::StorageBudgetWire& parsed);

}  // namespace fenra::engine::storage_budget
