#pragma once

// The capacity of a key in one decision domain, read from the directory: the attestations about
// the key, folded by records::fold_capacity_state at the current UTC instant (taken once). One
// read; a failed read propagates as its records::FederationError and never degrades to unknown,
// since unknown reads as full capacity. Threads: the caller's.

#include <string_view>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/capacity_state.hpp"

namespace fenra::federation::consent {

records::CapacityState capacity_state(const FederationDirectory& directory,
                                      std::string_view key_id, std::string_view domain);

}  // namespace fenra::federation::consent
