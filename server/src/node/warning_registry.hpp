#pragma once

// One ordered list of standing health warnings, each named by a code: the shape both the
// node's resource degradations and the background detectors' alarms take, and the rules both
// keep. Setting a code that stands replaces its entry in place (its position does not change),
// else appends it; clearing removes every entry of the code (byte for byte) and keeps the order
// of the others. The health report copies each list and writes every entry out.
//
// Threads: any thread; one reader-writer lock, held only for the scan and one change or copy,
// never across waiting.

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace fenra::server::node {

struct HealthWarning {
  std::string code;  // at most one standing entry per code
  std::string message;
  std::string severity;  // "warning", "error" or "critical"; the last two degrade the node
  std::optional<std::string> action_url;

  bool operator==(const HealthWarning&) const = default;
};

class WarningRegistry {
 public:
  void set(HealthWarning entry);
  void clear(std::string_view code);
  // A copy, in the order the codes were first set.
  std::vector<HealthWarning> entries() const;

 private:
  mutable std::shared_mutex mutex_;  // guards entries_
  std::vector<HealthWarning> entries_;
};

}  // namespace fenra::server::node
