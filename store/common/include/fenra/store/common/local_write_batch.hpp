#pragma once

// The answer of a batched local-tier attestation write, the same on every store: one outcome per
// input, in input order. Each input meets exactly the checks and the row of the single write;
// what differs is only that the rows accepted together share one transaction (one commit), each
// inside a savepoint of its own, so a refused input never undoes another. A transaction that
// fails as a whole stores nothing and its inputs are then written one by one, so an input's
// outcome is never another input's failure.
//
// Threads: plain values.

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/records/federation_error.hpp"

namespace fenra::store {

// The stored (or already held) row's id, or the refusal or store failure of that input alone.
using LocalWriteOutcome = std::variant<std::string, records::FederationError>;

// The outcome of one write: its id, or the FederationError it threw. Any other exception passes.
template <typename Write>
LocalWriteOutcome local_write_outcome(Write&& write) {
  try {
    return LocalWriteOutcome(std::in_place_index<0>, std::forward<Write>(write)());
  } catch (const records::FederationError& error) {
    return LocalWriteOutcome(std::in_place_index<1>, error);
  }
}

}  // namespace fenra::store
