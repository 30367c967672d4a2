#pragma once

// The replication bridge's diagnostics sink: a count of errors per error kind and a ring of the
// most recent ones, read by the edge's status reports.
//
// Threads: any. The counters and the ring have a lock each; neither is held across a call out.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fenra::edge::replication {

struct RecentError {
  std::string attribution;  // the peer's key id, or "<unattributed>"
  std::string message;
  std::uint8_t kind = 0;
  bool operator==(const RecentError&) const = default;
};

class DiagnosticsSink {
 public:
  static constexpr std::size_t kRecentErrorCap = 64;

  // Counts one error of `kind` and keeps it among the newest kRecentErrorCap. Never fails.
  void record_recent_error(std::uint8_t kind, std::string attribution, std::string message);

  std::uint64_t error_count(std::uint8_t kind) const;
  std::vector<RecentError> recent_errors() const;  // oldest first

 private:
  mutable std::mutex counts_mutex_;
  std::map<std::uint8_t, std::uint64_t> counts_;  // guarded by counts_mutex_
  mutable std::mutex ring_mutex_;
  std::deque<RecentError> ring_;  // guarded by ring_mutex_; at most kRecentErrorCap
};

}  // namespace fenra::edge::replication
