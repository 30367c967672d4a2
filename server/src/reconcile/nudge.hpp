#pragma once

// The replication reconciler's wake-up: anything that changes the consent topology calls
// nudge_replication_reconcile, and the running loop (if any) starts a pass at once. Without a
// running loop a nudge is dropped. Any thread; never blocks.

#include <functional>
#include <string_view>

namespace fenra::server::reconcile {

// True when a running loop took the nudge.
bool nudge_replication_reconcile(std::string_view reason);

// The loop installs its wake-up here and removes it (an empty function) when it stops.
void set_replication_reconcile_waker(std::function<void(std::string_view)> waker);

}  // namespace fenra::server::reconcile
