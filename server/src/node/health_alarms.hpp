#pragma once

// The process-wide registry of standing health alarms: conditions a running node found that
// need an operator (a disk cap no lever can enforce, for one). A detector raises its alarm on
// every run that finds the condition, refreshing the figures, and clears it on a run that finds
// it gone. Not persisted: a restarted node has no alarms until each detector runs again.

#include <string>
#include <string_view>
#include <vector>

#include "node/warning_registry.hpp"

namespace fenra::server::node {

// Severity "error" or "warning" as the node raises them.
using HealthAlarm = HealthWarning;

// Replaces the standing alarm of the same code in place, else appends it.
void raise_health_alarm(HealthAlarm alarm);
// Removes every alarm of this code (byte for byte); keeps the order of the others.
void clear_health_alarm(std::string_view code);
// Severity "error", no action link.
HealthAlarm error_alarm(std::string_view code, std::string message);
// A copy of the standing alarms, in the order their codes were first raised.
std::vector<HealthAlarm> health_alarms();

}  // namespace fenra::server::node
