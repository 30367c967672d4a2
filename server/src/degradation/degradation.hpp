#pragma once

// The process-wide list of active degradations, in the order they were first set. Setting a
// code again replaces its entry in place; clearing removes every entry of the code.

#include <optional>
#include <string>
#include <vector>

namespace fenra::server::degradation {

struct DegradationEntry {
  std::string code;
  std::string message;
  std::string severity;  // "warning", "error" or "critical"
  std::optional<std::string> action_url;
  bool operator==(const DegradationEntry&) const = default;
};

void set_degradation(DegradationEntry entry);
void clear_degradation(const std::string& code);
std::vector<DegradationEntry> degradation_entries();

}  // namespace fenra::server::degradation
