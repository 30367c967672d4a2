#pragma once

// Which process owns a named shared instance of the network stack: one owner at a time,
// renewed by heartbeats and taken over once stale. (`instance_name`, `owner_pid`,
// `lease_version`) together name one holder's tenure: a heartbeat or release matches all three,
// so a process that lost its lease cannot touch its successor's. No signature, no row hash.

#include <cstdint>
#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::records {

// Fields in their wire order.
struct SharedInstanceLease {
  std::string instance_name;
  std::int32_t owner_pid = 0;
  std::string owner_hostname;
  base::Instant acquired_at;
  base::Instant last_heartbeat_at;
  std::int64_t lease_version = 0;  // 1 for the first owner, raised by 1 at each takeover

  bool operator==(const SharedInstanceLease&) const = default;
};

}  // namespace fenra::records
