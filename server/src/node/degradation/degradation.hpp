#pragma once

// The process-wide list of active degradations, in the order they were first set. Setting a
// code again replaces its entry in place; clearing removes every entry of the code. A list of
// its own, apart from the detectors' alarms: the health report writes these first.

#include <string>
#include <vector>

#include "node/warning_registry.hpp"

namespace fenra::server::node::degradation {

using DegradationEntry = node::HealthWarning;

void set_degradation(DegradationEntry entry);
void clear_degradation(const std::string& code);
std::vector<DegradationEntry> degradation_entries();

}  // namespace fenra::server::node::degradation
