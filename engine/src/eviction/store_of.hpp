#pragma once

// The eviction sweep's reads and deletes (fenra/store/eviction.hpp) by the names the sweep
// spells them with, and the store of the engine's backend.

#include <memory>

#include "fenra/store/eviction.hpp"

namespace fenra::engine {
struct EngineParts;
}

namespace fenra::engine::eviction {

using store::eviction::BlobAddress;
using store::eviction::BudgetDocumentErrors;
using store::eviction::decode_installed_budget;
using store::eviction::EvictionStore;
using store::eviction::InstalledBudget;
using store::eviction::InstalledBudgetColumns;
using store::eviction::ScopeBudget;
using store::eviction::SweepCandidate;

// The store of the engine's backend.
std::shared_ptr<const EvictionStore> eviction_store_of(const EngineParts& parts);

}  // namespace fenra::engine::eviction
