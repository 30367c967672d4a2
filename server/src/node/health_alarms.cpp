#include "node/health_alarms.hpp"

#include <optional>
#include <utility>

namespace fenra::server::node {

namespace {

// Never destroyed: detectors on other threads may still raise while the process exits.
node::WarningRegistry& registry() {
  static node::WarningRegistry* const instance = new node::WarningRegistry;
  return *instance;
}

}  // namespace

void raise_health_alarm(HealthAlarm alarm) { registry().set(std::move(alarm)); }

void clear_health_alarm(std::string_view code) { registry().clear(code); }

HealthAlarm error_alarm(std::string_view code, std::string message) {
  return HealthAlarm{std::string(code), std::move(message), "error", std::nullopt};
}

std::vector<HealthAlarm> health_alarms() { return registry().entries(); }

}  // namespace fenra::server::node
