/*
 * Keeps the process's standing health alarms in one mutex-guarded list with at most one entry per
 * code. Raising a code again replaces its entry, clearing erases it, and readers receive a copy.
 */
#include "retention/health_alarms.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace fenra::server::retention {

namespace {

struct Registry {
  std::shared_mutex mutex;  // guards alarms
  std::vector<HealthAlarm> alarms;
};

// Never destroyed: detectors on other threads may still raise while the process exits.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

}  // namespace

void raise_health_alarm(HealthAlarm alarm) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  for (HealthAlarm& standing : r.alarms) {
    if (standing.code == alarm.code) {
      // Replacing in place keeps the alarm's position, so the list stays in order of first
      // raising.
      standing = std::move(alarm);
      return;
    }
  }
  r.alarms.push_back(std::move(alarm));
}

void clear_health_alarm(std::string_view code) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  std::erase_if(r.alarms, [&](const HealthAlarm& alarm) { return alarm.code == code; });
}

// Only builds the alarm; it stands once passed to raise_health_alarm.
HealthAlarm error_alarm(std::string_view code, std::string message) {
  return HealthAlarm{std::string(code), std::move(message), "error", std::nullopt};
}

std::vector<HealthAlarm> health_alarms() {
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  return r.alarms;
}

}  // namespace fenra::server::retention
