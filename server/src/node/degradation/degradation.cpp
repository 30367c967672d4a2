#include "node/degradation/degradation.hpp"

#include <utility>

namespace fenra::server::node::degradation {

namespace {

// Never destroyed: a thread still setting an entry while the process exits finds it alive.
node::WarningRegistry& registry() {
  static node::WarningRegistry* const instance = new node::WarningRegistry;
  return *instance;
}

}  // namespace

void set_degradation(DegradationEntry entry) { registry().set(std::move(entry)); }

void clear_degradation(const std::string& code) { registry().clear(code); }

std::vector<DegradationEntry> degradation_entries() { return registry().entries(); }

}  // namespace fenra::server::node::degradation
