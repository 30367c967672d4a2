#pragma once

// One installed storage budget as the node's pin state stores it: the verified wire with its
// denormalised columns, written by store::Backend::put_installed_storage_budget.

#include <cstdint>
#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::store {

struct InstalledStorageBudgetRow {
  std::string node_id;
  std::int64_t revision = 0;
  std::string epoch_id;
  // The scopes and the pinned classes as JSON text (PostgreSQL casts them to JSONB).
  std::string scopes_json;
  std::string pinned_class_json;
  // The verified wire as it was received.
  std::string wire_json;
  base::Instant installed_at;
};

}  // namespace fenra::store
