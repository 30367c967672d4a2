#pragma once

// Forwarding header: the consensus-protocol shape check lives with the backend-neutral directory
// rules; this name keeps the memory and PostgreSQL callers unchanged.

#include "federation/rules/consensus_protocol_shape.hpp"

namespace fenra::persist::store::memory {

using federation::rules::is_valid_consensus_protocol;

}  // namespace fenra::persist::store::memory
