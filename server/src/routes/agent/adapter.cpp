/*
 * Picks the agent's upstream, reads the device class from the environment, and counts permits for
 * background work. A new target given to set_target only takes effect at the next
 * reconcile_permits, which the constructor also runs once.
 */
#include "fenra/server/adapter.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "fenra/base/log.hpp"

namespace fenra::server::adapter {

std::optional<std::string> agent_upstream(const AdapterConfig& config) {
  if (config.proxy_routes.empty()) return std::nullopt;
  const auto* chosen = &config.proxy_routes.front();
  for (const auto& route : config.proxy_routes) {
    // The first route whose prefix starts with "/v1/agent" wins, and without one the first
    // declared route stands in.
    if (route.first.rfind("/v1/agent", 0) == 0) {
      chosen = &route;
      break;
    }
  }
  std::string upstream = chosen->second;
  while (!upstream.empty() && upstream.back() == '/') upstream.pop_back();
  return upstream;
}

std::string device_class() {
  const char* raw = std::getenv("FENRA_DEVICE_CLASS");
  if (raw == nullptr) return "server";
  std::string value(raw);
  const auto first = value.find_first_not_of(" \t\n\r\f\v");
  const auto last = value.find_last_not_of(" \t\n\r\f\v");
  // A blank value becomes the empty string, which matches no known class, so it is logged and
  // answered as "server".
  value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* known : {"phone", "laptop", "server", "embedded", "agent", "service"}) {
    if (value == known) return value;
  }
  base::log::warn("fenra_server::backend",
                  "FENRA_DEVICE_CLASS names no device class (" + value + ") \u2014 ignored",
                  {{"value", value}});
  return "server";
}

BackgroundBound::BackgroundBound(std::size_t target) : target_(target) { reconcile_permits(); }

bool BackgroundBound::try_acquire() {
  std::lock_guard lock(mutex_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

void BackgroundBound::release() {
  std::lock_guard lock(mutex_);
  ++free_;
}

std::size_t BackgroundBound::granted_permits() const {
  std::lock_guard lock(mutex_);
  return granted_;
}

std::size_t BackgroundBound::free_permits() const {
  std::lock_guard lock(mutex_);
  return free_;
}

void BackgroundBound::set_target(std::size_t target) {
  std::lock_guard lock(mutex_);
  target_ = target;
}

void BackgroundBound::reconcile_permits() {
  std::lock_guard lock(mutex_);
  if (granted_ < target_) {
    free_ += target_ - granted_;
    granted_ = target_;
  } else if (granted_ > target_) {
    // Only free permits can be withdrawn; those in use stay granted until a later call finds them
    // released. With 5 granted, 1 free and a target of 2, this takes min(3, 1) = 1 and leaves 4
    // granted.
    const std::size_t take = std::min(granted_ - target_, free_);
    free_ -= take;
    granted_ -= take;
  }
}

}  // namespace fenra::server::adapter
