#pragma once

// The one directory read that signature checks need. The federation directory implements it;
// checks take it so that they can run over any store backend and over test doubles.

#include <optional>
#include <string_view>

#include "fenra/records/key_record.hpp"

namespace fenra::records {

class PublicKeyLookup {
 public:
  virtual ~PublicKeyLookup() = default;

  // The stored key record named `key_id`, or nothing. Does not filter on validity, roles or
  // revocation. Synchronous and thread-safe; a store failure throws FederationError.
  virtual std::optional<KeyRecord> lookup_public_key(std::string_view key_id) const = 0;
};

}  // namespace fenra::records
