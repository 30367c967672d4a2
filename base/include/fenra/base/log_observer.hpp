#pragma once

// One process-wide observer of structured events: it sees every event that passed the level
// filter and the gate, with its fields, before it goes to the sinks or a Capture. A library
// that forwards events to a host (a C callback, say) installs one. It runs on the emitting
// thread with no lock of the log registry held; it must not throw.

#include <functional>
#include <span>
#include <string_view>

#include "fenra/base/log.hpp"

namespace fenra::base::log {

using Observer = std::function<void(Level level, std::string_view target, std::string_view message,
                                    std::span<const Field> fields)>;

// Replaces the observer; an empty one removes it.
void set_observer(Observer observer);

}  // namespace fenra::base::log
