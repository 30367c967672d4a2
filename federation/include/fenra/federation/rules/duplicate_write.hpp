#pragma once

// Tells a store's unique-key violation apart from every other store failure, so that a writer
// can answer a same-key collision as an outcome (a refusal, or "already present") instead of
// raising it as a storage error. Pure; any thread.

#include "fenra/records/federation_error.hpp"

namespace fenra::federation::rules {

// True for every error of the conflict kind, and for a backend error whose text contains
// "UNIQUE constraint" (SQLite's failed unique constraint), "duplicate key" (PostgreSQL's
// message) or "SQLSTATE 23505" (PostgreSQL's code where a store renders it), each matched with
// its exact letter case. Every other error is not a duplicate write. Never fails.
bool is_duplicate_write(const records::FederationError& error) noexcept;

}  // namespace fenra::federation::rules
